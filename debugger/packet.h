// Length-prefixed packets of the debugger transport.
//
// On the wire a packet is a 4-byte big-endian payload length n followed by
// n payload bytes.  The reader accumulates whatever bytes arrive, in pieces
// of any size, and hands out complete packets; a packet whose rest has not
// arrived yet simply waits in the buffer, so the reader never needs to
// block.  A length above the reader's limit marks the stream as broken:
// the connection cannot be resynchronised and is dropped by its owner.
#ifndef BRINDLE_DEBUGGER_PACKET_H
#define BRINDLE_DEBUGGER_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// A received payload.  The storage holds the bytes followed by at least
// two zero bytes (rounded up to whole 16-bit units), so the payload can be
// read as zero-terminated 8-bit text or as zero-terminated 16-bit text.
struct DebugPacket {
  std::vector<unsigned short> storage;
  size_t size = 0;  // payload bytes

  char* Bytes() { return reinterpret_cast<char*>(storage.data()); }
  const char* Bytes() const {
    return reinterpret_cast<const char*>(storage.data());
  }
  unsigned short* Units() { return storage.data(); }
  // True when the payload starts with the bytes FF FE: 16-bit text whose
  // units are in network order.
  bool IsWide() const;
  // Converts the units of a wide payload to host order, up to the first
  // zero unit; the first unit then reads 0xFFFE.
  void WideToHostOrder();
};

class PacketReader {
 public:
  enum Status { NONE, PACKET, BROKEN };

  explicit PacketReader(size_t max_payload) : max_payload_(max_payload) {}

  void Feed(const void* data, size_t n);
  // PACKET: *out holds the next complete non-empty packet.  NONE: more
  // bytes are needed.  BROKEN: a length above the limit was announced;
  // the reader stays broken.  Packets of length 0 are skipped.
  Status Next(DebugPacket* out);
  // Bytes received but not yet handed out.
  size_t Pending() const { return buffer_.size() - start_; }
  void Clear();

 private:
  size_t max_payload_;
  std::string buffer_;
  size_t start_ = 0;  // first byte not yet consumed
  bool broken_ = false;
};

// The framed bytes of one packet: length and payload.
std::string packet_frame(const void* payload, size_t n);

#endif
