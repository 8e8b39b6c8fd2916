/*
 * Wraps the flat nq_contacts functions in a class that owns one handle and turns their return
 * codes into Result. Text is checked or trimmed before it is passed on. Reading goes the other way
 * by index, one contact at a time, with the name fetched apart from the numbers because its length
 * is not known beforehand.
 */
#include "nq/contacts.h"

#include <limits>
#include <memory>
#include <optional>

#include "native/api/nq.h"
#include "nq/text.h"
#include "util/utf8.h"

namespace nq::contacts {

namespace {

using nq::error::check;
using nq::error::fail;

// The range from U+2000 stops at U+200A, so the zero-width space U+200B counts as text and is
// kept.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point of the well-formed sequence at s[i] and its length; 0 length if invalid.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto q = nq::util::utf8::next(s, i);
  // Callers must test len and not the returned code, since 0 is also the code point of a zero
  // byte.
  len = q.ok ? q.length : 0;
  return q.ok ? q.code : 0;
}

}  // namespace

// Both passes run forward, as sequences are decoded from their first byte. For "  Ann \t" start
// stops at 2, end moves up to 5 and the last space and tab leave it there, giving "Ann". Text that
// is all white space ends with start and end at its size, so the result is empty.
std::string trim_white_space(std::string_view text) {
  // Leading: walk forward over white space.
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 0;
    uint32_t cp = decode_at(text, start, len);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  // Trailing: find where the last non-white-space sequence ends.
  size_t end = start;
  size_t i = start;
  while (i < text.size()) {
    size_t len = 0;
    uint32_t cp = decode_at(text, i, len);
    if (len == 0) {
      end = i + 1;  // an invalid byte is never white space
      // len is 0 here, so without this step the loop would never advance.
      ++i;
      continue;
    }
    i += len;
    // White space inside the text survives because the next other character moves end past it.
    if (!is_white_space(cp)) end = i;
  }
  return std::string(text.substr(start, end - start));
}

Result<Contacts> Contacts::open(std::string_view path) {
  auto p = nq::text::c_text(path);
  if (!p || !nq::text::is_valid_utf8(path)) return fail(NQ_ERR_INVALID_ARGUMENT);
  nq_contacts* h = nullptr;
  if (auto rc = nq_contacts_open(p->c_str(), &h); rc != 0) return fail(rc);
  return Contacts(h);
}

Contacts& Contacts::operator=(Contacts&& other) noexcept {
  // Without this test, assigning an object to itself would free its own list and leave it with a
  // null handle.
  if (this != &other) {
    nq_contacts_free(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Contacts::~Contacts() { nq_contacts_free(handle_); }

Result<void> Contacts::add(const nq::identity::Fingerprint& fp, std::string_view name,
                           bool verified) {
  auto n = nq::text::c_text(trim_white_space(name));
  if (!n) return std::unexpected(n.error());
  return check(nq_contacts_add(handle_, fp.bytes().data(), n->c_str(), verified ? 1 : 0));
}

std::vector<Contact> Contacts::list() const {
  return nq::text::build_list<Contact>(
      [this] { return nq_contacts_count(handle_); },
      [this](int32_t i) -> std::optional<Contact> {
        std::array<uint8_t, 32> fp{};
        uint64_t added = 0, last_seen = 0;
        int32_t verified = 0;
        // The numbers are read once with no name buffer; the loop below then asks for the name
        // alone.
        if (nq_contacts_at(handle_, i, fp.data(), nullptr, 0, &added, &last_seen, &verified) != 0)
          return std::nullopt;
        // The name comes back cut to fit, with no length: grow while it fills the buffer.
        int32_t cap = 256;
        std::string name;
        for (;;) {
          auto buf = std::make_unique<char[]>(static_cast<size_t>(cap));
          if (nq_contacts_at(handle_, i, fp.data(), buf.get(), cap, nullptr, nullptr, nullptr) != 0)
            return std::nullopt;
          name.assign(buf.get());
          // A name of cap - 1 bytes may be whole or cut, so it is read again: 255 bytes in the
          // first buffer of 256 lead to a second read with 1024. The other test keeps cap * 4
          // within int32_t.
          if (name.size() < static_cast<size_t>(cap) - 1 ||
              cap > std::numeric_limits<int32_t>::max() / 4)
            break;
          cap *= 4;
        }
        return Contact{nq::text::from_utf8_lossy(name), nq::identity::Fingerprint(fp), added,
                       last_seen, verified != 0};
      });
}

Result<void> Contacts::touch(const nq::identity::Fingerprint& fp, uint64_t time) {
  return check(nq_contacts_touch(handle_, fp.bytes().data(), time));
}

Result<void> Contacts::mark_verified(const nq::identity::Fingerprint& fp) {
  return check(nq_contacts_mark_verified(handle_, fp.bytes().data()));
}

Result<void> Contacts::remove(const nq::identity::Fingerprint& fp) {
  return check(nq_contacts_remove(handle_, fp.bytes().data()));
}

}  // namespace nq::contacts
