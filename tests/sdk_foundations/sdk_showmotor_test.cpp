// The display engine's core: slot map, configuration store, preview load words, plane layout,
// the preview DMA pool and the diagnostic flags and views.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "marvane/SdkState.h"
#include "marvane/ShowMotor.h"

namespace {

// Exercises a CShowMotor with 40 slots without any device: slots are bound to device and channel
// pairs, configured, and then asked for preview areas, load words and debug views. Binding comes
// first, since the chip type given there decides how an allocation is served, and the stored video
// standard must be set before allocating for the same reason. The size of the DMA pool is the
// global g_previewSlotCount, which tests change freely and the fixture restores. Refused calls are
// checked for what they leave untouched as well as for their return value.
PreviewFormatInfo FormatOfChip(uint16_t chipType) {
  return PreviewFormatInfo{YUV_PLANAR_420_VU, 0, 0, chipType, static_cast<uint16_t>(chipType >= 6 ? 1 : 0)};
}

class ShowMotorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool size outlives the engine, so without saving and restoring it one test's value would
    // reach the next.
    savedPool_ = g_previewSlotCount;
    engine_ = new CShowMotor(4, 40);
  }
  void TearDown() override {
    delete engine_;
    g_previewSlotCount = savedPool_;
  }
  // Binds slot to (device, channel) on a DSP of the given chip type.
  void Bind(int device, int channel, int slot, uint16_t chipType) {
    // BindChannel reports success as 1 and a refusal as 0, unlike the calls here that return 0 and
    // -1. The assertion is fatal only within Bind; the calling test goes on.
    ASSERT_EQ(engine_->BindChannel(device, channel, slot, FormatOfChip(chipType)), 1);
  }
  CShowMotor* engine_ = nullptr;
  uint32_t savedPool_ = 0;
};

TEST_F(ShowMotorTest, SlotMapBothWays) {
  Bind(3, 5, 29, 1);
  EXPECT_EQ(engine_->GetShowChannel(3, 5), 29);
  EXPECT_EQ(engine_->GetDspChannel(29), 5);
  EXPECT_EQ(engine_->GetDeviceIndex(29), 3);
  EXPECT_EQ(engine_->GetShowChannel(3, 4), -1);
  EXPECT_EQ(engine_->GetDspChannel(28), -1) << "never bound";
  EXPECT_EQ(engine_->GetDeviceIndex(28), -1);
  // Refusals change nothing.
  const PreviewFormatInfo info = FormatOfChip(1);
  // Each call breaks one bound just past its end: devices run from 0 to 31, channels from 0 to 7
  // and slots from 0 to 39. Slot 1 must still be unbound afterwards, which the last check of this
  // test confirms.
  EXPECT_EQ(engine_->BindChannel(32, 0, 1, info), 0);
  EXPECT_EQ(engine_->BindChannel(0, 8, 1, info), 0);
  EXPECT_EQ(engine_->BindChannel(0, -1, 1, info), 0);
  EXPECT_EQ(engine_->BindChannel(0, 0, 40, info), 0) << "slot beyond the slot count";
  EXPECT_EQ(engine_->GetShowChannel(32, 0), -1);
  EXPECT_EQ(engine_->GetShowChannel(0, 8), -1);
  EXPECT_EQ(engine_->GetDspChannel(40), -1);
  EXPECT_EQ(engine_->GetDspChannel(1), -1);
}

TEST_F(ShowMotorTest, ConfigurationDefaultsAndStore) {
  ChannelConfig config{};
  engine_->GetChannelConfig(7, &config);
  EXPECT_EQ(config.requestedStandard, g_defaultVideoStandard);
  EXPECT_EQ(config.actualStandard, g_defaultVideoStandard);
  EXPECT_EQ(config.frameRate, 0);
  EXPECT_EQ(config.mainBitrateMode, 0u);
  EXPECT_EQ(config.subBitrateMode, 1u);
  // The defaults for main and sub stream differ only in the picture format, 2 against 1. memcmp
  // covers all fields at once, so a changed order of the struct's members would fail here too.
  const EncoderParams mainDefaults{0, 2, 25, 100, 16, 0x500000};
  const EncoderParams subDefaults{0, 1, 25, 100, 16, 0x500000};
  EXPECT_EQ(memcmp(&config.main, &mainDefaults, sizeof mainDefaults), 0);
  EXPECT_EQ(memcmp(&config.sub, &subDefaults, sizeof subDefaults), 0);

  config.actualStandard = STANDARD_NTSC;
  config.frameRate = 30;
  // The values differ from the defaults, so reading them back proves that they were stored. The
  // first one, 3, is the channel word, which must come back as 0.
  config.main = EncoderParams{3, 7, 30, 50, 12, 0x200000};
  engine_->SetChannelConfig(7, &config);
  ChannelConfig back{};
  engine_->GetChannelConfig(7, &back);
  EXPECT_EQ(back.actualStandard, STANDARD_NTSC);
  EXPECT_EQ(back.frameRate, 30);
  EXPECT_EQ(back.main.pictureFormat, 7u);
  EXPECT_EQ(back.main.bitrate, 0x200000u);
  EXPECT_EQ(back.main.channel, 0u) << "the channel word is not stored";

  ChannelConfig untouched{};
  // 99 is a marker: slot 40 is one past the last, and a call that copied defaults or zeros would
  // overwrite it.
  untouched.frameRate = 99;
  engine_->GetChannelConfig(40, &untouched);
  EXPECT_EQ(untouched.frameRate, 99) << "a bad slot copies nothing";
}

struct LoadCase {
  const char* name;
  std::vector<std::pair<uint16_t, uint32_t>> previews;  // (chip type, picture format)
  uint32_t load;
};

class ShowMotorLoad : public ShowMotorTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ShowMotorLoad, LoadWordOfRunningPreviews) {
  const LoadCase& c = GetParam();
  for (size_t i = 0; i < c.previews.size(); ++i) {
    // Every preview of the case gets a device of its own, channel 0 and the slot with the same
    // number, so chip types can be mixed freely.
    Bind(static_cast<int>(i), 0, static_cast<int>(i), c.previews[i].first);
    ASSERT_EQ(engine_->SetPreviewState(static_cast<int>(i), true, c.previews[i].second), 0);
  }
  // A stopped preview does not count.
  Bind(20, 0, 20, 1);
  // Slot 20 is outside the range the cases use. It is started first so that its share has to be
  // taken out again by the stop.
  engine_->SetPreviewState(20, true, PICFMT_FULL);
  engine_->SetPreviewState(20, false, 0);
  EXPECT_EQ(engine_->GetPreviewLoad(), c.load);
}

// The shares of the previews add up. Two full pictures on type 6 give 2 * 0x01100000 = 0x02200000;
// with one such share for type 7, the 4 left over in 0x01100004 belongs to CIF on type 1. Types 0
// and 1 count in the low half of the word, types 6 and 7 in the high half.
INSTANTIATE_TEST_SUITE_P(
    Words, ShowMotorLoad,
    ::testing::Values(LoadCase{"None", {}, 0},
                      LoadCase{"CifOnType1AndFullOnType7", {{1, PICFMT_CIF}, {7, PICFMT_FULL}}, 0x01100004},
                      LoadCase{
                          "QcifCifFullOnType0", {{0, PICFMT_QCIF}, {0, PICFMT_CIF}, {0, PICFMT_FULL}}, 0x115},
                      LoadCase{"TwoFullOnType6", {{6, PICFMT_FULL}, {6, PICFMT_FULL}}, 0x02200000},
                      LoadCase{"UnknownFormatAddsNothing", {{2, 5}, {6, 8}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShowMotorPlanes, PlanePointersByLayout) {
  // Two bytes per pixel, room for the largest layout, 4:2:2. With s = 5000 the second chroma plane
  // starts at 7500 for 4:2:2 and at 6250 for 4:2:0. The semi-planar case has one interleaved
  // chroma plane, so U and V both point to 5000.
  std::vector<uint8_t> picture(100 * 50 * 2);
  uint8_t* frame = picture.data();
  const size_t s = 100 * 50;
  struct Case {
    uint32_t format;
    size_t u, v;
  } cases[] = {{YUV_PLANAR_422_VU, s * 3 / 2, s},
               {YUV_PLANAR_420_VU, s * 5 / 4, s},
               {YUV_PLANAR_422_UV, s, s * 3 / 2},
               {YUV_PLANAR_420_UV, s, s * 5 / 4},
               {YUV_SEMIPLANAR_420, s, s}};
  for (const Case& c : cases) {
    uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    CShowMotor::GetPlanePointers(frame, 100, 50, c.format, &y, &u, &v);
    EXPECT_EQ(y, frame);
    EXPECT_EQ(u, frame + c.u) << c.format;
    EXPECT_EQ(v, frame + c.v) << c.format;
  }
  uint8_t* y = nullptr;
  // Two different non-null pointers, so that clearing them, swapping them or setting them to a
  // plane would each be noticed.
  uint8_t* keptU = frame + 1;
  uint8_t* keptV = frame + 2;
  uint8_t *u = keptU, *v = keptV;
  CShowMotor::GetPlanePointers(frame, 100, 50, 2, &y, &u, &v);
  EXPECT_EQ(u, keptU) << "other codes leave U and V as they were";
  EXPECT_EQ(v, keptV);
}

// Takes pool units for `slot`, bound to a DSP of the given chip type and standard, and returns
// the first unit it got.
uint32_t Take(CShowMotor* engine, int slot, uint16_t chipType, uint8_t standard, uint32_t format) {
  // Gives each slot its own device and channel pair from device 5 on: slot 4 becomes device 5,
  // channel 4, and slot 9 would become device 6, channel 1.
  EXPECT_EQ(engine->BindChannel(5 + slot / 8, slot % 8, slot, FormatOfChip(chipType)), 1);
  ChannelConfig config{};
  engine->GetChannelConfig(slot, &config);
  // The standard has to be stored before the allocation because it sets the number of units: CIF
  // on type 6 takes 3 for PAL and 5 for 1080p. The other settings are read first and written back
  // as they were.
  config.actualStandard = standard;
  engine->SetChannelConfig(slot, &config);
  uint32_t offset = 0, size = 0;
  EXPECT_EQ(engine->AllocPreviewSlots(slot, &format, &offset, &size), 0);
  // The offset is in bytes, so dividing by the unit size gives the index of the first unit.
  return offset / kPreviewDmaUnit;
}

TEST_F(ShowMotorTest, PoolTakesTheShortestFittingRun) {
  // 20 units; units 0-1 and 5-14 used: free runs 2-4 (length 3) and 15-19 (length 5).
  g_previewSlotCount = 20;
  EXPECT_EQ(Take(engine_, 0, 1, STANDARD_PAL, PICFMT_FULL), 0u);    // 2 units: 0-1
  EXPECT_EQ(Take(engine_, 1, 6, STANDARD_PAL, PICFMT_CIF), 2u);     // 3 units: 2-4
  EXPECT_EQ(Take(engine_, 2, 6, STANDARD_1080P, PICFMT_CIF), 5u);   // 5 units: 5-9
  EXPECT_EQ(Take(engine_, 3, 6, STANDARD_1080P, PICFMT_CIF), 10u);  // 5 units: 10-14
  // Gives back units 2-4. The next request needs two units and must go into this run of three,
  // leaving the run of five at 15-19 whole for larger requests.
  engine_->FreePreviewSlots(1);
  EXPECT_EQ(Take(engine_, 4, 1, STANDARD_PAL, PICFMT_FULL), 2u) << "units 2 and 3 are taken";
}

TEST_F(ShowMotorTest, PoolTakesTheLowerOfEqualRuns) {
  // Free runs 0-2 and 5-7 (length 3 each) and 10-19.
  g_previewSlotCount = 20;
  EXPECT_EQ(Take(engine_, 0, 6, STANDARD_PAL, PICFMT_CIF), 0u);
  // Two units, 3-4, that stay taken and keep the runs on either side from joining into one.
  EXPECT_EQ(Take(engine_, 1, 1, STANDARD_PAL, PICFMT_FULL), 3u);
  EXPECT_EQ(Take(engine_, 2, 6, STANDARD_PAL, PICFMT_CIF), 5u);
  EXPECT_EQ(Take(engine_, 3, 1, STANDARD_PAL, PICFMT_FULL), 8u);
  // Now 0-2 and 5-7 are free and equally long, while slot 3 still holds 8-9 and so separates 5-7
  // from the long run at the end. The tie has to go to the lower one.
  engine_->FreePreviewSlots(0);
  engine_->FreePreviewSlots(2);
  EXPECT_EQ(Take(engine_, 4, 1, STANDARD_PAL, PICFMT_FULL), 0u);
}

struct PoolFallbackCase {
  const char* name;
  uint16_t chipType;
  uint8_t standard;
  uint32_t poolUnits;
  uint32_t usedUnits;  // taken from the start of the pool before the request
  uint32_t requested;
  uint32_t format, offset, size;  // what the request gets (offset for DSP channel 2)
};

class ShowMotorPool : public ShowMotorTest, public ::testing::WithParamInterface<PoolFallbackCase> {};

TEST_P(ShowMotorPool, AreaAndFormat) {
  const PoolFallbackCase& c = GetParam();
  // Set before the first allocation, because the fillers and the request under test share this
  // pool.
  g_previewSlotCount = c.poolUnits;
  // Fill the first units with full-picture previews on chip type 0, two units each (the cases
  // use even counts).
  for (uint32_t i = 0; i < c.usedUnits / 2; ++i) {
    // The fillers use device 10 and slots from 30 up, clear of slot 3 under test. The largest
    // case, 10 used units, needs five of them, slots 30 to 34.
    Bind(10, static_cast<int>(i % 8), 30 + static_cast<int>(i), 0);
    uint32_t format = PICFMT_FULL, offset, size;
    ASSERT_EQ(engine_->AllocPreviewSlots(30 + static_cast<int>(i), &format, &offset, &size), 0);
  }
  // Channel 2 makes a fixed area recognizable: its offset is twice the area size and not 0, which
  // the start of the pool would give.
  Bind(0, 2, 3, c.chipType);
  ChannelConfig config{};
  engine_->GetChannelConfig(3, &config);
  config.actualStandard = c.standard;
  engine_->SetChannelConfig(3, &config);
  // `format` goes in as the wish and comes back as what was granted, which may be smaller when the
  // pool is short.
  uint32_t format = c.requested, offset = 0, size = 0;
  ASSERT_EQ(engine_->AllocPreviewSlots(3, &format, &offset, &size), 0);
  EXPECT_EQ(format, c.format);
  EXPECT_EQ(offset, c.offset);
  EXPECT_EQ(size, c.size);
  // Freeing gives back exactly what was taken.
  EXPECT_EQ(engine_->FreePreviewSlots(3), 0);
  // Starts from the requested format again, as the first call may have lowered it. The same offset
  // can be handed out a second time only if the units were really freed.
  uint32_t again = c.requested, offset2 = 0, size2 = 0;
  ASSERT_EQ(engine_->AllocPreviewSlots(3, &again, &offset2, &size2), 0);
  EXPECT_EQ(offset2, offset);
}

constexpr uint32_t U = kPreviewDmaUnit;
// Areas from the pool are written as multiples of U, fixed ones as channel 2 times the area size.
// In the last case the fillers leave units 10 and 11, so neither ten nor three units in a row are
// free and the request ends in the fixed area.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShowMotorPool,
    ::testing::Values(
        PoolFallbackCase{"QcifFixedArea", 1, 1, 20, 0, PICFMT_QCIF, PICFMT_QCIF, 2 * kFixedPreviewArea,
                         kFixedPreviewArea},
        PoolFallbackCase{"QcifFixedAreaType6", 6, 1, 20, 0, PICFMT_QCIF, PICFMT_QCIF,
                         2 * kFixedPreviewAreaType6, kFixedPreviewAreaType6},
        PoolFallbackCase{"CifNeverTouchesThePool", 1, 1, 0, 0, PICFMT_CIF, PICFMT_CIF, 2 * kFixedPreviewArea,
                         kFixedPreviewArea},
        PoolFallbackCase{"FullOnType1TakesTwoUnits", 1, 1, 20, 4, PICFMT_FULL, PICFMT_FULL, 4 * U, 2 * U},
        PoolFallbackCase{"FullOnType7TakesFourUnits", 7, 1, 20, 2, PICFMT_FULL, PICFMT_FULL, 2 * U, 4 * U},
        PoolFallbackCase{"FullPoolFallsBackToCif", 1, 1, 4, 4, PICFMT_FULL, PICFMT_CIF, 2 * kFixedPreviewArea,
                         kFixedPreviewArea},
        PoolFallbackCase{"Type6FullPalTakesTen", 6, 1, 20, 0, PICFMT_FULL, PICFMT_FULL, 0, 10 * U},
        PoolFallbackCase{"Type6Full1080pTakesTwenty", 6, 5, 20, 0, PICFMT_FULL, PICFMT_FULL, 0, 20 * U},
        PoolFallbackCase{"Type6CifOnTheFullPool", 6, 1, 20, 0, PICFMT_CIF, PICFMT_CIF, 0, 3 * U},
        // 12 units: n = 10 (halved from 20) fits at first.
        PoolFallbackCase{"Type6Full1080pSmallPool", 6, 5, 12, 0, PICFMT_FULL, PICFMT_FULL, 0, 10 * U},
        // 12 units with 4 used: no run of 10, retried as CIF with n = 3 (halved from 5).
        PoolFallbackCase{"Type6Full1080pRetriedAsCif", 6, 5, 12, 4, PICFMT_FULL, PICFMT_CIF, 4 * U, 3 * U},
        // 12 units with 10 used: no run of 3 either: QCIF in the fixed chip-type-6 area.
        PoolFallbackCase{"Type6EndsInQcif", 6, 5, 12, 10, PICFMT_FULL, PICFMT_QCIF,
                         2 * kFixedPreviewAreaType6, kFixedPreviewAreaType6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShowMotorTest, PoolRefusals) {
  g_previewSlotCount = 20;
  // 7 is neither a unit boundary nor a real size, so it shows that a refused call wrote nothing.
  uint32_t format = PICFMT_FULL, offset = 7, size = 7;
  EXPECT_EQ(engine_->AllocPreviewSlots(5, &format, &offset, &size), -1) << "slot never bound";
  EXPECT_EQ(offset, 7u);
  Bind(0, 0, 5, 1);
  EXPECT_EQ(engine_->AllocPreviewSlots(5, nullptr, &offset, &size), -1);
  EXPECT_EQ(engine_->AllocPreviewSlots(5, &format, nullptr, &size), -1);
  EXPECT_EQ(engine_->AllocPreviewSlots(40, &format, &offset, &size), -1);
  EXPECT_EQ(engine_->FreePreviewSlots(40), -1);
  EXPECT_EQ(engine_->FreePreviewSlots(5), 0) << "freeing what was never taken is harmless";
}

TEST_F(ShowMotorTest, DebugCommands) {
  // Reads the flag through the slot view instead of a getter. The view gives a null address for a
  // slot out of range, so this may be called only with slots 0 to 39.
  auto flagOf = [&](int slot) {
    void* address = nullptr;
    uint32_t size = 0;
    engine_->GetDebugView(VIEW_SLOT, slot, &address, &size);
    return static_cast<ShowChannel*>(address)->debugFlag;
  };
  EXPECT_EQ(flagOf(35), 1u);
  // The command is in the upper half, the slot in the bits above the lowest hex digit and the new
  // value in that digit: 0x0230 is slot 0x23 = 35 set to 0. In the same way 0x0281 below is slot
  // 0x28 = 40 with value 1.
  EXPECT_EQ(engine_->DebugCommand(0x00010230), 0);
  EXPECT_EQ(flagOf(35), 0u);
  EXPECT_EQ(flagOf(34), 1u);
  // Slots 0 and 35 are now both off, so the command for all slots has something to switch back on
  // at either place.
  EXPECT_EQ(engine_->DebugCommand(0x00010000), 0);  // slot 0 to 0
  EXPECT_EQ(engine_->DebugCommand(0x00011003), 0);  // all slots to 1
  EXPECT_EQ(flagOf(35), 1u);
  EXPECT_EQ(flagOf(0), 1u);
  EXPECT_EQ(engine_->DebugCommand(0x00010281), -1) << "slot 40 is beyond the slot count";
  EXPECT_EQ(engine_->DebugCommand(0x00040001), 0);
  EXPECT_EQ(engine_->DebugCommand(0x00070001), 0);
}

TEST_F(ShowMotorTest, DebugViewsAndLockProbe) {
  void* address = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(engine_->GetDebugView(VIEW_PREVIEWING, 0, &address, &size), 0);
  EXPECT_EQ(size, 256u * 4);
  EXPECT_EQ(engine_->GetDebugView(VIEW_SLOT_MAP, 0, &address, &size), 0);
  // One 32-bit entry for each of 32 devices with 8 channels, 1024 bytes. Nothing is bound in this
  // test, so the first entry is still -1.
  EXPECT_EQ(size, 32u * 8 * 4);
  EXPECT_EQ(static_cast<int32_t*>(address)[0], -1);
  EXPECT_EQ(engine_->GetDebugView(VIEW_RECTS_AND_MAP, 0, &address, &size), 0);
  // 256 entries of 8 bytes followed by the same slot map: 2048 + 1024 = 3072 bytes.
  EXPECT_EQ(size, 256u * 8 + 32u * 8 * 4);
  // A slot out of range is not an error for this call. It returns 0 and reports the missing view
  // through a null address and size 0, so callers have to test the address. The unknown view code
  // 5 is answered in the same way.
  EXPECT_EQ(engine_->GetDebugView(VIEW_SLOT, 40, &address, &size), 0);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(engine_->GetDebugView(5, 0, &address, &size), 0);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(engine_->GetDebugView(VIEW_LOCK_PROBE, 0, &address, &size), 0);
  // Fatal, because the loop below reads 259 words from the returned address. With no other thread
  // using the engine, each of them has to be 0.
  ASSERT_EQ(size, 259u * 4);
  const auto* probe = static_cast<const int32_t*>(address);
  for (int i = 0; i < 259; ++i) EXPECT_EQ(probe[i], 0) << i;
  EXPECT_EQ(engine_->GetDebugView(VIEW_ENGINE, 0, &address, &size), 0);
  EXPECT_GT(size, 2u * 2048);
}

}  // namespace
