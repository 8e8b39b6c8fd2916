// The voice-note decode bench's program: "encode SECONDS FILE" writes a note of that much
// speech with our encoder; "decode FILE" reads it back through our reader and writes the
// samples to standard output as signed 16-bit little-endian, as FFmpeg's "-f s16le" does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "media/voice_note/voice_note.h"

namespace {

std::vector<int16_t> speech_of(size_t seconds) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/media/audio/testdata/near.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> one(bytes.size() / 2);
  std::memcpy(one.data(), bytes.data(), one.size() * 2);
  std::vector<int16_t> out(seconds * size_t(media::voice_note::kRate));
  for (size_t i = 0; i < out.size(); ++i) out[i] = one[i % one.size()];
  return out;
}

bool write_all(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, size);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace vn = media::voice_note;
  if (argc == 4 && std::string(argv[1]) == "encode") {
    auto done = vn::encode(speech_of(std::strtoul(argv[2], nullptr, 10)), argv[3]);
    if (!done) std::fprintf(stderr, "%s\n", done.error().text().c_str());
    return done ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "decode") {
    auto got = vn::decode(argv[2]);
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().text().c_str());
      return 1;
    }
    return write_all(got->samples.data(), got->samples.size() * 2) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: voice_note_tool encode SECONDS FILE | decode FILE\n");
  return 2;
}
