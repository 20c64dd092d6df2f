// Cost of the exported API's call checking and of its CIF JPEG snapshot; run by hand, never by
// ctest. Prints:
//  - one checked call (Card_DoCustomCmd, whose operation only sets a word) with the default
//    flags, with flags 0 and as a dry run, beside the bare operation: the checker's share is the
//    difference (goal: at most 1 us);
//  - a CIF raw picture of the DSP layout converted to the SDK's 4:2:0 and coded by the display
//    engine, as Card_GetJpegImage does, beside libjpeg-turbo's tjCompressFromYUV of the same
//    picture (goal: the two steps together at most 1.5 times its time);
//  - Card_GetJpegImage as an application calls it, on channel 2 of the simulated boards (a DM642,
//    whose raw 704 x 576 picture the call fetches into its 4,147,200-byte work buffer and codes
//    here), beside the fetch alone (Card_GetOriginalImage): the fetch is mostly the wait for a
//    fresh simulated picture. The picture each fetch brought is then coded by the SDK's coder
//    (the display engine's, as the call codes it) and by libjpeg-turbo's tjCompressFromYUVPlanes,
//    the same bytes for both: the coders' times are printed apart from the fetch, and the call
//    beside what an application that fetched the picture and coded it with libjpeg-turbo would
//    spend. Needs libketrasim.so preloaded:
//      LD_PRELOAD=<build>/platform/sim/preload/libketrasim.so <build>/bench/sdk_api/sdk_api_bench
// The SDK's load steps run in the program's directory (monitor block and message queue, and
// DSPIMG.LIB for the simulated boards) and are undone at the end.
#include <turbojpeg.h>

#include <marvane.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "marvane/ApiCall.h"
#include "marvane/BoardManager.h"
#include "marvane/RawPicture.h"
#include "marvane/ShowChannel.h"
#include "marvane/ShowMotor.h"

namespace {

template <typename Work>
double NanosecondsPer(int runs, Work work) {
  work();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) work();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / runs;
}

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void SetFlags(uint32_t flags) { g_apiMonitor[API_DoCustomCmd].flags.store(flags); }

// Card_GetJpegImage on channel 2 of the simulated boards beside Card_GetOriginalImage, and the
// picture that fetch brought coded by the SDK's coder and by libjpeg-turbo, the four in turn per
// round; the medians are printed. A call that found no picture within the SDK's wait (200 ms) is
// not timed, only counted, and a round whose fetch found none codes nothing.
void SimulatedChannel(CShowMotor& engine) {
  if (Card_InitDSPs() <= 0) {
    printf("simulated channel: not run (libketrasim.so preloaded and DSPIMG.LIB beside the program?)\n");
    return;
  }
  constexpr HANDLE kChannel = 2;
  constexpr int kW = 704, kH = 576, kRounds = 31;
  constexpr size_t kLuma = size_t{kW} * kH;
  std::vector<uint8_t> jpeg(1 << 20), sdkJpeg(1 << 20), fetched(4147200);
  tjhandle coder = tjInitCompress();
  unsigned char* out = tjAlloc(static_cast<int>(tjBufSize(kW, kH, TJSAMP_420)));
  std::vector<double> api, fetch, sdk, reference;
  int missed = 0;
  const auto timed = [&](std::vector<double>* into, const auto& call) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call();
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ok ? into->push_back(ns) : (void)++missed;
    return ok;
  };
  for (int round = 0; round < kRounds; ++round) {
    timed(&api, [&] {
      UINT size = static_cast<UINT>(jpeg.size());
      return Card_GetJpegImage(kChannel, jpeg.data(), &size, 80) == 0;
    });
    const bool got = timed(&fetch, [&] {
      UINT size = static_cast<UINT>(fetched.size());
      return Card_GetOriginalImage(kChannel, fetched.data(), &size) == 0 && size == kLuma * 3 / 2;
    });
    if (!got) continue;
    timed(&sdk, [&] {
      uint32_t size = static_cast<uint32_t>(sdkJpeg.size());
      return engine.GetJpegImage(sdkJpeg.data(), fetched.data(), &size, kW, kH, 80) == 0;
    });
    // The SDK's layout holds V before U.
    const unsigned char* planes[3] = {fetched.data(), fetched.data() + kLuma * 5 / 4, fetched.data() + kLuma};
    timed(&reference, [&] {
      unsigned long length = tjBufSize(kW, kH, TJSAMP_420);
      return tjCompressFromYUVPlanes(coder, planes, kW, nullptr, kH, TJSAMP_420, &out, &length, 80,
                                     TJFLAG_NOREALLOC) == 0;
    });
  }
  tjFree(out);
  tjDestroy(coder);
  Card_DeInitDSPs();
  if (api.empty() || fetch.empty() || sdk.empty() || reference.empty()) {
    printf("simulated channel: no picture came (%d calls missed)\n", missed);
    return;
  }
  const double call = Median(api), fetchTime = Median(fetch), coded = Median(sdk), anchor = Median(reference);
  printf("%-36s %8.3f ms\n", "D1 Card_GetJpegImage, channel 2", call / 1e6);
  printf("%-36s %8.3f ms\n", "D1 Card_GetOriginalImage (fetch)", fetchTime / 1e6);
  printf("%-36s %8.3f ms  (the fetched picture)\n", "D1 SDK JPEG coding", coded / 1e6);
  printf("%-36s %8.3f ms  (the same picture; SDK / turbo = %.2f)\n", "D1 tjCompressFromYUVPlanes",
         anchor / 1e6, coded / anchor);
  printf("%-36s %8.3f ms  (Card_GetJpegImage / fetch + turbo = %.2f; %d calls missed the wait)\n",
         "D1 fetch + tjCompressFromYUVPlanes", (fetchTime + anchor) / 1e6, call / (fetchTime + anchor),
         missed);
}

}  // namespace

int main() {
  g_cBoardManager.OnLibraryLoad();

  constexpr int kCalls = 1000000;
  const double bare = NanosecondsPer(
      kCalls, [] { g_cBoardManager.DoCustomCmd(CUSTOM_CMD_FRAME_CHANNEL, nullptr, 0, nullptr, 0); });
  printf("%-36s %8.1f ns\n", "bare operation", bare);
  const struct {
    const char* name;
    uint32_t flags;
  } modes[] = {{"checked call, flags 3", kApiDefaultFlags},
               {"checked call, flags 0", 0},
               {"checked call, dry run", APIMON_SKIP_CALL}};
  for (const auto& mode : modes) {
    SetFlags(mode.flags);
    const double checked = NanosecondsPer(
        kCalls, [] { Card_DoCustomCmd(CUSTOM_CMD_FRAME_CHANNEL, nullptr, 0, nullptr, 0, nullptr); });
    printf("%-36s %8.1f ns  (+%.1f ns over the bare operation)\n", mode.name, checked, checked - bare);
  }
  SetFlags(kApiDefaultFlags);

  // A CIF raw picture in the DM642's layout (planar 4:2:0, V first) with some structure.
  constexpr uint32_t kW = 352, kH = 288, kLuma = kW * kH;
  std::vector<uint8_t> raw(kLuma * 3 / 2), planar(kLuma * 3 / 2), jpeg(kLuma * 3);
  for (uint32_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
  CShowMotor engine(1, 1);
  const auto convert = [&] {
    RawGeometry g{};
    RawPictureGeometry(static_cast<uint32_t>(raw.size()), {kW, kH}, 1, &g);
    ToSdkPlanar(planar.data(), raw.data(), g.width, g.height, g.is422, YUV_PLANAR_420_VU);
  };
  const auto code = [&] {
    uint32_t size = static_cast<uint32_t>(jpeg.size());
    engine.GetJpegImage(jpeg.data(), planar.data(), &size, kW, kH, 80);
  };
  tjhandle coder = tjInitCompress();
  unsigned char* out = tjAlloc(static_cast<int>(tjBufSize(kW, kH, TJSAMP_420)));
  const auto turbo = [&] {
    unsigned long length = tjBufSize(kW, kH, TJSAMP_420);
    tjCompressFromYUV(coder, planar.data(), kW, 1, kH, TJSAMP_420, &out, &length, 80, TJFLAG_NOREALLOC);
  };
  // Rounds of the three interleaved, so that a change of load on a shared machine falls on all of
  // them alike; the medians are printed.
  constexpr int kRounds = 15, kPictures = 100;
  std::vector<double> conversion, coding, reference;
  for (int round = 0; round < kRounds; ++round) {
    conversion.push_back(NanosecondsPer(kPictures, convert));
    coding.push_back(NanosecondsPer(kPictures, code));
    reference.push_back(NanosecondsPer(kPictures, turbo));
  }
  tjFree(out);
  tjDestroy(coder);
  const double converted = Median(conversion), coded = Median(coding), anchor = Median(reference);
  printf("%-36s %8.3f ms\n", "CIF conversion to the SDK's 4:2:0", converted / 1e6);
  printf("%-36s %8.3f ms\n", "CIF SDK JPEG coding", coded / 1e6);
  printf("%-36s %8.3f ms\n", "CIF conversion + SDK JPEG coding", (converted + coded) / 1e6);
  printf("%-36s %8.3f ms  (SDK / turbo = %.2f, coding alone %.2f)\n", "CIF tjCompressFromYUV", anchor / 1e6,
         (converted + coded) / anchor, coded / anchor);

  SimulatedChannel(engine);
  g_cBoardManager.OnLibraryUnload();
  return 0;
}
