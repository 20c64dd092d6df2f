// Channel reset requested by a client: every sink of both streams goes, the other clients are
// told.
#include "Commands.h"
#include "Preview.h"
#include "Session.h"
#include "SessionManager.h"

namespace hoxen {

CInitChannelCmd::CInitChannelCmd(const uint8_t* payload, uint32_t len)
    : m_channel(ReadPayload<INITCHANNEL_REQ>(payload, len).channel) {}

int CInitChannelCmd::Process(void* session) {
  CInitChannelOp op;
  op.SetSequence(m_sequence);
  op.Dispose(static_cast<CSession*>(session), m_channel);
  return 0;
}

int CInitChannelOp::Dispose(CSession* session, uint16_t channel) {
  CPreview& registry = CPreview::Instance();
  const int main = MainStream(channel);
  // While the application admits its clients, only a viewer of the channel may reset it.
  const bool admitted = !CSessionManager::Instance().AdmissionSet() ||
                        (channel < kChannels && (session->HoldsPreview(main) || session->HoldsPreview(main + 1)));
  const bool reset = admitted && registry.ResetChannel(main) && registry.ResetChannel(main + 1);
  if (reset) {
    uint8_t notice[10];
    BuildChannelReset(channel, notice);
    const uint32_t self = session->Handle();
    CSessionManager::Instance().ForEachSession([&](CSession& other) {
      if (other.Handle() != self) other.TransCommand(notice, sizeof notice, false);
      other.m_previewCount[main] = 0;
      other.m_previewCount[main + 1] = 0;
    });
  }
  SendResultAck(session, cmd::kChanMain, cmd::kInitChannelSub, m_sequence, reset ? 0 : 1);
  return 0;
}

}  // namespace hoxen
