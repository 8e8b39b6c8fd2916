// The identity's local costs: sealing and opening the vault (in-memory credential store,
// real files), the transfer code's PBKDF2-HMAC-SHA1 at the written 64,000 iterations beside
// OpenSSL's own PKCS5_PBKDF2_HMAC_SHA1 on the same input, and reading a QR code from a
// 4,000 x 3,000 camera photo.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "quindrel/qr/qr.h"
#include "quindrel/session/session.h"
#include "quindrel/transfer/transfer.h"
#include "quindrel/vault/vault.h"
#include "tests/fixtures/qr/pictures.h"
#include "tests/support/temp_dir.h"

namespace {

// A folder with a vault made on first load, and the identity bytes it holds.
struct Vaulted {
  nq::testing::TempDir dir;
  std::shared_ptr<quindrel::credentials::MemoryStore> store =
      std::make_shared<quindrel::credentials::MemoryStore>();
  quindrel::keystore::KeystoreSealer sealer{store, "identity-vault"};
  quindrel::vault::Vault vault = quindrel::session::vault(dir.path(), sealer);
  std::vector<uint8_t> identity;
  Vaulted() {
    auto made = vault.load();
    auto* created = std::get_if<quindrel::vault::Created>(&made);
    if (!created) throw std::runtime_error("no vault: " + quindrel::vault::debug(made));
    identity.assign(created->bytes.data(), created->bytes.data() + created->bytes.size());
  }
};

void BM_VaultSeal(benchmark::State& state) {
  Vaulted v;
  for (auto _ : state)
    if (!v.vault.seal_into(v.vault.main_path(), v.identity)) state.SkipWithError("not sealed");
  state.SetLabel(std::to_string(v.identity.size()) + " identity bytes, written and read back");
}
BENCHMARK(BM_VaultSeal)->Unit(benchmark::kMicrosecond);

void BM_VaultOpen(benchmark::State& state) {
  Vaulted v;
  for (auto _ : state) {
    auto o = v.vault.open_vault();
    if (!std::holds_alternative<quindrel::vault::Ready>(o)) state.SkipWithError("not opened");
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_VaultOpen)->Unit(benchmark::kMicrosecond);

constexpr const char* kCode = "ABCD-EFGH-JKMN-PQRS-TVWX";
const uint8_t kSalt[quindrel::transfer::kSaltSize] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                      9, 10, 11, 12, 13, 14, 15, 16};

// Arg 0: ours (the transfer file's key from a typed code); 1: OpenSSL over the same
// normalised code, salt and key size.
void BM_Pbkdf2Sha1(benchmark::State& state) {
  const bool openssl = state.range(0) == 1;
  const std::string code = quindrel::transfer::normalize(kCode);
  uint8_t key[32];
  for (auto _ : state) {
    if (openssl) {
      if (PKCS5_PBKDF2_HMAC_SHA1(code.data(), static_cast<int>(code.size()), kSalt, sizeof kSalt,
                                 static_cast<int>(quindrel::transfer::kIterations), sizeof key,
                                 key) != 1)
        state.SkipWithError("OpenSSL failed");
      benchmark::DoNotOptimize(key);
    } else {
      auto k = quindrel::transfer::derive_key(kCode, kSalt, quindrel::transfer::kIterations);
      benchmark::DoNotOptimize(k.data());
    }
  }
  state.SetLabel(openssl ? "OpenSSL PKCS5_PBKDF2_HMAC_SHA1" : "ours");
}
BENCHMARK(BM_Pbkdf2Sha1)->ArgName("openssl")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A camera photo of 4,000 x 3,000 pixels holding a card's code, as a JPEG of quality 90.
void BM_ReadQrPhoto(benchmark::State& state) {
  const auto modules =
      quindrel::session::qr_modules("nq://QB7RZ2M4K3XPLVN5T6WY8SA9CDFGHJQB7RZ2M4K3XPLVN5T6WY8S");
  namespace pic = quindrel::qr::pictures;
  const pic::Scene scene{.width = 4000,
                         .height = 3000,
                         .code_side = 1100,
                         .degrees = 12,
                         .shear = 0.05,
                         .dark = 60,
                         .light = 200,
                         .noise = 3,
                         .seed = 3};
  const auto jpeg = pic::jpeg(pic::photo({modules.size, modules.dark}, scene), 90);
  for (auto _ : state) {
    auto text = quindrel::qr::read_qr(jpeg);
    if (!text) state.SkipWithError(text.error().detail.c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel(std::to_string(jpeg.size() / 1024) + " KiB JPEG");
}
BENCHMARK(BM_ReadQrPhoto)->Unit(benchmark::kMillisecond);

}  // namespace
