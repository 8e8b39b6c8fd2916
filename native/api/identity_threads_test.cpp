// One identity handle shared by several threads, what it counts in the description line,
// and the committed boxes opened through it: the handle's kept key forms change no result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "native/api/identity_handle.h"
#include "native/api/nq.h"
#include "native/crypto/backend.h"
#include "native/crypto/base64.h"
#include "native/crypto/prepared_rsa.h"
#include "native/crypto/rsa.h"
#include "native/crypto/sha256.h"
#include "native/crypto/testdata/rsa_fixture.h"
#include "native/id/sealed_box.h"
#include "tests/support/hex.h"

namespace {

using nq::crypto::Backend;
using Bytes = std::vector<uint8_t>;

struct ReleaseIdentity {
  void operator()(nq_identity* h) const { nq_identity_free(h); }
};
using OwnedIdentity = std::unique_ptr<nq_identity, ReleaseIdentity>;

using nq::crypto::testing::OnBackend;

std::string testdata(const std::string& name) {
  return std::string(NQ_SOURCE_DIR) + "/native/id/testdata/" + name;
}

// A fresh handle of the committed identity: nothing of it prepared yet.
OwnedIdentity identity_a() {
  std::ifstream in(testdata("identity_a.nqid"), std::ios::binary);
  // A missing file reads as no bytes, and a size of 0 is refused, so the check below reports it.
  // The braces keep this from being parsed as a function declaration.
  const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  nq_identity* h = nullptr;
  EXPECT_EQ(nq_identity_from_bytes(bytes.data(), bytes.size(), &h), 0);
  return OwnedIdentity(h);
}

std::string text_of(int32_t (*f)(const nq_identity*, char*, int32_t), const nq_identity* id) {
  std::vector<char> buf(4096);
  const int32_t n = f(id, buf.data(), static_cast<int32_t>(buf.size()));
  EXPECT_GT(n, 0);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

std::string sign(const nq_identity* id, const std::string& text) {
  std::vector<char> buf(1024);
  const int32_t n =
      nq_identity_sign(id, text.c_str(), buf.data(), static_cast<int32_t>(buf.size()));
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string("failed");
}

std::string open(const nq_identity* id, const std::string& box) {
  std::vector<char> buf(1024);
  const int32_t n = nq_open_sealed(id, box.c_str(), buf.data(), static_cast<int32_t>(buf.size()));
  // Zero is a success here, since a box may hold an empty text, while sign above treats 0 as a
  // failure.
  return n >= 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string("failed");
}

struct Boxes {
  std::string v1, v2;
};

// Seals one text as v1 (RSA) and as v2 (RSA with ML-KEM). Both calls share buf, so the first box
// is copied out before the second call; a negative result becomes an empty box instead of a huge
// length.
Boxes seal_to(const nq_identity* id, const std::string& plain) {
  const std::string key = text_of(nq_identity_public_key, id);
  const std::string pq = text_of(nq_identity_pq_public, id);
  std::vector<char> buf(8192);
  const auto cap = static_cast<int32_t>(buf.size());
  Boxes b;
  int32_t n = nq_seal(key.c_str(), plain.c_str(), buf.data(), cap);
  EXPECT_GT(n, 0);
  b.v1.assign(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
  n = nq_seal_hybrid(key.c_str(), pq.c_str(), plain.c_str(), buf.data(), cap);
  EXPECT_GT(n, 0);
  b.v2.assign(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
  return b;
}

// The four counters as the description line shows them: AES keys, hashes, X25519, RSA.
struct Line {
  unsigned long long v[4] = {};
  static Line read() {
    char buf[512];
    EXPECT_GT(nq_crypto_describe(buf, sizeof buf), 0);
    Line l;
    // The search skips the text in front of the counters. When it finds nothing, the check reports
    // it and the counters stay 0.
    const char* at = std::strstr(buf, "so far: ");
    EXPECT_NE(at, nullptr) << buf;
    if (at == nullptr) return l;
    EXPECT_EQ(std::sscanf(at, "so far: %llu AES keys, %llu hashes, %llu X25519, %llu RSA", &l.v[0],
                          &l.v[1], &l.v[2], &l.v[3]),
              4)
        << buf;
    return l;
  }
  // The counters run on for the whole program, so a test can judge only the difference between two
  // readings.
  Line since(const Line& before) const {
    Line d;
    for (int i = 0; i < 4; ++i) d.v[i] = v[i] - before.v[i];
    return d;
  }
  std::string str() const {
    return std::to_string(v[0]) + " AES, " + std::to_string(v[1]) + " hashes, " +
           std::to_string(v[2]) + " X25519, " + std::to_string(v[3]) + " RSA";
  }
};

// The inbox, the messenger and a call sign and open with one identity at once; the first
// uses race to make the kept forms. A copy taken meanwhile (as a call takes one) works too.
TEST(IdentityThreads, SignAndOpenOnOneHandleFromSeveralThreads) {
  // A separate handle gives the expected results, so the shared one is still unused when the
  // threads start. PKCS #1 v1.5 signatures have no random part, so they can be compared as text.
  const OwnedIdentity reference = identity_a();
  const std::string plain = "meet at the north gate";
  const Boxes boxes = seal_to(reference.get(), plain);
  const std::string texts[2] = {"request 1", "handshake transcript"};
  const std::string sigs[2] = {sign(reference.get(), texts[0]), sign(reference.get(), texts[1])};

  const OwnedIdentity shared = identity_a();
  constexpr int kThreads = 4, kRounds = 5;
  // Holds the threads back until all of them exist, so that their first uses overlap; otherwise an
  // early thread could make the prepared forms alone.
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        // Neighbouring threads take opposite turns: in round 0 threads 0 and 2 use text 0 and the
        // v1 box, threads 1 and 3 text 1 and the v2 box. Both kinds of opening can thus run side
        // by side.
        const int which = (t + r) % 2;
        if (sign(shared.get(), texts[which]) != sigs[which]) ++wrong;
        if (open(shared.get(), which ? boxes.v2 : boxes.v1) != plain) ++wrong;
      }
      if (t == 0) {
        // Copies the key alone while other threads may still use the handle, which works because
        // the key never changes once the handle is made. The copy must then give the same
        // signature from an RSA object of its own.
        const nq::api::IdentityKeys copy(*shared);
        uint8_t digest[32];
        nq::crypto::Sha256::hash(texts[0].data(), texts[0].size(), digest);
        Bytes sig;
        if (!nq::crypto::rsa_sign_sha256(copy.rsa, digest, sig) ||
            nq::crypto::base64_encode(sig.data(), sig.size()) != sigs[0] ||
            copy.rsa.vetted_object() == shared->rsa.vetted_object())
          ++wrong;
      }
    });
  go = true;
  // Joining comes before the count is read and before shared is freed, which needs every user
  // gone.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Through the handle the description line moves exactly as through the stateless entries.
TEST(IdentityCounters, HandleCountsAsTheStatelessEntries) {
  const OwnedIdentity id = identity_a();
  const Boxes boxes = seal_to(id.get(), "counted");
  const std::string text = "a signed request";
  for (Backend b : {Backend::kBoringSsl, Backend::kHandWritten}) {
    OnBackend on(b);
    Line before = Line::read();
    uint8_t digest[32];
    // The hash belongs to the measured work, because nq_identity_sign hashes its text itself; done
    // before the first reading, it would be missing from the stateless total.
    nq::crypto::Sha256::hash(text.data(), text.size(), digest);
    Bytes sig;
    // Passing the bare key goes around the handle's prepared forms.
    ASSERT_TRUE(nq::crypto::rsa_sign_sha256(id->key, digest, sig));
    std::string out;
    ASSERT_TRUE(nq::id::open_sealed_base64(id->key, boxes.v1, out));
    ASSERT_TRUE(nq::id::open_sealed_base64(id->key, boxes.v2, out));
    const Line stateless = Line::read().since(before);

    // The same signature and two openings again, now through the handle.
    before = Line::read();
    EXPECT_EQ(sign(id.get(), text), nq::crypto::base64_encode(sig.data(), sig.size()));
    EXPECT_EQ(open(id.get(), boxes.v1), "counted");
    EXPECT_EQ(open(id.get(), boxes.v2), "counted");
    const Line handle = Line::read().since(before);
    EXPECT_EQ(handle.str(), stateless.str()) << nq::crypto::backend_name(b);
    if (b == Backend::kBoringSsl) {
      // One signature and two openings make 1 + 2 = 3. The number is checked for BoringSSL alone,
      // whose work the line counts.
      EXPECT_EQ(handle.v[3], 3u) << "one RSA count per signature and per opening";
    }
  }
}

// The committed boxes (both versions) open through a handle on both back ends.
TEST(IdentityGolden, CommittedBoxesOpenThroughAHandle) {
  std::ifstream in(testdata("boxes.json"));
  // parse throws on empty input, so a missing file fails the test here.
  const nlohmann::json j = nlohmann::json::parse(in);
  const Bytes plain = nq::testing::unhex(j["plaintext"].get<std::string>());
  // One handle serves both passes, so it is also used after the back end has changed under it.
  const OwnedIdentity id = identity_a();
  for (Backend b : {Backend::kBoringSsl, Backend::kHandWritten}) {
    OnBackend on(b);
    for (const char* v : {"v1", "v2"}) {
      // The JSON holds the raw box as hex, whereas nq_open_sealed takes base64.
      const Bytes box = nq::testing::unhex(j[v]["box"].get<std::string>());
      EXPECT_EQ(open(id.get(), nq::crypto::base64_encode(box.data(), box.size())),
                std::string(plain.begin(), plain.end()))
          << v << " " << nq::crypto::backend_name(b);
    }
  }
}

}  // namespace
