/*
 * Plays the client end of the server's protocol over loopback TCP and over UDP. Requests are built
 * as little-endian byte strings and sent on a control connection, whose answers are cut out of a
 * receive buffer by the length in their header. Media arrives as marked records, through a TCP
 * byte stream or in chunks carried by datagrams, and one cutter serves both. Each TCP reader keeps
 * the bytes beyond the message it returned for its next call, so closing or reconnecting also has
 * to empty that buffer.
 */
#include "WireClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace wire {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Also true at end of file or on a socket error, since poll reports those too; the recv that
// follows tells them from data.
bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

// Taken from the steady clock, so a change of the system time can't stretch or shorten a deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Fills exactly width bytes: shorter text is padded with zeros, longer text is cut and then has no
// terminating zero.
void PutText(Bytes& b, const std::string& s, size_t width) {
  for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}

// Opens a TCP socket into fd (kept even when the connect fails, so Close releases it) and
// connects it to the loopback port, with the given receive buffer when above 0, from the local
// address `from` when given (another loopback address, as a second client machine).
bool ConnectTcp(int& fd, uint16_t port, int receiveBuffer, const char* from = nullptr) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, because the window scaling of a TCP connection is settled in its
  // handshake.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from);
    // The port in local is still 0, so only the address is fixed and the kernel picks the source
    // port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
  }
  sockaddr_in a = Loopback(port);
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

void Put16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is cast before its shift: as an int, a value of 0x80 or more would be moved into
// the sign bit.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

uint16_t FreePort() {
  for (;;) {
    // Free on every address, as the server binds it: a port another process holds on some
    // other address (127.0.0.2, say) is not handed out.
    const int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binding port 0 makes the kernel choose a port, which getsockname then reads back.
    bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    close(t);
    const uint16_t port = ntohs(a.sin_port);
    // The server also binds UDP source ports from the control port upwards.
    if (port >= 1024 && port < 64000) return port;
  }
}

// The length field counts the 8 header bytes too, so a 12-byte payload gives 20. lengthHigh goes
// in as the caller gave it and is not derived from the payload.
Bytes Message(uint8_t main, uint8_t sub, uint16_t sequence, const Bytes& payload, uint16_t lengthHigh) {
  Bytes b{main, sub};
  Put16(b, lengthHigh);
  Put16(b, static_cast<uint16_t>(8 + payload.size()));
  Put16(b, sequence);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Splits the total length over both length words, high half first. A payload of 70000 bytes makes
// 70008, sent as 1 and 4472 (65536 + 4472).
Bytes UserMessage(uint16_t sequence, const Bytes& payload) {
  const uint32_t total = static_cast<uint32_t>(payload.size()) + 8;
  Bytes b{11, 0};
  Put16(b, static_cast<uint16_t>(total >> 16));
  Put16(b, static_cast<uint16_t>(total & 0xFFFF));
  Put16(b, sequence);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Always 110 bytes: five 16-bit words and two 50-byte texts. The fifth word is 1 only when a user
// name is given; a password alone leaves it 0.
Bytes PrevStart(uint16_t channel, uint16_t mode, uint16_t subStream, uint16_t udpPort,
                const std::string& user, const std::string& password) {
  Bytes b;
  Put16(b, channel);
  Put16(b, mode);
  Put16(b, subStream);
  Put16(b, udpPort);
  Put16(b, user.empty() ? 0 : 1);
  PutText(b, user, 50);
  PutText(b, password, 50);
  return b;
}

Bytes PrevEnd(uint16_t channel, uint16_t mode, uint16_t subStream, uint16_t port) {
  Bytes b;
  for (uint16_t v : {channel, mode, subStream, port, uint16_t{0}}) Put16(b, v);
  return b;
}

Bytes ChanBuf(uint16_t channel, uint16_t subStream) {
  Bytes b;
  for (uint16_t v : {channel, subStream, uint16_t{0}}) Put16(b, v);
  return b;
}

Bytes InitChannel(uint16_t channel) {
  Bytes b;
  Put16(b, channel);
  Put16(b, 0);
  return b;
}

// A payload under 12 bytes yields an answer with every field zero.
PrevStartAck ParsePrevStartAck(const Reply& r) {
  PrevStartAck a{};
  if (r.payload.size() < 12) return a;
  const uint8_t* p = r.payload.data();
  a.result = Get16(p);
  a.mode = Get16(p + 2);
  a.port = Get16(p + 4);
  a.reserved = Get16(p + 6);
  a.address = Get32(p + 8);
  return a;
}

Control::~Control() { Close(); }

bool Control::Connect(uint16_t port, int receiveBuffer, const char* from) {
  Close();
  return ConnectTcp(fd_, port, receiveBuffer, from);
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the peer into a false return instead of a SIGPIPE that would end the process.
bool Control::Send(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Succeeds at once when n bytes are already buffered. One deadline covers all the partial reads,
// and what arrived before a failure stays buffered.
bool Control::Fill(size_t n, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (buffered_.size() < n) {
    const int64_t left = deadline - NowMs();
    if (left <= 0 || !Readable(fd_, static_cast<int>(left))) return false;
    uint8_t buf[65536];
    const ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    buffered_.insert(buffered_.end(), buf, buf + got);
  }
  return true;
}

bool Control::Read(Reply& r, int timeoutMs) {
  if (!Fill(8, timeoutMs)) return false;
  const uint8_t* h = buffered_.data();
  uint32_t total = Get16(h + 4);
  // Only messages 11/1 use the high word as part of the length: high 1 and low 8 mean 65544 bytes.
  // In others it is merely passed on in the reply.
  if (h[0] == 11 && h[1] == 1) total |= static_cast<uint32_t>(Get16(h + 2)) << 16;
  // Header and body each get the full timeoutMs, so a call can last nearly twice that.
  if (total < 8 || !Fill(total, timeoutMs)) return false;
  // Fetched again because the second Fill may have grown the buffer and moved its storage.
  h = buffered_.data();
  r.main = h[0];
  r.sub = h[1];
  r.lengthHigh = Get16(h + 2);
  r.length = Get16(h + 4);
  r.sequence = Get16(h + 6);
  r.raw.assign(h, h + total);
  r.payload.assign(h + 8, h + total);
  buffered_.erase(buffered_.begin(), buffered_.begin() + total);
  return true;
}

// Bytes left over from an earlier read count as noise, and so does a close by the server, which
// makes the socket readable.
bool Control::Quiet(int timeoutMs) { return buffered_.empty() && !Readable(fd_, timeoutMs); }

// Throws away whatever data still arrives while waiting for the end. A receive error such as a
// reset counts as closed too.
bool Control::ClosedByServer(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0 || !Readable(fd_, static_cast<int>(left))) return false;
    uint8_t buf[4096];
    const ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return true;
  }
}

void Control::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffered_.clear();
}

// Takes the next message that arrives as the reply, without comparing its sequence number.
bool Control::Request(uint8_t main, uint8_t sub, uint16_t sequence, const Bytes& payload, Reply& reply) {
  return Send(Message(main, sub, sequence, payload)) && Read(reply);
}

Bytes Record(uint16_t channel, uint16_t type, const Bytes& payload) {
  Bytes b{0x00, 0x00, 0x01, 0xDD, 0xF2, 0xF0, 0x00, 0x00};
  Put16(b, channel);
  Put16(b, type);
  Put32(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  b.push_back(0xFF);
  b.push_back(0xFF);
  return b;
}

// Returns the size of the record at the front, 0 when more bytes are needed, or -1 when the front
// is no valid record. frame is written only on success. A 5-byte payload gives 23: 16 of header,
// 5, and 2 end marks.
int CutRecord(const Bytes& bytes, Frame& frame) {
  if (bytes.size() < 16) return 0;
  static const uint8_t kMarks[8] = {0x00, 0x00, 0x01, 0xDD, 0xF2, 0xF0, 0x00, 0x00};
  if (memcmp(bytes.data(), kMarks, 8) != 0) return -1;
  const uint32_t n = Get32(bytes.data() + 12);
  // Checked before waiting for the payload, so a damaged length can't keep the reader collecting
  // bytes; the largest record is 204800 bytes.
  if (n > 204782) return -1;
  if (bytes.size() < n + 18) return 0;
  if (bytes[16 + n] != 0xFF || bytes[17 + n] != 0xFF) return -1;
  frame.channel = Get16(bytes.data() + 8);
  frame.type = Get16(bytes.data() + 10);
  frame.payload.assign(bytes.begin() + 16, bytes.begin() + 16 + n);
  return static_cast<int>(n + 18);
}

TcpMedia::~TcpMedia() { Close(); }

bool TcpMedia::Connect(uint16_t port, int receiveBuffer) {
  Close();
  return ConnectTcp(fd_, port, receiveBuffer);
}

bool TcpMedia::ReadFrame(Frame& frame, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const int cut = CutRecord(buffered_, frame);
    if (cut > 0) {
      buffered_.erase(buffered_.begin(), buffered_.begin() + cut);
      return true;
    }
    if (cut < 0) {  // a record cut short: go on at the next start code
      // Starts at 1 so that at least one byte goes and the loop advances. When no start code is
      // found, the last 3 bytes stay, as they may be the beginning of one split between two reads:
      // of 20 bytes, 17 are dropped.
      size_t next = 1;
      while (next + 4 <= buffered_.size() && !(buffered_[next] == 0 && buffered_[next + 1] == 0 &&
                                               buffered_[next + 2] == 1 && buffered_[next + 3] == 0xDD))
        ++next;
      buffered_.erase(buffered_.begin(), buffered_.begin() + next);
      continue;
    }
    const int64_t left = deadline - NowMs();
    // Past the deadline this still polls with 0, so data already waiting in the socket is used.
    if (!Readable(fd_, left > 0 ? static_cast<int>(left) : 0)) return false;
    uint8_t buf[65536];
    const ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    buffered_.insert(buffered_.end(), buf, buf + got);
  }
}

// Hands out the raw stream, buffered bytes first, without cutting records. It keeps collecting
// until the time is up or the connection ends.
Bytes TcpMedia::Drain(int timeoutMs) {
  Bytes all = buffered_;
  buffered_.clear();
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0 || !Readable(fd_, static_cast<int>(left))) return all;
    uint8_t buf[65536];
    const ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return all;
    all.insert(all.end(), buf, buf + got);
  }
}

void TcpMedia::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffered_.clear();
}

UdpMedia::~UdpMedia() {
  if (fd_ >= 0) close(fd_);
}

bool UdpMedia::Open(uint16_t port, const char* group) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int big = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Multicast datagrams are addressed to the group, so a socket bound to the loopback address
  // would not get them.
  a.sin_addr.s_addr = group ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (group) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr(group);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return false;
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel chose the port, so the real one is read back for port_.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  return true;
}

bool UdpMedia::ReadDatagram(Datagram& d, int timeoutMs) {
  if (!Readable(fd_, timeoutMs)) return false;
  uint8_t buf[65536];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  const ssize_t got = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  // Six bytes are the datagram's own header, a 32-bit sequence and a 16-bit length; the test also
  // catches a failed receive. The length is stored as sent, not compared with the chunk.
  if (got < 6) return false;
  d.sourcePort = ntohs(from.sin_port);
  d.size = static_cast<size_t>(got);
  d.sequence = Get32(buf);
  d.chunkLength = Get16(buf + 4);
  d.chunk.assign(buf + 6, buf + got);
  return true;
}

// Joins chunks until they form one record, which must end exactly where a datagram ends: a
// 3000-byte payload needs chunks adding up to 3018. The timeout applies to each datagram anew, and
// datagrams also receives those of a failed attempt.
bool UdpMedia::ReadFrame(Frame& frame, std::vector<Datagram>* datagrams, int timeoutMs) {
  Bytes record;
  for (;;) {
    Datagram d;
    if (!ReadDatagram(d, timeoutMs)) return false;
    if (datagrams) datagrams->push_back(d);
    record.insert(record.end(), d.chunk.begin(), d.chunk.end());
    const int cut = CutRecord(record, frame);
    if (cut > 0) return static_cast<size_t>(cut) == record.size();
    if (cut < 0) return false;
  }
}

}  // namespace wire
