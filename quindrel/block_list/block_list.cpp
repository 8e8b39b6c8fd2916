/*
 * Keeps a set of 64-digit hex keys in memory and in a text file with one key per line.
 * BlockList::open fills the set through decode and records whether the file was unreadable or
 * damaged. block and unblock change a copy of the set and pass it to save, which rewrites the
 * whole file and adopts the copy only once the write has worked.
 */
#include "quindrel/block_list/block_list.h"

#include <cerrno>

#include "quindrel/files/atomic_write.h"
#include "quindrel/vault/vault.h"
#include "util/utf8.h"

namespace quindrel::block_list {
namespace {

// Changes ASCII letters only; bytes of other characters pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Accepts lower case only, so callers lower their input first.
bool is_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::set<std::string> decode(std::string_view text) {
  std::set<std::string> keys;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto key = lower(trim(line));
    // The header line needs no special case, as it is no key and is skipped like any other such
    // line. Repeated keys merge in the set.
    if (is_key(key)) keys.insert(std::move(key));
  }
  return keys;
}

std::string encode(const std::set<std::string>& keys) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& k : keys)
    if (is_key(k)) out += k + '\n';
  return out;
}

BlockList BlockList::open(std::filesystem::path path) {
  BlockList list;
  list.path_ = std::move(path);
  int err = 0;
  auto bytes = quindrel::vault::read(list.path_, &err);
  if (!bytes) {
    // An error code marks the list unreadable, which makes save refuse. With err still 0 the list
    // is empty but can be changed.
    if (err) list.unreadable_ = nq::util::os_detail(list.path_.string(), err);
    return list;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // A damaged line must not cost the blocks around it: the keys still read are kept, and a
  // later save writes them back.
  list.keys_ = decode(text);
  if (!nq::util::utf8::valid(text)) list.damaged_ = list.path_.string() + ": not UTF-8; the readable keys were kept";
  return list;
}

bool BlockList::contains(std::string_view key) const { return keys_.contains(lower(key)); }

bool BlockList::block(std::string_view key) {
  auto k = lower(key);
  // False also for a key already in the set, so nothing is written without a change.
  if (!is_key(k) || keys_.contains(k)) return false;
  auto next = keys_;
  next.insert(std::move(k));
  return save(next);
}

bool BlockList::unblock(std::string_view key) {
  auto k = lower(key);
  if (!keys_.contains(k)) return false;
  auto next = keys_;
  next.erase(k);
  return save(next);
}

bool BlockList::save(const std::set<std::string>& keys) {
  if (unreadable_) return false;  // the file may hold blocks we never read
  const auto text = encode(keys);
  if (!quindrel::files::write_atomically(
          path_, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
    return false;
  keys_ = keys;
  return true;
}

}  // namespace quindrel::block_list
