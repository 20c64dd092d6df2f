// The handled control requests: one command class per request and the worker that answers it.
#pragma once

#include <cstdint>
#include <cstring>

#include "Command.h"
#include "NetWire.h"

namespace hoxen {

class CSession;

// Reads a request record from its payload. The sender decides the payload length; fields it
// did not send read as 0 instead of bytes beyond its message.
template <typename T>
T ReadPayload(const uint8_t* payload, uint32_t len) {
  T record;
  memset(&record, 0, sizeof record);
  memcpy(&record, payload, len < sizeof record ? len : sizeof record);
  return record;
}

// Queues a reply (the request's main, its sub + 1, its sequence) on the requesting session.
void SendReply(CSession* session, uint8_t mainCmd, uint8_t requestSub, uint16_t sequence, const void* payload,
               uint16_t payloadLen);
void SendResultAck(CSession* session, uint8_t mainCmd, uint8_t requestSub, uint16_t sequence,
                   uint16_t result);
// Builds the channel-reset notice (2/8, sequence 0) for channel into out (10 bytes).
void BuildChannelReset(uint16_t channel, uint8_t out[10]);

class CCleanChanBufCmd : public CCommand {
 public:
  CCleanChanBufCmd(const uint8_t* payload, uint32_t len);
  int Process(void* session) override;

 private:
  uint16_t m_channel, m_subStream;
};
class CCleanChanBufOp : public COperator {
 public:
  using COperator::Dispose;
  int Dispose(CSession* session, uint16_t channel, uint16_t subStream);
};

class CPrevStartCmd : public CCommand {
 public:
  CPrevStartCmd(const uint8_t* payload, uint32_t len);
  ~CPrevStartCmd() override;  // wipes the credentials
  int Process(void* session) override;

 private:
  PREVSTART_REQ m_req;
};
class CPrevStartOp : public COperator {
 public:
  using COperator::Dispose;
  int Dispose(CSession* session, uint16_t channel, uint16_t subStream, uint16_t mode, uint16_t port,
              const char user[kCredentialLen], const char password[kCredentialLen]);
};

class CPrevEndCmd : public CCommand {
 public:
  CPrevEndCmd(const uint8_t* payload, uint32_t len);
  int Process(void* session) override;

 private:
  PREVEND_REQ m_req;
};
class CPrevEndOp : public COperator {
 public:
  using COperator::Dispose;
  int Dispose(CSession* session, uint16_t channel, uint16_t subStream, uint16_t mode, uint16_t port);
};

class CPrevCleanCmd : public CCommand {
 public:
  int Process(void* session) override;
};
class CPrevCleanOp : public COperator {
 public:
  using COperator::Dispose;
  int Dispose(CSession* session);
};

class CSetVParamCmd : public CCommand {
 public:
  CSetVParamCmd(const uint8_t* payload, uint32_t len);
  int Process(void* session) override;

 private:
  uint32_t m_channel;
  uint32_t m_value[4];
};

class CQueryChanSumCmd : public CCommand {
 public:
  int Process(void* session) override;
};
class CQueryChanSumOp : public COperator {
 public:
  using COperator::Dispose;
  int Dispose(CSession* session);
};

class CInitChannelCmd : public CCommand {
 public:
  CInitChannelCmd(const uint8_t* payload, uint32_t len);
  int Process(void* session) override;

 private:
  uint16_t m_channel;
};
class CInitChannelOp : public COperator {
 public:
  using COperator::Dispose;
  int Dispose(CSession* session, uint16_t channel);
};

}  // namespace hoxen
