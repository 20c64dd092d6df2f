// The preview ring as its writer and reader see it: where a payload goes, when it is dropped,
// the wrap, the key-frame rule, and what a smaller capacity or a busy reader does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "ClientGlobals.h"
#include "PreviewRing.h"
#include "vexlo/MediaFormats.h"

namespace {

using queltan::PreviewLosses;
using queltan::PreviewRing;
constexpr int kI = 1, kP = 2, kAudio = 8, kMotion = 16;

struct Ring {
  Ring() : r(new PreviewRing()) { EXPECT_TRUE(r->Allocate()); }
  bool Write(uint32_t len, int type = kI, uint8_t fill = 0x11) {
    std::vector<uint8_t> bytes(len, fill);
    return r->Write(bytes.data(), len, type, 0, fluency);
  }
  std::unique_ptr<PreviewRing> r;
  std::atomic<uint32_t> fluency[2] = {};
};

TEST(PreviewRing, WritePositions) {
  struct Case {
    const char* what;
    uint32_t W, R, len;
    int result;
    uint32_t pos;
  };
  const uint32_t C = PreviewRing::kBaseCapacity;
  const Case cases[] = {
      {"empty ring takes a payload of the whole capacity", 0, 0, C, 0, 0},
      {"fits before the end", 100, 100, C - 100, 0, 100},
      {"needs the wrap, longer than the room before the reader", 100, 100, C - 99, -1, 0},
      {"needs the wrap, fits before the reader", C - 10, 500, 499, 0, 0},
      {"needs the wrap, as long as the room before the reader", C - 10, 500, 500, -1, 0},
      {"behind the reader, one short of it", 10, 1000, 989, 0, 10},
      {"behind the reader, would touch it", 10, 1000, 990, -1, 0},
  };
  for (const Case& c : cases) {
    Ring ring;
    std::lock_guard<std::mutex> l(ring.r->lock);
    ring.r->W = c.W;
    ring.r->R = c.R;
    ring.r->E = c.W > c.R ? c.W : c.R;
    uint32_t pos = 12345;
    EXPECT_EQ(ring.r->GetWriteBufPos(c.len, &pos), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(pos, c.pos) << c.what;
    }
  }
}

TEST(PreviewRing, DropRuleStartsAtAKeyFrame) {
  Ring ring;
  EXPECT_TRUE(ring.Write(100, kP));     // dropped: no key frame yet
  EXPECT_TRUE(ring.Write(50, kAudio));  // other types are written
  EXPECT_TRUE(ring.Write(200, kI));
  EXPECT_TRUE(ring.Write(100, kP));
  EXPECT_EQ(ring.r->W, 350u);
  EXPECT_EQ(ring.r->L, 50);
  EXPECT_EQ(ring.fluency[0], 100u);
  EXPECT_EQ(ring.fluency[1], 350u);
}

TEST(PreviewRing, NoRoomSetsTheDropFlagUntilTheNextKeyFrame) {
  Ring ring;
  {
    std::lock_guard<std::mutex> l(ring.r->lock);
    ring.r->W = ring.r->R = ring.r->E = 100;
    ring.r->dropFlag = 0;
  }
  EXPECT_FALSE(ring.Write(PreviewRing::kBaseCapacity - 50, kP));
  EXPECT_EQ(ring.r->dropFlag, 1);
  EXPECT_TRUE(ring.Write(10, kP));  // dropped silently: waiting for a key frame
  EXPECT_EQ(ring.r->W, 100u);
  EXPECT_TRUE(ring.Write(10, kI));
  EXPECT_EQ(ring.r->W, 110u);
}

TEST(PreviewRing, ReaderFindsTheWrapByPositionNotByBytes) {
  Ring ring;
  // A payload that begins with FF FF is data, not a wrap marker.
  ASSERT_TRUE(ring.Write(300, kI, 0xFF));
  std::lock_guard<std::mutex> l(ring.r->lock);
  uint32_t pos = 1;
  ASSERT_EQ(ring.r->GetReadBufPos(ring.r->W, &pos), 0);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(ring.r->E, 300u);
  // The reader took everything; the writer ends its lap near the end and goes on at 0.
  ring.r->R = ring.r->E = ring.r->W = PreviewRing::kBaseCapacity - 100;
  std::vector<uint8_t> p(200, 0x22);
  ring.r->lock.unlock();
  ASSERT_TRUE(ring.r->Write(p.data(), 200, kP, 0, ring.fluency));
  ring.r->lock.lock();
  EXPECT_EQ(ring.r->W, 200u);
  ASSERT_EQ(ring.r->GetReadBufPos(ring.r->W, &pos), 0);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(ring.r->R, 0u);
  EXPECT_EQ(ring.r->E, 200u);
}

TEST(PreviewRing, ASmallerCapacityBelowTheWriterEmptiesTheRing) {
  Ring ring;
  std::lock_guard<std::mutex> l(ring.r->lock);
  ring.r->SetUnits(50);
  ASSERT_EQ(ring.r->C, PreviewRing::kBaseCapacity + 50 * PreviewRing::kCapacityUnit);
  ring.r->W = ring.r->E = PreviewRing::kBaseCapacity + 1000;
  ring.r->R = 5000;
  ring.r->dropFlag = 0;
  ring.r->SetUnits(0);
  EXPECT_EQ(ring.r->W, 0u);
  EXPECT_EQ(ring.r->R, 0u);
  EXPECT_EQ(ring.r->dropFlag, 1);
  // With the writer inside the new capacity nothing is lost.
  ring.r->W = ring.r->E = 2000;
  ring.r->R = 100;
  ring.r->SetUnits(1);
  EXPECT_EQ(ring.r->W, 2000u);
  uint32_t pos;
  // And no write lands past the capacity.
  EXPECT_EQ(ring.r->GetWriteBufPos(ring.r->C - 1999, &pos), -1);
}

TEST(PreviewRing, TheWriterKeepsClearOfBytesTheReaderHandsOut) {
  Ring ring;
  std::lock_guard<std::mutex> l(ring.r->lock);
  ring.r->W = ring.r->E = PreviewRing::kBaseCapacity - 10;
  ring.r->R = 1000;
  ring.r->SetBusy(200, 900);  // e.g. a recording written from the last key frame at 200
  uint32_t pos;
  EXPECT_EQ(ring.r->GetWriteBufPos(300, &pos), -1);  // the wrap would overwrite them
  EXPECT_EQ(ring.r->GetWriteBufPos(150, &pos), 0);
  EXPECT_EQ(pos, 0u);
  ring.r->SetBusy(0, 0);
}

TEST(PreviewRing, TheKeyFrameOfTheOldLapIsForgottenOnTheWrap) {
  Ring ring;
  std::lock_guard<std::mutex> l(ring.r->lock);
  ring.r->W = ring.r->E = PreviewRing::kBaseCapacity - 10;
  ring.r->R = 5000;
  ring.r->L = 4000;  // written over by the new lap once the writer passes it
  ring.r->dropFlag = 0;
  ring.r->lock.unlock();
  ASSERT_TRUE(ring.Write(3000, kP));
  EXPECT_EQ(ring.r->L, 4000);
  ASSERT_TRUE(ring.Write(1500, kP));  // 3000..4500 covers the key frame
  ring.r->lock.lock();
  EXPECT_EQ(ring.r->L, -1);
}

// A video frame as the boards deliver it: the 24-byte head with its sequence number first.
std::vector<uint8_t> HeadedFrame(uint32_t sequence, uint32_t len, bool good = true) {
  std::vector<uint8_t> f(len, 0x22);
  VXSTD_FRAME_HEAD head{};
  memcpy(head.byMagic, VXSTD_MAGIC, 4);
  head.dwSequence = sequence;
  head.dwFrameLen = len;
  head.byChecksum = static_cast<uint8_t>(VxStdHeadChecksum(&head) + (good ? 0 : 1));
  memcpy(f.data(), &head, sizeof head);
  return f;
}

TEST(PreviewRing, FramesMissingBetweenSequenceNumbersCountAsSkipped) {
  struct Step {
    uint32_t sequence;
    int type;
    bool head;  // a valid 24-byte head
    uint32_t skipped;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a gap", {{0, kI, true, 0}, {1, kP, true, 0}, {4, kP, true, 2}, {5, kP, true, 2}}},
      {"a step back starts again",
       {{0, kI, true, 0}, {40, kP, true, 39}, {0, kI, true, 39}, {2, kP, true, 40}}},
      {"across the counter's wrap", {{0xFFFFFFFE, kI, true, 0}, {1, kP, true, 2}}},
      {"a repeated number", {{3, kI, true, 0}, {3, kP, true, 0}, {4, kP, true, 0}}},
      {"heads that are not the boards' and other types are passed over",
       {{0, kI, true, 0}, {9, kP, false, 0}, {0, kMotion, true, 0}, {0, kAudio, true, 0}, {2, kP, true, 1}}},
  };
  for (const Case& c : cases) {
    Ring ring;
    PreviewLosses losses;
    for (const Step& s : c.steps) {
      const std::vector<uint8_t> f = HeadedFrame(s.sequence, 100, s.head);
      ASSERT_TRUE(ring.r->Write(f.data(), 100, s.type, 0, ring.fluency, &losses));
      EXPECT_EQ(losses.skipped, s.skipped) << c.what << ", at " << s.sequence;
    }
    EXPECT_EQ(losses.ring, 0u) << c.what;
  }
}

TEST(PreviewRing, RefusedFramesCountFromARefusalToTheNextKeyFrame) {
  Ring ring;
  PreviewLosses losses;
  auto write = [&](uint32_t len, int type) {
    std::vector<uint8_t> f(len, 0x33);
    return ring.r->Write(f.data(), len, type, 0, ring.fluency, &losses);
  };
  EXPECT_TRUE(write(100, kP));  // before the first key frame: the start, not a loss
  EXPECT_TRUE(write(100, kI));
  EXPECT_EQ(losses.ring, 0u);
  EXPECT_FALSE(write(PreviewRing::kBaseCapacity + 1, kI));  // no room
  EXPECT_TRUE(write(100, kP));                              // dropped after it
  EXPECT_TRUE(write(100, kAudio));                          // written
  EXPECT_EQ(losses.ring, 2u);
  EXPECT_TRUE(write(100, kI));
  EXPECT_TRUE(write(100, kP));
  EXPECT_EQ(losses.ring, 2u);
  // A clean drops up to the next key frame as well, but what it drops is no loss.
  {
    std::lock_guard<std::mutex> l(ring.r->lock);
    ring.r->Reset();
  }
  EXPECT_TRUE(write(100, kP));
  EXPECT_EQ(losses.ring, 2u);
}

TEST(PreviewRing, TheReaderKnowsHowManyFramesItTakes) {
  Ring ring;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring.Write(1000, kI));
  std::lock_guard<std::mutex> l(ring.r->lock);
  EXPECT_EQ(ring.r->FramesToRead(), 3u);
  ring.r->R = ring.r->E;
  ring.r->framesRead = ring.r->framesAtE;
  EXPECT_EQ(ring.r->FramesToRead(), 0u);
  // The writer goes on at 0 behind the reader: those frames are the reader's once it wraps.
  ring.r->W = ring.r->E = ring.r->R = PreviewRing::kBaseCapacity - 10;
  ring.r->lock.unlock();
  ASSERT_TRUE(ring.Write(1000, kP));
  ASSERT_TRUE(ring.Write(1000, kP));
  ring.r->lock.lock();
  EXPECT_EQ(ring.r->FramesToRead(), 0u);
  uint32_t pos;
  ASSERT_EQ(ring.r->GetReadBufPos(ring.r->W, &pos), 0);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(ring.r->FramesToRead(), 2u);
}

}  // namespace
