#include "native/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace nq::crypto {

namespace {
constexpr uint64_t kChunk = 268435456;  // 256 MiB per system call

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decode_char(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

bool random_bytes(void* out, uint64_t length) {
  auto* p = static_cast<uint8_t*>(out);
  while (length > 0) {
    size_t want = static_cast<size_t>(length < kChunk ? length : kChunk);
    ssize_t got = getrandom(p, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

void secure_zero(void* buf, size_t length) {
  if (length == 0) return;
  std::memset(buf, 0, length);
  // The barrier makes the stores observable, so they are neither removed nor merged.
  __asm__ __volatile__("" : : "r"(buf) : "memory");
}

bool secure_equals(const void* a, const void* b, size_t length) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, x + i, 8);
    std::memcpy(&a1, x + i + 8, 8);
    std::memcpy(&b0, y + i, 8);
    std::memcpy(&b1, y + i + 8, 8);
    acc |= (a0 ^ b0) | (a1 ^ b1);
  }
  for (; i + 8 <= length; i += 8) {
    uint64_t a0, b0;
    std::memcpy(&a0, x + i, 8);
    std::memcpy(&b0, y + i, 8);
    acc |= a0 ^ b0;
  }
  for (; i < length; ++i) acc |= static_cast<uint64_t>(x[i] ^ y[i]);
  return acc == 0;
}

std::string base64_encode(const uint8_t* data, size_t length) {
  // Written in place: appending a character at a time costs more than the encoding.
  std::string out(4 * ((length + 2) / 3), '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= length; i += 3, o += 4) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  size_t rest = length - i;
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool base64_decode(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  size_t n = text.size();
  if (n % 4 != 0) return false;
  out.reserve(3 * (n / 4));
  for (size_t g = 0; g < n; g += 4) {
    bool last = g + 4 == n;
    auto c = [&](size_t k) { return static_cast<unsigned char>(text[g + k]); };
    int v0 = decode_char(c(0));
    int v1 = decode_char(c(1));
    if (v0 < 0 || v1 < 0) return false;
    int v2 = decode_char(c(2));
    int v3 = decode_char(c(3));
    if (c(2) == '=') {
      if (!last || c(3) != '=') return false;
      out.push_back(static_cast<uint8_t>((v0 << 2) | (v1 >> 4)));
      continue;
    }
    if (v2 < 0) return false;
    if (c(3) == '=') {
      if (!last) return false;
      out.push_back(static_cast<uint8_t>((v0 << 2) | (v1 >> 4)));
      out.push_back(static_cast<uint8_t>(((v1 & 15) << 4) | (v2 >> 2)));
      continue;
    }
    if (v3 < 0) return false;
    uint32_t v = (uint32_t(v0) << 18) | (uint32_t(v1) << 12) | (uint32_t(v2) << 6) | uint32_t(v3);
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace nq::crypto
