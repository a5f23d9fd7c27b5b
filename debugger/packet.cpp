/*
 * Splits a received byte stream into packets and frames outgoing ones. Feed appends to one buffer
 * and Next advances start_ past each packet it copies out, so a caller repeats Next until it
 * returns something other than PACKET. An oversized length sets broken_, after which Feed ignores
 * input until Clear.
 */
#include "debugger/packet.h"

#include <string.h>

#include "platform/net.h"

bool DebugPacket::IsWide() const {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(Bytes());
  return size >= 2 && b[0] == 0xFF && b[1] == 0xFE;
}

void DebugPacket::WideToHostOrder() {
  unsigned char* b = reinterpret_cast<unsigned char*>(Bytes());
  for (size_t i = 0; i < storage.size(); i++) {
    unsigned short u = (unsigned short)((b[2 * i] << 8) | b[2 * i + 1]);
    storage[i] = u;
    if (u == 0) break;
  }
}

void PacketReader::Feed(const void* data, size_t n) {
  if (broken_ || n == 0) return;
  // Drop what has been consumed before the buffer grows again.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    // Moving the unread tail only when over 64 KB and more than half the buffer is consumed keeps
    // copying small relative to the bytes received.
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(static_cast<const char*>(data), n);
}

PacketReader::Status PacketReader::Next(DebugPacket* out) {
  for (;;) {
    if (broken_) return BROKEN;
    size_t avail = buffer_.size() - start_;
    if (avail < 4) return NONE;
    const unsigned char* p =
        reinterpret_cast<const unsigned char*>(buffer_.data()) + start_;
    size_t n = net_get_u32(p);
    // Tested before waiting for the payload, so four length bytes suffice to refuse it.
    if (n > max_payload_) {
      broken_ = true;
      buffer_.clear();
      start_ = 0;
      return BROKEN;
    }
    if (avail - 4 < n) return NONE;  // the rest is still on its way
    start_ += 4;
    if (n == 0) continue;  // carries nothing
    // n bytes, then zeros up to and including one whole zero unit.
    out->storage.assign(n / 2 + 2, 0);
    // For n = 5 storage has 4 units (8 bytes), leaving three zeros.
    memcpy(out->storage.data(), buffer_.data() + start_, n);
    out->size = n;
    start_ += n;
    return PACKET;
  }
}

void PacketReader::Clear() {
  buffer_.clear();
  start_ = 0;
  broken_ = false;
}

std::string packet_frame(const void* payload, size_t n) {
  std::string out(4 + n, '\0');
  net_put_u32(reinterpret_cast<unsigned char*>(&out[0]), (uint32_t)n);
  if (n != 0) memcpy(&out[4], payload, n);
  return out;
}
