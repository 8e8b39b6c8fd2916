/*
 * Tests the ZIP writer and both readers: against exact bytes, against the unzip, zip and python3
 * command-line tools, and against damaged or hostile archives. Most bad inputs start as an archive
 * from zip::write whose header fields are then patched at fixed offsets by set16 and set32. These
 * helpers rely on the writer's layout, with no extra fields and no comment, so a change to that
 * layout moves the offsets. A replaced operator new records the largest allocation, which lets a
 * test bound what a lying size field can cost.
 */
#include "quindrel/zip/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "tests/support/hex.h"
#include "tests/support/temp_dir.h"

namespace zip = quindrel::zip;
using zip::Bytes;

// The largest single allocation while tracking is on: hostile size fields must not reach
// past the caller's limit.
#ifndef NQ_SANITIZE
// The replacements below pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Off by default, so the large buffers the tests build for themselves are not counted.
std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};
}  // namespace
void* operator new(size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load();
    // A failed exchange reloads seen, so the loop ends once this size is stored or a value at
    // least as large is already there.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which would look like a failure, while operator new must give a
  // non-null pointer for size 0.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace {

Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

uint32_t get32(const Bytes& a, size_t at) {
  // The top byte is widened to unsigned before the shift, because as an int a value of 0x80 or
  // more would reach the sign bit.
  return a[at] | a[at + 1] << 8 | a[at + 2] << 16 | uint32_t(a[at + 3]) << 24;
}
void set16(Bytes& a, size_t at, uint16_t v) {
  a[at] = uint8_t(v);
  a[at + 1] = uint8_t(v >> 8);
}
void set32(Bytes& a, size_t at, uint32_t v) {
  set16(a, at, uint16_t(v));
  set16(a, at + 2, uint16_t(v >> 16));
}
// The end record is the last 22 bytes and holds the directory offset at 16. This is valid only for
// archives without a trailing comment.
size_t directory_of(const Bytes& a) { return get32(a, a.size() - 22 + 16); }

Bytes raw_deflate(const Bytes& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // With room for the worst case, the single Z_FINISH call below can complete the stream.
  Bytes out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A one-entry archive whose entry is `plain` deflated, stating `stated` bytes and the CRC of
// `plain`.
Bytes deflated_archive(const std::string& name, const Bytes& plain, uint32_t stated) {
  const Bytes packed = raw_deflate(plain);
  const zip::Entry e{name, packed};
  // The writer stores the packed bytes as they are, so both size fields hold the packed length.
  // The patches below then turn the entry into a deflated one, and the compressed size is already
  // right.
  Bytes a = zip::write({&e, 1});
  const size_t cd = directory_of(a);
  const uint32_t crc = zip::crc32(plain);
  // Local record, which starts at 0 for a single entry: method at 8, CRC at 14, uncompressed size
  // at 22.
  set16(a, 8, 8);
  set32(a, 14, crc);
  set32(a, 22, stated);
  // Central record: the same three fields at 10, 16 and 24. These are the ones the reader uses.
  set16(a, cd + 10, 8);
  set32(a, cd + 16, crc);
  set32(a, cd + 24, stated);
  return a;
}

Bytes slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void put(const std::filesystem::path& p, const Bytes& b) {
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // command is run on it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
// Gives 0 when the command ran and succeeded.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

TEST(Zip, WriterMatchesTheKnownArchives) {
  // With no entries only the end record remains: its signature and 18 zero bytes.
  EXPECT_EQ(nq::testing::hex(zip::write({}).data(), 22),
            "504b0506000000000000000000000000000000000000");
  EXPECT_EQ(zip::write({}).size(), 22u);

  const Bytes abc = bytes("abc");
  const zip::Entry e{"a", abc};
  const Bytes a = zip::write({&e, 1});
  EXPECT_EQ(nq::testing::hex(a.data(), a.size()), std::string("504b0304"
                                                              "1400"
                                                              "0008"
                                                              "0000"
                                                              "0000"
                                                              "2100"
                                                              "c2412435"
                                                              "03000000"
                                                              "03000000"
                                                              "0100"
                                                              "0000"
                                                              "61"
                                                              "616263") +
                                                      "504b0102"
                                                      "1400"
                                                      "1400"
                                                      "0008"
                                                      "0000"
                                                      "0000"
                                                      "2100"
                                                      "c2412435"
                                                      "03000000"
                                                      "03000000"
                                                      "0100"
                                                      "0000"
                                                      "0000"
                                                      "0000"
                                                      "0000"
                                                      "00000000"
                                                      "00000000"
                                                      "61" +
                                                      "504b0506"
                                                      "0000"
                                                      "0000"
                                                      "0100"
                                                      "0100"
                                                      "2f000000"
                                                      "22000000"
                                                      "0000");
  // 34 bytes of local record (30 + 1 + 3), 47 of central record (46 + 1) and 22 of end record.
  ASSERT_EQ(a.size(), 103u);
  EXPECT_EQ(get32(a, 14), 0x352441C2u);
  // The central record starts at 34, right after the data, and must repeat the CRC of the local
  // one.
  EXPECT_EQ(get32(a, 34 + 16), 0x352441C2u);
  // The end record starts at 103 - 22 = 81 and gives the directory's size at 12 and its offset at
  // 16; these are the 2f and 22 in the hex above.
  EXPECT_EQ(get32(a, 103 - 22 + 12), 47u);
  EXPECT_EQ(get32(a, 103 - 22 + 16), 34u);
  // The usual check value for this CRC-32 variant.
  EXPECT_EQ(zip::crc32(bytes("123456789")), 0xCBF43926u);
}

TEST(Zip, EntriesReadBackInOrderWithDuplicatesAndOddNames) {
  // The binary data contains the end record's signature. The search runs from the back, so it
  // meets the real record first.
  const Bytes empty, binary = {0, 1, 0, 255, 'P', 'K', 5, 6}, first = bytes("first");
  const std::string utf8 = "m\xC3\xA4rz/\xE2\x82\xAC.txt", bad = "bad\xFF\xC3(\xED\xA0\x80z";
  const zip::Entry entries[] = {{"identity.sealed", binary},
                                {"", empty},
                                {utf8, first},
                                {"dup", first},
                                {"dup", binary},
                                {bad, first}};
  const Bytes a = zip::write(entries);

  // Five replacement characters: one for FF, one for the C3 that lacks its second byte, and one
  // for each of the three bytes of an encoded surrogate.
  EXPECT_EQ(zip::names(a),
            (std::vector<std::string>{"identity.sealed", "", utf8, "dup", "dup",
                                      "bad\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD"
                                      "\xEF\xBF\xBDz"}));
  EXPECT_EQ(zip::read(a, "identity.sealed", 8), binary);
  // An empty name and empty data are an ordinary entry: the result holds an empty vector, which
  // differs from none.
  EXPECT_EQ(zip::read(a, "", 0), empty);
  EXPECT_EQ(zip::read(a, utf8, 100), first);
  EXPECT_EQ(zip::read(a, "dup", 100), first);
  EXPECT_EQ(zip::read(a, bad, 100), first);  // the exact bytes still find it
  EXPECT_EQ(zip::read(a, "Identity.sealed", 100), std::nullopt);
  EXPECT_EQ(zip::read(a, "missing", 100), std::nullopt);
}

TEST(Zip, OtherToolsReadOursAndWeReadTheirs) {
  nq::testing::TempDir dir;
  std::string big;
  // Repetitive lines make the blob compress well, which the size comparison at the end of this
  // test depends on.
  for (int i = 0; i < 20'000; ++i) big += "line " + std::to_string(i % 97) + " of the backup\n";
  const Bytes readme = bytes("Keep this file safe.\n"), blob = bytes(big);
  const zip::Entry entries[] = {{"README.txt", readme}, {"data/blob.bin", blob}};
  put(dir / "ours.zip", zip::write(entries));

  ASSERT_EQ(sh("unzip -tq " + (dir / "ours.zip").string() + " >/dev/null"), 0);
  const std::string py =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "assert z.namelist() == ['README.txt', 'data/blob.bin'], z.namelist()\n"
      "open(sys.argv[2], 'wb').write(z.read('data/blob.bin'))\n";
  put(dir / "check.py", bytes(py));
  ASSERT_EQ(sh("python3 " + (dir / "check.py").string() + " " + (dir / "ours.zip").string() + " " +
               (dir / "blob.out").string()),
            0);
  // The script writes out what Python extracted, so the content is compared here and not just the
  // exit status.
  EXPECT_EQ(slurp(dir / "blob.out"), blob);

  // zip's own archives: stored, deflated, and streamed (data descriptor, sizes only in the
  // central directory); zip also adds extra fields that the reader must step over.
  put(dir / "README.txt", readme);
  put(dir / "blob.bin", blob);
  const std::string cd = "cd " + dir.str() + " && ";
  ASSERT_EQ(sh(cd + "zip -q0 stored.zip README.txt blob.bin"), 0);
  ASSERT_EQ(sh(cd + "zip -q9 deflated.zip README.txt blob.bin"), 0);
  ASSERT_EQ(sh(cd + "zip -q9 - blob.bin < /dev/null > streamed.zip"), 0);
  // The comment moves the end record away from the file's last 22 bytes, so reading this archive
  // needs the backward search.
  ASSERT_EQ(sh(cd + "echo 'an archive comment' | zip -qz deflated.zip"), 0);
  for (const char* name : {"stored.zip", "deflated.zip", "streamed.zip"}) {
    SCOPED_TRACE(name);
    const Bytes a = slurp(dir / name);
    EXPECT_EQ(zip::read(a, "blob.bin", blob.size()), blob);
    // The streamed archive was made from blob.bin alone.
    if (std::string(name) != "streamed.zip") {
      EXPECT_EQ(zip::names(a), (std::vector<std::string>{"README.txt", "blob.bin"}));
      EXPECT_EQ(zip::read(a, "README.txt", 1 << 20), readme);
    }
  }
  const Bytes deflated = slurp(dir / "deflated.zip");
  EXPECT_LT(deflated.size(), blob.size() / 4);  // the blob really went through deflate
  // The limit is compared with the stated size, so one byte too few refuses the entry before any
  // inflating.
  EXPECT_EQ(zip::read(deflated, "blob.bin", blob.size() - 1), std::nullopt);
}

TEST(Zip, ReaderEdgesOfTheFormat) {
  const Bytes abc = bytes("abc");
  const zip::Entry e{"a", abc};
  const Bytes plain = zip::write({&e, 1});
  auto with_comment = [&](size_t n) {
    Bytes a = plain;
    // The comment length is the end record's last field. It is capped at what 16 bits can hold,
    // while the bytes appended below are not.
    set16(a, a.size() - 2, uint16_t(std::min<size_t>(n, 0xFFFF)));
    a.insert(a.end(), n, 'c');
    return a;
  };
  // The end record sits at 81. With 65,535 comment bytes the file has 65,638, and the search goes
  // down to 65,638 - 65,557 = 81, just reaching it. One more byte raises that bound to 82 and the
  // record is missed.
  EXPECT_EQ(zip::read(with_comment(65'535), "a", 3), abc);
  EXPECT_EQ(zip::names(with_comment(65'535)), std::vector<std::string>{"a"});
  EXPECT_EQ(zip::read(with_comment(65'536), "a", 3), std::nullopt);
  EXPECT_TRUE(zip::names(with_comment(65'536)).empty());

  const Bytes none = zip::write({});
  EXPECT_EQ(zip::read(none, "a", 3), std::nullopt);
  EXPECT_TRUE(zip::names(none).empty());

  EXPECT_EQ(zip::read(plain, "a", 3), abc);
  EXPECT_EQ(zip::read(plain, "a", 2), std::nullopt);

  // Two entries of one name: a broken first one decides, the intact second is not looked at.
  const zip::Entry twice[] = {{"a", abc}, {"a", abc}};
  Bytes dup = zip::write(twice);
  // Offset 16 of the first central record is its CRC; the second record stays intact.
  set32(dup, directory_of(dup) + 16, 0x12345678);
  EXPECT_EQ(zip::read(dup, "a", 3), std::nullopt);
  EXPECT_EQ(zip::names(dup).size(), 2u);

  const Bytes text = bytes(std::string(5000, 'x') + "tail");
  EXPECT_EQ(zip::read(deflated_archive("d", text, 5004), "d", 5004), text);
  // The text has 5,004 bytes. Stating 5,003 gives a buffer of 5,004, so the stream ends normally
  // and the size comparison is what refuses it; stating 5,005 fails that comparison from the other
  // side.
  EXPECT_EQ(zip::read(deflated_archive("d", text, 5003), "d", 1 << 20), std::nullopt);
  EXPECT_EQ(zip::read(deflated_archive("d", text, 5005), "d", 1 << 20), std::nullopt);

  Bytes other_method = plain;
  // Changing the central record is enough, as the method in the local record is not consulted.
  set16(other_method, directory_of(plain) + 10, 12);  // bzip2
  EXPECT_EQ(zip::read(other_method, "a", 3), std::nullopt);
}

TEST(Zip, HostileArchivesFailWithoutAllocatingPastTheLimit) {
  constexpr uint64_t kLimit = 64 * 1024;
  const Bytes payload = bytes(std::string(1000, 'p'));
  const zip::Entry e{"entry", payload};
  const Bytes good = zip::write({&e, 1});
  const size_t cd = directory_of(good);
  auto patched = [&](auto change) {
    Bytes a = good;
    change(a);
    return a;
  };
  const Bytes zeros(64 << 20, 0);  // a deflate bomb: 64 MiB of zeros in a few kilobytes
  struct Case {
    const char* name;
    Bytes archive;
    bool names_survive;
  };
  // The good archive has its data at 35 (30 + 5), its directory at 1,035 and its end record at
  // 1,086, 1,108 bytes in all. The flag says whether the directory can still be walked: faults in
  // an entry's sizes, data or local record leave the name listed, while a cut or misplaced
  // directory lists nothing.
  const Case cases[] = {
      {"stated size over the limit",
       patched([&](Bytes& a) { set32(a, cd + 24, uint32_t(kLimit + 1)); }), true},
      {"stated size of 4 GiB", patched([&](Bytes& a) { set32(a, cd + 24, 0xFFFFFFFF); }), true},
      {"bad CRC", patched([&](Bytes& a) { a[40] ^= 1; }), true},
      {"truncated central directory", Bytes(good.begin(), good.begin() + cd + 30), false},
      {"central directory offset out of range",
       patched([&](Bytes& a) { set32(a, a.size() - 6, 0xFFFFFF00); }), false},
      {"local header offset out of range",
       patched([&](Bytes& a) { set32(a, cd + 42, uint32_t(a.size())); }), true},
      {"compressed size out of range", patched([&](Bytes& a) { set32(a, cd + 20, 0x7FFFFFFF); }),
       true},
      {"local name length out of range", patched([&](Bytes& a) { set16(a, 26, 0xFFFF); }), true},
      {"bomb stating a small size", deflated_archive("entry", zeros, 1000), true},
      {"bomb stating its true size", deflated_archive("entry", zeros, uint32_t(zeros.size())),
       true},
      {"corrupt deflate stream", patched([&](Bytes& a) {
         set16(a, cd + 10, 8);
         // A first byte of 0xFF announces the reserved block type 3, so inflate rejects the stream
         // at once.
         std::fill(a.begin() + 35, a.begin() + 35 + 1000, 0xFF);
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifndef NQ_SANITIZE
    // Reset for each case, after the archives have been built, so that only the read is measured.
    g_largest = 0;
    g_tracking = true;
#endif
    const auto r = zip::read(c.archive, "entry", kLimit);
#ifndef NQ_SANITIZE
    g_tracking = false;
    // The extra byte is the one inflate_bounded adds to notice a stream longer than stated. zlib's
    // own working memory does not pass through operator new and is not measured.
    EXPECT_LE(g_largest.load(), kLimit + 1);
#endif
    EXPECT_EQ(r, std::nullopt);
    EXPECT_EQ(zip::names(c.archive).size(), c.names_survive ? 1u : 0u);
  }
  // A count beyond the records: reading stops at the first match, listing needs them all.
  const Bytes overcounted = patched([&](Bytes& a) { set16(a, a.size() - 12, 2); });
  EXPECT_EQ(zip::read(overcounted, "entry", kLimit), payload);
  EXPECT_TRUE(zip::names(overcounted).empty());
}

// The central record of entry `k` of one of our archives.
size_t central_record(const Bytes& a, size_t k) {
  size_t at = directory_of(a);
  // Steps over k records, each 46 bytes plus its name, extra field and comment, whose lengths are
  // at 28, 30 and 32.
  for (size_t i = 0; i < k; ++i)
    at += 46 + (a[at + 28] | a[at + 29] << 8) + (a[at + 30] | a[at + 31] << 8) +
          (a[at + 32] | a[at + 33] << 8);
  return at;
}

TEST(Zip, WholeArchiveReaderRefusesSharedBytesAndKeepsOneBudget) {
  const Bytes zeros(1 << 20, 0);
  const Bytes packed = raw_deflate(zeros);
  const uint32_t crc = zip::crc32(zeros);
  // Entries "0".."3", each its own deflated stream of 1 MiB.
  const std::string names[] = {"0", "1", "2", "3"};
  std::vector<zip::Entry> entries;
  for (const auto& n : names) entries.push_back({n, packed});
  Bytes distinct = zip::write(entries);
  for (size_t k = 0; k < 4; ++k) {
    const size_t c = central_record(distinct, k);
    // Patches the central records only; the local ones still say stored, which the reader does not
    // look at.
    set16(distinct, c + 10, 8);
    set32(distinct, c + 16, crc);
    set32(distinct, c + 24, uint32_t(zeros.size()));
  }
  // Room for two entries of 1 MiB and 10 bytes to spare.
  auto whole = zip::Archive::open(distinct, 4, 2 * zeros.size() + 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->names(), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(whole->read("0", zeros.size()), zeros);
  EXPECT_EQ(whole->read("3", zeros.size() - 1), std::nullopt);  // over the limit, not charged
  EXPECT_EQ(whole->read("2", zeros.size()), zeros);
  EXPECT_EQ(whole->read("1", zeros.size()), std::nullopt);  // the budget is spent
  EXPECT_EQ(whole->budget_left(), 10u);
  // An unlimited budget leaves the entry count as the only ground for refusal: 4 are listed and 3
  // allowed.
  EXPECT_FALSE(zip::Archive::open(distinct, 3, ~0ull));  // more entries than allowed

  auto patched = [&](size_t entry, size_t field, uint32_t v) {
    Bytes a = distinct;
    set32(a, central_record(a, entry) + field, v);
    return a;
  };
  // Offset 42 is the local record's position, so this is where entry 1 starts.
  const uint32_t first = get32(distinct, central_record(distinct, 1) + 42);
  const uint32_t packed_size = uint32_t(packed.size());
  const std::pair<const char*, Bytes> overlapping[] = {
      {"two records of one stream", patched(2, 42, first)},
      {"data running into the next record", patched(1, 20, packed_size + 1)},
      {"data running over the next record", patched(1, 20, packed_size + 60)},
  };
  for (const auto& [name, a] : overlapping) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(zip::Archive::open(a, 4, ~0ull));
  }
  // A record that cannot be located is only unreadable.
  auto lost = zip::Archive::open(patched(1, 42, first + 1), 4, ~0ull);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->read("1", zeros.size()), std::nullopt);
  EXPECT_EQ(lost->read("2", zeros.size()), zeros);
}
