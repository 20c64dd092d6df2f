// Layouts that cross the network between the preview server and its clients: the control-message
// head and payloads, the media frame record and the datagram prefix. All little-endian and packed;
// every field is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace netwire {

// Media connection modes, the same numbers in requests, sinks and the client's receivers.
enum NetMode : uint16_t {
  NET_MODE_UDP = 0,
  NET_MODE_TCP = 1,
  NET_MODE_MULTICAST = 2,
  NET_MODE_DIAL = 3,
};

constexpr uint32_t kMsgBufSize = 512008;              // largest control message, head included
constexpr uint32_t kMaxMsgPayload = kMsgBufSize - 8;  // 512000
constexpr uint8_t kMaxMainCmd = 11;
constexpr uint8_t kMaxSubCmd = 31;

#pragma pack(push, 1)

struct CTRLMSGHEAD {
  uint8_t mainCmd;
  uint8_t subCmd;
  uint16_t lengthHigh;  // user messages: bits 16..31 of the total length
  uint16_t length;      // total length, head included (user messages: bits 0..15)
  uint16_t sequence;
};
static_assert(offsetof(CTRLMSGHEAD, mainCmd) == 0);
static_assert(offsetof(CTRLMSGHEAD, subCmd) == 1);
static_assert(offsetof(CTRLMSGHEAD, lengthHigh) == 2);
static_assert(offsetof(CTRLMSGHEAD, length) == 4);
static_assert(offsetof(CTRLMSGHEAD, sequence) == 6);
static_assert(sizeof(CTRLMSGHEAD) == 8);

struct CHANBUF_REQ {
  uint16_t channel;
  uint16_t subStream;  // 0 main, any other value sub
  uint16_t reserved;
};
static_assert(offsetof(CHANBUF_REQ, channel) == 0);
static_assert(offsetof(CHANBUF_REQ, subStream) == 2);
static_assert(offsetof(CHANBUF_REQ, reserved) == 4);
static_assert(sizeof(CHANBUF_REQ) == 6);

struct INITCHANNEL_REQ {
  uint16_t channel;
  uint16_t reserved;
};
static_assert(offsetof(INITCHANNEL_REQ, channel) == 0);
static_assert(offsetof(INITCHANNEL_REQ, reserved) == 2);
static_assert(sizeof(INITCHANNEL_REQ) == 4);

constexpr size_t kCredentialLen = 50;

struct PREVSTART_REQ {
  uint16_t channel;
  uint16_t mode;
  uint16_t subStream;
  uint16_t port;     // the client's UDP port
  uint16_t useAuth;  // not read by the server
  char user[kCredentialLen];
  char password[kCredentialLen];
};
static_assert(offsetof(PREVSTART_REQ, channel) == 0);
static_assert(offsetof(PREVSTART_REQ, mode) == 2);
static_assert(offsetof(PREVSTART_REQ, subStream) == 4);
static_assert(offsetof(PREVSTART_REQ, port) == 6);
static_assert(offsetof(PREVSTART_REQ, useAuth) == 8);
static_assert(offsetof(PREVSTART_REQ, user) == 10);
static_assert(offsetof(PREVSTART_REQ, password) == 60);
static_assert(sizeof(PREVSTART_REQ) == 110);

struct PREVEND_REQ {
  uint16_t channel;
  uint16_t mode;
  uint16_t subStream;
  uint16_t port;
  uint16_t reserved;
};
static_assert(offsetof(PREVEND_REQ, channel) == 0);
static_assert(offsetof(PREVEND_REQ, mode) == 2);
static_assert(offsetof(PREVEND_REQ, subStream) == 4);
static_assert(offsetof(PREVEND_REQ, port) == 6);
static_assert(offsetof(PREVEND_REQ, reserved) == 8);
static_assert(sizeof(PREVEND_REQ) == 10);

struct SETVPARAM_REQ {
  uint16_t channel;
  uint16_t value[4];
};
static_assert(offsetof(SETVPARAM_REQ, channel) == 0);
static_assert(offsetof(SETVPARAM_REQ, value) == 2);
static_assert(sizeof(SETVPARAM_REQ) == 10);

struct RESULT_ACK {
  uint16_t result;  // 0 done, 1 failed
  uint16_t reserved;
};
static_assert(offsetof(RESULT_ACK, result) == 0);
static_assert(offsetof(RESULT_ACK, reserved) == 2);
static_assert(sizeof(RESULT_ACK) == 4);

struct PREVSTART_ACK {
  uint16_t result;  // 0 admitted, 1 refused
  uint16_t mode;
  uint16_t port;
  uint16_t reserved;
  uint32_t address;  // host byte order
};
static_assert(offsetof(PREVSTART_ACK, result) == 0);
static_assert(offsetof(PREVSTART_ACK, mode) == 2);
static_assert(offsetof(PREVSTART_ACK, port) == 4);
static_assert(offsetof(PREVSTART_ACK, reserved) == 6);
static_assert(offsetof(PREVSTART_ACK, address) == 8);
static_assert(sizeof(PREVSTART_ACK) == 12);

struct CHANSUM_ACK {
  uint16_t result;
  uint16_t channelCount;
};
static_assert(offsetof(CHANSUM_ACK, result) == 0);
static_assert(offsetof(CHANSUM_ACK, channelCount) == 2);
static_assert(sizeof(CHANSUM_ACK) == 4);

// Media frame record: this head, the payload, then the tail FF FF.
struct AVFRAMEHEAD {
  uint32_t startCode;   // bytes 00 00 01 DD
  uint32_t recordMark;  // bytes F2 F0 00 00
  uint16_t channel;
  uint16_t frameType;
  uint32_t length;  // payload bytes
};
static_assert(offsetof(AVFRAMEHEAD, startCode) == 0);
static_assert(offsetof(AVFRAMEHEAD, recordMark) == 4);
static_assert(offsetof(AVFRAMEHEAD, channel) == 8);
static_assert(offsetof(AVFRAMEHEAD, frameType) == 10);
static_assert(offsetof(AVFRAMEHEAD, length) == 12);
static_assert(sizeof(AVFRAMEHEAD) == 16);

// Prefix of every media datagram.
struct UDPPACKHEAD {
  uint32_t sequence;
  uint16_t chunkLength;
};
static_assert(offsetof(UDPPACKHEAD, sequence) == 0);
static_assert(offsetof(UDPPACKHEAD, chunkLength) == 4);
static_assert(sizeof(UDPPACKHEAD) == 6);

#pragma pack(pop)

// Control commands (main, sub) of the requests the server answers and the messages it sends.
namespace cmd {
constexpr uint8_t kChanMain = 2, kInitChannelSub = 8, kCleanChanBufSub = 10;
constexpr uint8_t kQueryMain = 4, kQueryChanSumSub = 12;
constexpr uint8_t kPrevMain = 5, kPrevStartSub = 0, kPrevEndSub = 2, kPrevCleanSub = 8;
constexpr uint8_t kKeepAliveMain = 10, kKeepAliveSub = 0;
constexpr uint8_t kUserMain = 11, kUserCustomSub = 0, kUserDataSub = 1, kUserCmdSub = 2;
}  // namespace cmd

constexpr uint32_t kFrameStartCode = 0xDD010000u;
constexpr uint32_t kFrameRecordMark = 0x0000F0F2u;
constexpr uint32_t kFrameTailLen = 2;
constexpr uint32_t kFrameOverhead = sizeof(AVFRAMEHEAD) + kFrameTailLen;  // 18
constexpr uint32_t kMaxFrameRecord = 204800;
constexpr uint32_t kMaxFramePayload = kMaxFrameRecord - kFrameOverhead;  // 204782
constexpr uint32_t kMaxUdpChunk = 4090;
constexpr uint32_t kMaxDatagram = sizeof(UDPPACKHEAD) + kMaxUdpChunk;  // 4096
constexpr uint32_t kTcpPiece = 4096;

// Frame types inside the record (the main-stream STREAMDATA values).
enum FrameType : uint16_t {
  FRAME_I = 1,
  FRAME_P = 2,
  FRAME_4 = 4,
  FRAME_AUDIO = 8,
  FRAME_MOTION = 16,
};

}  // namespace netwire
