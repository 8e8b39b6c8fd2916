// The contact list of the binding layer; every change is written to its file at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nq/error.h"
#include "nq/identity.h"

struct nq_contacts;

namespace nq::contacts {

using nq::error::Result;

struct Contact {
  std::string name;
  nq::identity::Fingerprint fingerprint;
  uint64_t added = 0;  // milliseconds since the Unix epoch
  uint64_t last_seen = 0;
  bool verified = false;
};

// Not locked: the application keeps one under its own mutex.
class Contacts {
 public:
  // -3 when the file exists but cannot be read.
  static Result<Contacts> open(std::string_view path);

  Contacts(Contacts&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Contacts& operator=(Contacts&& other) noexcept;
  Contacts(const Contacts&) = delete;
  Contacts& operator=(const Contacts&) = delete;
  ~Contacts();

  // The name is trimmed of Unicode white space at both ends.
  Result<void> add(const nq::identity::Fingerprint& fp, std::string_view name, bool verified);
  std::vector<Contact> list() const;
  Result<void> touch(const nq::identity::Fingerprint& fp, uint64_t time);
  Result<void> mark_verified(const nq::identity::Fingerprint& fp);
  Result<void> remove(const nq::identity::Fingerprint& fp);

 private:
  explicit Contacts(nq_contacts* handle) : handle_(handle) {}
  nq_contacts* handle_;
};

// Without leading and trailing White_Space code points.
std::string trim_white_space(std::string_view text);

}  // namespace nq::contacts
