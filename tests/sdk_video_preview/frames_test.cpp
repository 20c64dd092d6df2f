// The preview frame path without SDL: the newest-frame rule over a DMA area laid out as the DSP
// writes it (buffer preview starts, so no window is needed), and the overlay fills on plain
// buffers with padded pitches.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "marvane/PictureSizes.h"
#include "marvane/PreviewFills.h"
#include "marvane/ShowMotor.h"

namespace {

// Slot and DSP channel differ, so a frame header compared with the slot number instead of the DSP
// channel would be rejected and the tests would fail.
constexpr uint32_t kDspChannel = 3;
constexpr int kSlot = 5;

// A slot of a framed chip (type 7, semi-planar) bound to DSP channel 3 with a buffer preview
// started on a plain area.
class NewestFrame : public ::testing::Test {
 protected:
  void Start(uint32_t format, bool framed = true) {
    engine_.BindChannel(
        0, kDspChannel, kSlot,
        PreviewFormatInfo{YUV_SEMIPLANAR_420, YUV_SEMIPLANAR_420, 0, 7, static_cast<uint16_t>(framed)});
    uint32_t offset = 0, size = 0;
    g_previewSlotCount = 20;
    // The format goes in by pointer, so the picture size and the start below use whatever the
    // allocation left in it.
    ASSERT_EQ(engine_.AllocPreviewSlots(kSlot, &format, &offset, &size), 0);
    const PictureSize picture = PictureSizeOf(STANDARD_PAL, format);
    // A 4:2:0 picture has one luma byte per pixel and half as many chroma bytes: QCIF at PAL is
    // 176 * 144 * 3 / 2 = 38016.
    bytes_ = picture.width * picture.height * 3 / 2;
    // Zeroed, so neither buffer carries a header or trailer mark until Write puts one there.
    area_.assign(size, 0);
    format_ = format;
    PreviewBufferDesc descriptor{};
    ASSERT_EQ(engine_.StartVideoPreviewEx_DM(kSlot, &descriptor, nullptr, 0, 25, format, area_.data(), size),
              0);
  }
  // Stops the preview and starts another on the same area, as the DSP channel's next one.
  void Restart() {
    ASSERT_EQ(engine_.StopVideoPreview_DM(kSlot), 0);
    PreviewBufferDesc descriptor{};
    ASSERT_EQ(engine_.StartVideoPreviewEx_DM(kSlot, &descriptor, nullptr, 0, 25, format_, area_.data(),
                                             static_cast<uint32_t>(area_.size())),
              0);
  }
  // A buffer is a 24-byte header, the picture and an 8-byte trailer, hence the step of bytes_ +
  // 32. For QCIF the trailer of buffer A is at 38040, buffer B starts at 38048 and its picture at
  // 38072.
  uint8_t* Header(int buffer) { return area_.data() + buffer * (bytes_ + 32); }
  uint8_t* Trailer(int buffer) { return Header(buffer) + 24 + bytes_; }
  // Completes a buffer as the DSP would, touching only the marks, the channel in header byte 4 and
  // the counters in byte 5 of header and trailer; the picture bytes stay. A trailerCounter of 0
  // means the same as the header, so a differing trailer counter of 0 cannot be asked for.
  void Write(int buffer, uint8_t counter, uint8_t channel = kDspChannel, uint8_t trailerCounter = 0,
             bool mark = true) {
    uint8_t* h = Header(buffer);
    uint8_t* t = Trailer(buffer);
    h[0] = 0xFF, h[1] = 0x00, h[4] = channel, h[5] = counter;
    t[0] = mark ? 0xFE : 0, t[1] = 0x01, t[5] = trailerCounter ? trailerCounter : counter;
  }
  // The buffer GetNewestFrame returned (0 A, 1 B), -1 when none.
  int Newest() {
    // The result is recognised by address: a frame is served in place, 24 bytes into its buffer,
    // and a call that finds none must leave the pointer null.
    uint8_t* picture = nullptr;
    const int result = engine_.GetNewestFrame(kSlot, &picture);
    if (result != 0) {
      EXPECT_EQ(picture, nullptr);
      return -1;
    }
    if (picture == Header(0) + 24) return 0;
    if (picture == Header(1) + 24) return 1;
    ADD_FAILURE() << "picture outside both buffers";
    return -2;
  }

  CShowMotor engine_{1, 8};
  std::vector<uint8_t> area_;
  uint32_t bytes_ = 0;
  uint32_t format_ = 0;
};

TEST_F(NewestFrame, FirstFrameOfTwoBuffersMarksBufferBIncomplete) {
  Start(PICFMT_QCIF);  // QCIF: two buffers in the channel's fixed area
  Write(0, 17);
  Write(1, 16);
  EXPECT_EQ(Newest(), 0);
  // The engine itself writes 0xFF and 0x80 here. Header and trailer counters now differ, so buffer
  // B counts as half written until the next Write sets both to one value.
  EXPECT_EQ(Header(1)[5], 0xFF);
  EXPECT_EQ(Trailer(1)[5], 0x80);
  EXPECT_EQ(Newest(), -1) << "buffer B waits for the DSP's next write";
  Write(1, 18);
  EXPECT_EQ(Newest(), 1);
  EXPECT_EQ(Newest(), -1) << "buffer A still holds 17";
  Write(0, 19);
  EXPECT_EQ(Newest(), 0);
}

// The DSP channel's area keeps the frames of its last preview: the next preview shows none of
// them, only what the DSP writes after its start (the DSP's counter goes on across previews).
class LeftFrames : public NewestFrame, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LeftFrames, AreNeverShownByTheNextPreview) {
  Start(GetParam());
  // QCIF has two buffers in the area and CIF one, so the steps on buffer B apply to QCIF only.
  const bool two = GetParam() == PICFMT_QCIF;
  Write(0, 40);
  ASSERT_EQ(Newest(), 0);
  if (two) {
    Write(1, 41);
    ASSERT_EQ(Newest(), 1);
  }
  // From here the buffers still hold complete, well-marked frames; only their counters tell them
  // from new ones.
  Restart();
  EXPECT_EQ(Newest(), -1) << "buffer A holds the last preview's frame 40";
  Write(0, 42);
  EXPECT_EQ(Newest(), 0);
  if (two) {
    EXPECT_EQ(Newest(), -1) << "buffer B holds the last preview's frame 41";
    Write(1, 43);
    EXPECT_EQ(Newest(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoBuffers, LeftFrames, ::testing::Values(PICFMT_CIF, PICFMT_QCIF));

struct CounterCase {
  uint8_t last;
  uint8_t next;
  bool shown;
};

class CounterRule : public NewestFrame, public ::testing::WithParamInterface<CounterCase> {};

// The first frame leaves buffer B marked incomplete, so the second Write both completes it and
// sets the counter under test. Buffer A keeps the counter just shown and cannot be returned again,
// which leaves B or nothing.
TEST_P(CounterRule, OlderByFiveOrLessIsStaleFurtherIsWrapped) {
  Start(PICFMT_QCIF);
  Write(0, GetParam().last);
  ASSERT_EQ(Newest(), 0);
  Write(1, GetParam().next);
  EXPECT_EQ(Newest(), GetParam().shown ? 1 : -1);
}

// With 250 shown last, 247 and 245 are 3 and 5 behind and count as stale, and an equal 250 is not
// new. 244 is 6 behind, too far for a late frame, so it is taken as a counter that went round past
// 255. The same holds for 3, which is 247 below 250 in plain numbers but only 9 steps ahead modulo
// 256.
INSTANTIATE_TEST_SUITE_P(Counters, CounterRule,
                         ::testing::Values(CounterCase{250, 251, true}, CounterCase{250, 3, true},
                                           CounterCase{250, 247, false}, CounterCase{250, 250, false},
                                           CounterCase{250, 245, false}, CounterCase{250, 244, true}));

TEST_F(NewestFrame, OneBufferShowsACounterOnce) {
  Start(PICFMT_CIF);  // CIF on chip type 7: one buffer in the fixed area
  Write(0, 9);
  EXPECT_EQ(Newest(), 0);
  // The buffer is still complete and marked; its unchanged counter 9 alone keeps it from being
  // shown twice.
  EXPECT_EQ(Newest(), -1);
  Write(0, 10);
  EXPECT_EQ(Newest(), 0);
}

TEST_F(NewestFrame, IncompleteOrForeignBuffersAreNeverShown) {
  Start(PICFMT_CIF);
  // The counters rise from 4 to 7 over the four writes, so no refusal can come from the rule about
  // stale counters. Each bad write breaks one condition only, and the last one meets them all.
  Write(0, 4, kDspChannel + 1);
  EXPECT_EQ(Newest(), -1) << "another channel's frame";
  Write(0, 5, kDspChannel, 4);
  EXPECT_EQ(Newest(), -1) << "the DSP is still writing: counters differ";
  Write(0, 6, kDspChannel, 0, false);
  EXPECT_EQ(Newest(), -1) << "no trailer mark";
  Write(0, 7);
  EXPECT_EQ(Newest(), 0);
}

TEST_F(NewestFrame, UnframedAreaIsShownAtEveryCallAndNothingAfterStop) {
  Start(PICFMT_CIF, false);
  uint8_t* picture = nullptr;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(engine_.GetNewestFrame(kSlot, &picture), 0);
    // An unframed area has no header, so the picture starts at its first byte. There is no counter
    // to compare either, which is why the same picture is served again and again.
    EXPECT_EQ(picture, area_.data());
  }
  ASSERT_EQ(engine_.StopVideoPreview_DM(kSlot), 0);
  EXPECT_EQ(engine_.GetNewestFrame(kSlot, &picture), -1);
  EXPECT_EQ(engine_.ShowFrame(kSlot), -1);
}

TEST_F(NewestFrame, ServedFramesKeepTheGeometryThePreviewStartedWith) {
  Start(PICFMT_QCIF);  // 176 x 144 at PAL
  // The standard changes while the preview runs (its restart is still to come): 1080p QCIF would
  // be 480 x 270, far more than the area and the planar buffer hold.
  ChannelConfig config{};
  // Only the standard changes; the preview is not restarted, so the engine must go on with the
  // size it took at the start.
  engine_.GetChannelConfig(kSlot, &config);
  config.actualStandard = STANDARD_1080P;
  engine_.SetChannelConfig(kSlot, &config);
  uint8_t* picture = Header(0) + 24;
  for (uint32_t i = 0; i < bytes_; ++i) picture[i] = static_cast<uint8_t>(i * 3);
  Write(0, 1);
  ASSERT_EQ(engine_.ShowFrame(kSlot), 0);
  void* address = nullptr;
  uint32_t size = 0;
  // The slot's own record is read through the debug view, as ShowFrame does not hand out its
  // conversion buffer.
  ASSERT_EQ(engine_.GetDebugView(VIEW_SLOT, kSlot, &address, &size), 0);
  const auto* slot = static_cast<const ShowChannel*>(address);
  ASSERT_NE(slot->pConversionBuffer, nullptr);
  // The size must still be the 38016 bytes of 176 x 144, not that of the new standard.
  EXPECT_EQ(slot->dwConversionSize, bytes_);
  // Only the Y plane can be compared byte for byte: the source interleaves its chroma, while the
  // conversion buffer is planar.
  EXPECT_EQ(std::memcmp(slot->pConversionBuffer, picture, 176 * 144), 0)
      << "the Y plane of the 176 x 144 frame";
}

// Full pictures of chip types 2 and 7 pass the field filter on a copy of their own slot, never
// on the DMA picture and never in a buffer another slot's thread uses.
TEST(FieldFilter, EachSlotFiltersIntoItsOwnCopy) {
  CShowMotor engine(1, 8);
  g_previewSlotCount = 20;
  std::vector<uint8_t> areas[2];
  uint8_t* shown[2] = {};
  const uint32_t bytes = 704 * 576 * 3 / 2;
  for (int s = 0; s < 2; ++s) {
    engine.BindChannel(0, s, s, PreviewFormatInfo{YUV_SEMIPLANAR_420, YUV_SEMIPLANAR_420, 1, 7, 1});
    uint32_t format = PICFMT_FULL, offset = 0, size = 0;
    ASSERT_EQ(engine.AllocPreviewSlots(s, &format, &offset, &size), 0);
    // The sizes below are fixed at 704 x 576, so an allocation that lowered the format would make
    // them wrong.
    ASSERT_EQ(format, PICFMT_FULL);
    areas[s].assign(size, static_cast<uint8_t>(s * 50));
    // Every third luma byte is overwritten. As 704 leaves a remainder of 2 when divided by 3, the
    // pattern moves one column per row, so neighbouring rows differ and the filter has something
    // to change. The picture starts after the 24-byte header.
    for (uint32_t i = 0; i < 704 * 576; i += 3) areas[s][24 + i] = static_cast<uint8_t>(i);
    PreviewBufferDesc descriptor{};
    ASSERT_EQ(engine.StartVideoPreviewEx_DM(s, &descriptor, nullptr, 0, 25, format, areas[s].data(), size),
              0);
  }
  for (int s = 0; s < 2; ++s) {
    const std::vector<uint8_t> before(areas[s].begin() + 24, areas[s].begin() + 24 + bytes);
    // Called directly, so the header and counter checks of the newest-frame rule play no part and
    // the area needs no marks.
    shown[s] = engine.ConvertPreviewFrame(s, areas[s].data() + 24, 704, 576);
    EXPECT_NE(shown[s], areas[s].data() + 24) << "filtered on a copy";
    EXPECT_EQ(std::memcmp(before.data(), areas[s].data() + 24, bytes), 0)
        << "the DMA picture is left as it was";
    EXPECT_NE(std::memcmp(before.data(), shown[s], 704 * 576), 0) << "the copy is filtered";
  }
  // Both pointers were obtained before this comparison; equal ones would mean the second slot had
  // overwritten the first slot's picture.
  EXPECT_NE(shown[0], shown[1]);
}

// ---- Fills -------------------------------------------------------------------------------

constexpr uint8_t kGuard = 0xEE;

struct FillCase {
  const char* name;
  uint32_t yuvFormat;
  uint32_t width, height;       // the picture
  uint32_t overlayW, overlayH;  // the overlay
  uint32_t lumaPad, chromaPad;  // bytes past each overlay row
};

class Fill : public ::testing::TestWithParam<FillCase> {};

// Every source byte distinct enough to tell planes and rows apart.
std::vector<uint8_t> Picture(const FillCase& c) {
  // 4:2:2 has chroma on every picture row, 4:2:0 on every second one. At 352 x 288 that is 202752
  // bytes against 152064.
  const size_t chromaRows =
      c.yuvFormat == YUV_PLANAR_422_VU || c.yuvFormat == YUV_PLANAR_422_UV ? c.height : c.height / 2;
  std::vector<uint8_t> p(size_t{c.width} * c.height + 2 * (c.width / 2) * chromaRows);
  // i * 7 alone repeats every 256 bytes; the extra step after each 251 bytes breaks that, so byte
  // 0 is 0 but byte 256 is 1.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return p;
}

TEST_P(Fill, EveryOverlayPixelFromItsSourceAndNothingPastTheOverlay) {
  const FillCase& c = GetParam();
  std::vector<uint8_t> source = Picture(c);
  uint8_t *y, *u, *v;
  CShowMotor::GetPlanePointers(source.data(), c.width, c.height, c.yuvFormat, &y, &u, &v);

  const uint32_t lumaPitch = c.overlayW + c.lumaPad, chromaPitch = c.overlayW / 2 + c.chromaPad;
  // Each plane ends in 64 spare guard bytes, which the last loop checks for writes past the end.
  std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(size_t{lumaPitch} * c.overlayH + 64, kGuard),
                                    std::vector<uint8_t>(size_t{chromaPitch} * c.overlayH / 2 + 64, kGuard),
                                    std::vector<uint8_t>(size_t{chromaPitch} * c.overlayH / 2 + 64, kGuard)};
  const OverlayPlanes overlay{{planes[0].data(), planes[1].data(), planes[2].data()},
                              {lumaPitch, chromaPitch, chromaPitch},
                              c.overlayW,
                              c.overlayH};
  ASSERT_TRUE(FillOverlayPlanes(overlay, c.yuvFormat, y, u, v, c.width, c.height));

  // The picture is cut, not scaled: the common top left part is copied and the rest of the overlay
  // keeps its guard bytes. Source rows still step by the full picture width, so with 352 into 176
  // the second overlay row comes from source byte 352.
  const uint32_t w = std::min(c.width, c.overlayW), h = std::min(c.height, c.overlayH);
  const bool halfRows = c.yuvFormat == YUV_PLANAR_422_VU || c.yuvFormat == YUV_PLANAR_422_UV;
  for (uint32_t row = 0; row < c.overlayH; ++row) {
    for (uint32_t col = 0; col < lumaPitch; ++col) {
      const uint8_t got = planes[0][size_t{row} * lumaPitch + col];
      if (row < h && col < w) {
        ASSERT_EQ(got, y[size_t{row} * c.width + col]) << "Y " << row << "," << col;
      } else {
        ASSERT_EQ(got, kGuard) << "Y written past the picture at " << row << "," << col;
      }
    }
  }
  for (uint32_t row = 0; row < c.overlayH / 2; ++row) {
    for (uint32_t col = 0; col < chromaPitch; ++col) {
      // Overlay plane 1 holds V and plane 2 holds U, whichever order the source has.
      const uint8_t gotV = planes[1][size_t{row} * chromaPitch + col];
      const uint8_t gotU = planes[2][size_t{row} * chromaPitch + col];
      if (row < h / 2 && col < w / 2) {
        uint8_t wantV, wantU;
        if (c.yuvFormat == YUV_SEMIPLANAR_420) {
          // Semi-planar chroma is one plane of V,U pairs that v points to. Its rows are as long as
          // a luma row, so column 3 takes bytes 6 and 7.
          wantV = v[size_t{row} * c.width + 2 * col];
          wantU = v[size_t{row} * c.width + 2 * col + 1];
        } else {
          // The overlay has half the chroma rows of a 4:2:2 source, so every second source row is
          // used: overlay row 10 comes from source row 20.
          const size_t sourceRow = halfRows ? 2 * row : row;
          wantV = v[sourceRow * (c.width / 2) + col];
          wantU = u[sourceRow * (c.width / 2) + col];
        }
        ASSERT_EQ(gotV, wantV) << "V " << row << "," << col;
        ASSERT_EQ(gotU, wantU) << "U " << row << "," << col;
      } else {
        ASSERT_EQ(gotV, kGuard) << "V written past the picture at " << row << "," << col;
        ASSERT_EQ(gotU, kGuard) << "U written past the picture at " << row << "," << col;
      }
    }
  }
  for (const auto& plane : planes) {
    for (size_t i = plane.size() - 64; i < plane.size(); ++i) ASSERT_EQ(plane[i], kGuard) << "past the plane";
  }
}

// Padding makes the overlay pitch differ from the row length, so those cases fail if a fill copies
// a plane as one run. A width of 200 is 12 * 16 + 8, so a loop over groups of 16 bytes has a
// remainder to handle, and 150 rows give an odd 75 chroma rows. In the last case 120 picture rows
// leave 24 overlay rows untouched.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Fill,
    ::testing::Values(FillCase{"PlanarBlock", YUV_PLANAR_420_VU, 176, 144, 176, 144, 0, 0},
                      FillCase{"PlanarPadded", YUV_PLANAR_420_UV, 176, 144, 176, 144, 16, 8},
                      FillCase{"Planar422Block", YUV_PLANAR_422_VU, 352, 288, 352, 288, 0, 0},
                      FillCase{"Planar422Padded", YUV_PLANAR_422_UV, 352, 288, 352, 288, 32, 16},
                      FillCase{"SemiPlanarBlock", YUV_SEMIPLANAR_420, 352, 288, 352, 288, 0, 0},
                      FillCase{"SemiPlanarPadded", YUV_SEMIPLANAR_420, 352, 288, 352, 288, 24, 12},
                      FillCase{"SemiPlanar200Wide", YUV_SEMIPLANAR_420, 200, 150, 200, 150, 0, 0},
                      FillCase{"SemiPlanar200WidePadded", YUV_SEMIPLANAR_420, 200, 150, 200, 150, 8, 4},
                      // A picture larger than the overlay (the standard changed after the
                      // overlay was made) is cut at the overlay's edges.
                      FillCase{"PlanarLargerThanOverlay", YUV_PLANAR_420_VU, 352, 288, 176, 144, 0, 0},
                      FillCase{"SemiPlanarLargerThanOverlay", YUV_SEMIPLANAR_420, 352, 240, 352, 144, 8, 4},
                      FillCase{"Planar422SmallerThanOverlay", YUV_PLANAR_422_VU, 176, 120, 176, 144, 0, 0}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

// A layout number that no fill handles must be reported with false before any byte is written. One
// buffer can therefore serve as all three planes.
TEST(FillUnknownLayout, DrawsNothing) {
  std::vector<uint8_t> plane(64, kGuard);
  const OverlayPlanes overlay{{plane.data(), plane.data(), plane.data()}, {8, 4, 4}, 8, 8};
  std::vector<uint8_t> source(96, 1);
  EXPECT_FALSE(FillOverlayPlanes(overlay, 2, source.data(), source.data(), source.data(), 8, 8));
  for (uint8_t b : plane) EXPECT_EQ(b, kGuard);
}

}  // namespace
