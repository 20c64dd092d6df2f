// What a stopped server gives back: after a burst of clients, each of whose sessions parsed a
// message (and so allocated a 512008-byte parser buffer), Net_ServerStop leaves no more heap in
// use than a stop before the burst did.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "ServerFixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VX_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef VX_SANITIZER_ALLOCATOR
// The sanitizers' allocator serves malloc; its runtime tells the bytes in use (not every
// compiler ships the header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using fixture::ServerTest;

// Heap bytes in use by the process, from the allocator that serves malloc.
size_t HeapInUse() {
#ifdef VX_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

constexpr int kClients = 24;
constexpr size_t kParserBuffer = 512008;

class Release : public ServerTest {};

TEST_F(Release, StopGivesBackTheParserBuffersOfABurst) {
  // A first start and stop makes what lives as long as the library.
  StartServer(2);
  Net_ServerStop();
  const size_t before = HeapInUse();

  StartServer(2);
  {
    std::vector<std::unique_ptr<wire::Control>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<wire::Control>());
      Connect(*clients.back());
      wire::Reply r;
      ASSERT_TRUE(clients.back()->Request(4, 12, 1, {}, r)) << i;
    }
  }
  ASSERT_TRUE(WaitSessions(0));
  Net_ServerStop();
  started = false;
  const size_t after = HeapInUse();
  EXPECT_LT(after, before + kClients * kParserBuffer / 4)
      << (after - before) / 1024 << " KiB more in use after the stop";
}

}  // namespace
