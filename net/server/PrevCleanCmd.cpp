// Preview clean: the client leaves; its session ends after the current pass, with its previews.
#include "Commands.h"
#include "Session.h"

namespace hoxen {

int CPrevCleanCmd::Process(void* session) {
  CPrevCleanOp op;
  op.SetSequence(m_sequence);
  op.Dispose(static_cast<CSession*>(session));
  return 0;
}

int CPrevCleanOp::Dispose(CSession* session) {
  session->Stop();
  return 0;
}

}  // namespace hoxen
