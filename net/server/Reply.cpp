// Reply and notice messages the command workers queue.
#include <cstring>

#include "Commands.h"
#include "Session.h"

namespace hoxen {

void SendReply(CSession* session, uint8_t mainCmd, uint8_t requestSub, uint16_t sequence, const void* payload,
               uint16_t payloadLen) {
  // The payload may be at most 16 bytes; callers must keep to that.
  uint8_t message[sizeof(CTRLMSGHEAD) + 16];
  // The reply's sub-command is the request's with its lowest bit set, so 0x10 becomes 0x11. The
  // length field counts header and payload together.
  const CTRLMSGHEAD head{mainCmd, static_cast<uint8_t>(requestSub | 1), 1,
                         static_cast<uint16_t>(sizeof(CTRLMSGHEAD) + payloadLen), sequence};
  memcpy(message, &head, sizeof head);
  memcpy(message + sizeof head, payload, payloadLen);
  session->TransCommand(message, sizeof head + payloadLen, false);
}

void SendResultAck(CSession* session, uint8_t mainCmd, uint8_t requestSub, uint16_t sequence,
                   uint16_t result) {
  const RESULT_ACK ack{result, 0};
  SendReply(session, mainCmd, requestSub, sequence, &ack, sizeof ack);
}

// The caller supplies all 10 bytes, and the same number goes into the length field. The sequence
// is 0 because no request is being answered.
void BuildChannelReset(uint16_t channel, uint8_t out[10]) {
  const CTRLMSGHEAD head{cmd::kChanMain, cmd::kInitChannelSub, 1, 10, 0};
  memcpy(out, &head, sizeof head);
  memcpy(out + sizeof head, &channel, sizeof channel);
}

}  // namespace hoxen
