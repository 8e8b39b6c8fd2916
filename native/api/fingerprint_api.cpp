// Flat functions of the fingerprints family.
#include <cstring>
#include <string>
#include <string_view>

#include "native/api/copy_out.h"
#include "native/api/nq.h"
#include "native/id/fingerprint.h"

namespace {

using nq::api::copy_out;
using nq::api::guarded;

// Shared body of the three text functions: the raw bytes are copied into a Fingerprint, form turns
// that into a string, and copy_out delivers it. The caller must supply as many bytes as a
// Fingerprint holds, because no length is passed that could be checked.
template <class Form>
int32_t fingerprint_text(const uint8_t* fp, char* buf, int32_t cap, Form form) noexcept {
  if (fp == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    nq::id::Fingerprint f;
    std::memcpy(f.bytes.data(), fp, f.bytes.size());
    return copy_out(form(f), buf, cap);
  });
}

}  // namespace

extern "C" int32_t nq_fingerprint_uri(const uint8_t* fp, char* buf, int32_t cap) {
  return fingerprint_text(fp, buf, cap, [](const nq::id::Fingerprint& f) { return f.to_uri(); });
}

extern "C" int32_t nq_fingerprint_display(const uint8_t* fp, char* buf, int32_t cap) {
  return fingerprint_text(fp, buf, cap,
                          [](const nq::id::Fingerprint& f) { return f.to_display(); });
}

extern "C" int32_t nq_fingerprint_words(const uint8_t* fp, char* buf, int32_t cap) {
  return fingerprint_text(fp, buf, cap, [](const nq::id::Fingerprint& f) { return f.to_words(); });
}

// Takes the URI form that nq_fingerprint_uri produces. The result is written only after parsing
// has succeeded, so out keeps its old content on failure.
extern "C" int32_t nq_fingerprint_parse(const char* text, uint8_t* out) {
  if (text == nullptr || out == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    nq::id::Fingerprint f;
    if (!nq::id::Fingerprint::from_uri(std::string_view(text), f)) return NQ_ERR_INVALID_ARGUMENT;
    std::memcpy(out, f.bytes.data(), f.bytes.size());
    return NQ_OK;
  });
}

// A count of 0 is accepted, though bytes must still be non-null. Negative counts have to be
// refused before the cast, where -1 would turn into a huge size_t.
extern "C" int32_t nq_words_from_bytes(const uint8_t* bytes, int32_t count, char* buf,
                                       int32_t cap) {
  if (bytes == nullptr || count < 0) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_INVALID_ARGUMENT, [&] {
    return copy_out(nq::id::words_from_bytes(bytes, static_cast<size_t>(count)), buf, cap);
  });
}
