// A credential store in memory, for logic tests: it can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "quindrel/credentials/store.h"

namespace quindrel::credentials {

// Thread model: any thread; `mu_` guards the entries and the faults.
class MemoryStore final : public Store {
 public:
  // A missing account is a successful result holding nullopt, so callers can tell it from an
  // injected fault.
  Result<std::optional<SecretBytes>> read(std::string_view account) override {
    std::lock_guard lock(mu_);
    // The fault is tested before the lookup, so a failing store reports an error even for an
    // account it does not hold.
    if (fail_reads_) return fault();
    auto it = entries_.find(std::string(account));
    if (it == entries_.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(it->second);
  }
  Result<void> write(std::string_view account, std::span<const uint8_t> secret) override {
    std::lock_guard lock(mu_);
    // Leaving here keeps the previous secret in place: a refused write changes nothing.
    if (fail_writes_) return fault();
    entries_[std::string(account)] = SecretBytes(secret);
    return {};
  }
  Result<void> remove(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (fail_removes_) return fault();
    entries_.erase(std::string(account));
    return {};
  }

  // The three switches are independent and stay on until turned off; the entries survive them.
  void fail_reads(bool on) { set(fail_reads_, on); }
  void fail_writes(bool on) { set(fail_writes_, on); }
  void fail_removes(bool on) { set(fail_removes_, on); }
  // Ignores the fault switches, so a test can inspect the entries while reads are failing.
  bool has(std::string_view account) {
    std::lock_guard lock(mu_);
    return entries_.contains(std::string(account));
  }

 private:
  static std::unexpected<Error> fault() {
    return nq::util::fail(Failure::Failed, "the keyring refused (injected)");
  }
  void set(bool& flag, bool on) {
    std::lock_guard lock(mu_);
    flag = on;
  }

  std::mutex mu_;
  std::map<std::string, SecretBytes> entries_;
  bool fail_reads_ = false, fail_writes_ = false, fail_removes_ = false;
};

}  // namespace quindrel::credentials
