// Feeds arbitrary datagram sequences to the reorder window and the reassembly buffer, the way a
// receiver hands them over, and takes every frame they complete.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "UDPStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* stream = new queltan::CUDPStream();
  static std::vector<uint8_t> frame(204782);
  // Each datagram is a 2-byte length (at most 4096; the top bit asks for it to be received
  // where the stream offers room, as the receiver does) and that many bytes; the stream carries
  // over from input to input, as a receiver's does.
  size_t at = 0;
  while (at + 2 <= size) {
    uint16_t n;
    memcpy(&n, data + at, 2);
    at += 2;
    const bool placed = n & 0x8000;
    n = static_cast<uint16_t>((n & 0x7FFF) % 4097);
    if (n > size - at) n = static_cast<uint16_t>(size - at);
    uint8_t* space = placed ? stream->DatagramSpace() : nullptr;
    if (space) {
      memcpy(space, data + at, n);
      stream->RecvPlacedPacket(n);
    } else {
      stream->RecvUDPPacket(data + at, n);
    }
    at += n;
    int len;
    uint16_t type;
    while (stream->GetOneFrame(frame.data(), &len, &type) >= 0) {
      if (len < 0 || len > 204782) __builtin_trap();
    }
    if (stream->Fill() > queltan::CUDPStream::kBufSize) __builtin_trap();
  }
  return 0;
}
