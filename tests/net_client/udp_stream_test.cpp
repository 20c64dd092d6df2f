// Datagrams into the reorder window and the reassembly buffer, case by case: order, reorder,
// loss, repeats, bad chunks and heads, the wrap of the sequence counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "ClientGlobals.h"
#include "MediaBytes.h"
#include "UDPStream.h"

namespace {

using media::Bytes;
using media::Datagram;
using media::Datagrams;
using media::Payload;
using queltan::CUDPStream;
using queltan::CUDPWindow;
using queltan::g_Drops;

struct Got {
  int channel;
  uint16_t type;
  Bytes payload;
};

// The two ways in: a datagram handed over whole, or received where the stream offers room for
// it (as the receiver does), up to the 4096 bytes a receive takes.
enum class Entry { Whole, Placed };

class Stream {
 public:
  explicit Stream(Entry entry = Entry::Whole) : entry_(entry), s_(new CUDPStream()), out_(204782) {}
  void Put(const Bytes& d) {
    uint8_t* at = entry_ == Entry::Placed ? s_->DatagramSpace() : nullptr;
    if (at) {
      const size_t n = std::min<size_t>(d.size(), netwire::kMaxDatagram);
      std::copy(d.begin(), d.begin() + n, at);
      s_->RecvPlacedPacket(static_cast<uint32_t>(n));
    } else {
      s_->RecvUDPPacket(d.data(), static_cast<uint32_t>(d.size()));
    }
    int len;
    uint16_t type;
    for (;;) {
      const int ch = s_->GetOneFrame(out_.data(), &len, &type);
      if (ch < 0) break;
      frames.push_back({ch, type, Bytes(out_.begin(), out_.begin() + len)});
    }
  }
  void Put(const std::vector<Bytes>& ds) {
    for (const Bytes& d : ds) Put(d);
  }
  CUDPStream& operator*() { return *s_; }
  std::vector<Got> frames;

 private:
  Entry entry_;
  std::unique_ptr<CUDPStream> s_;
  Bytes out_;
};

Bytes Records(int first, int count, size_t size, uint16_t channel = 3) {
  Bytes all;
  for (int i = first; i < first + count; ++i) {
    const Bytes r = wire::Record(channel, i == first ? 1 : 2, Payload(i, size));
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

std::vector<uint32_t> Numbers(const std::vector<Got>& frames) {
  std::vector<uint32_t> n;
  for (const Got& f : frames) n.push_back(f.payload[4] | f.payload[5] << 8);
  return n;
}

TEST(UdpWindow, ClassifiesEachDatagram) {
  struct Case {
    const char* what;
    uint32_t need;  // need_seq before (0 and fresh, or set)
    bool inUse;     // window in use before
    uint32_t seq;
    int result;
    uint32_t needAfter;
  };
  const Case cases[] = {
      {"first datagram of a running stream", 0, false, 500, CUDPWindow::ADD_IN_ORDER, 501},
      {"the expected one", 7, false, 7, CUDPWindow::ADD_IN_ORDER, 8},
      {"the expected one, window in use", 7, true, 7, CUDPWindow::ADD_IN_ORDER_HELD, 7},
      {"one ahead", 7, false, 8, CUDPWindow::ADD_AHEAD, 7},
      {"fifteen ahead", 7, false, 22, CUDPWindow::ADD_AHEAD, 7},
      {"sixteen ahead", 7, false, 23, CUDPWindow::ADD_OUT_OF_WINDOW, 7},
      {"one behind: a repeat", 7, false, 6, CUDPWindow::ADD_BEHIND, 7},
      {"two behind", 7, false, 5, CUDPWindow::ADD_OUT_OF_WINDOW, 7},
      {"ahead across the wrap", 0xFFFFFFFEu, false, 2, CUDPWindow::ADD_AHEAD, 0xFFFFFFFEu},
      {"fifteen ahead across the wrap", 0xFFFFFFF5u, false, 4, CUDPWindow::ADD_AHEAD, 0xFFFFFFF5u},
      {"expected one at the wrap", 0xFFFFFFFFu, false, 0xFFFFFFFFu, CUDPWindow::ADD_IN_ORDER, 0},
  };
  for (const Case& c : cases) {
    CUDPWindow w;
    w.SetNeedSeq(c.need);
    if (c.inUse) {  // a datagram waiting ahead puts the window in use
      const Bytes ahead = Datagram(c.need + 3, Bytes(10, 1));
      ASSERT_EQ(w.Add(ahead.data(), static_cast<uint32_t>(ahead.size())), CUDPWindow::ADD_AHEAD);
    }
    const Bytes d = Datagram(c.seq, Bytes(10, 2));
    EXPECT_EQ(w.Add(d.data(), static_cast<uint32_t>(d.size())), c.result) << c.what;
    EXPECT_EQ(w.GetNeedSeq(), c.needAfter) << c.what;
  }
}

TEST(UdpWindow, SameSlotTwiceIsADuplicate) {
  CUDPWindow w;
  w.SetNeedSeq(10);
  const Bytes d = Datagram(12, Bytes(5, 1));
  EXPECT_EQ(w.Add(d.data(), static_cast<uint32_t>(d.size())), CUDPWindow::ADD_AHEAD);
  EXPECT_EQ(w.Add(d.data(), static_cast<uint32_t>(d.size())), CUDPWindow::ADD_DUPLICATE);
}

class UdpStream : public ::testing::TestWithParam<Entry> {};

// Every frame of ds (6 frames of size bytes) comes out whole, the datagrams in order or reordered
// within the window.
void InOrderAndReordered(Entry entry, const std::vector<Bytes>& ds, size_t size) {
  struct Case {
    const char* what;
    std::vector<size_t> order;
  };
  std::vector<size_t> inOrder(ds.size());
  for (size_t i = 0; i < ds.size(); ++i) inOrder[i] = i;
  std::vector<size_t> swapped = inOrder;  // 0, 2, 3, 1, ... in every group of four
  for (size_t i = 0; i + 3 < swapped.size(); i += 4) {
    swapped[i + 1] = inOrder[i + 2];
    swapped[i + 2] = inOrder[i + 3];
    swapped[i + 3] = inOrder[i + 1];
  }
  std::vector<size_t> shuffled = inOrder;  // shuffled within blocks of 12 (inside the window)
  std::mt19937 rng(7);
  for (size_t i = 1; i < shuffled.size(); i += 12)
    std::shuffle(shuffled.begin() + i, shuffled.begin() + std::min(i + 12, shuffled.size()), rng);
  std::vector<size_t> repeated;  // every datagram twice in a row
  for (size_t i : inOrder) repeated.insert(repeated.end(), {i, i});
  const Case cases[] = {{"in order", inOrder},
                        {"0 2 3 1", swapped},
                        {"shuffled in the window", shuffled},
                        {"each sent twice", repeated}};
  for (const Case& c : cases) {
    Stream s(entry);
    for (size_t i : c.order) s.Put(ds[i]);
    EXPECT_EQ(Numbers(s.frames), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5})) << c.what << ", " << size;
    for (size_t k = 0; k < s.frames.size(); ++k) {
      EXPECT_EQ(s.frames[k].channel, 3) << c.what;
      EXPECT_EQ(s.frames[k].payload, Payload(static_cast<uint32_t>(k), size)) << c.what << ", " << size;
    }
  }
}

TEST_P(UdpStream, InOrderAndReorderedDatagramsGiveEveryFrame) {
  // Small chunks, and whole ones of the server's size.
  for (const auto& [chunk, size] : {std::pair<size_t, size_t>{700, 3000}, {4090, 20000}})
    InOrderAndReordered(GetParam(), Datagrams(Records(0, 6, size), 100, chunk), size);
}

TEST_P(UdpStream, ARepeatOfTheLastDatagramIsDroppedAndCounted) {
  const std::vector<Bytes> ds = Datagrams(Records(0, 1, 2000), 0, 500);
  Stream s(GetParam());
  const uint64_t before = g_Drops.repeatedDatagrams;
  s.Put(ds[0]);
  s.Put(ds[1]);
  s.Put(ds[1]);  // appended again, it would double 500 bytes inside the frame
  for (size_t i = 2; i < ds.size(); ++i) s.Put(ds[i]);
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.frames[0].payload, Payload(0, 2000));
  EXPECT_EQ(g_Drops.repeatedDatagrams - before, 1u);
}

TEST_P(UdpStream, SixteenRepeatsInARowAreASenderRestart) {
  Stream s(GetParam());
  s.Put(Datagrams(Records(0, 1, 100), 50, 4090));  // need_seq 51 now
  // The sender starts again and sends sequence 50 over and over, a new record each time.
  const Bytes again = Records(1, 1, 100);
  for (int i = 0; i < 16; ++i) s.Put(Datagram(50, again));
  // The first 15 are repeats; the 16th starts the new run.
  EXPECT_EQ(Numbers(s.frames), (std::vector<uint32_t>{0, 1}));
}

TEST_P(UdpStream, LossAbandonsOnlyTheFrameWithTheGap) {
  // Frames of 2000 bytes in 250-byte datagrams: 8 datagrams each. Losing one of frame 2's
  // datagrams abandons frame 2 once the window has flushed; every other frame arrives.
  const std::vector<Bytes> ds = Datagrams(Records(0, 8, 2000 - 18), 0, 250);
  const size_t lost = 2 * 8 + 4;
  Stream s(GetParam());
  for (size_t i = 0; i < ds.size(); ++i)
    if (i != lost) s.Put(ds[i]);
  // Flush what waits behind the gap: the next datagrams of a following frame.
  s.Put(Datagrams(Records(8, 3, 2000 - 18), static_cast<uint32_t>(ds.size()), 250));
  const std::vector<uint32_t> got = Numbers(s.frames);
  EXPECT_EQ(std::count(got.begin(), got.end(), 2u), 0);
  for (uint32_t n : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u})
    EXPECT_EQ(std::count(got.begin(), got.end(), n), 1) << "frame " << n;
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // Whole as sent, also the frame whose chunks waited in the window and the one that goes on
  // with the datagram that flushed it.
  for (const Got& f : s.frames) EXPECT_EQ(f.payload, Payload(Numbers({f})[0], 2000 - 18));
}

// Records numbered from first on with the given payload sizes, as the server sends them: each
// starts a datagram and is cut into chunks of 4090 bytes, numbered from seq on.
std::vector<Bytes> ServerDatagrams(uint32_t first, const std::vector<size_t>& sizes, uint32_t seq) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::vector<Bytes> ds =
        Datagrams(wire::Record(3, 1, Payload(first + static_cast<uint32_t>(i), sizes[i])), seq, 4090);
    seq += static_cast<uint32_t>(ds.size());
    out.insert(out.end(), ds.begin(), ds.end());
  }
  return out;
}

TEST_P(UdpStream, EveryFrameLostToAMissingDatagramIsCounted) {
  // Payloads of 4072 bytes make a record of exactly one datagram; the others take one, two,
  // three and four.
  const std::vector<size_t> kSizes = {300, 4072, 4073, 9000, 12252, 15000, 700, 8162};
  struct Case {
    const char* what;
    std::vector<size_t> lost;  // indices of the datagrams dropped
  };
  std::vector<size_t> sizes;
  for (int i = 0; i < 40; ++i) sizes.insert(sizes.end(), kSizes.begin(), kSizes.end());
  const std::vector<Bytes> sent = ServerDatagrams(0, sizes, 0);
  std::vector<size_t> every40;
  for (size_t i = 39; i < sent.size(); i += 40) every40.push_back(i);
  // Datagrams 0..: 300 | 4072 | 4073 (2) | 9000 (3) | 12252 (3, all whole) | 15000 (4) | ...
  const Case cases[] = {
      {"every 40th datagram", every40},
      {"a one-datagram record", {1}},
      {"the head of a record", {2}},
      {"the last chunk of a record", {3}},
      {"a middle chunk of a record", {5}},
      {"the last of a record whose chunks are all whole", {9}},
      {"two records' datagrams apart by one", {2, 4}},
      {"within the window of the gap before", {5, 10}},
  };
  for (const Case& c : cases) {
    Stream s(GetParam());
    for (size_t i = 0; i < sent.size(); ++i)
      if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) s.Put(sent[i]);
    // A window's worth of later records flushes what waits behind the last gap.
    const std::vector<size_t> flush(CUDPWindow::kSlots, 500);
    s.Put(ServerDatagrams(static_cast<uint32_t>(sizes.size()), flush, static_cast<uint32_t>(sent.size())));
    const uint32_t total = static_cast<uint32_t>(sizes.size() + flush.size());
    for (const Got& f : s.frames)
      EXPECT_EQ(f.payload, Payload(Numbers({f})[0], f.payload.size())) << c.what;
    EXPECT_EQ((*s).TakeFramesGivenUp(), total - s.frames.size()) << c.what;
    EXPECT_EQ((*s).TakeFramesGivenUp(), 0u) << c.what;  // taken once
  }
}

TEST_P(UdpStream, ChunkLengthsThatDoNotFitTheDatagramAreDropped) {
  struct Case {
    const char* what;
    Bytes datagram;
  };
  const Case cases[] = {
      {"chunk length 0", Datagram(0, Bytes(10, 1), 0)},
      {"chunk length 4091", Datagram(0, Bytes(4091, 1))},
      {"chunk length past the datagram", Datagram(0, Bytes(10, 1), 11)},
      {"shorter than the prefix", Bytes{1, 2, 3}},
  };
  for (const Case& c : cases) {
    Stream s(GetParam());
    const uint64_t before = g_Drops.badChunks;
    s.Put(c.datagram);
    EXPECT_EQ(g_Drops.badChunks - before, 1u) << c.what;
    EXPECT_EQ((*s).Fill(), 0u) << c.what;
    EXPECT_EQ((*s).Window().GetNeedSeq(), 0u) << c.what;  // not taken as in order either
  }
}

TEST_P(UdpStream, AHeadClaimingMoreThanARecordHoldsIsNoHead) {
  Bytes bytes{0x00, 0x00, 0x01, 0xDD, 0xF2, 0xF0, 0x00, 0x00};
  wire::Put16(bytes, 3);
  wire::Put16(bytes, 1);
  wire::Put32(bytes, 204783);
  const Bytes good = Records(4, 1, 500);
  bytes.insert(bytes.end(), good.begin(), good.end());
  Stream s(GetParam());
  s.Put(Datagrams(bytes, 0, 4090));
  EXPECT_EQ(Numbers(s.frames), (std::vector<uint32_t>{4}));
}

TEST_P(UdpStream, ANinthGapAbandonsTheBuffer) {
  // Bytes without any head, with a datagram lost every 20: each flush records a break point.
  Stream s(GetParam());
  const uint64_t before = g_Drops.abandonedBuffers;
  uint32_t seq = 0;
  for (int gap = 0; gap < 9; ++gap) {
    for (int i = 0; i < 20; ++i, ++seq)
      if (i != 0 || gap == 0) s.Put(Datagram(seq, Bytes(100, 0x55)));
  }
  EXPECT_EQ(g_Drops.abandonedBuffers - before, 1u);
  EXPECT_LE((*s).BreakPointCount(), CUDPStream::kMaxBreakPoints);
}

TEST_P(UdpStream, AChunkThatCannotFitBesideAWholeBufferFrameEndsTheMove) {
  // A record as large as the buffer, then the next record's head in the same chunk as its
  // tail: the chunk can never fit behind the frame. One datagram is held back so the chunks
  // go through the window.
  Bytes bytes = wire::Record(1, 1, Payload(0, 204782));
  const Bytes next = Records(1, 1, 5000);
  bytes.insert(bytes.end(), next.begin(), next.end());
  std::vector<Bytes> ds = Datagrams(bytes, 0, 4090);
  Stream s(GetParam());
  const uint64_t before = queltan::g_Drops.oversizeFrames;
  for (size_t i = 0; i < 50; ++i) s.Put(ds[i]);
  s.Put(ds[51]);  // waits in the window
  s.Put(ds[50]);  // releases the run: 50 holds the tail and the next head, 51 does not fit
  for (size_t i = 52; i < ds.size(); ++i) s.Put(ds[i]);
  // Returning at all is the point; the stream goes on with later frames.
  s.Put(Datagrams(Records(7, 2, 800), static_cast<uint32_t>(ds.size()), 4090));
  const std::vector<uint32_t> got = Numbers(s.frames);
  EXPECT_EQ(queltan::g_Drops.oversizeFrames - before, 1u);
  EXPECT_EQ(std::count(got.begin(), got.end(), 8u), 1);
}

TEST(UdpStreamPlaced, ASpaceGivenBackLeavesTheHeldBytesAsTheyWere) {
  // Half a frame held; a datagram from elsewhere, or none at all, lands in the offered space
  // over the last held bytes before it is refused; the frame must still come out whole.
  const std::vector<Bytes> ds = Datagrams(Records(0, 1, 3000), 0, 1000);
  Stream s(Entry::Placed);
  s.Put(ds[0]);
  s.Put(ds[1]);
  uint8_t* at = (*s).DatagramSpace();
  ASSERT_NE(at, nullptr);
  std::fill(at, at + 4096, 0xEE);
  (*s).ReturnSpace();
  for (size_t i = 2; i < ds.size(); ++i) s.Put(ds[i]);
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.frames[0].payload, Payload(0, 3000));
}

INSTANTIATE_TEST_SUITE_P(Entries, UdpStream, ::testing::Values(Entry::Whole, Entry::Placed),
                         [](const ::testing::TestParamInfo<Entry>& i) {
                           return i.param == Entry::Whole ? "Whole" : "Placed";
                         });

}  // namespace
