// A started server and client on loopback, and the pictures the player shows.
#pragma once

#include <mutex>
#include <vector>

#include "ClientFixture.h"
#include "ServerSide.h"
#include "ref_decoder.h"
#include "vxrender_null.h"

namespace cfix {

class Loopback : public cfix::ClientTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start(8, "5"));
    StartClient(server.control);
  }
  void TearDown() override {
    cfix::ClientTest::TearDown();
    server.Stop();
  }
  // Waits until the server counts the preview of channel, so pushes reach it.
  bool WaitServing(int channel) {
    return WaitFor([&] {
      int n = 0;
      return Net_ServerGetChannelPreviewNum(channel, 3, &n) == 0 && n >= 1;
    });
  }
  cfix::Server server;
};

// The pictures the renderer was given, in order: the luma plane (it carries the frame counter)
// and the hashes of all three planes, for comparison with a reference decoder's pictures.
inline std::mutex g_picLock;
inline std::vector<std::vector<uint8_t>> g_pictures;
inline std::vector<vxtest::PlaneHashes> g_planes;
inline void OnPicture(int, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h, void*) {
  const vxtest::PlaneHashes planes =
      vxtest::HashPlanes(y, u, v, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  std::lock_guard<std::mutex> l(g_picLock);
  g_pictures.emplace_back(y, y + w * h);
  g_planes.push_back(planes);
}
inline void ClearPictures() {
  std::lock_guard<std::mutex> l(g_picLock);
  g_pictures.clear();
  g_planes.clear();
}

}  // namespace cfix
