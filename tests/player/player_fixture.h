// What the player suites share: a generated clip and its reference decode, record files in a
// temporary directory, the library initialised with the null renderer, and a recorder of what
// the renderer was given.
#pragma once

#include "clipgen.h"
#include "recgen.h"
#include "ref_decoder.h"
#include "strell.h"

#include <vxrender_null.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vxtest {

// A clip and each frame's reference picture, made once per suite.
struct ClipSet {
  vx_clip clip{};
  std::vector<Picture> reference;  // decoded with libavcodec directly, by clip frame
};
// 50 frames of 352 x 288 at 50 fps, a key frame every 10.
const ClipSet& TestClip();

// A clip encoded by the ffmpeg command line with libx264 from the test pattern's pictures
// (352 x 288 at 50 fps, picture i showing counter i), cut into access units at its access-unit
// delimiters, its I-pictures marked as key frames as a recorder marks them; and what ffmpeg and
// ffprobe make of it.
struct X264Clip {
  std::vector<uint8_t> stream;
  std::vector<vx_clip_frame> frames;
  vx_clip clip{};
  std::vector<PlaneHashes> pictures;  // ffmpeg's, in display order
  int probed = -1;                    // ffprobe's frame count
  std::vector<int> shownOf;           // by frame in the file, its picture in display order
};
// options: libx264's options on ffmpeg's command line (B frames, GOP length); x264Params: more
// of x264's own, beside the access-unit delimiters and the parameter sets at every key frame.
// Aborts when ffmpeg fails.
std::unique_ptr<X264Clip> EncodeX264(const std::string& name, uint32_t frames, const std::string& options,
                                     const std::string& x264Params = "");

// Pictures the null renderer was given.
class RenderLog {
 public:
  RenderLog();
  ~RenderLog();
  struct Shown {
    int32_t counter;
    std::vector<uint8_t> luma;
    PlaneHashes planes;
  };
  size_t Count();
  std::vector<int32_t> Counters();
  Shown Last();
  Shown At(size_t i);
  // Waits until more than n pictures were shown; false on timeout.
  bool WaitBeyond(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  static void Hook(int slot, const uint8_t* y, const uint8_t* u, const uint8_t* v, const int strides[3], int w,
                   int h, void* user);
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Shown> m_shown;
};

// Polls pred every 5 ms until it holds or the timeout passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string TempPath(const std::string& name);

// What the ffmpeg command line decodes from an H.264 elementary stream file (start codes, NAL
// units of other kinds in between): its pictures' plane hashes in display order; empty, with a
// test failure, when it reports an error.
std::vector<PlaneHashes> FfmpegPictures(const std::string& path, uint32_t width, uint32_t height);
// The frames ffprobe counts in that file by decoding it.
int FfprobeFrameCount(const std::string& path);
// For each picture in display order, the number of its frame in the file (decode order).
std::vector<int> FfprobeDecodeOrder(const std::string& path);

// Counts what libavcodec logs at error level in this process while it lives.
class AvErrorCount {
 public:
  AvErrorCount();
  ~AvErrorCount();
  int Count() const;
};
std::string WriteRecord(const std::string& name, const vxrec::Options& options,
                        vxrec::Record* record = nullptr);

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens a record file on port and waits for its index.
  void OpenIndexed(int port, const std::string& path);
  static constexpr tagRect kRect{0, 0, 352, 288};
};

}  // namespace vxtest
