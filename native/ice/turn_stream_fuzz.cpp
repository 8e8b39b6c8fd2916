// TURN over a stream and the relay's datagrams: the frame reader over arbitrary bytes from
// the server, then ChannelData and Data indications through the client.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "native/ice/turn.h"
#include "native/ice/turn_link.h"
#include "tests/support/fuzz_check.h"

using namespace nq::ice;

namespace {

// Serves the input as the server's byte stream, in pieces of the sizes the input asks for.
class ScriptedStream final : public TlsStream {
 public:
  ScriptedStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool send_all(const uint8_t*, size_t) override { return true; }
  int recv_exact(uint8_t* buf, size_t length, int) override {
    if (at_ == size_) return 0;
    if (length > size_ - at_) return -1;
    std::memcpy(buf, data_ + at_, length);
    at_ += length;
    return static_cast<int>(length);
  }
  void close() override { at_ = size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Datagrams from the relay: each behind a 2-byte big-endian length.
class ScriptedTransport final : public nq::net::Transport {
 public:
  ScriptedTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool send(const uint8_t*, size_t) override { return true; }
  int recv(uint8_t* buf, size_t capacity, int) override {
    if (size_ - at_ < 2) return -1;
    size_t n = size_t{data_[at_]} << 8 | data_[at_ + 1];
    at_ += 2;
    n = std::min(n, size_ - at_);
    if (n > capacity) return -1;
    std::memcpy(buf, data_ + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }
  bool reliable() const override { return false; }
  std::string_view name() const override { return "scripted"; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 4) turn_framed_size(data);

  uint8_t buf[1500];
  buf[sizeof buf - 1] = 0xA5;
  {
    TurnTlsLink link(std::make_unique<ScriptedStream>(data, size));
    for (int i = 0; i < 64; ++i) {
      int n = link.recv(buf, sizeof buf - 1, 0);
      NQ_FUZZ_CHECK(n <= static_cast<int>(sizeof buf - 1));
      if (n < 0) break;
    }
    NQ_FUZZ_CHECK(buf[sizeof buf - 1] == 0xA5);
  }

  TurnClient client;
  TurnClient::Config config;
  config.username = "user";
  config.credential = "secret";
  std::string err;
  if (!client.open(std::make_unique<ScriptedTransport>(data, size), config, err)) return 0;
  nq::net::AddressBytes peer{};
  for (int i = 0; i < 64; ++i) {
    int n = client.recv_from(peer, buf, sizeof buf - 1, 0);
    NQ_FUZZ_CHECK(n <= static_cast<int>(sizeof buf - 1));
    if (n < 0) break;
  }
  NQ_FUZZ_CHECK(buf[sizeof buf - 1] == 0xA5);
  return 0;
}
