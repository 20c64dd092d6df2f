// An application linked against the shared library: the exports resolve from libqueltan.so and
// it talks to a server as the static copy in the other suites does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "ServerSide.h"
#include "VXClientNet.h"

namespace {

TEST(SharedLibrary, StartsAsksTheServerAndCleansUp) {
  Dl_info where{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Net_ClientStartup), &where), 0);
  EXPECT_NE(std::string(where.dli_fname).find("libqueltan.so"), std::string::npos) << where.dli_fname;
  cfix::Server server;
  ASSERT_TRUE(server.Start(6)) << server.why;
  EXPECT_EQ(Net_ClientGetSdkVersion(), 0x02090519);
  EXPECT_EQ(Net_ClientSetNetPort(server.control, wire::FreePort()), 0);
  ASSERT_EQ(Net_ClientStartup(352, 288, nullptr), 0);
  EXPECT_EQ(Net_ClientGetServerChanNum("127.0.0.1"), 6);
  EXPECT_EQ(Net_ClientCleanup(), 0);
  EXPECT_EQ(Net_ClientCleanup(), -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_STATE);
}

}  // namespace
