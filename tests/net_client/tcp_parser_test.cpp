// Frame records cut from a TCP byte stream and routed to the previews of their channels: garbage
// in front, a bad tail, a record cut short with another inside it, every split of the stream.
#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
