// The inbox's cost per fetched item: opening (RSA-2048 and ML-KEM-768) and decoding a new
// item, and dropping a re-served one, beside OpenSSL's raw RSA-2048 OAEP decryption in the
// same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "quindrel/inbox/inbox.h"
#include "quindrel/rendezvous/labels.h"

namespace {

using namespace quindrel;

struct Fixture {
  runtime::Runtime rt{runtime::Options{1, 1, nullptr}};
  std::shared_ptr<session::SharedIdentity> me =
      std::make_shared<session::SharedIdentity>(std::move(*nq::identity::Identity::generate()));
  nq::identity::Identity peer = std::move(*nq::identity::Identity::generate());
  std::string payload;
  uint64_t next_id = 0;  // every run of the benchmark fetches new ids
  inbox::Receiver items;
  std::unique_ptr<inbox::Shared> shared;
  Fixture() {
    signal::SignalMessage m(signal::SignalType::Busy, peer.fingerprint().uri());
    m.key = peer.public_key();
    payload =
        *nq::identity::seal_hybrid(me->identity.public_key(), me->identity.pq_public(), m.encode());
    auto [tx, rx] = inbox::channel(rt.executor());
    items = std::move(rx);
    shared = std::make_unique<inbox::Shared>(rt, me, nullptr, nullptr, nullptr, std::move(tx));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_InboxOpenAndDecode(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto outcome =
        f.shared->dispatch({f.payload, "", "new-" + std::to_string(f.next_id++), "https://s", 0});
    if (outcome != inbox::Outcome::Delivered)
      state.SkipWithError(("not delivered: " + std::to_string(static_cast<int>(outcome))).c_str());
    benchmark::DoNotOptimize(f.items.try_receive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InboxOpenAndDecode)->Unit(benchmark::kMicrosecond);

void BM_InboxReservedItemDropped(benchmark::State& state) {
  Fixture& f = fixture();
  f.shared->dispatch({f.payload, "", "again", "https://s", 0});
  for (auto _ : state) {
    if (f.shared->dispatch({f.payload, "", "again", "https://s", 0}) != inbox::Outcome::Duplicate)
      state.SkipWithError("not dropped");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InboxReservedItemDropped)->Unit(benchmark::kMicrosecond);

// One answer from a server: its body read, its offers queued behind the server's gate and
// what the gate lets through opened, as the inbox does with a wait or collect answer.
struct Answer {
  std::string body;
  int offers = 0;
};
Answer answer_of(const std::string& payload, size_t max_bytes, int max_offers, uint64_t& next_id) {
  Answer a{R"({"offers":[)"};
  while (a.offers < max_offers && a.body.size() + payload.size() + 40 < max_bytes)
    a.body += (a.offers++ ? "," : "") + std::string(R"({"id":"a)") + std::to_string(next_id++) +
              R"(","payload":")" + payload + "\"}";
  a.body += "]}";
  return a;
}

// A 1 MiB answer of boxes sealed to someone else: each needs a decryption to be told from a
// real item. The gate stops after a few.
void BM_InboxAnswerOfBoxesThatDoNotOpen(benchmark::State& state) {
  Fixture& f = fixture();
  nq::identity::Identity other = std::move(*nq::identity::Identity::generate());
  signal::SignalMessage m(signal::SignalType::Busy, f.peer.fingerprint().uri());
  const std::string box =
      *nq::identity::seal_hybrid(other.public_key(), other.pq_public(), m.encode());
  uint64_t opened = 0;
  int offers_per_answer = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Answer a = answer_of(box, quindrel::rendezvous::kMaxAnswerBytes, 1 << 30, f.next_id);
    auto [tx, rx] = inbox::channel(f.rt.executor());
    inbox::Shared shared(f.rt, f.me, nullptr, nullptr, nullptr, std::move(tx));
    state.ResumeTiming();
    auto offers = quindrel::rendezvous::read_offers(a.body, "https://s");
    shared.gate.queue(std::move(*offers));
    shared.open_due();
    opened += shared.counts().unreadable;
    offers_per_answer = a.offers;
  }
  state.counters["offers"] = offers_per_answer;
  state.counters["opened"] = benchmark::Counter(double(opened), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InboxAnswerOfBoxesThatDoNotOpen)->Unit(benchmark::kMillisecond);

// A contact's backlog of 200 items in one answer: every one opens at once.
void BM_InboxBacklogOf200(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const Answer a = answer_of(f.payload, quindrel::rendezvous::kMaxOffersAnswerBytes, 200, f.next_id);
    auto [tx, rx] = inbox::channel(f.rt.executor());
    inbox::Shared shared(f.rt, f.me, nullptr, nullptr, nullptr, std::move(tx));
    state.ResumeTiming();
    auto offers = quindrel::rendezvous::read_offers(a.body, "https://s");
    shared.gate.queue(std::move(*offers));
    shared.open_due();
    if (shared.counts().delivered != 200) state.SkipWithError("not all delivered at once");
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_InboxBacklogOf200)->Unit(benchmark::kMillisecond);

void BM_OpenSslRsa2048OaepDecrypt(benchmark::State& state) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(enc);
  EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_OAEP_PADDING);
  const unsigned char secret[32] = {1, 2, 3};
  std::vector<unsigned char> box(256);
  size_t box_len = box.size();
  EVP_PKEY_encrypt(enc, box.data(), &box_len, secret, sizeof secret);
  EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(dec);
  EVP_PKEY_CTX_set_rsa_padding(dec, RSA_PKCS1_OAEP_PADDING);
  unsigned char out[256];
  for (auto _ : state) {
    size_t len = sizeof out;
    if (EVP_PKEY_decrypt(dec, out, &len, box.data(), box_len) != 1) state.SkipWithError("decrypt");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  EVP_PKEY_CTX_free(dec);
  EVP_PKEY_CTX_free(enc);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslRsa2048OaepDecrypt)->Unit(benchmark::kMicrosecond);

}  // namespace
