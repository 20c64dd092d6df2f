// What the SDK asks of its device nodes, seen from inside the suite: the suite's own open() and
// ioctl() record every request on "/dev/ketra%d" (node, request number, input block) and pass
// it on to the simulation (libketrasim.so, preloaded). A node can be hidden, so that its open
// fails as a missing node does.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace rt {

struct TracedRequest {
  int node;
  uint32_t nr;
  std::vector<uint8_t> input;
  std::thread::id thread;  // the thread that sent it
};

// Every request since the last call, in the order they were sent.
std::vector<TracedRequest> TakeTrace();
// Opens of "/dev/ketra<node>" fail with ENOENT from now on.
void HideNode(int node);
// Request `nr` on `node` fails with EIO (without reaching the driver) until ClearFailures.
void FailRequest(int node, uint32_t nr);
void ClearFailures();
// The next requests `nr` on `node` do not reach the driver: each takes the next of `replies` as
// its output (and its returned size) and succeeds. ClearFailures drops what is left.
void ScriptReplies(int node, uint32_t nr, const std::vector<std::vector<uint8_t>>& replies);
// Runs `hook` on the sending thread after each request answered by the driver, before the SDK
// sees the answer, until it is replaced (null: none): a suite widens the window between a
// request and what its sender does next.
void AfterEachRequest(std::function<void(const TracedRequest&)> hook);
// The node number of an open descriptor of "/dev/ketra%d", or -1.
int NodeOfFd(int fd);

}  // namespace rt
