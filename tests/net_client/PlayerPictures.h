// The pictures the player shows of a preview or a recording, checked against what a reference
// decoder makes of the pushed frames.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "ClientFixture.h"
#include "ServerSide.h"
#include "ref_decoder.h"
#include "clipgen.h"
#include "vxrender_null.h"

namespace cfix {

// The pictures the renderer was given, in order: the luma plane (it carries the frame counter)
// and the hashes of all three planes.
inline std::mutex g_picLock;
inline std::vector<std::vector<uint8_t>> g_pictures;
inline std::vector<vxtest::PlaneHashes> g_planes;
inline void OnPicture(int, const uint8_t* y, const uint8_t* u, const uint8_t* v, const int strides[3], int w,
                      int h, void*) {
  const uint8_t* const planes[3] = {y, u, v};
  vxtest::Picture p = vxtest::FromPlanes(planes, strides, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  const vxtest::PlaneHashes hashes = vxtest::HashPlanes(p);
  std::lock_guard<std::mutex> l(g_picLock);
  g_pictures.push_back(std::move(p.luma));
  g_planes.push_back(hashes);
}

// Records what the renderer is given while it lives, from an empty list.
class ShownPictures {
 public:
  ShownPictures() {
    std::lock_guard<std::mutex> l(g_picLock);
    g_pictures.clear();
    g_planes.clear();
    render_null_set_video_hook(OnPicture, nullptr);
  }
  ~ShownPictures() { render_null_set_video_hook(nullptr, nullptr); }
  ShownPictures(const ShownPictures&) = delete;
  ShownPictures& operator=(const ShownPictures&) = delete;

  // The reference decoder's pictures of the clip's frames [from, to) (the bare units).
  static std::vector<vxtest::Picture> Reference(const Clip& clip, uint32_t from, uint32_t to) {
    std::vector<vxtest::Picture> ref;
    vxtest::RefDecoder dec;
    for (uint32_t i = from; i < to; ++i)
      dec.Decode(clip.clip.frames[i].data, clip.clip.frames[i].length, &ref);
    dec.Flush(&ref);
    return ref;
  }

  // Waits until at least `least` pictures were shown, then checks each against ref: its frame
  // counter (first + its place) and all three planes. No more than ref may come.
  static void Expect(const std::vector<vxtest::Picture>& ref, size_t least, int32_t first) {
    const bool all = WaitFor(
        [&] {
          std::lock_guard<std::mutex> l(g_picLock);
          return g_planes.size() >= least;
        },
        10000);
    std::lock_guard<std::mutex> l(g_picLock);
    EXPECT_TRUE(all) << g_planes.size() << " pictures shown, " << least << " expected";
    EXPECT_LE(g_planes.size(), ref.size());
    for (size_t i = 0; i < g_planes.size() && i < ref.size(); ++i) {
      EXPECT_EQ(vx_clip_read_counter(g_pictures[i].data(), ref[i].width, ref[i].width, ref[i].height),
                first + static_cast<int32_t>(i));
      EXPECT_TRUE(g_planes[i] == vxtest::HashPlanes(ref[i])) << "picture " << i;
    }
  }
};

}  // namespace cfix
