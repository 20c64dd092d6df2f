// Device preview control without the simulation, on a node that maps like the driver's and
// answers the preview DMA block: the preview format from the picture width or the caller's mode
// against the load of the running previews, the requests a buffer preview sends, the checks of
// the driver's DMA reply, and refused preview switches.
#include <gtest/gtest.h>

#include <cstring>

#include "ketra_ioctl.h"
#include "marvane/CardTypes.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/ShowMotor.h"
#include "preview_node.h"

namespace {

constexpr int kOtherDevice = 1;  // slots 8..15: previews of another device, for the load word
constexpr int kOtherSlot = 8;

// Runs a CDspDevice against the recording node. StartDevice must come first in a test, because
// manager_ and device_ are null until then. Slots 0..7 belong to device 0, where slot and DSP
// channel have the same number. Slots 8..15 belong to kOtherDevice, which has no CDspDevice here
// and only adds load through SetPreviewState.
class DevicePreview : public ::testing::Test {
 protected:
  void StartDevice(uint32_t chipType, uint32_t otherChipType = 1) {
    manager_ = new CDeviceManager(2, 16, 0, 0);
    g_pDeviceManager = manager_;
    // Chip types 6 and 7 are bound as framed with semi-planar pictures, every other type as
    // unframed with planar ones.
    const uint16_t framed = chipType == 6 || chipType == 7;
    const uint32_t yuv = framed ? YUV_SEMIPLANAR_420 : YUV_PLANAR_420_VU;
    for (int ch = 0; ch < 8; ++ch) {
      manager_->BindChannel(0, ch, ch,
                            PreviewFormatInfo{yuv, yuv, 0, static_cast<uint16_t>(chipType), framed});
      manager_->BindChannel(kOtherDevice, ch, kOtherSlot + ch,
                            PreviewFormatInfo{1, 1, 0, static_cast<uint16_t>(otherChipType),
                                              static_cast<uint16_t>(otherChipType >= 6)});
    }
    DspRecord record{};
    record.fd = pv::OpenPreviewNode();
    record.channelCount = 8;
    record.chipType = chipType;
    device_ = new CDspDevice(0, record);
    ASSERT_EQ(device_->Start(), 1);
  }
  // The order matters: Stop still sends requests through the node's descriptor, so the node closes
  // last, and the global pointer is cleared before the manager it names is deleted. device_ is
  // null when a test has already deleted the device itself.
  void TearDown() override {
    if (device_ != nullptr) {
      device_->Stop();
      delete device_;
    }
    g_pDeviceManager = nullptr;
    delete manager_;
    pv::ClosePreviewNode();
  }
  CShowMotor* Engine() { return manager_->GetShowMotor(); }
  // Reads the format the device holds for a channel. The call is expected to succeed even when no
  // choice stands; the format is then 0xFFFFFFFF.
  uint32_t Format(int ch) {
    uint32_t format = 0;
    EXPECT_EQ(device_->GetPreviewFormat(ch, &format), 0);
    return format;
  }
  // The preview DMA blocks sent since the last call.
  std::vector<std::vector<uint32_t>> DmaBlocks() {
    std::vector<std::vector<uint32_t>> blocks;
    // Taking empties the node's record, so requests of other kinds are dropped along with the
    // blocks.
    for (const pv::Request& r : pv::TakeRequests()) {
      if (r.nr != IOCTL_SET_DMA_PADDR) continue;
      std::vector<uint32_t> words(r.input.size() / 4);
      std::memcpy(words.data(), r.input.data(), words.size() * 4);
      blocks.push_back(words);
    }
    return blocks;
  }
  // Both edges count as columns: Wide(704) runs from 10 to 713, and 713 - 10 + 1 = 704.
  static RECT Wide(int width) { return RECT{10, 10, 10 + width - 1, 10 + width * 3 / 4}; }

  CDeviceManager* manager_ = nullptr;
  CDspDevice* device_ = nullptr;
};

struct ChoiceCase {
  const char* name;
  uint32_t chipType;
  uint8_t standard;
  int width;    // of the picture rectangle, or of the buffer descriptor
  bool buffer;  // a buffer preview with `mode`
  uint32_t mode;
  // Running previews of the other device (chip type 1): formats, one slot each.
  std::vector<uint32_t> others;
  bool fullOnSibling;  // another channel of this device shows a full picture
  uint32_t expected;
};

class PreviewChoice : public DevicePreview, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(PreviewChoice, FormatFromWidthOrModeWithinTheLoad) {
  const ChoiceCase& c = GetParam();
  StartDevice(c.chipType);
  ChannelConfig config{};
  // The configuration is read, changed in one field and written back, so the slot's other settings
  // keep their values.
  Engine()->GetChannelConfig(0, &config);
  config.actualStandard = c.standard;
  Engine()->SetChannelConfig(0, &config);
  // Entry i goes to slot 8 + i, so a case can hold at most eight entries before it leaves the
  // bound slots. This must precede the choice on channel 0, which weighs the load as it stands at
  // that moment.
  for (size_t i = 0; i < c.others.size(); ++i)
    Engine()->SetPreviewState(kOtherSlot + static_cast<int>(i), true, c.others[i]);
  // A choice alone counts against the sibling, as channel 1 is never started. It has to hold the
  // full picture first, since that is what pushes channel 0 down to CIF.
  if (c.fullOnSibling) {
    const RECT wide = Wide(704);
    ASSERT_EQ(device_->ChoosePreviewFormat(1, &wide), 0);
    ASSERT_EQ(Format(1), PICFMT_FULL);
  }
  if (c.buffer) {
    const PreviewBufferDesc descriptor{0, static_cast<uint32_t>(c.width), 288, nullptr, nullptr, 0};
    ASSERT_EQ(device_->ChoosePreviewFormatEx(0, &descriptor, c.mode), 0);
  } else {
    const RECT rect = Wide(c.width);
    ASSERT_EQ(device_->ChoosePreviewFormat(0, &rect), 0);
  }
  EXPECT_EQ(Format(0), c.expected);
}

// The widths 528 and 264 are three quarters of 704 and 352: at 528 the full picture is already
// chosen, at 264 still QCIF. In the load lists format 7 is the full picture and costs 16 units, so
// six make 96. Format 2 costs 4, so five full pictures and three of these make 5 * 16 + 3 * 4 =
// 92, which stays within 95 and leaves the 300 wide picture at CIF.
INSTANTIATE_TEST_SUITE_P(
    Choices, PreviewChoice,
    ::testing::Values(
        ChoiceCase{"Pal704IsFull", 1, STANDARD_PAL, 704, false, 0, {}, false, PICFMT_FULL},
        ChoiceCase{"Ntsc528IsFull", 1, STANDARD_NTSC, 528, false, 0, {}, false, PICFMT_FULL},
        ChoiceCase{"Pal300IsCif", 1, STANDARD_PAL, 300, false, 0, {}, false, PICFMT_CIF},
        ChoiceCase{"Pal264IsQcif", 1, STANDARD_PAL, 264, false, 0, {}, false, PICFMT_QCIF},
        ChoiceCase{"SecondFullOnTheDeviceIsCif", 7, STANDARD_PAL, 704, false, 0, {}, true, PICFMT_CIF},
        ChoiceCase{
            "OrdinaryChipBesideTwoFullIsCif", 1, STANDARD_PAL, 704, false, 0, {7, 7}, false, PICFMT_CIF},
        ChoiceCase{
            "FramedChipBesideTwoFullStaysFull", 7, STANDARD_PAL, 704, false, 0, {7, 7}, false, PICFMT_FULL},
        ChoiceCase{"FourthFullOfAllIsCif", 7, STANDARD_PAL, 704, false, 0, {7, 7, 7, 7}, false, PICFMT_CIF},
        // six full pictures (96 units) exceed 95: QCIF whatever the width; 92 units keep the rule
        ChoiceCase{
            "LoadAbove95IsQcif", 6, STANDARD_PAL, 704, false, 0, {7, 7, 7, 7, 7, 7}, false, PICFMT_QCIF},
        ChoiceCase{"LoadOf92KeepsTheWidthRule",
                   6,
                   STANDARD_PAL,
                   300,
                   false,
                   0,
                   {7, 7, 7, 7, 7, 2, 2, 2},
                   false,
                   PICFMT_CIF},
        ChoiceCase{"Mode0WidthRule", 1, STANDARD_PAL, 200, true, 0, {}, false, PICFMT_QCIF},
        ChoiceCase{"Mode1Full", 1, STANDARD_PAL, 352, true, 1, {}, false, PICFMT_FULL},
        ChoiceCase{"Mode2Cif", 1, STANDARD_PAL, 352, true, 2, {}, false, PICFMT_CIF},
        ChoiceCase{"Mode3Qcif", 1, STANDARD_PAL, 352, true, 3, {}, false, PICFMT_QCIF},
        ChoiceCase{"OtherModeCif", 1, STANDARD_PAL, 352, true, 9, {}, false, PICFMT_CIF}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST_F(DevicePreview, TooSmallRectangleOrDescriptorIsRefusedBeforeAnythingIsSent) {
  StartDevice(1);
  // Drops what the device start sent, so the emptiness check below sees the refused previews
  // alone.
  pv::TakeRequests();
  // Left equals right, so the rectangle is a single column wide however tall it is.
  const RECT line{5, 5, 5, 100};
  EXPECT_EQ(device_->StartVideoPreview(0, 0x1234, &line, &line, 25), -1);
  PreviewBufferDesc narrow{0, 1, 288, nullptr, nullptr, 0};
  EXPECT_EQ(device_->StartVideoPreviewEx(0, &narrow, nullptr, 3, 25), -1);
  EXPECT_TRUE(pv::TakeRequests().empty());
  EXPECT_EQ(Format(0), static_cast<uint32_t>(-1));
  EXPECT_EQ(device_->StartVideoPreview(8, 0x1234, &line, &line, 25), -1) << "DSP channel 8";
}

TEST_F(DevicePreview, BufferPreviewInMode3AsksForQcifAndFillsTheDescriptor) {
  StartDevice(1);
  pv::TakeRequests();
  sem_t ready;
  sem_init(&ready, 0, 0);
  // The caller passes 352 x 288, but mode 3 decides: QCIF is 176 x 144 here, and 176 * 144 * 3 / 2
  // = 38016 bytes. The start writes these values back into the descriptor.
  PreviewBufferDesc descriptor{0, 352, 288, nullptr, &ready, 0x5A5A};
  ASSERT_EQ(device_->StartVideoPreviewEx(2, &descriptor, &ready, 3, 25), 0);
  EXPECT_EQ(device_->IsPreviewOn(2), 1);
  EXPECT_EQ(descriptor.width, 176u);
  EXPECT_EQ(descriptor.height, 144u);
  EXPECT_EQ(descriptor.frameSize, 38016u);
  uint32_t cifSize = 0;
  uint8_t* cif = device_->GetRegionBuffer(ADDRTYPE_CIF, 2, &cifSize);
  // Chip type 1 is bound unframed, so the picture begins at the first byte of the channel's area,
  // with no header to skip.
  EXPECT_EQ(descriptor.frameAddress, cif) << "channel 2's piece of the CIF area";

  const auto blocks = DmaBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  // Word 0 is the DSP channel, word 2 the 25 passed to the start, words 3 to 5 the format and its
  // size. Word 7 is the offset of the area and word 8 its length: channel 2 starts two fixed areas
  // in. The node's default reply echoes words 7 and 8.
  const std::vector<uint32_t> expected = {
      2, 1, 25, PICFMT_QCIF, 176, 144, 0, 2 * kFixedPreviewArea, kFixedPreviewArea};
  EXPECT_EQ(blocks[0], expected);

  // The monitor's views: the buffer-preview settings (18) and the channel table that holds the
  // preview flags, formats and semaphores (2, 7, 9).
  void* view = nullptr;
  uint32_t viewSize = 0;
  ASSERT_EQ(device_->GetDebugView(18, &view, &viewSize), 0);
  ASSERT_EQ(viewSize, 8 * sizeof(ExPreviewSetting));
  // The view is an array with one setting per DSP channel, so entry 2 belongs to this preview.
  const ExPreviewSetting& setting = static_cast<const ExPreviewSetting*>(view)[2];
  EXPECT_EQ(setting.frameSize, 38016u);
  // The setting keeps the caller's pointer, so the semaphore must outlive the preview; the test
  // destroys it only after the stop.
  EXPECT_EQ(setting.frameReady, &ready);
  EXPECT_EQ(setting.userWord, 0x5A5Au);
  for (uint32_t part : {2u, 7u, 9u}) {
    ASSERT_EQ(device_->GetDebugView(part, &view, &viewSize), 0);
    EXPECT_NE(view, nullptr) << part;
    EXPECT_GT(viewSize, 0u) << part;
  }

  // A second start of a running preview changes nothing and sends nothing.
  EXPECT_EQ(device_->StartVideoPreviewEx(2, &descriptor, &ready, 1, 25), 0);
  EXPECT_TRUE(DmaBlocks().empty());
  EXPECT_EQ(device_->StopVideoPreview(2), 0);
  EXPECT_EQ(device_->IsPreviewOn(2), 0);
  EXPECT_EQ(Format(2), static_cast<uint32_t>(-1));
  sem_destroy(&ready);
}

// The units of the pool the next full-picture start of channel 0 takes; the pool is free when
// it takes units 0 and 1.
uint32_t FirstUnitOfNextStart(CDspDevice* device, CShowMotor* engine) {
  PreviewBufferDesc descriptor{0, 704, 576, nullptr, nullptr, 0};
  // A refused start yields ~0u, which cannot be mistaken for unit 0.
  if (device->StartVideoPreviewEx(0, &descriptor, nullptr, 1, 25) != 0) return ~0u;
  uint32_t offset = ~0u;
  for (const pv::Request& r : pv::TakeRequests()) {
    // Byte 28 is word 7 of the block, the offset of the reserved area. Divided by the unit size it
    // gives the first unit, so an offset of two units would mean that units 0 and 1 were still
    // taken.
    if (r.nr == IOCTL_SET_DMA_PADDR) std::memcpy(&offset, r.input.data() + 28, 4);
  }
  device->StopVideoPreview(0);
  (void)engine;
  return offset / kPreviewDmaUnit;
}

struct RefusalCase {
  const char* name;
  uint32_t failing;  // request refused by the node, 0 none
  pv::DmaReply reply;
};

class StartRefusal : public DevicePreview, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartRefusal, RefusedStartLeavesNothingReserved) {
  const RefusalCase& c = GetParam();
  StartDevice(1);
  const uint32_t loadBefore = Engine()->GetPreviewLoad();
  // Failures and the reply are set after StartDevice, because opening the node clears both.
  if (c.failing != 0) pv::FailRequest(c.failing);
  pv::SetDmaReply(c.reply);
  PreviewBufferDesc descriptor{0, 704, 576, nullptr, nullptr, 0};
  EXPECT_EQ(device_->StartVideoPreviewEx(0, &descriptor, nullptr, 1, 25), -1);
  EXPECT_EQ(device_->IsPreviewOn(0), 0);
  EXPECT_EQ(Format(0), static_cast<uint32_t>(-1)) << "a refused choice counts for no later start";
  EXPECT_EQ(Engine()->GetPreviewLoad(), loadBefore);
  EXPECT_FALSE(Engine()->IsPreviewing(0));

  // The node must accept requests again before the probe below, or that start would be refused as
  // well and say nothing about the pool.
  pv::ClearFailures();
  pv::SetDmaReply(pv::DmaReply{});
  pv::TakeRequests();
  EXPECT_EQ(FirstUnitOfNextStart(device_, Engine()), 0u) << "the pool units were given back";
}

// The first two cases refuse a request, the others accept it with a reply the device must reject.
// Regions are numbered ring 0, overlay 1, CIF 2, full 3, capture 4, and a full picture belongs in
// region 3. In PageRunsPastTheRegion the offset itself is inside, but two units from there end one
// unit past the region. In the last case the page has 704 * 576 = 405504 bytes while the frame
// needs half as much again, 608256.
INSTANTIATE_TEST_SUITE_P(
    Refusals, StartRefusal,
    ::testing::Values(
        RefusalCase{"DmaBlockRefused", IOCTL_SET_DMA_PADDR, {}},
        RefusalCase{"PreviewSwitchRefused", IOCTL_SET_CH_PREVIEW, {}},
        RefusalCase{"ReplyNamesTheRing", 0, {false, 0, 2 * kPreviewDmaUnit, 0}},
        RefusalCase{"ReplyNamesTheCaptureRegion", 0, {false, 0, 2 * kPreviewDmaUnit, 4}},
        RefusalCase{"OffsetBeyondTheRegion", 0, {false, pv::kFullLength + 4096, 2 * kPreviewDmaUnit, 3}},
        RefusalCase{
            "PageRunsPastTheRegion", 0, {false, pv::kFullLength - kPreviewDmaUnit, 2 * kPreviewDmaUnit, 3}},
        RefusalCase{"PageTooSmallForTheFrame", 0, {false, 0, 704 * 576, 3}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(DevicePreview, RefusedStopKeepsThePreviewOn) {
  StartDevice(1);
  PreviewBufferDesc descriptor{0, 352, 288, nullptr, nullptr, 0};
  ASSERT_EQ(device_->StartVideoPreviewEx(0, &descriptor, nullptr, 2, 25), 0);
  pv::FailRequest(IOCTL_SET_CH_PREVIEW);
  // The switch-off was refused, so the preview has to stay registered; the same call can then be
  // repeated once the node accepts it.
  EXPECT_EQ(device_->StopVideoPreview(0), static_cast<int>(CARD_ERR_PREVIEW));
  EXPECT_EQ(device_->IsPreviewOn(0), 1);
  EXPECT_TRUE(Engine()->IsPreviewing(0));
  pv::ClearFailures();
  EXPECT_EQ(device_->StopVideoPreview(0), 0);
  EXPECT_FALSE(Engine()->IsPreviewing(0));
  EXPECT_EQ(device_->StopVideoPreview(0), 0) << "a stopped preview stops again without a request";
}

TEST_F(DevicePreview, DeviceStopEndsEveryPreview) {
  StartDevice(7);
  for (int ch = 0; ch < 3; ++ch) {
    PreviewBufferDesc descriptor{0, 352, 288, nullptr, nullptr, 0};
    ASSERT_EQ(device_->StartVideoPreviewEx(ch, &descriptor, nullptr, 3, 25), 0);
  }
  // Drops the three starts, so the switches counted below all come from Stop.
  pv::TakeRequests();
  device_->Stop();
  int offs = 0;
  for (const pv::Request& r : pv::TakeRequests()) {
    uint32_t words[2];
    if (r.nr != IOCTL_SET_CH_PREVIEW) continue;
    // The second word of the request is the switch itself, 0 for off.
    std::memcpy(words, r.input.data(), 8);
    EXPECT_EQ(words[1], 0u);
    ++offs;
  }
  // Three of the eight channels were running, so idle channels must get no switch request.
  EXPECT_EQ(offs, 3);
  for (int ch = 0; ch < 3; ++ch) EXPECT_FALSE(Engine()->IsPreviewing(ch));
  // Deleted here and set to null, so that TearDown does not stop and delete the device again.
  delete device_;
  device_ = nullptr;
}

}  // namespace
