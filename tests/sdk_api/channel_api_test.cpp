// Channel, picture and display-output functions against the simulated boards (the default
// machine: a DM642 board of two chained four-channel DSPs with planar V-first pictures, and an
// eight-channel Hi3520 board whose DSP codes JPEG pictures itself): refusals of every row,
// the audio chain, raw and coded JPEG pictures, the OSD length scan, null out-pointers.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <marvane.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "api_probe.h"
#include "clipgen.h"
#include "ketra_ioctl.h"
#include "marvane/ApiCall.h"
#include "marvane/SdkState.h"
#include "runtime_fixture.h"

// Calls the channel functions with bad and good arguments and compares every visible trace of a
// call: its result, g_dwLastError, the counters and log read through api::Take, the parameters
// kept on request, the driver requests traced by the runtime and the pixels of fetched pictures.
// The boards are brought up once for the suite, and no test opens a channel. Refused arguments
// come from a table of calls; pictures are decoded with TurboJPEG and compared with a freshly
// drawn pattern of the same counter.
RT_SDK_ENVIRONMENT("", "")

namespace {

// Put into g_dwLastError before each test. A refused argument must leave it in place, while a null
// out-pointer of a getter replaces it with CARD_ERR_PARAM.
constexpr uint32_t kMark = 0xC0DE0003;

// TearDown restores only the monitoring flags. Channel settings that a test makes, such as the
// stream type of channel 1, are not undone here, so a new test should set what it depends on.
class Channels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(Card_InitDSPs(), 2); }
  static void TearDownTestSuite() { Card_DeInitDSPs(); }
  void SetUp() override { g_dwLastError = kMark; }
  void TearDown() override { api::SetAllFlags(kApiDefaultFlags); }
};

// One refused call with the function and parameter number that the log must name. Numbers count
// from 1: a bad channel is parameter 1, and the hue of 256 in Card_SetVideoPara, its fifth
// argument, is 5.
struct BadCall {
  const char* what;
  ApiId id;
  // Written down for each row and not worked out from the call, so it has to be set by hand when a
  // row is added.
  uint32_t index;
  std::function<int()> call;
};

// These arguments have static storage, so the table's lambdas can use them without capturing
// anything, and those without an initializer start as zeros.
RECT g_rects[4];
// Room for 128 x 128 pixels of two bytes, 32,768 bytes in all. The accepted Card_SetLogo call
// passes exactly that size, so a smaller array could be read past its end.
uint8_t g_bytes[128 * 128 * 2];  // the largest logo
UINT g_words[64];
// The closing 0 ends the text; the OSD functions find the length of a line by scanning for it.
WORD g_line[] = {8, 8, 'A', 0};
WORD* g_lines[] = {g_line};
REGION_PARAM g_regions[16];
FRAMES_STATISTICS g_statistics;

// Many rows sit one step outside a limit: stream type 4 where 3 is accepted, logo x 705 where 704
// is, logo width 129 where 128 is. Where more than one argument could be at fault, the first is
// expected: Card_StartVideoPreviewEx gets null for arguments 2 and 3 and must name 2.
TEST_F(Channels, EveryChannelFunctionRefusesItsFirstBadArgument) {
  const BadCall rows[] = {
      {"SetStreamType 0", API_SetStreamType, 2, [] { return Card_SetStreamType(0, 0); }},
      {"SetStreamType 4", API_SetStreamType, 2, [] { return Card_SetStreamType(0, 4); }},
      {"SetStreamType channel 16", API_SetStreamType, 1, [] { return Card_SetStreamType(16, 1); }},
      {"SetSubStreamType 4", API_SetSubStreamType, 2, [] { return Card_SetSubStreamType(0, 4); }},
      {"SetupSubChannel 2", API_SetupSubChannel, 2, [] { return Card_SetupSubChannel(0, 2); }},
      {"GetVideoSignal negative", API_GetVideoSignal, 1, [] { return Card_GetVideoSignal(0xFFFFFFFF); }},
      {"GetSoundLevel 16", API_GetSoundLevel, 1, [] { return Card_GetSoundLevel(16); }},
      {"GetFramesStatistics null", API_GetFramesStatistics, 2,
       [] { return Card_GetFramesStatistics(0, nullptr); }},
      {"SetEncoderPictureFormat 8", API_SetEncoderPictureFormat, 2,
       [] { return Card_SetEncoderPictureFormat(0, 8); }},
      {"SetSubEncoderPictureFormat 0", API_SetSubEncoderPictureFormat, 2,
       [] { return Card_SetSubEncoderPictureFormat(0, 0); }},
      {"SetVideoStandard 9", API_SetVideoStandard, 2,
       [] { return Card_SetVideoStandard(0, static_cast<VideoStandard_t>(9)); }},
      {"SetVideoPara hue 256", API_SetVideoPara, 5, [] { return Card_SetVideoPara(0, 1, 2, 3, 256); }},
      {"SetVideoPara brightness -1", API_SetVideoPara, 2, [] { return Card_SetVideoPara(0, -1, 2, 3, 4); }},
      {"SetBitrateControlMode 2", API_SetBitrateControlMode, 2,
       [] { return Card_SetBitrateControlMode(0, 2); }},
      {"SetupBitrateControl 16", API_SetupBitrateControl, 1, [] { return Card_SetupBitrateControl(16, 1); }},
      {"SetDefaultQuant 16", API_SetDefaultQuant, 1, [] { return Card_SetDefaultQuant(16, 12, 0, 0); }},
      {"SetIBPMode 16", API_SetIBPMode, 1, [] { return Card_SetIBPMode(16, 25, 0, 0, 25); }},
      {"SetInputVideoPosition odd x", API_SetInputVideoPosition, 2,
       [] { return Card_SetInputVideoPosition(0, 3, 1); }},
      {"SetInputVideoPosition y 0", API_SetInputVideoPosition, 3,
       [] { return Card_SetInputVideoPosition(0, 2, 0); }},
      {"CaptureIFrame 16", API_CaptureIFrame, 1, [] { return Card_CaptureIFrame(16); }},
      {"StartVideoCapture 16", API_StartVideoCapture, 1, [] { return Card_StartVideoCapture(16); }},
      {"StopVideoCapture 16", API_StopVideoCapture, 1, [] { return Card_StopVideoCapture(16); }},
      {"StartSubVideoCapture 16", API_StartSubVideoCapture, 1, [] { return Card_StartSubVideoCapture(16); }},
      {"StopSubVideoCapture 16", API_StopSubVideoCapture, 1, [] { return Card_StopSubVideoCapture(16); }},
      {"SetupMotionDetection null", API_SetupMotionDetection, 2,
       [] { return Card_SetupMotionDetection(0, nullptr, 1); }},
      {"SetupMotionDetection 0", API_SetupMotionDetection, 3,
       [] { return Card_SetupMotionDetection(0, g_rects, 0); }},
      {"AdjustMotionDetectPrecision 31", API_AdjustMotionDetectPrecision, 3,
       [] { return Card_AdjustMotionDetectPrecision(0, 15, 31, 0); }},
      {"StartMotionDetection 16", API_StartMotionDetection, 1, [] { return Card_StartMotionDetection(16); }},
      {"StopMotionDetection 16", API_StopMotionDetection, 1, [] { return Card_StopMotionDetection(16); }},
      {"MotionAnalyzer threshold 256", API_MotionAnalyzer, 3,
       [] { return Card_MotionAnalyzer(0, g_bytes, 256, g_words); }},
      {"MotionAnalyzer null results", API_MotionAnalyzer, 4,
       [] { return Card_MotionAnalyzer(0, g_bytes, 1, nullptr); }},
      {"StartBlindDetection level 0", API_StartBlindDetection, 2,
       [] { return Card_StartBlindDetection(0, 0, 1, 1, 1, 1); }},
      {"StartBlindDetection 256", API_StartBlindDetection, 4,
       [] { return Card_StartBlindDetection(0, 1, 1, 256, 1, 1); }},
      {"StopBlindDetection 16", API_StopBlindDetection, 1, [] { return Card_StopBlindDetection(16); }},
      {"StartIntelligentSearch 16", API_StartIntelligentSearch, 1,
       [] { return Card_StartIntelligentSearch(16); }},
      {"StopIntelligentSearch 16", API_StopIntelligentSearch, 1,
       [] { return Card_StopIntelligentSearch(16); }},
      {"SetupDateTime 16", API_SetupDateTime, 1, [] { return Card_SetupDateTime(16, nullptr); }},
      {"StartVideoPreview null area", API_StartVideoPreview, 3,
       [] { return Card_StartVideoPreview(0, 1, nullptr, g_rects, 25); }},
      {"StartVideoPreview null picture", API_StartVideoPreview, 4,
       [] { return Card_StartVideoPreview(0, 1, g_rects, nullptr, 25); }},
      {"StartVideoPreviewEx null", API_StartVideoPreviewEx, 2,
       [] { return Card_StartVideoPreviewEx(0, nullptr, nullptr, 0, 25); }},
      {"StopVideoPreview 16", API_StopVideoPreview, 1, [] { return Card_StopVideoPreview(16); }},
      {"SetImageStream fps 31", API_SetImageStream, 3,
       [] { return Card_SetImageStream(0, 1, 31, 352, 288, g_bytes); }},
      {"SetImageStream null buffer", API_SetImageStream, 6,
       [] { return Card_SetImageStream(0, 1, 25, 352, 288, nullptr); }},
      {"GetOriginalImage null size", API_GetOriginalImage, 3,
       [] { return Card_GetOriginalImage(0, g_bytes, nullptr); }},
      {"GetJpegImage quality 101", API_GetJpegImage, 4,
       [] { return Card_GetJpegImage(0, g_bytes, g_words, 101); }},
      {"GetJpegImage null buffer", API_GetJpegImage, 2,
       [] { return Card_GetJpegImage(0, nullptr, g_words, 80); }},
      {"SetOsd 16", API_SetOsd, 1, [] { return Card_SetOsd(16, 1); }},
      {"SetOsdDisplayMode brightness 256", API_SetOsdDisplayMode, 2,
       [] { return Card_SetOsdDisplayMode(0, 256, 0, 0, g_line, g_line); }},
      {"SetOsdDisplayMode null second line", API_SetOsdDisplayMode, 6,
       [] { return Card_SetOsdDisplayMode(0, 255, 0, 0, g_line, nullptr); }},
      {"SetOsdDisplayModeEx count 0", API_SetOsdDisplayModeEx, 5,
       [] { return Card_SetOsdDisplayModeEx(0, 255, 0, 0, 0, g_lines); }},
      {"SetOsdDisplayModeEx count 9", API_SetOsdDisplayModeEx, 5,
       [] { return Card_SetOsdDisplayModeEx(0, 255, 0, 0, 9, g_lines); }},
      {"SetLogoDisplayMode green 256", API_SetLogoDisplayMode, 3,
       [] { return Card_SetLogoDisplayMode(0, 0, 256, 0, 0, 0); }},
      {"SetLogoDisplayMode flash negative", API_SetLogoDisplayMode, 6,
       [] { return Card_SetLogoDisplayMode(0, 0, 0, 0, 0, -1); }},
      {"SetLogo width 129", API_SetLogo, 4, [] { return Card_SetLogo(0, 0, 0, 129, 8, g_bytes); }},
      {"SetLogo x 705", API_SetLogo, 2, [] { return Card_SetLogo(0, 705, 0, 8, 8, g_bytes); }},
      {"StopLogo 16", API_StopLogo, 1, [] { return Card_StopLogo(16); }},
      {"SetupMask count 0", API_SetupMask, 3, [] { return Card_SetupMask(0, g_rects, 0); }},
      {"StopMask 16", API_StopMask, 1, [] { return Card_StopMask(16); }},
      {"SetEncoderVideoExtOutput mode 2", API_SetEncoderVideoExtOutput, 2,
       [] { return Card_SetEncoderVideoExtOutput(0, 2, 1, 0, 0, 0); }},
      {"SetEncoderVideoExtOutput region 16", API_SetEncoderVideoExtOutput, 5,
       [] { return Card_SetEncoderVideoExtOutput(0, 0, 1, 0, 16, 0); }},
      {"SetDisplayStandard standard 0", API_SetDisplayStandard, 2,
       [] { return Card_SetDisplayStandard(0, 1, STANDARD_AUTO, 0); }},
      {"SetDisplayRegion count 17", API_SetDisplayRegion, 2,
       [] { return Card_SetDisplayRegion(0, 17, g_regions, 0); }},
      {"SetDisplayRegionPosition region 16", API_SetDisplayRegionPosition, 2,
       [] { return Card_SetDisplayRegionPosition(0, 16, 0, 0); }},
      {"FillDisplayRegion null", API_FillDisplayRegion, 3,
       [] { return Card_FillDisplayRegion(0, 0, nullptr); }},
      {"FillDisplayRegion beyond the outputs", API_FillDisplayRegion, 1,
       [] { return Card_FillDisplayRegion(64, 0, g_bytes); }},
  };
  for (const BadCall& row : rows) {
    SCOPED_TRACE(row.what);
    // Taken anew for each row because several rows call the same function, and its counters go on
    // from one row to the next.
    const api::Snapshot before = api::Take(row.id);
    EXPECT_EQ(row.call(), -1);
    const api::Snapshot after = api::Take(row.id);
    EXPECT_EQ(after.paramErrors, before.paramErrors + 1);
    EXPECT_EQ(api::CallsSince(before, after, FUNC_STATE_BADARG), 1);
    // A refusal has an exit state of its own and must not be counted as a failure or a success as
    // well.
    EXPECT_EQ(api::CallsSince(before, after, FUNC_STATE_FAIL) + api::CallsSince(before, after, FUNC_STATE_OK),
              0);
    // The marker is set once per test and not per row, so a row that overwrites it makes the rows
    // after it fail here too. Look at the first failing row.
    EXPECT_EQ(after.lastError, kMark);
    // Only the head of the log entry is compared, up to the line break; the dumped values that
    // follow are left open. The row with logo width 129 looks for "Parameter 4 error value:".
    const std::string head = "Function " + std::to_string(row.id) + " Parameter " +
                             std::to_string(row.index) + " error value:\r\n";
    EXPECT_NE(api::LogSince(before).find(head), std::string::npos) << api::LogSince(before);
  }
}

TEST_F(Channels, CallsThatGoThroughAndWhatTheyReport) {
  // With the second argument 1, a null buffer is refused as parameter 6; with 0 the same null
  // pointer and a zero size must pass.
  EXPECT_EQ(Card_SetImageStream(0, 0, 0, 0, 0, nullptr), 0) << "switching off needs no values";
  // The largest values that pass: x 704 and a width of 128 are each one below a refused row of the
  // table.
  EXPECT_EQ(Card_SetLogo(0, 704, 576, 128, 128, g_bytes), 0);
  const api::Snapshot position = api::Take(API_SetInputVideoPosition);
  Card_SetInputVideoPosition(0, 16, 16);
  // Only the argument check is tested here, so the result of the call is left unread.
  EXPECT_EQ(api::Take(API_SetInputVideoPosition).paramErrors, position.paramErrors)
      << "x 16, y 16 pass the checks";
  // The order matters: type 3 is set last, and Card_GetStreamType reads it back below.
  for (WORD type : {1, 2, 3}) EXPECT_EQ(Card_SetStreamType(1, type), 0) << type;

  const api::Snapshot signal = api::Take(API_GetVideoSignal);
  EXPECT_EQ(Card_GetVideoSignal(0), 0) << "video present";
  EXPECT_EQ(api::CallsSince(signal, api::Take(API_GetVideoSignal), FUNC_STATE_OK), 1);

  // Null out-pointers of the getters: -1 and CARD_ERR_PARAM, nothing written.
  UINT type = 0;
  EXPECT_EQ(Card_GetStreamType(1, &type), 0);
  EXPECT_EQ(type, 3u);
  // Unlike the refusals in the table, this one does show in g_dwLastError, so callers can find the
  // reason there.
  EXPECT_EQ(Card_GetStreamType(1, nullptr), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
  g_dwLastError = kMark;
  EXPECT_EQ(Card_GetSubStreamType(1, nullptr), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
  VideoStandard_t standard = STANDARD_AUTO;
  int values[4] = {-7, -7, -7, -7};
  // Only the last pointer is null. The pointers must be checked before the first value is written,
  // or values[0] would no longer be -7.
  EXPECT_EQ(Card_GetVideoPara(0, &standard, &values[0], &values[1], &values[2], nullptr), -1);
  EXPECT_EQ(values[0], -7) << "nothing written";
  EXPECT_EQ(Card_GetVideoPara(0, &standard, &values[0], &values[1], &values[2], &values[3]), 0);
  EXPECT_EQ(standard, STANDARD_PAL);
  EXPECT_EQ(values[0], 128);
  g_dwLastError = kMark;
  // The channel is valid here, so the null time is reported through the last error; in the table
  // the same null pointer comes with channel 16, and the channel is named first.
  EXPECT_EQ(Card_SetupDateTime(0, nullptr), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
  DATETIME_PARAM now{2026, 12, 15, 0, 16, 30, 0, 0};
  EXPECT_EQ(Card_SetupDateTime(0, &now), 0);
  EXPECT_EQ(Card_GetFramesStatistics(0, &g_statistics), 0);

  // MotionAnalyzer keeps 16 bytes: channel, data pointer, threshold, results pointer.
  api::SetFlags(API_MotionAnalyzer, kApiDefaultFlags | APIMON_KEEP_PARAMS);
  for (auto& byte : g_bytes) byte = 0;
  Card_MotionAnalyzer(3, g_bytes, 77, g_words);
  // The request word carries the command from bit 24 and the function's number from bit 16.
  const api::Answer kept = api::Command(CARDDBG_GET_PARAMS << 24 | API_MotionAnalyzer << 16);
  uint32_t words[4];
  memcpy(words, kept.bytes.data(), 16);
  EXPECT_EQ(words[0], 3u);
  // A kept pointer takes four bytes, so on a 64-bit build only the lower half of the address can
  // be compared.
  EXPECT_EQ(words[1], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_bytes)));
  EXPECT_EQ(words[2], 77u);
  EXPECT_EQ(words[3], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_words)));
}

// The OSD entries are read within their lines: a line of four codes on the heap, exactly as long
// as it is, is dumped and captured without a byte beyond it (AddressSanitizer watches).
TEST_F(Channels, OsdLengthScanStaysInsideTheLine) {
  api::SetFlags(API_SetOsdDisplayMode, kApiDefaultFlags | APIMON_KEEP_PARAMS);
  auto line = std::make_unique<WORD[]>(4);
  line[0] = 16;
  line[1] = 16;
  line[2] = 'A';
  line[3] = 0;
  // Brightness 300 is above the limit of 255, so the argument dump runs over both lines in
  // addition to the capture. One heap line serves as both arguments.
  Card_SetOsdDisplayMode(0, 300, 0, 0, line.get(), line.get());
  const api::Answer kept = api::Command(CARDDBG_GET_PARAMS << 24 | API_SetOsdDisplayMode << 16);
  ASSERT_EQ(kept.length, 32u);
  // channel, brightness, two flag words (16 bytes), then the two lines of 2 units each.
  EXPECT_EQ(kept.bytes[16], 16);
  // The four leading words fill bytes 0 to 15. The first line takes bytes 16 and 17, so the second
  // starts at 18, again with the value 16.
  EXPECT_EQ(kept.bytes[18], 16) << "the second line follows the first's two bytes";

  // The pointer array is also exactly as long as the count of 1 says, so reading a second entry
  // would be caught as well.
  auto lines = std::make_unique<WORD*[]>(1);
  lines[0] = line.get();
  EXPECT_EQ(Card_SetOsdDisplayModeEx(0, 255, 0, 0, 1, lines.get()), 0);
}

TEST_F(Channels, AudioPreviewFollowsTheChain) {
  // Empties the trace, so that the count below covers only the requests of switching off.
  rt::TakeTrace();
  EXPECT_EQ(Card_SetAudioPreview(5, 0), 0);
  std::vector<rt::TracedRequest> selects = rt::Only(rt::TakeTrace(), {IOCTL_SET_AUDIO_PREVIEW});
  ASSERT_EQ(selects.size(), 3u) << "both DSPs of the chained board, the Hi3520's one";
  // Switching off names channel 5 but must reach every DSP with 0, not just the one that owns the
  // channel.
  for (const rt::TracedRequest& r : selects) EXPECT_EQ(r.input[0], 0) << r.node;

  // Channel 5 is DSP 1's channel 1: source 6 on the chain, so DSP 0 passes (0), DSP 1 takes 2.
  EXPECT_EQ(Card_SetAudioPreview(5, 1), 0);
  selects = rt::Only(rt::TakeTrace(), {IOCTL_SET_AUDIO_PREVIEW});
  ASSERT_EQ(selects.size(), 5u);
  // The last two of the five requests carry the selection. Counted from 1, channel 5 is source 6;
  // DSP 0 has four inputs of its own and gets 0, and DSP 1 gets 6 - 4 = 2.
  EXPECT_EQ(selects[3].node, 0);
  EXPECT_EQ(selects[3].input[0], 0);
  EXPECT_EQ(selects[4].node, 1);
  EXPECT_EQ(selects[4].input[0], 2);
  EXPECT_EQ(Card_SetAudioPreview(99, 1), -1) << "no such channel";
}

// Mean absolute difference of two planes.
double Difference(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  // n must not be 0: the result would be NaN, which fails both the upper and the lower limit in
  // ExpectPattern.
  return sum / static_cast<double>(n);
}

// Empty planes mean that decoding failed; width and height may be set even then, so check the
// planes first.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> planes;  // Y, U, V at 4:2:0
};
// Reads the header for the size and subsampling, then decodes into one buffer without converting
// to RGB, so that the colour planes can be compared directly. The handle is released whether or
// not decoding works.
Decoded DecodeJpeg(const uint8_t* jpeg, size_t length) {
  Decoded d;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, jpeg, length, &d.width, &d.height, &subsampling, &colorspace) == 0) {
    // A row alignment of 1 leaves no padding: the planes follow each other directly and each
    // stride equals the plane's width, which the offsets in ExpectPattern rely on.
    d.planes.resize(tjBufSizeYUV2(d.width, 1, d.height, subsampling));
    if (tjDecompressToYUV2(handle, jpeg, length, d.planes.data(), d.width, 1, d.height, 0) != 0)
      d.planes.clear();
  }
  tjDestroy(handle);
  return d;
}

// The picture shows the firmware's pattern of its counter with its colours in the right planes.
void ExpectPattern(const Decoded& d) {
  // A fatal assertion here leaves only this helper; the calling test goes on.
  ASSERT_FALSE(d.planes.empty());
  const size_t luma = static_cast<size_t>(d.width) * d.height;
  // The counter is read from the picture itself, because the frame that a call happens to catch is
  // not known beforehand. A negative value means that none could be read.
  const int32_t counter = vx_clip_read_counter(d.planes.data(), d.width, d.width, d.height);
  ASSERT_GE(counter, 0);
  // At 704 x 576 the luma plane has 405,504 bytes and each colour plane a quarter of that,
  // 101,376. U therefore starts at 405,504, V at 506,880, and the whole takes 608,256 bytes.
  std::vector<uint8_t> expected(luma * 3 / 2);
  vx_clip_draw(expected.data(), d.width, expected.data() + luma, expected.data() + luma * 5 / 4, d.width / 2,
               d.width, d.height, static_cast<uint32_t>(counter));
  const uint8_t* u = d.planes.data() + luma;
  const uint8_t* v = u + luma / 4;
  // JPEG coding loses detail, so a mean difference below 6 levels counts as equal.
  EXPECT_LT(Difference(u, expected.data() + luma, luma / 4), 6.0);
  EXPECT_LT(Difference(v, expected.data() + luma * 5 / 4, luma / 4), 6.0);
  // Compares the decoded U with the expected V. They must lie clearly apart, otherwise the two
  // limits above could also pass with the planes exchanged.
  EXPECT_GT(Difference(u, expected.data() + luma * 5 / 4, luma / 4), 10.0) << "U and V not swapped";
}

TEST_F(Channels, JpegPicturesCodedHereAndByTheDsp) {
  std::vector<uint8_t> buffer(1 << 20, 0xEE);
  UINT size = 0;
  // A call that should succeed, into the whole buffer.
  const auto fetch = [&](const std::function<int()>& call) {
    return rt::FetchPicture([&] {
      // size is the room on the way in and the picture's length on the way out, so it is set
      // inside the lambda: a repeated call again offers the whole buffer.
      size = static_cast<UINT>(buffer.size());
      return call();
    });
  };
  // The DM642 sends a raw 704 x 576 picture (planar 4:2:0, V first), coded here; channel 2 is not
  // open, which with default flags only counts against that channel.
  ASSERT_EQ(fetch([&] { return Card_GetJpegImage(2, buffer.data(), &size, 90); }), 0);
  Decoded raw = DecodeJpeg(buffer.data(), size);
  EXPECT_EQ(raw.width, 704);
  EXPECT_EQ(raw.height, 576);
  // The board delivers V before U, so this also shows that the planes are put in order before
  // coding.
  ExpectPattern(raw);

  // The Hi3520 codes the picture itself: copied as it comes.
  ASSERT_EQ(fetch([&] { return Card_GetJpegImage(9, buffer.data(), &size, 80); }), 0);
  ASSERT_GT(size, 0u);
  // Kept as a measure for the short buffer below. A quarter of it is too small even if the next
  // picture's length differs somewhat.
  const UINT coded = size;
  // FF D8 is the marker that opens a JPEG stream.
  EXPECT_EQ(buffer[0], 0xFF);
  EXPECT_EQ(buffer[1], 0xD8);
  ExpectPattern(DecodeJpeg(buffer.data(), size));

  // A buffer too small for the DSP's JPEG: size 0, -1, nothing written past it.
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  size = coded / 4;
  EXPECT_EQ(Card_GetJpegImage(9, buffer.data(), &size, 80), -1);
  // A coded picture that does not fit reports 0, whereas a raw one reports the length needed, as
  // the next test shows.
  EXPECT_EQ(size, 0u);
  // The check starts at the end of the offered room; bytes before it may change. ASSERT stops at
  // the first hit instead of reporting up to a million.
  for (size_t i = coded / 4; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;

  // A raw picture from the Hi3520 (no quality asked for) is fetched; a coded one is refused.
  EXPECT_EQ(fetch([&] { return Card_GetOriginalImage(9, buffer.data(), &size); }), 0);
  EXPECT_EQ(size, 704u * 576 * 3 / 2);
}

// A raw picture longer than the room offered is not cut: -1, nothing written, and the size tells
// the length needed; an exact fit is fetched. The Hi3520's raw picture: 704 x 576, 4:2:0.
TEST_F(Channels, ARawPictureLargerThanTheRoomIsRefusedWithTheLengthNeeded) {
  constexpr UINT kPicture = 704 * 576 * 3 / 2;
  // The 64 extra bytes stay outside every room offered and show any write past the picture.
  std::vector<uint8_t> buffer(kPicture + 64);
  // The SDK waits 200 ms for a picture; on a loaded machine none may come (size 0): ask again.
  const auto fetch = [&](UINT room, UINT* size) {
    int result = -1;
    // At 200 ms each, 25 attempts wait about five seconds before the test gives up.
    for (int attempt = 0; attempt < 25; ++attempt) {
      // Filling and room are renewed for each attempt, since the call before has set the size to
      // 0.
      std::fill(buffer.begin(), buffer.end(), 0xEE);
      *size = room;
      result = Card_GetOriginalImage(9, buffer.data(), size);
      // Any other size ends the loop, for a refusal too, because a picture that is too large
      // reports its length.
      if (*size != 0) break;
    }
    return result;
  };
  // The last room, 608,255 bytes, is a single byte short.
  for (UINT room : {10u, 1000u, kPicture - 1}) {
    SCOPED_TRACE(room);
    UINT size = 0;
    EXPECT_EQ(fetch(room, &size), -1);
    EXPECT_EQ(size, kPicture);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), static_cast<long>(buffer.size())) << "written";
  }
  UINT size = 0;
  EXPECT_EQ(fetch(kPicture, &size), 0);
  EXPECT_EQ(size, kPicture);
  // A picture may itself contain 0xEE, so the test only asks that not all of its bytes still have
  // that value.
  EXPECT_NE(std::count(buffer.begin(), buffer.begin() + kPicture, 0xEE), static_cast<long>(kPicture));
  EXPECT_EQ(std::count(buffer.begin() + kPicture, buffer.end(), 0xEE), 64) << "written past the picture";
}

// Memory views never copy more than the 1,024-byte output buffer, whatever room is claimed.
TEST_F(Channels, MemoryViewsStayInsideTheOutputBuffer) {
  for (uint32_t word : {CARDDBG_GET_DEVICE_MEMORY << 24 | 16 << 8, CARDDBG_GET_DISPLAY_MEMORY << 24 | 9 << 8,
                        CARDDBG_GET_CHANNEL_MEMORY << 24}) {
    // Claims four times the size of the real output buffer; the answer has to be limited by the
    // buffer, not by this number.
    const api::Answer answer = api::Command(word, 4096);
    // An empty answer would meet the upper limit without testing anything.
    EXPECT_GT(answer.length, 0u) << std::hex << word;
    EXPECT_LE(answer.length, 1024u) << std::hex << word;
  }
}

}  // namespace
