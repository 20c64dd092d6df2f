// The device's side of a ring pass, on prepared rings: stream heads after a capture start before
// the channel's next record of any kind, motion maps while detection is on, merged maps after a
// key frame only when a block was raised. The device runs without threads on a node that
// accepts every request.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/ShowMotor.h"
#include "accepting_node.h"
#include "ring_builder.h"
#include "runtime_fixture.h"

namespace {

int g_acceptingFd = -1;

constexpr uint32_t kRingSize = 8192;

struct DeviceCase {
  const char* name;
  std::function<void(CDspDevice&)> setup;
  std::function<void(RingBuilder&)> ring;
  uint32_t channel;             // global channel looked at (= DSP channel here)
  std::vector<uint32_t> types;  // what it receives, in order
};

const std::vector<uint8_t> kKey = StartCodeFrame(I_Frame, 40);
const std::vector<uint8_t> kP = StartCodeFrame(P_Frame, 24);
const std::vector<uint8_t> kAudio = StartCodeFrame(Audio_Frame, 20);
// The merged-map check in Deliveries counts on these numbers: block 17 of 330 holds 40, while
// block 18 stays low and must come out as 0.
const std::vector<uint8_t> kRaised = MotionFrame(330, 3, 17, 40);
const std::vector<uint8_t> kQuiet = MotionFrame(330, 15, 0, 15);

const DeviceCase kCases[] = {
    {"HeadBeforeAnAudioRecord",
     [](CDspDevice& d) { d.StartCapture(0); },
     [](RingBuilder& b) {
       b.Append(0, kAudio);
       b.Append(0, kKey);
     },
     0,
     {STREAMDATA_HEADER, STREAMDATA_AUDIO, STREAMDATA_I}},
    {"MainThenSubHeadBeforeASubRecord",
     [](CDspDevice& d) {
       d.StartCapture(1);
       d.StartSubCapture(1);
     },
     [](RingBuilder& b) {
       // The sub record comes first in the ring, yet both pending heads are expected ahead of it,
       // main before sub. The main key frame after it then brings no second head.
       b.Append(kRingSubStreamFlag | 1, kP);
       b.Append(1, kKey);
     },
     1,
     {STREAMDATA_HEADER, STREAMDATA_SUB_HEADER, STREAMDATA_SUB_P, STREAMDATA_I}},
    {"OtherChannelsRecordsLeaveTheHeadPending",
     [](CDspDevice& d) { d.StartCapture(2); },
     [](RingBuilder& b) {
       // Channel 0's key frame must not use up channel 2's head: the list still opens with it,
       // ahead of the P frame.
       b.Append(0, kKey);
       b.Append(2, kP);
     },
     2,
     {STREAMDATA_HEADER, STREAMDATA_P}},
    {"MotionDeliveredWhileDetectionIsOn",
     [](CDspDevice& d) { d.StartMotionDetection(3); },
     [](RingBuilder& b) {
       // No capture was started, so no head is expected, and the map arrives as a record of its
       // own.
       b.Append(3, kRaised);
       b.Append(3, kKey);
     },
     3,
     {STREAMDATA_MOTION, STREAMDATA_I}},
    {"MergedMapFollowsTheKeyFrameWhenRaised",
     [](CDspDevice& d) {
       d.StartCapture(4);
       d.StartIntelligentSearch(4);
     },
     [](RingBuilder& b) {
       // With search on but detection off, this map is not delivered itself; it is merged and
       // held. The P frame passes without releasing it, and the first key frame is followed by it.
       b.Append(4, kRaised);
       b.Append(4, kP);
       b.Append(4, kKey);
       b.Append(4, kKey);  // the map was cleared by the first key frame
     },
     4,
     {STREAMDATA_HEADER, STREAMDATA_P, STREAMDATA_I, STREAMDATA_MOTION_MAP, STREAMDATA_I}},
    {"NoMergedMapWhenNothingRoseAboveTheFloor",
     [](CDspDevice& d) {
       d.StartCapture(5);
       d.StartIntelligentSearch(5);
     },
     [](RingBuilder& b) {
       // The map's value is 15, which does not count as raised, so the key frame has no merged map
       // behind it.
       b.Append(5, kQuiet);
       b.Append(5, kKey);
     },
     5,
     {STREAMDATA_HEADER, STREAMDATA_I}},
    {"NoMergeWithoutMainCapture",
     [](CDspDevice& d) { d.StartIntelligentSearch(6); },
     [](RingBuilder& b) {
       b.Append(6, kRaised);
       b.Append(6, kKey);
     },
     6,
     {STREAMDATA_I}},
    {"MapOfAnUnknownGridIsNotMerged",
     [](CDspDevice& d) {
       d.StartCapture(7);
       d.StartIntelligentSearch(7);
     },
     [](RingBuilder& b) {
       // A value of 90 would count as raised; the map is left out because 331 blocks is not a grid
       // that gets merged, unlike the 330 used elsewhere.
       b.Append(7, MotionFrame(331, 3, 0, 90));
       b.Append(7, kKey);
     },
     7,
     {STREAMDATA_HEADER, STREAMDATA_I}},
};

class DeviceRing : public ::testing::TestWithParam<DeviceCase> {
 protected:
  void SetUp() override {
    g_acceptingFd = rt::OpenAcceptingNode();
    ASSERT_GE(g_acceptingFd, 0);
    m_manager = new CDeviceManager(1, 8, 0, 0);
    // A ring pass returns 0 while this global is null, as the last test shows, so it must be set
    // before ParseStreamRing runs.
    g_pDeviceManager = m_manager;
    for (int ch = 0; ch < 8; ++ch) m_manager->BindChannel(0, ch, ch, PreviewFormatInfo{});
    ASSERT_EQ(m_manager->RegisterStreamDirectReadCallback(&rt::FrameSink::Callback, nullptr), 0);
    // The sink is shared by the cases, so frames left by an earlier one would be compared with
    // this case's list.
    rt::FrameSink::Instance().Clear();
  }
  void TearDown() override {
    // Cleared before the delete so that the global does not point at a destroyed manager.
    g_pDeviceManager = nullptr;
    delete m_manager;
    rt::CloseAcceptingNode();
    g_acceptingFd = -1;
  }
  CDeviceManager* m_manager = nullptr;
};

TEST_P(DeviceRing, Deliveries) {
  const DeviceCase& c = GetParam();
  DspRecord record{};
  record.fd = g_acceptingFd;
  record.channelCount = 8;
  // Local to the test body, so it is destroyed before TearDown deletes the manager its callback
  // points to and closes the node.
  CDspDevice device(0, record);
  device.SetStreamCallback(&CDeviceManager::OnStreamFrame, m_manager);
  c.setup(device);
  RingBuilder builder(kRingSize);
  c.ring(builder);

  ASSERT_EQ(device.ParseStreamRing(builder.ring.data(), kRingSize, CStreamRingParser::kSavedPosition), 1);
  std::vector<uint32_t> types;
  for (const rt::Frame& f : rt::FrameSink::Instance().Frames(c.channel)) types.push_back(f.type);
  EXPECT_EQ(types, c.types);
  for (const rt::Frame& f : rt::FrameSink::Instance().Frames(c.channel)) {
    if (f.type == STREAMDATA_HEADER || f.type == STREAMDATA_SUB_HEADER) {
      EXPECT_EQ(f.data.size(), 128u);
    }
    if (f.type == STREAMDATA_MOTION_MAP) {
      // A 16-byte head and one byte per block, 346 in all. The assertion ends the test before the
      // indexing below could run past a shorter frame.
      ASSERT_EQ(f.data.size(), 16u + 330u);
      EXPECT_EQ(f.data[16 + 17], 40) << "the raised block";
      EXPECT_EQ(f.data[16 + 18], 0) << "values at the floor are not merged";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceRing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DeviceCase>& info) { return info.param.name; });

TEST(DeviceRingNoEngine, APassNeedsTheDisplayEngine) {
  DspRecord record{};
  record.fd = -1;
  CDspDevice device(0, record);
  std::vector<uint8_t> ring(256, 0);
  g_pDeviceManager = nullptr;
  EXPECT_EQ(device.ParseStreamRing(ring.data(), 256, 0), 0);
}

}  // namespace
