// The stream ring parser on prepared rings: one table of cases, each a ring, a start position and
// what a pass must deliver, log and leave behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/MediaFormats.h"
#include "marvane/StreamRing.h"
#include "ring_builder.h"

namespace {

constexpr uint32_t kRingSize = 4096;

struct Delivered {
  uint32_t channel;
  uint32_t type;
  uint32_t length;
  std::vector<uint8_t> head;  // the frame's first 24 bytes
};

class TestSink : public IStreamRingSink {
 public:
  int GlobalChannel(uint32_t dspChannel) override { return static_cast<int>(dspChannel) + 3; }
  void BeforeRecord(uint32_t dspChannel) override { before.push_back(dspChannel); }
  void Deliver(StreamFrame* frame) override {
    delivered.push_back({frame->channel, frame->type, frame->length,
                         std::vector<uint8_t>(frame->data, frame->data + std::min(frame->length, 24u))});
  }
  void Pause() override {
    ++pauses;
    if (onPause) onPause(pauses);
  }
  void Log(const char* text) override { logs.emplace_back(text); }
  bool Stopping() override { return delivered.size() >= stopAfter; }

  std::vector<uint32_t> before;
  std::vector<Delivered> delivered;
  std::vector<std::string> logs;
  int pauses = 0;
  std::function<void(int)> onPause;
  size_t stopAfter = SIZE_MAX;  // the owner's stop begins once this many frames are delivered
};

struct ParserCase {
  const char* name;
  // Fills the ring; may arm the sink (e.g. a byte the "DSP" finishes during a pause). Returns
  // the start position of the pass.
  std::function<uint32_t(RingBuilder&, TestSink&, CStreamRingParser&)> build;
  int result;
  std::vector<uint32_t> types;  // delivered STREAMDATA_* in order
  int pauses;
  const char* log;   // substring of the one log line, null: no line
  int64_t savedPos;  // -1: behind the last delivered record
  uint32_t gaps;
  uint32_t dropped;
};

const std::vector<uint8_t> kKey = StartCodeFrame(I_Frame, 40);
const std::vector<uint8_t> kP = StartCodeFrame(P_Frame, 24);
const std::vector<uint8_t> kAudio = StartCodeFrame(Audio_Frame, 20);

const ParserCase kCases[] = {
    {"ZeroHeadEndsAtOnce",
     [](RingBuilder&, TestSink&, CStreamRingParser&) { return 0u; },
     1,
     {},
     0,
     nullptr,
     0,
     0,
     0},
    {"RecordsInOrderWithTheirTypes",
     [](RingBuilder& b, TestSink&, CStreamRingParser&) {
       b.Append(0, kKey);
       b.Append(0, kP);
       b.Append(0, kAudio);
       b.Append(kRingSubStreamFlag | 1, kKey);
       b.Append(kRingSubStreamFlag | 1, kP);
       b.Append(kRingSubStreamFlag | 1, kAudio);
       b.Append(2, StartCodeFrame(B_Frame, 30));
       b.Append(2, StartCodeFrame(A_Frame, 30));
       b.Append(kRingSubStreamFlag | 2, StartCodeFrame(MD_Frame, 330));
       return 0u;
     },
     1,
     {STREAMDATA_I, STREAMDATA_P, STREAMDATA_AUDIO, STREAMDATA_SUB_I, STREAMDATA_SUB_P, STREAMDATA_SUB_AUDIO,
      STREAMDATA_I, STREAMDATA_P, STREAMDATA_MOTION},
     1,
     nullptr,
     -1,
     0,
     0},
    {"VxStdFramesMapLikeStartCodes",
     [](RingBuilder& b, TestSink&, CStreamRingParser&) {
       b.Append(0, VxStdFrame(0xFD, 0, 64));
       b.Append(0, VxStdFrame(0xFC, 0, 64));
       b.Append(kRingSubStreamFlag, VxStdFrame(0xF1, 0, 330));
       return 0u;
     },
     1,
     {STREAMDATA_I, STREAMDATA_P, STREAMDATA_MOTION},
     1,
     nullptr,
     -1,
     0,
     0},
    {"CheckByteValidOnlyOnTheSecondRead",
     [](RingBuilder& b, TestSink& sink, CStreamRingParser&) {
       b.Append(0, kKey);
       const uint32_t at = b.Append(0, kP);
       b.ring[at + 5] ^= 0x5A;  // the DSP has not finished the head yet
       sink.onPause = [&b, at](int n) {
         if (n == 2) b.ring[at + 5] ^= 0x5A;
       };
       return 0u;
     },
     // one pause by the look-ahead at the unfinished successor, one for the retry, one at the end
     1,
     {STREAMDATA_I, STREAMDATA_P},
     3,
     nullptr,
     -1,
     0,
     0},
    {"BadCheckByteEndsThePassAfterTenReads",
     [](RingBuilder& b, TestSink&, CStreamRingParser&) {
       b.Append(0, kKey);
       const uint32_t at = b.Append(0, kP);
       b.ring[at + 5] ^= 0x01;
       return 0u;
     },
     0,
     {STREAMDATA_I},
     1 + 9,
     "frame synch error on pos 0x00000040",
     0x40,
     0,
     0},
    {"RecordThatDoesNotFitInTheRing",
     [](RingBuilder& b, TestSink&, CStreamRingParser&) {
       StreamRingRecord head{kRingSize, 0, RingCheckByte(kRingSize, 0), 0};
       std::memcpy(&b.ring[64], &head, sizeof head);
       return 64u;
     },
     0,
     {},
     9,
     "frame synch error on pos 0x00000040",
     64,
     0,
     0},
    {"ShortLengthIsABadHead",
     [](RingBuilder& b, TestSink&, CStreamRingParser&) {
       StreamRingRecord head{16, 0, RingCheckByte(16, 0), 0};
       std::memcpy(&b.ring[0], &head, sizeof head);
       return 0u;
     },
     0,
     {},
     9,
     "frame synch error on pos 0x00000000",
     0,
     0,
     0},
    {"UnknownTagEndsThePassWithATypeError",
     [](RingBuilder& b, TestSink&, CStreamRingParser&) {
       b.Append(0, kKey);
       b.Append(3, VxStdFrame(0xFE, 3, 16));
       return 0u;
     },
     0,
     {STREAMDATA_I},
     9,
     "ch03 frame type error: 0xfe010000",
     0x40,
     0,
     0},
    {"ChannelAboveSevenEndsThePassSilently",
     [](RingBuilder& b, TestSink&, CStreamRingParser&) {
       b.Append(0, kKey);
       b.Append(9, kP);
       b.Append(0, kP);
       return 0u;
     },
     0,
     {STREAMDATA_I},
     0,
     nullptr,
     0x40,
     0,
     0},
    {"EndOfRingContinuesAtOffsetZero",
     [](RingBuilder& b, TestSink&, CStreamRingParser&) {
       // A record whose successor would start at ring size - 8 or beyond.
       const std::vector<uint8_t> tail = StartCodeFrame(P_Frame, 100 - 16 - 8);
       const uint32_t at = kRingSize - 104;
       b.sequence = 7;
       b.write = at;
       b.Append(0, tail);
       EXPECT_EQ(b.write, 0u);
       b.Append(0, kKey);
       return at;
     },
     1,
     {STREAMDATA_P, STREAMDATA_I},
     1,
     nullptr,
     -1,
     1,
     7},
    {"WriterWrapBehindTheZeroHead",
     [](RingBuilder& b, TestSink&, CStreamRingParser& parser) {
       // The reader sits at a zero head; the writer has started again at offset 0.
       parser.m_dwSavedPos = 1024;
       parser.m_dwLastSequence = 40;
       parser.m_dwSequenceAtZero = 0;
       b.sequence = 41;
       b.Append(0, kKey);
       return CStreamRingParser::kSavedPosition;
     },
     1,
     {},
     0,
     nullptr,
     0,
     0,
     0},
    {"SameRecordAtZeroIsNoWrap",
     [](RingBuilder& b, TestSink&, CStreamRingParser& parser) {
       b.sequence = 5;
       b.Append(0, kKey);
       parser.m_dwSequenceAtZero = 5;
       parser.m_dwSavedPos = 1024;
       return CStreamRingParser::kSavedPosition;
     },
     1,
     {},
     0,
     nullptr,
     1024,
     0,
     0},
    {"OlderRecordAtZeroIsLeftByAWriterThatLappedTheReader",
     [](RingBuilder& b, TestSink&, CStreamRingParser& parser) {
       // The reader has just read the writer's newest records up to its zero head; offset 0
       // still holds one the writer put there before those.
       b.sequence = 20;
       b.Append(0, kKey);
       parser.m_dwSequenceAtZero = 3;
       parser.m_dwLastSequence = 40;
       parser.m_dwSavedPos = 1024;
       return CStreamRingParser::kSavedPosition;
     },
     1,
     {},
     0,
     nullptr,
     1024,
     0,
     0},
    {"SequenceGapsCountWithoutDiscarding",
     [](RingBuilder& b, TestSink&, CStreamRingParser&) {
       b.Append(0, kKey);
       b.Append(0, kP);
       b.sequence = 5;
       b.Append(0, kP);
       b.sequence = 9;
       b.Append(0, kP);
       return 0u;
     },
     // the look-ahead pauses at each successor out of sequence and at the end
     1,
     {STREAMDATA_I, STREAMDATA_P, STREAMDATA_P, STREAMDATA_P},
     3,
     nullptr,
     -1,
     2,
     3 + 3},
    {"StartAtOrBeyondTheLastHeadReadsFromZero",
     [](RingBuilder& b, TestSink&, CStreamRingParser&) {
       b.Append(0, kKey);
       return kRingSize - 8;
     },
     1,
     {STREAMDATA_I},
     1,
     nullptr,
     -1,
     0,
     0},
};

class RingParserCases : public ::testing::TestWithParam<ParserCase> {};

TEST_P(RingParserCases, OnePass) {
  const ParserCase& c = GetParam();
  RingBuilder builder(kRingSize);
  TestSink sink;
  CStreamRingParser parser;
  const uint32_t start = c.build(builder, sink, parser);

  EXPECT_EQ(parser.Parse(builder.ring.data(), kRingSize, start, sink), c.result);
  std::vector<uint32_t> types;
  for (const Delivered& d : sink.delivered) types.push_back(d.type);
  EXPECT_EQ(types, c.types);
  EXPECT_EQ(sink.before.size(), c.types.size()) << "pending heads are looked at once per record";
  EXPECT_EQ(sink.pauses, c.pauses);
  if (c.log == nullptr) {
    EXPECT_TRUE(sink.logs.empty()) << sink.logs.front();
  } else {
    ASSERT_EQ(sink.logs.size(), 1u);
    EXPECT_NE(sink.logs[0].find(c.log), std::string::npos) << sink.logs[0];
  }
  if (c.savedPos >= 0) {
    EXPECT_EQ(parser.m_dwSavedPos, static_cast<uint32_t>(c.savedPos));
  } else {
    EXPECT_EQ(parser.m_dwSavedPos, builder.write) << "saved position is behind the last record";
  }
  EXPECT_EQ(parser.m_dwGapCount, c.gaps);
  EXPECT_EQ(parser.m_dwDroppedFrames, c.dropped);
}

INSTANTIATE_TEST_SUITE_P(Table, RingParserCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ParserCase>& info) { return info.param.name; });

TEST(RingParser, FramesPointIntoTheRingWithoutTheHead) {
  RingBuilder b(kRingSize);
  const uint32_t at = b.Append(kRingSubStreamFlag | 5, kKey);
  TestSink sink;
  CStreamRingParser parser;
  ASSERT_EQ(parser.Parse(b.ring.data(), kRingSize, 0, sink), 1);
  ASSERT_EQ(sink.delivered.size(), 1u);
  EXPECT_EQ(sink.delivered[0].channel, 5u);
  EXPECT_EQ(sink.delivered[0].length, kKey.size());
  EXPECT_TRUE(std::equal(sink.delivered[0].head.begin(), sink.delivered[0].head.end(),
                         b.ring.begin() + at + kRingHeadSize));
}

TEST(RingParser, APassAfterAnErrorDeliversNothingTwice) {
  RingBuilder b(kRingSize);
  b.Append(0, kKey);
  const uint32_t bad = b.Append(0, kP);
  b.ring[bad + 5] ^= 1;
  TestSink sink;
  CStreamRingParser parser;
  EXPECT_EQ(parser.Parse(b.ring.data(), kRingSize, CStreamRingParser::kSavedPosition, sink), 0);
  EXPECT_EQ(parser.Parse(b.ring.data(), kRingSize, CStreamRingParser::kSavedPosition, sink), 0);
  // The resynchronisation cannot learn the write position: the stream thread goes on from the
  // saved position once the DSP has finished the head.
  b.ring[bad + 5] ^= 1;
  EXPECT_EQ(parser.Parse(b.ring.data(), kRingSize, CStreamRingParser::kSavedPosition, sink), 1);
  ASSERT_EQ(sink.delivered.size(), 2u);
  EXPECT_EQ(sink.delivered[0].type, static_cast<uint32_t>(STREAMDATA_I));
  EXPECT_EQ(sink.delivered[1].type, static_cast<uint32_t>(STREAMDATA_P));
  // The second failure at the same position was not logged again.
  EXPECT_EQ(sink.logs.size(), 1u);
}

// A stop that begins while a pass hands out its records ends the pass before the next record,
// heads included; that record is where a next pass would start.
TEST(RingParser, AStopEndsThePassBeforeTheNextRecord) {
  RingBuilder b(kRingSize);
  b.Append(0, kKey);
  const uint32_t second = b.Append(1, kP);
  b.Append(2, kAudio);
  TestSink sink;
  sink.stopAfter = 1;
  CStreamRingParser parser;
  EXPECT_EQ(parser.Parse(b.ring.data(), kRingSize, 0, sink), 1);
  EXPECT_EQ(sink.delivered.size(), 1u);
  EXPECT_EQ(sink.before, std::vector<uint32_t>{0});
  EXPECT_EQ(parser.m_dwSavedPos, second);
  sink.stopAfter = SIZE_MAX;
  EXPECT_EQ(parser.Parse(b.ring.data(), kRingSize, CStreamRingParser::kSavedPosition, sink), 1);
  ASSERT_EQ(sink.delivered.size(), 3u);
  EXPECT_EQ(sink.delivered[1].channel, 1u);
  EXPECT_EQ(parser.m_dwGapCount, 0u);
}

// What a restart clears unread: the records the next pass would hand out, up to the first that
// does not follow its predecessor.
TEST(RingParser, TheUnreadRecordsAreThoseTheNextPassWouldHandOut) {
  RingBuilder b(kRingSize);
  b.Append(0, kKey);
  TestSink sink;
  CStreamRingParser parser;
  ASSERT_EQ(parser.Parse(b.ring.data(), kRingSize, 0, sink), 1);
  b.Append(1, kP);
  b.Append(kRingSubStreamFlag | 2, kKey);
  b.Append(3, kAudio);
  b.sequence = 9;  // a record of an older lap behind them
  b.Append(0, kP);
  std::vector<std::pair<uint32_t, uint32_t>> unread;
  parser.ForEachUnread(b.ring.data(), kRingSize, [&](uint32_t ch, uint32_t type) { unread.emplace_back(ch, type); });
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {1, STREAMDATA_P}, {2, STREAMDATA_SUB_I}, {3, STREAMDATA_AUDIO}};
  EXPECT_EQ(unread, expected);
}

TEST(RingParser, ResyncSkipIsCountedAndLogged) {
  RingBuilder b(kRingSize);
  b.Append(0, kKey);
  TestSink sink;
  CStreamRingParser parser;
  ASSERT_EQ(parser.Parse(b.ring.data(), kRingSize, 0, sink), 1);
  // The stream thread jumped to the write position; the DSP wrote 6 records meanwhile.
  parser.NoteResync();
  b.sequence = 7;
  const uint32_t at = b.Append(0, kP);
  ASSERT_EQ(parser.Parse(b.ring.data(), kRingSize, at, sink), 1);
  EXPECT_EQ(parser.m_dwDroppedFrames, 6u);
  ASSERT_EQ(sink.logs.size(), 1u);
  EXPECT_NE(sink.logs[0].find("skipped 6 records"), std::string::npos) << sink.logs[0];
}

TEST(RingParser, FrameChannelRewriteKeepsTheVxStdChecksum) {
  RingBuilder b(kRingSize);
  b.Append(kRingSubStreamFlag | 0, VxStdFrame(0xFD, 0, 32));  // global channel 3
  b.Append(1, VxStdFrame(0xFC, 1, 32));                       // global channel 4
  TestSink sink;
  CStreamRingParser parser;
  g_bFrameChannelRewrite = true;
  ASSERT_EQ(parser.Parse(b.ring.data(), kRingSize, 0, sink), 1);
  g_bFrameChannelRewrite = false;
  ASSERT_EQ(sink.delivered.size(), 2u);
  const uint8_t expected[] = {131, 4};
  for (int i = 0; i < 2; ++i) {
    VXSTD_FRAME_HEAD head;
    std::memcpy(&head, sink.delivered[i].head.data(), sizeof head);
    EXPECT_EQ(head.byChannel, expected[i]);
    EXPECT_EQ(head.byChecksum, VxStdHeadChecksum(&head));
  }
}

TEST(RingParser, NullOrTinyRingIsAnError) {
  TestSink sink;
  CStreamRingParser parser;
  uint8_t tiny[8] = {};
  EXPECT_EQ(parser.Parse(nullptr, kRingSize, 0, sink), 0);
  EXPECT_EQ(parser.Parse(tiny, sizeof tiny, 0, sink), 0);
}

}  // namespace

namespace {

TEST(RingParser, RecordsThatCircleTheRingEndThePassAfterOneLap) {
  // Two records that lead to each other, no zero head anywhere.
  constexpr uint32_t kSize = 256;
  RingBuilder b(kSize);
  b.Put(0, 0, 0, StartCodeFrame(P_Frame, 100));
  b.Put(124, 0, 1, StartCodeFrame(P_Frame, 108));
  TestSink sink;
  CStreamRingParser parser;
  EXPECT_EQ(parser.Parse(b.ring.data(), kSize, 0, sink), 1);
  EXPECT_LE(sink.delivered.size(), 3u);
  EXPECT_GE(sink.delivered.size(), 2u);
}

}  // namespace
