/*
 * Keeps contacts in a vector in the order they were added and finds them by linear scan, so the
 * earliest of several duplicates answers. Loading turns each usable text line into one contact and
 * appends it; saving runs the reverse through serialize and hands the whole text to the atomic
 * writer. Both directions depend on the same field order: link, verified, added, last seen, name.
 * Changes stay in memory until save is called.
 */
#include "native/id/contact_store.h"

#include <cstdlib>
#include <span>
#include <string_view>

#include "native/id/atomic_file.h"
#include "util/byte_reader.h"

namespace nq::id {

namespace {

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// An empty or non-numeric field gives 0, trailing text is dropped (" 42x" gives 42), and a number
// too large for 64 bits gives the largest value. None of these rejects the line.
uint64_t parse_u64(const std::string& field) {
  return static_cast<uint64_t>(std::strtoull(field.c_str(), nullptr, 10));
}

}  // namespace

Contact* ContactStore::first(const Fingerprint& fp) {
  for (auto& c : contacts_)
    if (c.fingerprint == fp) return &c;
  return nullptr;
}

const Contact* ContactStore::first(const Fingerprint& fp) const {
  for (const auto& c : contacts_)
    if (c.fingerprint == fp) return &c;
  return nullptr;
}

void ContactStore::add(const Contact& contact) {
  if (Contact* c = first(contact.fingerprint)) {
    c->name = contact.name;
    c->added = contact.added;
    c->last_seen = contact.last_seen;
    // A merge never takes verification away, whereas last_seen is overwritten even by a smaller
    // value.
    c->verified = c->verified || contact.verified;
    return;
  }
  contacts_.push_back(contact);
}

bool ContactStore::remove(const Fingerprint& fp) {
  for (auto it = contacts_.begin(); it != contacts_.end(); ++it) {
    if (it->fingerprint == fp) {
      // erase invalidates `it`, so the loop must end here; a later duplicate stays in the list.
      contacts_.erase(it);
      return true;
    }
  }
  return false;
}

bool ContactStore::touch(const Fingerprint& fp, uint64_t value) {
  Contact* c = first(fp);
  if (c == nullptr) return false;
  c->last_seen = value;
  return true;
}

bool ContactStore::mark_verified(const Fingerprint& fp) {
  Contact* c = first(fp);
  if (c == nullptr) return false;
  c->verified = true;
  return true;
}

bool ContactStore::find(const Fingerprint& fp, Contact& out) const {
  const Contact* c = first(fp);
  if (c == nullptr) return false;
  out = *c;
  return true;
}

bool ContactStore::find_by_name(const std::string& name, Contact& out) const {
  for (const auto& c : contacts_) {
    if (c.name == name) {
      out = c;
      return true;
    }
  }
  return false;
}

bool ContactStore::load(const std::string& path, std::string& error) {
  contacts_.clear();
  std::vector<uint8_t> raw;
  switch (read_whole_file(path, raw)) {
    case ReadOutcome::kAbsent:
      return true;
    case ReadOutcome::kFailed:
      error = "could not read " + path;
      return false;
    case ReadOutcome::kRead:
      break;
  }
  util::ByteReader text(raw.data(), raw.size());
  size_t entries = 0;
  std::span<const uint8_t> raw_line;
  while (text.until('\n', raw_line)) {
    std::string_view line = as_text(raw_line);
    // Without this the CR of a CRLF file would end up in the line's last field, and a blank line
    // would count as an entry.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Counted before parsing, so that a file of comments alone (0 entries) loads as an empty list,
    // while one whose entries all fail is told apart below.
    ++entries;
    // Fields are TAB-separated; missing ones read as empty, extra ones are ignored.
    util::ByteReader fields(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    std::string link, verified, added, last_seen, name;
    std::span<const uint8_t> value;
    for (std::string* field : {&link, &verified, &added, &last_seen, &name}) {
      if (fields.until('\t', value)) field->assign(as_text(value));
    }
    Contact c;
    if (!Fingerprint::from_uri(link, c.fingerprint)) continue;
    c.verified = verified == "1";
    c.added = parse_u64(added);
    c.last_seen = parse_u64(last_seen);
    c.name = std::move(name);
    // Appended without the merge that add does, so duplicate lines stay separate entries.
    contacts_.push_back(std::move(c));
  }
  if (entries > 0 && contacts_.empty()) {
    error = path + " holds no contact that can be read";
    return false;
  }
  return true;
}

std::string ContactStore::serialize() const {
  std::string out(kContactsHeader);
  out += '\n';
  for (const auto& c : contacts_) {
    out += c.fingerprint.to_uri();
    out += c.verified ? "\t1\t" : "\t0\t";
    out += std::to_string(c.added);
    out += '\t';
    out += std::to_string(c.last_seen);
    out += '\t';
    // These three bytes would break the line format. Each becomes one blank, so a name holding
    // them does not reload unchanged.
    for (char ch : c.name) out += (ch == '\t' || ch == '\n' || ch == '\r') ? ' ' : ch;
    out += '\n';
  }
  return out;
}

bool ContactStore::save(const std::string& path, std::string& error) const {
  const std::string text = serialize();
  return write_file_atomically(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                               error);
}

}  // namespace nq::id
