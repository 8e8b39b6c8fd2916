// For tests: a vault sealer over a memory store whose first answer waits `delay` of the
// test's clock, as a slow credential store does.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "quindrel/runtime/timers.h"

namespace quindrel_desktop::people::testing {

class SlowSealer final : public quindrel::vault::Sealer {
 public:
  SlowSealer(std::shared_ptr<quindrel::credentials::MemoryStore> keys,
             quindrel::runtime::Timers& timers, quindrel::runtime::Duration delay)
      : inner_(std::move(keys), "identity-vault"), timers_(timers), delay_(delay) {}
  quindrel::vault::Result<quindrel::vault::SecretBytes> open(
      const quindrel::vault::Sealed& s) override {
    wait();
    return inner_.open(s);
  }
  quindrel::vault::Result<quindrel::vault::Sealed> seal(std::span<const uint8_t> p) override {
    wait();
    return inner_.seal(p);
  }

 private:
  void wait() {
    if (std::exchange(waited_, true)) return;
    timers_.sleep_blocking(delay_);
  }
  quindrel::keystore::KeystoreSealer inner_;
  quindrel::runtime::Timers& timers_;
  quindrel::runtime::Duration delay_;
  bool waited_ = false;
};

}  // namespace quindrel_desktop::people::testing
