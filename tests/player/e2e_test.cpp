// libstrell.so as an application links it: a generated record file played from open to its
// end with seeks and steps, every shown picture checked against libavcodec's own decode.
#include "clipgen.h"
#include "recgen.h"
#include "ref_decoder.h"
#include "strell.h"

#include <vxrender_null.h>

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

std::mutex g_lock;
struct ShownPicture {
  std::vector<uint8_t> luma;
  vxtest::PlaneHashes planes;
};
std::vector<ShownPicture> g_shown;
std::atomic<int> g_ends{0};

void OnPicture(int, const uint8_t* y, const uint8_t* u, const uint8_t* v, const int strides[3], int w, int h,
               void*) {
  const uint8_t* const planes[3] = {y, u, v};
  vxtest::Picture p = vxtest::FromPlanes(planes, strides, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  const vxtest::PlaneHashes hashes = vxtest::HashPlanes(p);
  std::lock_guard<std::mutex> g(g_lock);
  g_shown.push_back({std::move(p.luma), hashes});
}
void OnEnd(int) { ++g_ends; }

size_t Shown() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_shown.size();
}

bool WaitFor(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(LibStrell, OpenSeekStepPlayToTheEnd) {
  av_log_set_level(AV_LOG_ERROR);
  vx_clip_params p{352, 288, 50, 60, 12, 100};
  vx_clip clip;
  ASSERT_EQ(vx_clip_generate(&p, &clip), 0) << vx_clip_error();
  std::vector<vxtest::Picture> ref;
  vxtest::RefDecoder dec;
  for (uint32_t i = 0; i < clip.frame_count; ++i)
    dec.Decode(clip.frames[i].data, clip.frames[i].length, &ref);
  dec.Flush(&ref);
  ASSERT_EQ(ref.size(), 60u);

  vxrec::Options o;
  o.audio = true;
  vxrec::Record rec;
  std::string error;
  ASSERT_TRUE(vxrec::Build(clip, o, &rec, &error)) << error;
  char path[] = "recordXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, rec.bytes.data(), rec.bytes.size()), static_cast<ssize_t>(rec.bytes.size()));
  close(fd);

  render_null_set_video_hook(OnPicture, nullptr);
  ASSERT_EQ(Strell_Init(352, 288, 1), 0);
  const int port = 9;
  ASSERT_EQ(Strell_SetFileEndCallBack(port, OnEnd), 0);
  ASSERT_EQ(Strell_OpenFile(port, path), 0);
  ASSERT_TRUE(WaitFor([&] { return Strell_GetFileFrames(port) == 60; }));
  long w = 0, h = 0;
  ASSERT_EQ(Strell_GetPictureSize(port, &w, &h), 0);
  EXPECT_EQ(w, 352);
  EXPECT_EQ(h, 288);
  ASSERT_EQ(Strell_Play(port, tagRect{0, 0, 352, 288}), 0);
  ASSERT_TRUE(WaitFor([] { return Shown() > 0; }));
  ASSERT_EQ(Strell_Pause(port, 1), 0);
  // Pictures of the play that were already on their way to the output when the pause came may
  // still be shown after it: they are the ones after the last shown, in order.
  int32_t played = -1;
  {
    std::lock_guard<std::mutex> g(g_lock);
    played = vx_clip_read_counter(g_shown.back().luma.data(), 352, 352, 288);
  }

  auto expectShown = [&](size_t at, uint32_t frame) {
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(g_lock);
      while (at < g_shown.size() && played >= 0 &&
             vx_clip_read_counter(g_shown[at].luma.data(), 352, 352, 288) == played + 1)
        ++at, ++played;
      return g_shown.size() > at;
    })) << "frame " << frame;
    played = -1;  // a jump's picture ends the play's
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_EQ(vx_clip_read_counter(g_shown[at].luma.data(), 352, 352, 288),
              static_cast<int32_t>(100 + frame));
    EXPECT_EQ(g_shown[at].planes, vxtest::HashPlanes(ref[frame])) << "frame " << frame;
  };
  for (uint32_t frame : {45u, 12u, 13u, 59u, 30u}) {
    const size_t at = Shown();
    ASSERT_EQ(Strell_SetCurrentFrameNum(port, frame), 0);
    expectShown(at, frame);
  }
  size_t at = Shown();
  ASSERT_EQ(Strell_OneByOne(port), 0);
  expectShown(at, 31);
  at = Shown();
  ASSERT_EQ(Strell_OneByOneBack(port), 0);
  expectShown(at, 30);

  // On to the end at normal speed: frames 31..59 in order, then one end report.
  at = Shown();
  ASSERT_EQ(Strell_Play(port, tagRect{0, 0, 352, 288}), 0);
  ASSERT_EQ(Strell_Pause(port, 0), 0);
  ASSERT_TRUE(WaitFor([] { return g_ends == 1; }));
  // The end is reported while the decoder holds at most the last frame.
  ASSERT_TRUE(WaitFor([&] { return Shown() - at >= 29; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Shown() - at, 29u);
  for (uint32_t i = 0; i < 29; ++i) expectShown(at + i, 31 + i);
  EXPECT_EQ(Strell_GetCurrentFrameNum(port), 59);

  ASSERT_EQ(Strell_Stop(port), 0);
  ASSERT_EQ(Strell_CloseFile(port), 0);
  ASSERT_EQ(Strell_DeInit(), 0);
  render_null_set_video_hook(nullptr, nullptr);
  EXPECT_EQ(g_ends, 1);
  unlink(path);
  vx_clip_free(&clip);
}

}  // namespace
