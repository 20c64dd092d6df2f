// Preview end: removes the session's sink of the stream.
#include "Commands.h"
#include "DataConnect.h"
#include "PreviewCtrl.h"
#include "Session.h"

namespace hoxen {

CPrevEndCmd::CPrevEndCmd(const uint8_t* payload, uint32_t len)
    : m_req(ReadPayload<PREVEND_REQ>(payload, len)) {}

int CPrevEndCmd::Process(void* session) {
  CPrevEndOp op;
  op.SetSequence(m_sequence);
  op.Dispose(static_cast<CSession*>(session), m_req.channel, m_req.subStream, m_req.mode, m_req.port);
  return 0;
}

int CPrevEndOp::Dispose(CSession* session, uint16_t channel, uint16_t subStream, uint16_t mode,
                        uint16_t port) {
  uint16_t result = 1;
  if (channel < kChannels) {
    const int stream = StreamOf(channel, subStream != 0);
    int removed;
    {
      StreamGuard guard(CPreview::Instance().StreamLock(stream));
      removed = StopPreview(session->Handle(), stream, mode, session->PeerAddress(), port);
      // No sink yet: the preview may still wait for its data connection. Its registration
      // checks under this lock before it registers, so it registers nothing from here on; its
      // client was told the preview started, and its end is reported as a sink's would be.
      if (!removed && CDataConnect::Instance().EndPreview(session->Handle(), stream, mode)) {
        removed = 1;
        ReportDisconnect(channel, session->PeerAddress());
      }
    }
    if (removed) {
      session->LowerPreviewCount(stream);
      result = 0;
    }
  }
  // Queued after the stream lock is released: the lock order puts sessions before streams.
  SendResultAck(session, cmd::kPrevMain, cmd::kPrevEndSub, m_sequence, result);
  return 0;
}

}  // namespace hoxen
