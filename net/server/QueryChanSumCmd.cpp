// Channel count query.
#include "Commands.h"
#include "SessionManager.h"

namespace hoxen {

int CQueryChanSumCmd::Process(void* session) {
  CQueryChanSumOp op;
  // Dispose copies this sequence number into the reply's header, so it has to be set before that
  // call.
  op.SetSequence(m_sequence);
  op.Dispose(static_cast<CSession*>(session));
  return 0;
}

int CQueryChanSumOp::Dispose(CSession* session) {
  const CHANSUM_ACK ack{0, CSessionManager::m_iMaxChannel};
  SendReply(session, cmd::kQueryMain, cmd::kQueryChanSumSub, m_sequence, &ack, sizeof ack);
  return 0;
}

}  // namespace hoxen
