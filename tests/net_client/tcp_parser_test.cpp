// Frame records cut from a TCP byte stream and routed to the previews of their channels: garbage
// in front, a bad tail, a record cut short with another inside it, every split of the stream;
// and the same through a receiver's own socket loop, with large records in pieces. A UDP
// receiver's loop takes datagrams waiting in its socket in batches, dropping those from another
// address wherever they lie.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "ClientGlobals.h"
#include "MediaBytes.h"
#include "VXPreview.h"
#include "VXReceive.h"

namespace {

using media::Bytes;
using media::Payload;
using queltan::CPreview;
using queltan::CReceive;

constexpr uint32_t kServer = 0x0100007F;

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// A receiver and previews of channels 1 and 3 in slots 0 and 1, fed by receiver slot 4.
class Parser : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // A new receiver and previews, for each case of a table.
  void Fresh() {
    TearDown();
    receiver_.reset(new CReceive());
    ASSERT_TRUE(receiver_->InitReceive());
    receiver_->m_serverIP = kServer;
    receiver_->m_slot = 4;
    for (int i = 0; i < 2; ++i) {
      previews_[i].reset(new CPreview());
      ASSERT_TRUE(previews_[i]->InitPreview());
      previews_[i]->m_port = i;
      previews_[i]->m_serverIP = kServer;
      previews_[i]->m_channel = i == 0 ? 1 : 3;
      previews_[i]->m_receiverSlot = 4;
      queltan::g_PreviewArray[i] = previews_[i].get();
      queltan::g_HandleState[i] = 1;
    }
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      queltan::g_HandleState[i] = 0;
      queltan::g_PreviewArray[i] = nullptr;
    }
  }
  void Feed(const Bytes& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      ASSERT_EQ(receiver_->Feed(bytes.data() + at, static_cast<uint32_t>(n)), n);
      receiver_->FindAVFrameRecvWithTCP();
    }
  }
  // What preview i's ring holds.
  Bytes Held(int i) {
    std::lock_guard<std::mutex> l(previews_[i]->m_ring.lock);
    const auto& r = previews_[i]->m_ring;
    return Bytes(r.data + r.R, r.data + r.E);
  }
  // Waits until the rings hold what they should.
  bool Holding(const Bytes& want0, const Bytes& want1) {
    return WaitFor([&] { return Held(0) == want0 && Held(1) == want1; });
  }
  std::unique_ptr<CReceive> receiver_;
  std::unique_ptr<CPreview> previews_[2];
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Parser, CutsRecordsWhateverTheSplit) {
  const Bytes a = Payload(1, 3000), b = Payload(2, 5), c = Payload(3, 9000);
  const Bytes stream = Cat({wire::Record(1, 1, a), wire::Record(3, 1, b), wire::Record(1, 2, c)});
  for (size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{17}, size_t{4096}, stream.size()}) {
    Fresh();
    Feed(stream, piece);
    EXPECT_EQ(Held(0), Cat({a, c})) << "piece " << piece;
    EXPECT_EQ(Held(1), b) << "piece " << piece;
    EXPECT_EQ(receiver_->HeldBytes(), 0u);
  }
}

// More than the receive buffer holds, so that the rest of a record is moved to its front while
// the record is still coming.
TEST_F(Parser, CutsRecordsBeyondTheBufferSize) {
  std::vector<Bytes> frames;
  Bytes stream, want;
  for (uint8_t k = 1; k <= 4; ++k) {
    frames.push_back(Payload(k, 150000));
    stream = Cat({stream, wire::Record(1, k == 1 ? 1 : 2, frames.back())});
    want = Cat({want, frames.back()});
  }
  ASSERT_GT(stream.size(), size_t{CReceive::kBufSize});
  for (size_t piece : {size_t{4096}, size_t{100000}, size_t{250001}}) {
    Fresh();
    Feed(stream, piece);
    EXPECT_EQ(Held(0), want) << "piece " << piece;
    EXPECT_EQ(receiver_->HeldBytes(), 0u);
  }
}

TEST_F(Parser, ResynchronisesAfterDamage) {
  const Bytes a = Payload(1, 300), b = Payload(2, 400), c = Payload(3, 500);
  Bytes badTail = wire::Record(1, 1, a);
  badTail[badTail.size() - 1] = 0x00;
  // A record cut short by the server: its head promises more than follows, and the next
  // record starts inside the promised bytes.
  Bytes cut = wire::Record(1, 1, Payload(9, 2000));
  cut.resize(100);
  struct Case {
    const char* what;
    Bytes stream;
    Bytes want;
  };
  const Case cases[] = {
      {"three bytes of garbage first", Cat({Bytes{1, 2, 3}, wire::Record(1, 1, a)}), a},
      {"a bad tail, then a good record", Cat({badTail, wire::Record(1, 1, b)}), b},
      {"a record inside a cut one",
       Cat({cut, wire::Record(1, 1, b), wire::Record(1, 2, c), Bytes(2000, 0x44), wire::Record(1, 2, a)}),
       Cat({b, c, a})},
  };
  for (const Case& c : cases) {
    Fresh();
    queltan::g_errornum = 0;
    Feed(c.stream, c.stream.size());
    EXPECT_EQ(Held(0), c.want) << c.what;
    EXPECT_EQ(queltan::g_errornum, NET_ERR_DATA) << c.what;
  }
}

TEST_F(Parser, FramesOfAChannelWithoutPreviewAreDropped) {
  Feed(Cat({wire::Record(7, 1, Payload(1, 100)), wire::Record(3, 1, Payload(2, 50))}), 4096);
  EXPECT_TRUE(Held(0).empty());
  EXPECT_EQ(Held(1), Payload(2, 50));
}

// Bytes waiting in the receive queue of the loopback TCP socket bound to port, out of
// /proc/net/tcp; -1 when there is no such socket.
long ReceiveQueue(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    unsigned localPort, state;
    unsigned long txQueue, rxQueue;
    if (sscanf(line.c_str(), " %*u: %*8[0-9A-Fa-f]:%x %*8[0-9A-Fa-f]:%*x %x %lx:%lx", &localPort, &state,
               &txQueue, &rxQueue) == 4 &&
        localPort == port && state == 0x01)  // ESTABLISHED
      return static_cast<long>(rxQueue);
  }
  return -1;
}

// The parser's previews fed by a receiver running its own TCP loop against a loopback sender.
class Socket : public Parser {
 protected:
  void SetUp() override {
    Parser::SetUp();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    receiver_->m_mode = NET_MODE_TCP;
    receiver_->m_port = ntohs(a.sin_port);
    for (int i = 0; i < 2; ++i) queltan::g_DataFluency[i][0] = queltan::g_DataFluency[i][1] = 0;
    const uint32_t passes = queltan::g_dwThreadIndex[4];
    thread_ = std::thread([this] { receiver_->Run(); });
    sender_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(sender_, 0);
    // In its loop, waiting for the first bytes.
    ASSERT_TRUE(WaitFor([&] { return queltan::g_dwThreadIndex[4] > passes; }));
    a = {};
    len = sizeof a;
    getpeername(sender_, reinterpret_cast<sockaddr*>(&a), &len);
    clientPort_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (thread_.joinable()) {
      receiver_->m_stop = 1;
      close(sender_);
      thread_.join();
    }
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    Parser::TearDown();
  }
  // Sends bytes and waits until the receiver has taken them off its socket and gone on to its
  // next pass (each pass waits for data and deals with what came), so that the next send comes
  // in a receive of its own.
  void Send(const Bytes& bytes) {
    const uint32_t passes = queltan::g_dwThreadIndex[4];
    ASSERT_EQ(send(sender_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(WaitFor([&] {
      int unsent = -1;
      return ioctl(sender_, TIOCOUTQ, &unsent) == 0 && unsent == 0 && ReceiveQueue(clientPort_) == 0 &&
             queltan::g_dwThreadIndex[4] > passes;
    }));
  }
  int listener_ = -1, sender_ = -1;
  uint16_t clientPort_ = 0;
  std::thread thread_;
};

// Large records come in pieces. Whatever the pieces, each preview gets its frames whole and in
// order, and a record cut short or with a bad tail is searched for the next head as in the buffer.
TEST_F(Socket, LargeRecordsInPiecesReachTheirRingsWhole) {
  const Bytes a = Payload(1, 30000), b = Payload(2, 5), c = Payload(3, 9000), d = Payload(4, 100000);
  const Bytes stream = Cat({wire::Record(1, 1, a), wire::Record(3, 1, b), wire::Record(1, 2, c),
                            wire::Record(3, 1, d), wire::Record(1, 2, b)});
  Bytes badTail = wire::Record(1, 1, Payload(5, 20000));
  badTail.back() = 0;
  Bytes cut = wire::Record(1, 1, Payload(9, 50000));
  cut.resize(12000);
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<size_t> pieces;  // where the sends end; the rest goes in one more
    Bytes want0, want1;
    int error;
  };
  const Case cases[] = {
      {"in one", stream, {}, Cat({a, c, b}), Cat({b, d}), 0},
      {"heads alone first", stream, {16, 30034, 30057, 39075}, Cat({a, c, b}), Cat({b, d}), 0},
      {"pieces across records",
       stream,
       {1000, 4096, 29000, 30036, 30050, 50000, 100000},
       Cat({a, c, b}),
       Cat({b, d}),
       0},
      {"tails split", stream, {30016, 30017, 30018, 139075, 139076}, Cat({a, c, b}), Cat({b, d}), 0},
      {"a bad tail, then a record",
       Cat({badTail, wire::Record(1, 1, c)}),
       {5000, 20017},
       c,
       {},
       NET_ERR_DATA},
      {"a record inside a cut one",
       Cat({cut, wire::Record(3, 1, d), wire::Record(1, 1, c)}),
       {100, 12000, 60000},
       c,
       d,
       NET_ERR_DATA},
  };
  for (const Case& k : cases) {
    TearDown();
    SetUp();
    queltan::g_errornum = 0;
    size_t at = 0;
    for (size_t end : k.pieces) {
      Send(Bytes(k.stream.begin() + at, k.stream.begin() + end));
      at = end;
    }
    Send(Bytes(k.stream.begin() + at, k.stream.end()));
    EXPECT_TRUE(Holding(k.want0, k.want1))
        << k.what << ": " << Held(0).size() << " and " << Held(1).size() << " bytes held";
    EXPECT_EQ(queltan::g_errornum, k.error) << k.what;
  }
}

// A UDP receiver started on a socket that already holds every datagram, so that its receives
// come back full: more datagrams than one batch, records across batches, datagrams from another
// address first in a batch and among the rest, datagrams out of order and one lost.
class Datagrams : public Parser {
 protected:
  void SetUp() override {
    Parser::SetUp();
    receiver_->m_mode = NET_MODE_UDP;
    receiver_->m_socket = Bound(htonl(INADDR_LOOPBACK), SOCK_NONBLOCK);
    // Room for all of them: a datagram of 4 KiB takes twice that of the buffer.
    const int room = 8 << 20;
    ASSERT_EQ(setsockopt(receiver_->m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
    socklen_t len = sizeof to_;
    getsockname(receiver_->m_socket, reinterpret_cast<sockaddr*>(&to_), &len);
    server_ = Bound(htonl(INADDR_LOOPBACK), 0);
    stranger_ = Bound(inet_addr("127.0.0.2"), 0);
  }
  void TearDown() override {
    if (thread_.joinable()) {
      receiver_->m_stop = 1;
      thread_.join();
    }
    for (int fd : {server_, stranger_})
      if (fd >= 0) close(fd);
    server_ = stranger_ = -1;
    Parser::TearDown();
  }
  static int Bound(uint32_t address, int flags) {
    const int fd = socket(AF_INET, SOCK_DGRAM | flags, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void Send(int from, const Bytes& d) {
    ASSERT_EQ(sendto(from, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(d.size()));
  }
  // A fresh receiver started once its socket holds sent in the order given, kForeign standing
  // for a datagram from another address: its previews come to hold want0 and want1, and every
  // datagram from elsewhere is dropped, counted.
  static constexpr size_t kForeign = SIZE_MAX;
  void ExpectReceived(const char* what, const std::vector<Bytes>& sent, const std::vector<size_t>& order,
                      const Bytes& want0, const Bytes& want1) {
    TearDown();
    SetUp();
    const uint64_t others = queltan::g_Drops.foreignDatagrams;
    size_t foreign = 0;
    for (size_t i : order) {
      if (i == kForeign) {
        Send(stranger_, sent[0]);
        ++foreign;
      } else {
        Send(server_, sent[i]);
      }
    }
    thread_ = std::thread([this] { receiver_->Run(); });
    EXPECT_TRUE(Holding(want0, want1)) << what << ": " << Held(0).size() << " of " << want0.size() << " and "
                                       << Held(1).size() << " of " << want1.size() << " bytes";
    EXPECT_TRUE(WaitFor([&] { return queltan::g_Drops.foreignDatagrams == others + foreign; })) << what;
  }
  sockaddr_in to_{};
  int server_ = -1, stranger_ = -1;
  std::thread thread_;
};

TEST_F(Datagrams, BatchesOfWaitingDatagramsReachTheirRingsWhole) {
  const Bytes a = Payload(1, 30000), b = Payload(2, 5), c = Payload(3, 100000), d = Payload(4, 9000);
  std::vector<Bytes> ds;
  for (const Bytes& r : {wire::Record(1, 1, a), wire::Record(3, 1, b), wire::Record(1, 2, c),
                         wire::Record(3, 1, d), wire::Record(1, 2, b)})
    for (Bytes& one : media::Datagrams(r, static_cast<uint32_t>(ds.size()), 4090)) ds.push_back(one);
  ASSERT_GT(ds.size(), static_cast<size_t>(CReceive::kBatch));
  const size_t kC = 9;  // a takes 8 datagrams, b one, c the 25 from here
  std::vector<size_t> inOrder, strangers, lost;
  for (size_t i = 0; i < ds.size(); ++i) {
    inOrder.push_back(i);
    if (i % 7 == 0) strangers.push_back(kForeign);
    strangers.push_back(i);
    if (i != kC + 5) lost.push_back(i);
  }
  std::vector<size_t> swapped = inOrder;
  std::swap(swapped[kC + 3], swapped[kC + 4]);
  std::swap(swapped[CReceive::kBatch - 1], swapped[CReceive::kBatch]);
  struct Case {
    const char* what;
    std::vector<size_t> order;  // of the datagrams sent
    Bytes want0, want1;
  };
  const Case cases[] = {
      {"in order", inOrder, Cat({a, c, b}), Cat({b, d})},
      {"others among them, one first", strangers, Cat({a, c, b}), Cat({b, d})},
      {"out of order, also across batches", swapped, Cat({a, c, b}), Cat({b, d})},
      {"one of c lost", lost, Cat({a, b}), Cat({b, d})},
  };
  for (const Case& k : cases) ExpectReceived(k.what, ds, k.order, k.want0, k.want1);
}

// Frames of many lengths (one datagram, one byte over, one as large as the buffer), all key
// frames, alternately of channels 1 and 3, and a tail of one-datagram frames that flushes the
// window after a gap, taken in batches from the socket: the first datagram of a batch where the
// reassembly keeps it, the others copied there. Each case changes what the socket holds; only
// the frames a lost datagram belongs to may be missing, every other one byte for byte as sent.
TEST_F(Datagrams, FramesOfEveryLengthComeOutAsSent) {
  const std::vector<size_t> sizes = {30000, 5, 204782, 9000, 4072, 4073, 100000, 20000, 20000, 1, 61330};
  std::vector<Bytes> payloads, records;
  for (size_t i = 0; i < sizes.size() + 20; ++i) {
    payloads.push_back(Payload(static_cast<uint32_t>(i), i < sizes.size() ? sizes[i] : 1000));
    records.push_back(wire::Record(i % 2 ? 3 : 1, 1, payloads.back()));
  }
  // Each record cut on its own into chunks of chunk bytes (as the server does with 4090), or
  // all records back to back, so that chunks hold the end of one and the start of the next.
  auto cut = [&](size_t chunk, bool perRecord) {
    std::vector<Bytes> out;
    Bytes all;
    for (const Bytes& r : records) {
      if (perRecord)
        for (Bytes& d : media::Datagrams(r, static_cast<uint32_t>(out.size()), chunk)) out.push_back(d);
      all.insert(all.end(), r.begin(), r.end());
    }
    return perRecord ? out : media::Datagrams(all, 0, chunk);
  };
  const std::vector<Bytes> server = cut(netwire::kMaxUdpChunk, true);
  // The first of the server's datagrams of frame f.
  auto firstOf = [&](size_t f) {
    size_t i = 0;
    for (size_t r = 0; r < f; ++r)
      i += (records[r].size() + netwire::kMaxUdpChunk - 1) / netwire::kMaxUdpChunk;
    return i;
  };
  const size_t big = firstOf(2), hundred = firstOf(6), twenty = firstOf(7);
  struct Case {
    const char* what;
    std::vector<Bytes> sent;
    std::vector<size_t> order;  // indexes into sent; kForeign for a datagram from elsewhere
    std::vector<size_t> lost;   // frames missing
  };
  auto upTo = [](size_t n) {
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    return order;
  };
  const std::vector<size_t> all = upTo(server.size());
  auto without = [&](std::vector<size_t> order, size_t i) {
    order.erase(std::find(order.begin(), order.end(), i));
    return order;
  };
  auto moved = [&](std::vector<size_t> order, size_t i, size_t later) {
    order.erase(order.begin() + static_cast<long>(i));
    order.insert(order.begin() + static_cast<long>(i + later), i);
    return order;
  };
  auto with = [&](std::vector<size_t> order, std::vector<size_t> before) {
    for (auto at = before.rbegin(); at != before.rend(); ++at)
      order.insert(order.begin() + static_cast<long>(*at), kForeign);
    return order;
  };
  const std::vector<Bytes> stream = cut(netwire::kMaxUdpChunk, false), small = cut(1400, true);
  const Case cases[] = {
      {"in order", server, all, {}},
      {"one lost inside a frame", server, without(all, hundred + 7), {6}},
      {"the last of a frame lost", server, without(all, twenty - 1), {6}},
      {"the first of a frame lost", server, without(all, twenty), {7}},
      {"two swapped", server, moved(all, hundred + 3, 1), {}},
      {"one five later", server, moved(all, big + 30, 5), {}},
      {"from elsewhere inside frames and first",
       server,
       with(all, {0, 3, big + 1, big + 2, hundred + 9}),
       {}},
      // The chunk with the largest record's tail holds the next head too: it cannot fit beside it.
      {"records back to back", stream, upTo(stream.size()), {2}},
      {"chunks of 1400", small, upTo(small.size()), {}},
  };
  for (const Case& k : cases) {
    Bytes want[2];
    for (size_t f = 0; f < payloads.size(); ++f)
      if (std::find(k.lost.begin(), k.lost.end(), f) == k.lost.end())
        want[f % 2].insert(want[f % 2].end(), payloads[f].begin(), payloads[f].end());
    ExpectReceived(k.what, k.sent, k.order, want[0], want[1]);
  }
}

}  // namespace
