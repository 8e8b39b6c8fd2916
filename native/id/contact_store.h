// The people a user has added, in order, with the line-oriented contacts file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native/id/fingerprint.h"

namespace nq::id {

inline constexpr std::string_view kContactsHeader = "# pomVarelle contacts v1";

struct Contact {
  Fingerprint fingerprint;
  std::string name;  // byte for byte, expected UTF-8
  uint64_t added = 0;
  uint64_t last_seen = 0;
  bool verified = false;
};

// Not thread-safe. Duplicates (a hand-edited file) may coexist; lookups use the first.
class ContactStore {
 public:
  // Merges into the first entry with the same fingerprint (verified stays verified),
  // otherwise appends.
  void add(const Contact& contact);
  bool remove(const Fingerprint& fp);
  bool touch(const Fingerprint& fp, uint64_t value);
  bool mark_verified(const Fingerprint& fp);
  bool find(const Fingerprint& fp, Contact& out) const;
  bool find_by_name(const std::string& name, Contact& out) const;

  // Replaces the list with the file's contents. A missing file is an empty list; lines
  // that do not parse are skipped. A file that exists but cannot be read, or holds
  // entries of which not one parses, is an error (false, list empty): saving over it
  // would throw those contacts away.
  bool load(const std::string& path, std::string& error);
  bool save(const std::string& path, std::string& error) const;

  // The file's text for the current list.
  std::string serialize() const;

  const std::vector<Contact>& contacts() const { return contacts_; }

 private:
  Contact* first(const Fingerprint& fp);
  const Contact* first(const Fingerprint& fp) const;
  std::vector<Contact> contacts_;
};

}  // namespace nq::id
