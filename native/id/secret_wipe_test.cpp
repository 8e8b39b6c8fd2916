// Secrets never reach freed heap memory: this test program's allocator looks into every
// block it frees while a marker is being watched for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "native/crypto/random.h"
#include "native/id/atomic_file.h"
#include "native/id/identity.h"
#include "native/id/sealed_box.h"
#include "tests/support/temp_dir.h"
#include "util/secret_bytes.h"

namespace {

constexpr size_t kHeader = 16;  // keeps the default new alignment
// Kept in static storage, so the marker's own copy never passes through the allocator.
uint8_t g_marker[32];
// Off outside a measured run, so that setup and cleanup, which may free copies of the marker, are
// not counted.
std::atomic<bool> g_watching{false};
std::atomic<int> g_freed_with_marker{0};

// Stores the requested size ahead of the block, because a plain delete does not tell release() how
// many bytes to search. Failure is a null return, which the throwing form of new turns into
// bad_alloc.
void* allocate(size_t n) {
  auto* b = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (b == nullptr) return nullptr;
  std::memcpy(b, &n, sizeof n);
  return b + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* b = static_cast<unsigned char*>(p) - kHeader;
  size_t n;
  std::memcpy(&n, b, sizeof n);
  // The search has to come before free(), after which the block may no longer be read. Nothing
  // here may allocate through new or delete, or it would re-enter these functions.
  if (g_watching && memmem(p, n, g_marker, sizeof g_marker) != nullptr) ++g_freed_with_marker;
  std::free(b);
}

}  // namespace

// These forms are replaced as a set: release() steps back kHeader bytes, so a pointer that did not
// come from allocate() would be misread. Memory taken directly from malloc is not watched.
void* operator new(size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using Bytes = std::vector<uint8_t>;
using nq::crypto::RsaPrivateKey;

// Counts the freed blocks that held the marker while `run` ran.
template <class F>
int freed_with_marker(F&& run) {
  g_freed_with_marker = 0;
  g_watching = true;
  // Objects local to `run` are destroyed before it returns, so their blocks are freed while the
  // watch is still on.
  run();
  g_watching = false;
  return g_freed_with_marker;
}

RsaPrivateKey identity_a() {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/native/id/testdata/identity_a.nqid",
                   std::ios::binary);
  const Bytes b{std::istreambuf_iterator<char>(in), {}};
  RsaPrivateKey k;
  std::string error;
  EXPECT_TRUE(nq::id::identity_from_bytes(b.data(), b.size(), k, error)) << error;
  return k;
}

// Wipes in place without changing the size; it must run before the vector frees or outgrows its
// buffer.
void forget(Bytes& b) { nq::util::wipe(b.data(), b.size()); }

// The control for the other tests: a plain vector holding the marker must count once and a
// SecretBytes not at all. If the first check failed, a zero elsewhere would mean nothing.
TEST(SecretWipe, TheWatchSeesAnUnwipedBlock) {
  ASSERT_TRUE(nq::crypto::random_bytes(g_marker, sizeof g_marker));
  auto leak = [] { Bytes copy(g_marker, g_marker + sizeof g_marker); };
  auto wiped = [] { nq::util::SecretBytes copy(g_marker, sizeof g_marker); };
  EXPECT_EQ(freed_with_marker(leak), 1);
  EXPECT_EQ(freed_with_marker(wiped), 0);
}

// Fields longer than n once made the bytes outgrow their reserve, and the grown-out
// buffer went back to the heap holding d.
TEST(SecretWipe, IdentityBytesOfALongKeyLeaveNoCopyBehind) {
  RsaPrivateKey key = identity_a();
  // Fills these fields to the largest size a BigInt can have, so the output is longer than for the
  // real key. The result no longer works as a key and is only written out.
  for (nq::crypto::BigInt* v : {&key.dp, &key.dq, &key.qinv}) {
    for (uint32_t& limb : v->limbs) limb = 0x5A5A5A5A;
    v->used = nq::crypto::BigInt::kMaxLimbs;
  }
  Bytes d(static_cast<size_t>(key.d.byte_length()));
  ASSERT_TRUE(key.d.to_bytes(d.data(), d.size()));
  // The marker is the first 32 bytes of d as written out, so a freed buffer that contains them is
  // caught even if it holds only the start of d.
  std::memcpy(g_marker, d.data(), sizeof g_marker);
  forget(d);
  auto write_out = [&] {
    Bytes bytes = nq::id::identity_to_bytes(key);
    // The returned bytes rightly hold d, so they are wiped before they go; what is left to count
    // is any buffer freed inside identity_to_bytes.
    forget(bytes);
  };
  EXPECT_EQ(freed_with_marker(write_out), 0);
}

TEST(SecretWipe, ReadingAFileLeavesNoCopyBehind) {
  nq::testing::TempDir tmp;
  const std::string path = (tmp.path() / "secret").string();
  Bytes content(10000, 0x11);
  ASSERT_TRUE(nq::crypto::random_bytes(g_marker, sizeof g_marker));
  std::memcpy(content.data() + 100, g_marker, sizeof g_marker);  // in the first chunk
  std::string error;
  ASSERT_TRUE(nq::id::write_file_atomically(path, content, error)) << error;
  forget(content);
  auto read_back = [&] {
    // Starts empty, so a reader that let this vector grow by itself would free smaller buffers
    // with the marker still in them.
    Bytes read;
    ASSERT_EQ(nq::id::read_whole_file(path, read), nq::id::ReadOutcome::kRead);
    ASSERT_EQ(read.size(), 10000u);
    forget(read);
  };
  EXPECT_EQ(freed_with_marker(read_back), 0);
}

TEST(SecretWipe, OpenedPlaintextLeavesNoCopyBehind) {
  const RsaPrivateKey key = identity_a();
  ASSERT_TRUE(nq::crypto::random_bytes(g_marker, sizeof g_marker));
  const std::string plain(reinterpret_cast<const char*>(g_marker), sizeof g_marker);
  // Sealed before the watch starts, so the temporary holding the joined plaintext is not counted;
  // only opening is measured.
  const std::string box = nq::id::seal_to_base64(key.public_key(), plain + plain);
  ASSERT_FALSE(box.empty());
  auto open_box = [&] {
    std::string opened;
    ASSERT_TRUE(nq::id::open_sealed_base64(key, box, opened));
    EXPECT_EQ(opened.size(), 2 * sizeof g_marker);
    EXPECT_EQ(opened.find(plain), 0u);  // compared in place: no copy to free
    // The caller's own copy is wiped here, which leaves any counted block to the opening code.
    nq::util::wipe(opened.data(), opened.size());
  };
  EXPECT_EQ(freed_with_marker(open_box), 0);
}

}  // namespace
