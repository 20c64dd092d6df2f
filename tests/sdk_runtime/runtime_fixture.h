// The environment of the suites that bring the simulated boards up: the SDK's load steps (the
// working directory becomes the suite's own directory, which holds DSPIMG.LIB), a no-signal
// picture, the SDK log in a scratch directory, and a stream callback that keeps what it is given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "request_trace.h"

namespace rt {

// Registered once per suite with ::testing::AddGlobalTestEnvironment (see RT_SDK_ENVIRONMENT):
// the simulated boards and firmware faults (KETRASIM_BOARDS, "" for the default boards;
// KETRASIM_FAULTS; read when the first node opens), then the load steps.
void SetUpSdk(const char* boards, const char* faults);
void TearDownSdk();
// Everything the SDK log files hold.
std::string ReadSdkLog();

struct Frame {
  uint32_t channel;
  uint32_t type;
  std::vector<uint8_t> data;
};

// The stream callback's record of deliveries, per global channel.
class FrameSink {
 public:
  static FrameSink& Instance();
  static int Callback(UINT channel, BYTE* data, UINT type, UINT length, void* user);
  void Clear();
  std::vector<Frame> Frames(uint32_t channel);
  size_t Count(uint32_t channel, uint32_t typeMask);
  // Waits until `done` holds for the frames of `channel`, at most `timeoutMs`.
  bool WaitFor(uint32_t channel, const std::function<bool(const std::vector<Frame>&)>& done, int timeoutMs);

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Frame> m_frames[256];
};

// Calls fetch, a request for a DSP's raw or coded picture, until it returns 0, at most 25 times,
// and gives its last result. The SDK waits 200 ms for the picture, which the simulated board may
// not deliver in time on a loaded machine.
int FetchPicture(const std::function<int()>& fetch);

// Requests of the trace with these request numbers only.
std::vector<TracedRequest> Only(const std::vector<TracedRequest>& trace, std::initializer_list<uint32_t> nrs);
// Requests of the trace that the calling thread sent (not the device threads' own).
std::vector<TracedRequest> FromThisThread(const std::vector<TracedRequest>& trace);

}  // namespace rt

// A gtest environment that runs SetUpSdk and TearDownSdk around the suite.
#define RT_SDK_ENVIRONMENT(boards, faults)                                                       \
  namespace {                                                                                    \
  struct RtSdkEnvironment : ::testing::Environment {                                             \
    void SetUp() override { rt::SetUpSdk(boards, faults); }                                      \
    void TearDown() override { rt::TearDownSdk(); }                                              \
  };                                                                                             \
  const auto* const g_rtEnvironment = ::testing::AddGlobalTestEnvironment(new RtSdkEnvironment); \
  }
