// A started server and client on loopback.
#pragma once

#include "ClientFixture.h"
#include "ServerSide.h"

namespace cfix {

class Loopback : public cfix::ClientTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start(8, "5")) << server.why;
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

}  // namespace cfix
