/*
 * Carries texts both ways over a link that may lose packets, using ids and repeats. A text passed
 * to send waits in the outbound list, and next_outbound hands it out on a growing delay until
 * on_payload sees its acknowledgement or its sends run out. An arriving text is checked against
 * the remembered ids, queued for next_received, and acknowledged through next_outbound. Time comes
 * only from the caller's `now`, in milliseconds.
 */
#include "native/call/chat_channel.h"

#include <algorithm>

#include "native/crypto/random.h"
#include "util/byte_reader.h"
#include "util/byte_writer.h"

namespace nq::call {

namespace {

// Delay before the next repeat, after the given number of sends.
uint64_t resend_delay(int32_t sends) {
  switch (sends) {
    case 1:
      return 400;
    case 2:
      return 800;
    case 3:
      return 1600;
    case 4:
      return 3200;
    // Sends five and six both wait 4000, so giving up comes 400 + 800 + 1600 + 3200 + 4000 + 4000
    // = 14000 ms after the first send when calls are prompt.
    default:
      return 4000;
  }
}

}  // namespace

size_t TextMessage::encode(uint8_t* out, size_t capacity) const {
  if (out == nullptr || text.size() > kMaxTextBytes || capacity < kTextHeaderBytes + text.size()) {
    return 0;
  }
  util::store_u64be(out, id);
  util::store_u64be(out + 8, sender_clock);
  std::copy(text.begin(), text.end(), out + kTextHeaderBytes);
  return kTextHeaderBytes + text.size();
}

bool TextMessage::decode(const uint8_t* bytes, size_t length, TextMessage& out) {
  if (bytes == nullptr) return false;
  util::ByteReader r(bytes, length);
  uint64_t id = 0, clock = 0;
  std::string_view text;
  // Both numbers are read first, so what remains is the text's length. `out` is written only after
  // all checks pass.
  if (!r.u64be(id) || !r.u64be(clock) || r.remaining() > kMaxTextBytes || id == 0 ||
      !r.text(r.remaining(), text) || !valid_utf8(text)) {
    return false;
  }
  out.id = id;
  out.sender_clock = clock;
  out.text.assign(text);
  return true;
}

uint64_t ChatChannel::send(std::string_view text, uint64_t now) {
  if (text.empty() || text.size() > kMaxTextBytes || !valid_utf8(text)) return 0;
  if (next_id_ == 0) {
    uint64_t start = 0;
    // Setting the low bit keeps a random start from being 0, which here means that no id has been
    // drawn yet. If the random source fails, numbering starts at 1.
    next_id_ = crypto::random_bytes(&start, sizeof(start)) ? (start | 1) : 1;
  }
  const uint64_t id = next_id_;
  // Wraps past 0, since send returns 0 for a refused text.
  next_id_ = next_id_ == UINT64_MAX ? 1 : next_id_ + 1;
  outbound_.push_back(Outbound{id, now, std::string(text), now, 0});
  return id;
}

bool ChatChannel::next_outbound(uint64_t now, net::PacketType& type, uint8_t* out, size_t capacity,
                                size_t& length) {
  if (!acks_.empty()) {
    // Checked before the pop, so a buffer that is too small leaves the acknowledgement queued for
    // the next call.
    if (out == nullptr || capacity < kTextAckBytes) return false;
    util::store_u64be(out, acks_.front());
    acks_.pop_front();
    type = net::PacketType::ChatAck;
    length = kTextAckBytes;
    return true;
  }
  for (auto it = outbound_.begin(); it != outbound_.end();) {
    if (now < it->next_send) {
      ++it;
      continue;
    }
    // Reached only once the delay after the sixth send has passed, so the last copy also gets its
    // time to be acknowledged.
    if (it->sends >= kMaxSends) {
      failed_.push_back(it->id);
      it = outbound_.erase(it);
      continue;
    }
    const TextMessage message{it->id, it->sender_clock, it->text};
    const size_t n = message.encode(out, capacity);
    // Returns before the counters change, so a failed encode does not use up a send.
    if (n == 0) return false;
    it->sends += 1;
    it->next_send = now + resend_delay(it->sends);
    type = net::PacketType::ChatText;
    length = n;
    return true;
  }
  return false;
}

bool ChatChannel::on_payload(net::PacketType type, const uint8_t* payload, size_t length,
                             uint64_t /*now*/) {
  if (type == net::PacketType::ChatAck) {
    uint64_t id = 0;
    util::ByteReader r(payload, length);
    if (length != kTextAckBytes || !r.u64be(id)) return false;
    auto it = std::find_if(outbound_.begin(), outbound_.end(),
                           [id](const Outbound& o) { return o.id == id; });
    if (it != outbound_.end()) {
      outbound_.erase(it);
      delivered_.push_back(id);
    }
    // An unknown id is still accepted: the acknowledgement may be a repeat, or come after the text
    // was given up.
    return true;
  }
  if (type != net::PacketType::ChatText) return false;
  TextMessage message;
  if (!TextMessage::decode(payload, length, message)) return false;
  const bool seen = seen_set_.contains(message.id);
  // Must come before the acknowledgement and the id are stored; otherwise a refused text would
  // look delivered and its repeat would be dropped.
  if (!seen && received_.size() >= kMaxUnread) return false;
  if (acks_.size() < kMaxPendingAcks) acks_.push_back(message.id);
  if (seen) {
    duplicates_ += 1;
    return true;
  }
  seen_.push_back(message.id);
  seen_set_.insert(message.id);
  // The queue and the set drop the same oldest id together, which keeps them equal.
  if (seen_.size() > kSeenIds) {
    seen_set_.erase(seen_.front());
    seen_.pop_front();
  }
  received_.push_back(std::move(message));
  return true;
}

bool ChatChannel::next_received(TextMessage& out) {
  if (received_.empty()) return false;
  out = std::move(received_.front());
  received_.pop_front();
  return true;
}

std::vector<uint64_t> ChatChannel::take_failed() {
  std::vector<uint64_t> out;
  out.swap(failed_);
  return out;
}

bool ChatChannel::delivered(uint64_t id) const {
  // The newest first: a sender asks after what it sent last, and the list only grows.
  return std::find(delivered_.rbegin(), delivered_.rend(), id) != delivered_.rend();
}

}  // namespace nq::call
