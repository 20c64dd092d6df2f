// What the firmware writes into the stream ring after a capture start: records with valid heads
// and consecutive sequence numbers, the frame heads of the chip family around the clip's H.264
// access units in order (those of the channel's own loop, each with the mark of its DSP, channel,
// stream and frame number), audio and sub-stream records, and a writer that wraps as the reader
// expects.
#include "clipgen.h"
#include "firmware_media.h"
#include "frame_mark.h"
#include "vexlo/MediaFormats.h"
#include "request_fixture.h"

namespace ketratest {
namespace {

constexpr int kDm648 = 0;
constexpr int kHi3520 = 1;

struct Record {
  uint32_t offset;
  uint8_t flags;
  uint16_t sequence;
  std::vector<uint8_t> frame;
};

// The reader's walk of the ring (as the SDK's stream parser follows it): records from a position
// on, the next one 4-byte aligned, back to offset 0 when the next start is in the last 8 bytes or
// when a zero head is followed by a newer record at offset 0.
class RingReader {
 public:
  explicit RingReader(uint32_t size) : size_(size) {}

  // Appends the records written since the last call to a copy of the ring.
  void Poll(const uint8_t* ring, std::vector<Record>* out) {
    ring_ = ring;
    for (;;) {
      uint32_t length;
      std::memcpy(&length, ring_ + pos_, 4);
      if (length == 0) {
        uint32_t first;
        uint16_t seq;
        std::memcpy(&first, ring_, 4);
        std::memcpy(&seq, ring_ + 6, 2);
        if (pos_ == 0 || first <= 16 || (haveZero_ && seq == zeroSeq_)) return;
        pos_ = 0;  // the writer wrapped
        continue;
      }
      const uint8_t flags = ring_[pos_ + 4];
      const uint8_t check = static_cast<uint8_t>((length & 0xFF) + (length >> 8 & 0xFF) +
                                                 (length >> 16 & 0xFF) + (length >> 24) + flags);
      EXPECT_EQ(ring_[pos_ + 5], check) << "at " << pos_;
      EXPECT_GT(length, 16u);
      EXPECT_LE(pos_ + length, size_);
      if (ring_[pos_ + 5] != check || length <= 16 || pos_ + length > size_) return;
      Record r{pos_, flags, 0, std::vector<uint8_t>(ring_ + pos_ + 8, ring_ + pos_ + length)};
      std::memcpy(&r.sequence, ring_ + pos_ + 6, 2);
      if (pos_ == 0) {
        zeroSeq_ = r.sequence;
        haveZero_ = true;
      }
      out->push_back(std::move(r));
      pos_ = (pos_ + length + 3) & ~3u;
      if (pos_ >= size_ - 8) pos_ = 0;
    }
  }

 private:
  const uint8_t* ring_ = nullptr;
  uint32_t size_;
  uint32_t pos_ = 0;
  bool haveZero_ = false;
  uint16_t zeroSeq_ = 0;
};

class Stream : public SimBus {
 protected:
  static void SetUpTestSuite() {
    StartBus({Board(KETRASIM_ID_DM648, 0, 4), Board(KETRASIM_ID_HI3520, 0x70, 8)});
  }
  static void TearDownTestSuite() { StopBus(); }

  static const vx_clip& Clip(uint32_t width, uint32_t height) {
    static vx_clip cif{}, qcif{};
    vx_clip& clip = width == 352 ? cif : qcif;
    if (!clip.frame_count) {
      const std::string path = std::string(KETRASIM_DEFAULT_CLIP_DIR) + "/ketrasim_" + std::to_string(width) +
                               "x" + std::to_string(height) + ".clip";
      EXPECT_EQ(vx_clip_load(path.c_str(), &clip), 0) << path;
    }
    return clip;
  }

  // Records of the ring at a bus address as they arrive, until `count` of them did. Each pass
  // reads a copy of the ring as the bus shows it at one moment.
  static std::vector<Record> Capture(uint32_t ring, uint32_t size, size_t count) {
    std::vector<Record> records;
    RingReader reader(size);
    WaitFor(
        [&] {
          reader.Poll(BusRead(ring, size).data(), &records);
          return records.size() >= count;
        },
        5000);
    return records;
  }

  // Index of the clip frame whose access unit this is, with the one mark the firmware put into
  // it (in *mark); -1 when it is none, or carries no mark or more than one.
  static int FrameOf(const vx_clip& clip, const uint8_t* unit, uint32_t length, ketrasim::FrameMark* mark) {
    const std::vector<ketrasim::FrameMark> marks = ketrasim::FindMarks(unit, length);
    if (marks.size() != 1) return -1;
    *mark = marks[0];
    std::vector<uint8_t> marked;
    for (uint32_t i = 0; i < clip.frame_count; ++i) {
      if (clip.frames[i].length + ketrasim::kMarkUnitLength != length) continue;
      marked.clear();
      ketrasim::MarkAccessUnit(clip.frames[i].data, clip.frames[i].length, *mark, &marked);
      if (std::memcmp(marked.data(), unit, length) == 0) return static_cast<int>(i);
    }
    return -1;
  }
};

TEST_F(Stream, StartCodeFramesCarryTheClipInOrder) {
  BringUp(kDm648);
  const DeviceRecord dev = Dev(kDm648);
  BusFill(dev->evDMA.paEvBuffer.LowPart, dev->evDMA.EvBufferLength, 0);
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_CAPTURE, Words({0, 1})).result, 0);       // main, CIF
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_CAPTURE, Words({16 + 1, 1})).result, 0);  // sub of channel 1, QCIF
  const std::vector<Record> records = Capture(dev->evDMA.paEvBuffer.LowPart, dev->evDMA.EvBufferLength, 60);
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_CAPTURE, Words({0, 0})).result, 0);
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_CAPTURE, Words({16 + 1, 0})).result, 0);
  ASSERT_GE(records.size(), 60u);

  const vx_clip& cif = Clip(352, 288);
  const vx_clip& qcif = Clip(176, 144);
  int lastMain = -1, lastSub = -1, audio = 0;
  uint32_t lastMainNumber = 0, lastSubNumber = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    SCOPED_TRACE(i);
    if (i) {
      EXPECT_EQ(r.sequence, static_cast<uint16_t>(records[i - 1].sequence + 1));
    }
    EXPECT_EQ(r.offset % 4, 0u);
    const bool sub = r.flags & 0x10;
    EXPECT_EQ(r.flags & 0xF, sub ? 1 : 0);
    ASSERT_GE(r.frame.size(), 8u);
    ASSERT_EQ(r.frame[0] | r.frame[1] | (r.frame[2] ^ 1), 0);  // 00 00 01
    const uint8_t type = r.frame[3];
    if (type == Audio_Frame) {
      NEW_SHORT_HEAD head;
      std::memcpy(&head, r.frame.data(), sizeof head);
      EXPECT_EQ(head.wAudio[1], 320u);  // 40 ms of 8 kHz G.711
      EXPECT_EQ(r.frame.size(), 8u + 320u);
      ++audio;
      continue;
    }
    const vx_clip& clip = sub ? qcif : cif;
    const uint8_t* unit;
    uint32_t length;
    if (type == I_Frame) {
      NEW_FRAME_HEAD head;
      std::memcpy(&head, r.frame.data(), sizeof head);
      EXPECT_EQ(head.byWidth8 * 8u, clip.width);
      EXPECT_EQ(head.byHeight8 * 8u, clip.height);
      EXPECT_EQ(head.byFrameRate, 25);
      length = head.dwFrameLen;
      unit = r.frame.data() + sizeof head;
    } else {
      ASSERT_EQ(type, P_Frame);
      NEW_SHORT_HEAD head;
      std::memcpy(&head, r.frame.data(), sizeof head);
      length = head.dwFrameLen;
      unit = r.frame.data() + sizeof head;
    }
    ASSERT_EQ(unit + length, r.frame.data() + r.frame.size());
    ketrasim::FrameMark mark{};
    const int frame = FrameOf(clip, unit, length, &mark);
    ASSERT_GE(frame, 0) << "not a marked access unit of the clip";
    EXPECT_EQ(mark.node, static_cast<uint32_t>(kDm648));
    EXPECT_EQ(mark.channel, r.flags & 0xFu);
    EXPECT_EQ(mark.sub, sub);
    const ketrasim::ClipLoop loop = ketrasim::LoopOf(clip, mark.channel);
    EXPECT_GE(static_cast<uint32_t>(frame), loop.first);
    EXPECT_LT(static_cast<uint32_t>(frame), loop.first + loop.count);
    int& last = sub ? lastSub : lastMain;
    uint32_t& lastNumber = sub ? lastSubNumber : lastMainNumber;
    if (last < 0) {
      EXPECT_EQ(type, I_Frame);  // a capture starts with a key frame
      EXPECT_TRUE(clip.frames[frame].key);
    } else {
      EXPECT_EQ(static_cast<uint32_t>(frame),
                loop.first + (static_cast<uint32_t>(last) - loop.first + 1) % loop.count);
      EXPECT_EQ(mark.number, lastNumber + 1);
    }
    last = frame;
    lastNumber = mark.number;
  }
  EXPECT_GE(lastMain, 0);
  EXPECT_GE(lastSub, 0);
  EXPECT_GT(audio, 0);
}

TEST_F(Stream, VxavFramesOnTheHi3520) {
  BringUp(kHi3520);
  const DeviceRecord dev = Dev(kHi3520);
  BusFill(dev->evDMA.paEvBuffer.LowPart, dev->evDMA.EvBufferLength, 0);
  ASSERT_EQ(Sdk(kHi3520, IOCTL_SET_CH_CAPTURE, Words({5, 1})).result, 0);
  const std::vector<Record> records = Capture(dev->evDMA.paEvBuffer.LowPart, dev->evDMA.EvBufferLength, 20);
  ASSERT_EQ(Sdk(kHi3520, IOCTL_SET_CH_CAPTURE, Words({5, 0})).result, 0);
  const vx_clip& cif = Clip(352, 288);
  int video = 0;
  uint32_t lastNumber = 0;
  for (const Record& r : records) {
    if (std::memcmp(r.frame.data(), VXSTD_MAGIC, 4) != 0) {
      EXPECT_EQ(r.frame[3], Audio_Frame);
      continue;
    }
    VXSTD_FRAME_HEAD head;
    std::memcpy(&head, r.frame.data(), sizeof head);
    EXPECT_EQ(head.byChecksum, VxStdHeadChecksum(&head));
    EXPECT_EQ(head.byChannel, 5);
    EXPECT_EQ(head.dwFrameLen, r.frame.size());
    const uint32_t unit = head.dwFrameLen - sizeof head - VXSTD_TRAILER_LEN;
    ketrasim::FrameMark mark{};
    const int frame = FrameOf(cif, r.frame.data() + sizeof head, unit, &mark);
    EXPECT_GE(frame, 0);
    EXPECT_EQ(mark.channel, 5u);
    EXPECT_FALSE(mark.sub);
    EXPECT_EQ(head.dwSequence, mark.number) << "the head's sequence is the frame number";
    if (video++ == 0) {
      EXPECT_EQ(head.byFrameType, VXSTD_KEY_FRAME);
    } else {
      EXPECT_EQ(mark.number, lastNumber + 1);
    }
    lastNumber = mark.number;
  }
  EXPECT_GT(video, 5);
}

TEST_F(Stream, WriterWrapsAsTheReaderExpects) {
  BringUp(kDm648);
  const DeviceRecord dev = Dev(kDm648);
  // Give the firmware a 64 KiB ring at the start of the Ev buffer (a host batch written
  // through the diagnostic mailbox write): a few records fill it.
  const uint32_t ring = 65536;
  BusFill(dev->evDMA.paEvBuffer.LowPart, ring, 0);
  std::vector<uint8_t> batch = Words({18, 0, 16});
  const std::vector<uint8_t> message = {DSPC_SET_EV_ADDR, MSG_LINK_LAST, 8, 0, 0, 0, 0, 0};
  batch.insert(batch.end(), message.begin(), message.end());
  const std::vector<uint8_t> address = Words({dev->evDMA.paEvBuffer.LowPart, ring});
  batch.insert(batch.end(), address.begin(), address.end());
  ASSERT_EQ(Diag(kDm648, IOCTL_DBG_WRITE, batch).result, 0);
  ASSERT_TRUE(Idle(kDm648));

  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_CAPTURE, Words({2, 1})).result, 0);
  const std::vector<Record> records = Capture(dev->evDMA.paEvBuffer.LowPart, ring, 80);
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_CAPTURE, Words({2, 0})).result, 0);
  ASSERT_GE(records.size(), 80u);
  int wraps = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].sequence, static_cast<uint16_t>(records[i - 1].sequence + 1)) << i;
    if (records[i].offset == 0) ++wraps;
  }
  EXPECT_GE(wraps, 2);
  // Restore the full ring for the next test.
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_DMA_VADDR).result, 0);
}

}  // namespace
}  // namespace ketratest
