#include "CommandParser.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Commands.h"
#include "NetWire.h"
#include "UserCustomCmd.h"

namespace hoxen {

static_assert(CCommandParser::m_nMsgBufSize == kMsgBufSize);

const uint8_t CCommandParser::m_CmdType[12][16] = {
    {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {4, 5, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {7, 8, 9, 10, 43, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {13, 14, 15, 0, 0, 17, 16, 19, 18, 21, 20, 23, 22, 0, 0, 0},
    {24, 25, 26, 27, 28, 0, 42, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {29, 30, 33, 32, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {34, 35, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {36, 37, 38, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {39, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

CCommandParser::~CCommandParser() { free(m_buf); }

void CCommandParser::Release() {
  free(m_buf);
  m_buf = nullptr;
  m_fill = 0;
}

int CCommandParser::Parsing(const uint8_t* bytes, uint32_t len, uint32_t& consumed, CSession* session) {
  consumed = 0;
  if (len == 0) return 0;
  if (!m_buf) {
    m_buf = static_cast<uint8_t*>(malloc(m_nMsgBufSize));
    if (!m_buf) {
      consumed = len;  // memory is short: the bytes of this pass are dropped
      return 0;
    }
  }
  if (session) m_session = session;
  consumed = len < m_nMsgBufSize - m_fill ? len : m_nMsgBufSize - m_fill;
  memcpy(m_buf + m_fill, bytes, consumed);
  m_fill += consumed;

  uint32_t at = 0;  // front of the unexamined bytes; moved down once at the end
  while (m_fill - at >= sizeof(CTRLMSGHEAD)) {
    CTRLMSGHEAD head;
    memcpy(&head, m_buf + at, sizeof head);
    if (head.mainCmd > kMaxMainCmd || head.subCmd > kMaxSubCmd) {
      // No length can be trusted behind a head like this: the framing is lost.
      at = m_fill;
      break;
    }
    const uint8_t type = m_CmdType[head.mainCmd][head.subCmd / 2];
    uint32_t length = head.length;
    if (type == CMD_USERCUSTOM) length |= static_cast<uint32_t>(head.lengthHigh) << 16;
    if (length < sizeof(CTRLMSGHEAD) || length > m_nMsgBufSize) {
      at = m_fill;
      break;
    }
    m_lastSequence = head.sequence;
    if (m_fill - at < length) break;  // completes with later bytes
    const uint8_t* message = m_buf + at;
    at += length;
    // A message of a type without handler (and the keep-alive) is dropped by itself; the
    // messages around it are still served.
    if (type == CMD_NONE) continue;
    CCommand* command = CreateMsg(type, message + sizeof head, length - sizeof head);
    // The user-message list lives on: the message is already in it and it has nothing to run.
    if (!command || type == CMD_USERCUSTOM) continue;
    command->SetSequence(m_lastSequence);
    command->Process(m_session);
    delete command;
  }
  memmove(m_buf, m_buf + at, m_fill - at);
  m_fill -= at;
  return 0;
}

CCommand* CCommandParser::CreateMsg(uint8_t type, const uint8_t* payload, uint32_t len) {
  switch (type) {
    case CMD_CLEANCHANBUF:
      return new (std::nothrow) CCleanChanBufCmd(payload, len);
    case CMD_PREVSTART:
      return new (std::nothrow) CPrevStartCmd(payload, len);
    case CMD_PREVEND:
      return new (std::nothrow) CPrevEndCmd(payload, len);
    case CMD_PREVCLEAN:
      return new (std::nothrow) CPrevCleanCmd();
    case CMD_SETVPARAM:
      return new (std::nothrow) CSetVParamCmd(payload, len);
    case CMD_QUERYCHANSUM:
      return new (std::nothrow) CQueryChanSumCmd();
    case CMD_INITCHANNEL:
      return new (std::nothrow) CInitChannelCmd(payload, len);
    case CMD_USERCUSTOM: {
      CUserCustomCmd* list = CUserCustomCmd::Instance();
      list->AddMsg(payload, len, m_session);
      return list;
    }
    default:
      return nullptr;  // the keep-alive and every tabled type without a handler
  }
}

}  // namespace hoxen
