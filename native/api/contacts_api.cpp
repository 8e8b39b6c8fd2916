/*
 * Keeps a contact list in memory for C callers and writes it to its file after each change.
 * nq_contacts_open loads the list and remembers the path; the other functions work on that handle
 * until nq_contacts_free. Every change is made in the store first and then saved, so NQ_ERR_FILE
 * from a change can mean that the list in memory has it and the file doesn't. Positions for
 * nq_contacts_at count into the current list and may name another contact after an add or a
 * remove.
 */
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "native/api/copy_out.h"
#include "native/api/nq.h"
#include "native/id/contact_store.h"

using nq::api::guarded;

struct nq_contacts {
  nq::id::ContactStore store;
  std::string path;
};

namespace {

// No length is passed, so `fp` must point to a whole fingerprint.
nq::id::Fingerprint fingerprint_from(const uint8_t* fp) {
  nq::id::Fingerprint f;
  std::memcpy(f.bytes.data(), fp, f.bytes.size());
  return f;
}

// Saves the whole store to the path it was opened with. The error text is dropped; callers get
// only the status.
int32_t persist(const nq_contacts* c) {
  std::string error;
  return c->store.save(c->path, error) ? NQ_OK : NQ_ERR_FILE;
}

uint64_t wall_clock_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which would become a huge number as unsigned;
  // 0 is used instead.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

extern "C" int32_t nq_contacts_open(const char* path, nq_contacts** out) {
  if (path == nullptr || out == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  nq_contacts* c = new (std::nothrow) nq_contacts;
  if (c == nullptr) return NQ_ERR_OUT_OF_MEMORY;
  int32_t rc = guarded(NQ_ERR_FILE, [&] {
    c->path = path;
    std::string error;
    // An unreadable file is refused here, so nothing can later save an empty list over it.
    return c->store.load(c->path, error) ? NQ_OK : NQ_ERR_FILE;
  });
  // The half-open handle is freed, and `out` keeps the null written at the start.
  if (rc != NQ_OK) {
    delete c;
    return rc;
  }
  *out = c;
  return NQ_OK;
}

extern "C" void nq_contacts_free(nq_contacts* contacts) { delete contacts; }

extern "C" int32_t nq_contacts_count(const nq_contacts* contacts) {
  // -1 sets a null handle apart from an empty list.
  if (contacts == nullptr) return -1;
  return static_cast<int32_t>(contacts->store.contacts().size());
}

// Only the fingerprint buffer is required; each other output may be null. A name too long for
// `cap` is cut, and as the result is a status, the caller isn't told.
extern "C" int32_t nq_contacts_at(const nq_contacts* contacts, int32_t index, uint8_t* fp_out,
                                  char* name, int32_t cap, uint64_t* added, uint64_t* last_seen,
                                  int32_t* verified) {
  if (contacts == nullptr || fp_out == nullptr || index < 0) return NQ_ERR_INVALID_ARGUMENT;
  const auto& list = contacts->store.contacts();
  if (static_cast<size_t>(index) >= list.size()) return NQ_ERR_INVALID_ARGUMENT;
  const nq::id::Contact& c = list[static_cast<size_t>(index)];
  std::memcpy(fp_out, c.fingerprint.bytes.data(), c.fingerprint.bytes.size());
  if (name != nullptr && cap > 0) nq::api::copy_out(c.name, name, cap);
  if (added != nullptr) *added = c.added;
  if (last_seen != nullptr) *last_seen = c.last_seen;
  if (verified != nullptr) *verified = c.verified ? 1 : 0;
  return NQ_OK;
}

// A null name is stored as an empty one. `added` is the time of this call, and `last_seen` starts
// at 0 until nq_contacts_touch sets it.
extern "C" int32_t nq_contacts_add(nq_contacts* contacts, const uint8_t* fp, const char* name,
                                   int32_t verified) {
  if (contacts == nullptr || fp == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_OUT_OF_MEMORY, [&] {
    nq::id::Contact c;
    c.fingerprint = fingerprint_from(fp);
    c.name = name != nullptr ? name : "";
    c.added = wall_clock_ms();
    c.last_seen = 0;
    c.verified = verified != 0;
    contacts->store.add(c);
    return persist(contacts);
  });
}

extern "C" int32_t nq_contacts_touch(nq_contacts* contacts, const uint8_t* fp, uint64_t time) {
  if (contacts == nullptr || fp == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_FILE, [&] {
    // When the store reports that it changed nothing, the function returns before persist and the
    // file isn't rewritten. Marking as verified and removing work the same way.
    if (!contacts->store.touch(fingerprint_from(fp), time)) return NQ_ERR_INVALID_ARGUMENT;
    return persist(contacts);
  });
}

extern "C" int32_t nq_contacts_mark_verified(nq_contacts* contacts, const uint8_t* fp) {
  if (contacts == nullptr || fp == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_FILE, [&] {
    if (!contacts->store.mark_verified(fingerprint_from(fp))) return NQ_ERR_INVALID_ARGUMENT;
    return persist(contacts);
  });
}

extern "C" int32_t nq_contacts_remove(nq_contacts* contacts, const uint8_t* fp) {
  if (contacts == nullptr || fp == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_FILE, [&] {
    if (!contacts->store.remove(fingerprint_from(fp))) return NQ_ERR_INVALID_ARGUMENT;
    return persist(contacts);
  });
}
