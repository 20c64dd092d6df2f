// An application linked against the shared library: the exports resolve from libqueltan.so and
// it talks to a server as the static copy in the other suites does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "VXClientNet.h"
#include "VX_ZORNSERVER.h"
#include "WireClient.h"

namespace {

TEST(SharedLibrary, StartsAsksTheServerAndCleansUp) {
  Dl_info where{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Net_ClientStartup), &where), 0);
  EXPECT_NE(std::string(where.dli_fname).find("libqueltan.so"), std::string::npos) << where.dli_fname;
  const uint16_t control = wire::FreePort();
  uint16_t data;
  do data = wire::FreePort();
  while (data == control);
  ASSERT_EQ(Net_ServerSetNetPort(control, data), 0);
  SERVER_START_PARAM p{};
  p.channelCount = 6;
  p.idleTimeoutMinutes = 1;
  ASSERT_EQ(Net_ServerStart(&p), 0);
  EXPECT_EQ(Net_ClientGetSdkVersion(), 0x02090519);
  EXPECT_EQ(Net_ClientSetNetPort(control, wire::FreePort()), 0);
  ASSERT_EQ(Net_ClientStartup(352, 288, nullptr), 0);
  EXPECT_EQ(Net_ClientGetServerChanNum("127.0.0.1"), 6);
  EXPECT_EQ(Net_ClientCleanup(), 0);
  EXPECT_EQ(Net_ClientCleanup(), -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_STATE);
  Net_ServerStop();
}

}  // namespace
