// Preview start: admission through the application's callbacks, then the registry.
#include <arpa/inet.h>

#include <cstring>

#include "AppCallback.h"
#include "Commands.h"
#include "NetUtil.h"
#include "PreviewCtrl.h"
#include "Session.h"
#include "SessionManager.h"

namespace hoxen {
namespace {

// A credential field cut at its first NUL (a full field without NUL is taken whole).
struct Credential {
  explicit Credential(const char field[kCredentialLen]) {
    length = static_cast<int>(strnlen(field, kCredentialLen));
    memcpy(text, field, length);
    text[length] = '\0';
  }
  ~Credential() { explicit_bzero(text, sizeof text); }
  Credential(const Credential&) = delete;
  Credential& operator=(const Credential&) = delete;
  char text[kCredentialLen + 1];
  int length;
};

bool AdmittedByApplication(int channel, const char userField[kCredentialLen],
                           const char passwordField[kCredentialLen], uint32_t address) {
  CSessionManager& manager = CSessionManager::Instance();
  const IpText ip(address);
  const Credential user(userField);
  const Credential password(passwordField);
  if (CheckIPandPasswordCallBack both = manager.CheckIPandPasswordCallback())
    return CallApp(both, channel, user.text, user.length, password.text, password.length, ip.c_str()) == 0;
  if (CheckIPCallBack checkIp = manager.CheckIPCallback())
    if (CallApp(checkIp, channel, ip.c_str()) != 0) return false;
  if (CheckPasswordCallBack checkPassword = manager.CheckPasswordCallback())
    if (CallApp(checkPassword, user.text, user.length, password.text, password.length) != 0) return false;
  return true;
}

}  // namespace

CPrevStartCmd::CPrevStartCmd(const uint8_t* payload, uint32_t len)
    : m_req(ReadPayload<PREVSTART_REQ>(payload, len)) {}

CPrevStartCmd::~CPrevStartCmd() { explicit_bzero(&m_req, sizeof m_req); }

int CPrevStartCmd::Process(void* session) {
  CPrevStartOp op;
  op.SetSequence(m_sequence);
  op.Dispose(static_cast<CSession*>(session), m_req.channel, m_req.subStream, m_req.mode, m_req.port,
             m_req.user, m_req.password);
  return 0;
}

int CPrevStartOp::Dispose(CSession* session, uint16_t channel, uint16_t subStream, uint16_t mode,
                          uint16_t port, const char user[kCredentialLen],
                          const char password[kCredentialLen]) {
  uint32_t address = session->PeerAddress();
  uint16_t replyPort = port;
  uint16_t result = 1;
  if (channel < CSessionManager::m_iMaxChannel && AdmittedByApplication(channel, user, password, address)) {
    const int stream = StreamOf(channel, subStream != 0);
    // The answers to the requests before this one go out first: a TCP start of this session
    // may be waiting for the data connection its client makes only once it has its answer.
    session->FlushPending();
    if (StartPreview(session->Handle(), stream, mode, &address, &replyPort)) {
      session->RaisePreviewCount(stream);
      result = 0;
    }
  }
  const PREVSTART_ACK ack{result, mode, replyPort, 0, ntohl(address)};
  SendReply(session, cmd::kPrevMain, cmd::kPrevStartSub, m_sequence, &ack, sizeof ack);
  return 0;
}

}  // namespace hoxen
