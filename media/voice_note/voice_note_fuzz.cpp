// Any bytes read as a voice note: whatever decodes is whole sample frames within the bound.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/voice_note/voice_note.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = media::voice_note::decode_bytes(std::span(data, size));
  if (!got) return 0;
  if (got->samples.size() > media::voice_note::kMaxDecoded) std::abort();
  if (!got->samples.empty() && (got->channels <= 0 || got->rate <= 0)) std::abort();
  if (got->channels > 0 && got->samples.size() % size_t(got->channels) != 0) std::abort();
  return 0;
}
