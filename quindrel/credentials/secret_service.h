// The desktop's Secret Service (gnome-keyring and others) on the session bus.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "quindrel/credentials/entries.h"
#include "quindrel/credentials/store.h"

namespace quindrel::credentials {

// Thread model: any thread; `mu_` serialises the calls. Every call gives up after `limit`.
class SecretServiceStore final : public Store {
 public:
  explicit SecretServiceStore(std::string service = std::string(kService),
                              std::chrono::milliseconds limit = kAnswerLimit);

  Result<std::optional<SecretBytes>> read(std::string_view account) override;
  Result<void> write(std::string_view account, std::span<const uint8_t> secret) override;
  Result<void> remove(std::string_view account) override;

 private:
  std::string service_;
  std::chrono::milliseconds limit_;
  std::mutex mu_;
};

}  // namespace quindrel::credentials
