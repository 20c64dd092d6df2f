// Feeds arbitrary bytes, in arbitrary pieces, to the cutting of frame records out of a TCP (or
// dial-up) data connection, the way the receiver hands over what each receive brought, and
// routes what it cuts to the previews of two channels.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ClientGlobals.h"
#include "VXPreview.h"
#include "VXReceive.h"

namespace {

constexpr uint32_t kServer = 0x0100007F;
constexpr int kReceiverSlot = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace queltan;
  if (size == 0) return 0;
  // Previews of channels 1 and 3, emptied for each input, and a fresh receiver for each input,
  // so that each input is cut alone.
  static std::unique_ptr<CPreview>* previews = [] {
    auto* p = new std::unique_ptr<CPreview>[2];
    for (int i = 0; i < 2; ++i) {
      p[i] = std::make_unique<CPreview>();
      if (!p[i]->InitPreview()) __builtin_trap();
      p[i]->m_port = i;
      p[i]->m_serverIP = kServer;
      p[i]->m_channel = static_cast<uint8_t>(i == 0 ? 1 : 3);
      p[i]->m_receiverSlot = kReceiverSlot;
      g_PreviewArray[i] = p[i].get();
      g_HandleState[i] = 1;
    }
    return p;
  }();
  for (int i = 0; i < 2; ++i) previews[i]->CleanBuffer();
  auto receiver = std::make_unique<CReceive>();
  if (!receiver->InitReceive()) return 0;
  receiver->m_serverIP = kServer;
  receiver->m_slot = kReceiverSlot;
  // The first byte picks the piece size, so records split over receives and several records
  // in one receive are both explored.
  const size_t piece = 1 + data[0] % 64 * 521;
  for (size_t at = 1; at < size;) {
    const size_t n = size - at < piece ? size - at : piece;
    const uint32_t took = receiver->Feed(data + at, static_cast<uint32_t>(n));
    at += took;
    receiver->FindAVFrameRecvWithTCP();
    if (receiver->HeldBytes() > CReceive::kBufSize) __builtin_trap();
    // A full buffer the cutter cannot shorten ends the receiver, as it does on a connection.
    if (took == 0 && receiver->HeldBytes() == CReceive::kBufSize) break;
  }
  return 0;
}
