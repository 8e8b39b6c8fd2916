/*
 * Keeps secrets in the desktop keyring through libsecret's blocking calls, each held to a time
 * limit. The read, write and remove methods share one path: take the mutex, copy the account into
 * a terminated string, and make the call inside `bounded`, whose watchdog cancels it when the
 * limit passes. The cancellation comes back as a GError, and `failure` turns that into the store's
 * own error kinds. Waiting for the mutex is not covered by the limit, so a call queued behind a
 * slow one can take longer than one limit.
 */
#include "quindrel/credentials/secret_service.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <thread>

namespace quindrel::credentials {

namespace {

// One item per (service, account), as other Secret Service clients name them.
const SecretSchema* schema() {
  // Static because libsecret is handed a pointer to it on every call. The entry with the null name
  // ends the attribute list.
  static const SecretSchema s = {"com.quindrel.desktop.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Runs one libsecret call with a cancellable that a watchdog fires after `limit`, so a store
// that never answers costs at most that long.
template <class F>
auto bounded(std::chrono::milliseconds limit, F call) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`. It is also the wait's predicate, so a call that finishes before the watchdog
  // starts waiting is still noticed and no wake-up is lost.
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // `wait_for` returns false only when the limit passed with `done` still unset; cancelling then
    // makes the blocked libsecret call return with G_IO_ERROR_CANCELLED.
    if (!cv.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancel);
  });
  auto result = call(cancel);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The watchdog uses `cancel` and the locals above by reference, so it must have ended before the
  // unref and before they go out of scope.
  watchdog.join();
  g_object_unref(cancel);
  return result;
}

// Takes ownership of `e`, which must not be null; the message is copied out before the error is
// freed.
std::unexpected<Error> failure(GError* e) {
  Failure kind = Failure::Failed;
  // Cancellation belongs to the G_IO_ERROR domain too, so it has to be tested first or a timeout
  // would be reported as Unavailable.
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    kind = Failure::TimedOut;
  } else if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR) {
    // No bus, no service on it, or the bus connection broke.
    kind = Failure::Unavailable;
  }
  std::string detail = kind == Failure::TimedOut ? "the keyring did not answer in time"
                                                 : std::string(e->message ? e->message : "");
  g_error_free(e);
  return nq::util::fail(kind, std::move(detail));
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string service, std::chrono::milliseconds limit)
    : service_(std::move(service)), limit_(limit) {}

Result<std::optional<SecretBytes>> SecretServiceStore::read(std::string_view account_view) {
  std::lock_guard lock(mu_);
  // A string_view need not end in a NUL, while libsecret takes its attribute values as C strings.
  const std::string account(account_view);
  GError* error = nullptr;
  SecretValue* value = bounded(limit_, [&](GCancellable* c) {
    return secret_password_lookup_binary_sync(schema(), c, &error, "service", service_.c_str(),
                                              "account", account.c_str(), nullptr);
  });
  if (error) {
    if (value) secret_value_unref(value);
    return failure(error);
  }
  // Null without an error is libsecret's way of saying that no item matched.
  if (!value) return std::optional<SecretBytes>();
  gsize n = 0;
  const gchar* p = secret_value_get(value, &n);
  // The length comes from libsecret rather than from a terminator, so secrets containing NUL bytes
  // come back whole.
  std::optional<SecretBytes> out(SecretBytes(reinterpret_cast<const uint8_t*>(p), n));
  secret_value_unref(value);  // libsecret keeps and wipes its copy in secure memory
  return out;
}

Result<void> SecretServiceStore::write(std::string_view account_view,
                                       std::span<const uint8_t> secret) {
  std::lock_guard lock(mu_);
  const std::string account(account_view);
  const std::string label = service_ + " " + account;
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                       static_cast<gssize>(secret.size()), "application/octet-stream");
  GError* error = nullptr;
  const gboolean ok = bounded(limit_, [&](GCancellable* c) {
    return secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             value, c, &error, "service", service_.c_str(),
                                             "account", account.c_str(), nullptr);
  });
  // Releases this function's own reference, on success and failure alike, before the outcome is
  // examined.
  secret_value_unref(value);
  if (!ok || error) {
    if (!error) return nq::util::fail(Failure::Failed, "the keyring did not keep it");
    return failure(error);
  }
  return {};
}

Result<void> SecretServiceStore::remove(std::string_view account_view) {
  std::lock_guard lock(mu_);
  const std::string account(account_view);
  GError* error = nullptr;
  // The returned flag is dropped on purpose; only `error` separates a failed removal from one with
  // nothing to delete.
  bounded(limit_, [&](GCancellable* c) {
    // FALSE without an error: there was nothing to delete.
    return secret_password_clear_sync(schema(), c, &error, "service", service_.c_str(), "account",
                                      account.c_str(), nullptr);
  });
  if (error) return failure(error);
  return {};
}

}  // namespace quindrel::credentials
