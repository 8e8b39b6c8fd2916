/*
 * Checks the staging functions mostly through tables of inputs and expected results, with payloads
 * made by `payload` and a fixed key from `some_key`. Frame lines are compared with what the
 * envelope codec encodes for the same bytes, which ties the hand-written line format to the codec.
 * Other tests cover the announcement and its probe, the largest allowed file, the choice of lines
 * to repeat, the resume point and the MIME table.
 */
#include "quindrel/chat/transfer_out/staging.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "quindrel/chat/file_key/file_key.h"
#include "tests/support/hex.h"

namespace quindrel::chat::transfer_out {
namespace {

using envelope::ChatEnvelope;
using Bytes = std::vector<uint8_t>;
const std::string kId = "00112233aabbccdd";

// The `i / 640` term keeps nearby frames different. Stepping 640 bytes changes `i * 31` by 19,840,
// which is 128 modulo 256, so without the term every second frame would be the same and a mix-up
// of frames could pass unseen.
Bytes payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + i / 640);
  return b;
}
// Holds the byte values 100 to 131, all different, so a shifted or reordered key would not compare
// equal.
Key32 some_key() {
  Key32 k{};
  std::iota(k.begin(), k.end(), uint8_t{100});
  return k;
}

// A line that does not decode fails the expectation and yields a default Frame, so the test runs
// on. A line that decodes to another kind makes `std::get` throw, which also fails the test.
template <class Frame>
Frame decoded(std::string_view line) {
  auto e = ChatEnvelope::decode(line);
  EXPECT_TRUE(e) << line.substr(0, 60);
  return e ? std::get<Frame>(e->item) : Frame{};
}

TEST(Staging, FrameCountLimitsByKind) {
  struct Case {
    size_t size;
    bool file;
    std::optional<uint32_t> frames;
  };
  // Each limit is tried at its last allowed size and one byte above it. 1,280,001 bytes is one
  // frame too many for an image, but as a file it is simply 2,001 frames.
  const Case cases[] = {
      {0, false, std::nullopt},          {0, true, std::nullopt},
      {1, false, 1},                     {640, false, 1},
      {641, false, 2},                   {1'280'000, false, 2'000},
      {1'280'001, false, std::nullopt},  {1'280'001, true, 2'001},
      {25'600'000, true, 40'000},        {25'600'001, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_count(c.size, c.file), c.frames) << c.size << " file=" << c.file;
    // Refusal comes before anything is built; only small payloads are built here.
    if (c.size <= 1'280'001) {
      const auto staged = stage(kId, c.file, payload(c.size), {});
      ASSERT_EQ(staged.has_value(), c.frames.has_value()) << c.size;
      if (staged) {
        EXPECT_EQ(staged->frames->size(), *c.frames);
      }
    }
  }
  // The file limit is also tried through `frames`, which does its own count check apart from
  // `stage`.
  EXPECT_FALSE(frames(kId, true, payload(25'600'001), some_key()));
}

TEST(Staging, LinesAreTheCodecsFrameEnvelopes) {
  // 641 bytes is the smallest payload with two frames, one full and one of a single byte, so both
  // lengths are covered.
  const Bytes plain = payload(641);
  for (bool file : {false, true}) {
    for (bool keyed : {false, true}) {
      const std::optional<Key32> key = keyed ? std::optional(some_key()) : std::nullopt;
      const auto lines = *frames(kId, file, plain, key);
      ASSERT_EQ(lines->size(), 2u);
      for (uint32_t q = 0; q < 2; ++q) {
        Bytes chunk(plain.begin() + q * 640, q == 0 ? plain.begin() + 640 : plain.end());
        // Enciphered here with the frame's own index, as staging does it; a wrong index there
        // would give different bytes and break the comparison below.
        if (key) file_key::apply(*key, kId, q, chunk);
        const ChatEnvelope want =
            file ? ChatEnvelope(envelope::FileFrame{kId, q, 2, keyed, chunk})
                 : ChatEnvelope(envelope::ImageFrame{kId, q, 2, keyed, chunk});
        EXPECT_EQ((*lines)[q], want.encode()) << "file=" << file << " key=" << keyed << " q=" << q;
      }
    }
  }
  const auto one = *frames(kId, true, plain, some_key());
  const auto last = decoded<envelope::FileFrame>((*one)[1]);
  ASSERT_EQ(last.bytes.size(), 1u);  // the second frame holds one byte
  Bytes back = last.bytes;
  // Applying the key again with the same id and index undoes the enciphering, which is how the
  // plain byte comes back.
  ASSERT_TRUE(file_key::apply(some_key(), kId, 1, back));
  EXPECT_EQ(back[0], plain[640]);
}

TEST(Staging, AnnouncementFollowsTheKind) {
  const Bytes abc = {'a', 'b', 'c'};
  const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const envelope::Stamp stamp{30, 2};

  // The braces fill Meta in order: stamp, mime, name, key, forwarded. An image announcement has no
  // place for mime or name, so both are set here to show that staging accepts and drops them.
  const auto image = *stage(kId, false, abc, {stamp, "ignored", "ignored", some_key(), true});
  const auto& im = std::get<envelope::ImageMeta>(image.announcement.item);
  EXPECT_EQ(im.id, kId);
  EXPECT_EQ(im.size, 3);
  EXPECT_EQ(nq::testing::hex(im.digest), sha_abc);  // of the plain payload
  EXPECT_EQ(im.stamp, stamp);
  EXPECT_TRUE(im.rs);
  EXPECT_FALSE(im.rp);
  EXPECT_TRUE(im.fw);
  EXPECT_EQ(im.file_key, some_key());
  EXPECT_FALSE(image.file);

  const auto file = *stage(kId, true, abc, {std::nullopt, "text/plain", std::nullopt, {}, false});
  const auto& fm = std::get<envelope::FileMeta>(file.announcement.item);
  EXPECT_EQ(fm.name, "file");
  EXPECT_EQ(fm.mime, "text/plain");
  // The same digest as for the image: neither the kind nor the key changes it.
  EXPECT_EQ(nq::testing::hex(*fm.digest), sha_abc);
  EXPECT_TRUE(fm.rs);
  EXPECT_FALSE(fm.rp);
  EXPECT_FALSE(fm.file_key);
  EXPECT_FALSE(fm.stamp);
  EXPECT_TRUE(file.file);
  EXPECT_FALSE(decoded<envelope::FileFrame>((*file.frames)[0]).e);
  // A given name is kept as it is; the default "file" seen above stands in only when there is
  // none.
  EXPECT_EQ(std::get<envelope::FileMeta>(
                stage(kId, true, abc, {std::nullopt, "a/b", "notes.txt", {}, false})
                    ->announcement.item)
                .name,
            "notes.txt");

  // A probe differs only by "rp"; any other envelope is copied as it is.
  for (const auto& staged : {image, file}) {
    ChatEnvelope probe = probe_of(staged.announcement);
    EXPECT_NE(probe, staged.announcement);
    // Sets `rp` back to false, so that the comparison after it proves no other field was touched.
    // The `requires` test lets the lambda compile for envelope kinds without that field.
    std::visit(
        [](auto& m) {
          if constexpr (requires { m.rp; }) {
            EXPECT_TRUE(m.rp);
            m.rp = false;
          }
        },
        probe.item);
    EXPECT_EQ(probe, staged.announcement);
  }
  // A frame envelope is neither kind of announcement, so the copy must equal it.
  const ChatEnvelope frame = *ChatEnvelope::decode((*file.frames)[0]);
  EXPECT_EQ(probe_of(frame), frame);
}

TEST(Staging, LargestFileFitsInCallTextsAndLittleMemory) {
  // Exactly 40,000 frames of 640 bytes, the most a file may have, which also gives the longest
  // index and count in the lines.
  const Bytes plain = payload(25'600'000);
  const auto lines = *frames("0123456789abcdef", true, plain, some_key());
  ASSERT_EQ(lines->size(), 40'000u);
  size_t longest = 0;
  for (size_t i = 0; i < lines->size(); ++i) longest = std::max(longest, (*lines)[i].size());
  EXPECT_LE(longest, kMaxLineBytes);
  // The bound allows 960 bytes for each frame: base64 takes 856 and the end offset 4, which leaves
  // 100 for the fields and any unused capacity.
  EXPECT_LE(lines->held_bytes(), plain.size() * 3 / 2);
  const auto last = decoded<envelope::FileFrame>((*lines)[39'999]);
  EXPECT_EQ(last.q, 39'999u);
  EXPECT_EQ(last.n, 40'000u);
}

TEST(Staging, NeededFrames) {
  // Four full frames, so the valid indices are 0 to 3.
  const auto lines = *frames(kId, true, payload(4 * 640), std::nullopt);
  using R = std::vector<ranges::Range>;
  struct Case {
    R ranges;
    std::vector<uint32_t> frames;
  };
  // In order: a reversed range and one past the end, overlapping ranges, a range cut at the last
  // line, ranges given out of order, and none at all.
  const Case cases[] = {
      {{{3, 1}, {5, 5}}, {}},
      {{{0, 0}, {0, 1}}, {0, 1}},
      {{{2, 9}}, {2, 3}},
      {{{3, 3}, {1, 1}}, {1, 3}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const auto got = needed(*lines, c.ranges);
    ASSERT_EQ(got->size(), c.frames.size());
    for (size_t i = 0; i < got->size(); ++i)
      EXPECT_EQ((*got)[i], (*lines)[c.frames[i]]);
  }
}

TEST(Staging, NextLegStart) {
  struct Case {
    uint32_t from, acknowledged, total, next;
  };
  // Among them, 3 with 1 acknowledged stays at 3, since that frame was the last one acknowledged,
  // and 12 of 10 is pulled back to 10. In the last case the sum no longer fits in 32 bits.
  const Case cases[] = {
      {0, 0, 10, 0}, {0, 5, 10, 4}, {4, 20, 10, 10}, {5, 0, 10, 5},
      {3, 1, 10, 3}, {12, 0, 10, 10}, {0, 1, 1, 0}, {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_leg_start(c.from, c.acknowledged, c.total), c.next)
        << c.from << "," << c.acknowledged << "," << c.total;
}

TEST(Staging, MimeTypes) {
  // A leading dot counts like any other, so ".md" has the extension "md", while "ends." has an
  // empty one and falls to the general type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"report.PDF", "application/pdf"},     {"a.jpg", "image/jpeg"},
      {"a.JpEg", "image/jpeg"},              {"a.png", "image/png"},
      {"a.gif", "image/gif"},                {"a.webp", "image/webp"},
      {"a.heic", "image/heic"},              {"a.mp3", "audio/mpeg"},
      {"a.m4a", "audio/mp4"},                {"a.aac", "audio/mp4"},
      {"a.ogg", "audio/ogg"},                {"a.opus", "audio/ogg"},
      {"a.wav", "audio/wav"},                {"a.mp4", "video/mp4"},
      {"a.m4v", "video/mp4"},                {"a.mov", "video/quicktime"},
      {"a.3gp", "video/3gpp"},               {"a.webm", "video/webm"},
      {"a.mkv", "video/x-matroska"},         {"a.txt", "text/plain"},
      {"a.log", "text/plain"},               {".md", "text/plain"},
      {"a.zip", "application/zip"},          {"a.doc", "application/msword"},
      {"a.docx", "application/msword"},      {"a.xls", "application/vnd.ms-excel"},
      {"a.xlsx", "application/vnd.ms-excel"}, {"a.ppt", "application/vnd.ms-powerpoint"},
      {"a.pptx", "application/vnd.ms-powerpoint"},
      {"a.tar.gz", "application/octet-stream"}, {"ends.", "application/octet-stream"},
      {"nodot", "application/octet-stream"},    {"", "application/octet-stream"},
      {"a.P\xC3\x84\x46", "application/octet-stream"},  // only ASCII is lowered
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_of(name), type) << name;
}

}  // namespace
}  // namespace quindrel::chat::transfer_out
