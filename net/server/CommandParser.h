// Cuts a session's received bytes into control messages and runs their commands.
#pragma once

#include <cstdint>

namespace hoxen {

class CCommand;
class CSession;

// Command types of the table; only these have handlers.
enum CMD_TYPE : uint8_t {
  CMD_NONE = 0,
  CMD_CLEANCHANBUF = 12,
  CMD_PREVSTART = 29,
  CMD_PREVEND = 30,
  CMD_PREVCLEAN = 31,
  CMD_SETVPARAM = 32,
  CMD_KEEPALIVE = 41,
  CMD_QUERYCHANSUM = 42,
  CMD_INITCHANNEL = 43,
  CMD_USERCUSTOM = 44,
};

class CCommandParser {
 public:
  virtual ~CCommandParser();

  void SetPoint(CSession* session) { m_session = session; }
  // Takes as many of the len bytes as there is room for (consumed) and runs every complete
  // message held. Returns 0.
  int Parsing(const uint8_t* bytes, uint32_t len, uint32_t& consumed, CSession* session);
  CCommand* CreateMsg(uint8_t type, const uint8_t* payload, uint32_t len);
  void Clear() { m_fill = 0; }
  // Empties the parser and frees its buffer; the next message allocates it anew.
  void Release();

  // [main][sub / 2] -> CMD_TYPE
  static const uint8_t m_CmdType[12][16];
  static constexpr uint32_t m_nMsgBufSize = 512008;

 private:
  uint8_t* m_buf = nullptr;
  uint32_t m_fill = 0;
  uint16_t m_lastSequence = 0;
  CSession* m_session = nullptr;
};

}  // namespace hoxen
