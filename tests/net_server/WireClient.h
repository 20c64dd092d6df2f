// An independent client of the preview server's wire protocol for the suites: it builds and
// reads every message from the byte layouts (little-endian offsets), never from the server's
// own headers, and talks to the server over loopback only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint16_t v);
void Put32(Bytes& b, uint32_t v);
uint16_t Get16(const uint8_t* p);
uint32_t Get32(const uint8_t* p);

// A TCP port free on every address, found by binding port 0; another process may take it
// before it is bound again (see FreePortServer.h).
uint16_t FreePort();

// One control message: head (main, sub, u16 at 2, u16 total length, u16 sequence) + payload.
// The length field is the total's low half; lengthHigh is written as given.
Bytes Message(uint8_t main, uint8_t sub, uint16_t sequence, const Bytes& payload = {},
              uint16_t lengthHigh = 0);
// A user message (11/0): the 32-bit total length split over the two length fields.
Bytes UserMessage(uint16_t sequence, const Bytes& payload);

// Request payloads.
Bytes PrevStart(uint16_t channel, uint16_t mode, uint16_t subStream, uint16_t udpPort,
                const std::string& user = "", const std::string& password = "");
Bytes PrevEnd(uint16_t channel, uint16_t mode, uint16_t subStream, uint16_t port);
Bytes ChanBuf(uint16_t channel, uint16_t subStream);
Bytes InitChannel(uint16_t channel);

enum Mode : uint16_t { kUdp = 0, kTcp = 1, kMulticast = 2, kDial = 3 };

struct Reply {
  uint8_t main = 0, sub = 0;
  uint16_t lengthHigh = 0, length = 0, sequence = 0;
  Bytes payload;
  Bytes raw;  // the whole message as received
};

struct PrevStartAck {
  uint16_t result, mode, port, reserved;
  uint32_t address;  // host order
};
PrevStartAck ParsePrevStartAck(const Reply& r);

// A control connection to the server.
class Control {
 public:
  Control() = default;
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // from: the local address to connect from (for instance "127.0.0.2"); 127.0.0.1 when null.
  bool Connect(uint16_t port, int receiveBuffer = 0, const char* from = nullptr);
  bool Send(const Bytes& bytes);
  // Reads one message (user data 11/1 uses the 32-bit length); false on timeout or close.
  bool Read(Reply& reply, int timeoutMs = 2000);
  // True when nothing arrives within timeoutMs.
  bool Quiet(int timeoutMs);
  // True when the server closed the connection within timeoutMs.
  bool ClosedByServer(int timeoutMs);
  void Close();
  int fd() const { return fd_; }

  // Sends a request and reads its reply.
  bool Request(uint8_t main, uint8_t sub, uint16_t sequence, const Bytes& payload, Reply& reply);

 private:
  bool Fill(size_t n, int timeoutMs);
  int fd_ = -1;
  Bytes buffered_;
};

// One frame record of the media wire.
struct Frame {
  uint16_t channel = 0, type = 0;
  Bytes payload;
};
// Builds the record bytes a server is expected to send for a frame.
Bytes Record(uint16_t channel, uint16_t type, const Bytes& payload);
// Cuts one record off the front of bytes; 0 when incomplete, -1 when the front is no record.
int CutRecord(const Bytes& bytes, Frame& frame);

// The client's side of a TCP (or dial-up) data connection.
class TcpMedia {
 public:
  ~TcpMedia();
  bool Connect(uint16_t port, int receiveBuffer = 0);
  // The next intact record; a record cut short is skipped up to the next start code.
  bool ReadFrame(Frame& frame, int timeoutMs = 2000);
  // Reads whatever arrives for timeoutMs.
  Bytes Drain(int timeoutMs);
  int fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
  Bytes buffered_;
};

struct Datagram {
  uint32_t sequence;
  uint16_t chunkLength;
  Bytes chunk;
  size_t size;  // bytes of the datagram
  uint16_t sourcePort;
};

// A UDP receiver bound to a free loopback port (or to a given port and group in a namespace).
class UdpMedia {
 public:
  ~UdpMedia();
  bool Open(uint16_t port = 0, const char* group = nullptr);
  uint16_t port() const { return port_; }
  bool ReadDatagram(Datagram& d, int timeoutMs = 2000);
  // Reassembles the next frame record from consecutive datagrams.
  bool ReadFrame(Frame& frame, std::vector<Datagram>* datagrams = nullptr, int timeoutMs = 2000);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace wire
