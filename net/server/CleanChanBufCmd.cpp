// Buffer clean: throws the stream's queued frames away; frames drop until the next I-frame.
#include "Commands.h"
#include "Queue.h"
#include "ServerState.h"
#include "Session.h"
#include "SessionManager.h"

namespace hoxen {

CCleanChanBufCmd::CCleanChanBufCmd(const uint8_t* payload, uint32_t len) {
  const CHANBUF_REQ req = ReadPayload<CHANBUF_REQ>(payload, len);
  m_channel = req.channel;
  m_subStream = req.subStream;
}

int CCleanChanBufCmd::Process(void* session) {
  CCleanChanBufOp op;
  op.SetSequence(m_sequence);
  op.Dispose(static_cast<CSession*>(session), m_channel, m_subStream);
  return 0;
}

int CCleanChanBufOp::Dispose(CSession* session, uint16_t channel, uint16_t subStream) {
  uint16_t result = 1;
  const int stream = StreamOf(channel, subStream != 0);
  // While the application admits its clients, only a viewer of the stream may empty its queue.
  const bool admitted = channel < kChannels &&
                        (!CSessionManager::Instance().AdmissionSet() || session->HoldsPreview(stream));
  if (admitted && QueueReset(stream) == 1) result = 0;
  SendResultAck(session, cmd::kChanMain, cmd::kCleanChanBufSub, m_sequence, result);
  return 0;
}

}  // namespace hoxen
