/*
 * Starts and stops previews for the control requests. A start runs on a registration thread while
 * the caller blocks until the verdict is posted. A stop takes the sink out of the registry first
 * and calls the application afterwards; if that leaves the stream without sinks and a stop
 * callback is set, its queue and rate control are cleared too.
 */
#include "PreviewCtrl.h"

#include <semaphore.h>

#include <cerrno>
#include <mutex>

#include "AppCallback.h"
#include "Queue.h"
#include "PreviewStartArg.h"

namespace hoxen {

int StartPreview(uint32_t session, int stream, int mode, uint32_t* address, uint16_t* port) {
  if (session == 0 || !ValidStream(stream)) return 0;
  sem_t verdict;
  sem_init(&verdict, 0, 0);
  // The block and its semaphore live on this stack frame, so the function must not return before
  // the thread has posted.
  PREVIEW_START_ARG arg{session, stream, mode, address, port, &verdict, 1};
  if (!CPreview::Instance().SpawnRegistration(PreviewFunc, &arg)) {
    sem_destroy(&verdict);
    return 0;
  }
  // A signal can end sem_wait early with EINTR; leaving then would destroy a semaphore the thread
  // has yet to post.
  while (sem_wait(&verdict) != 0 && errno == EINTR) {
  }
  sem_destroy(&verdict);
  return arg.result;
}

int StopPreview(uint32_t session, int stream, int mode, uint32_t address, uint16_t port) {
  if (!ValidStream(stream)) return 0;
  CPreview& registry = CPreview::Instance();
  uint32_t eventAddress = 0;
  int removed;
  {
    // The scope drops the sink and registry locks before the application callbacks below run.
    SinkChange change(registry, stream);
    const int close = registry.ChooseClose(session, mode, address, port);
    removed = registry.DeRegisterClient(session, stream, mode, address, port, close, &eventAddress);
  }
  if (!removed) return 0;
  // Stream 5 is reported as channel 2, as is stream 4.
  ReportDisconnect(stream / 2, eventAddress);
  ServerStopCallBack stop = registry.StopCallback();
  if (registry.GetChannelPreviewNum(stream) == 0 && stop) {
    CallApp(stop, stream);
    g_nChannelOpen[stream] = CHANOPEN_IDLE;
    QueueDestroy(stream);
    std::lock_guard<std::recursive_mutex> sinks(registry.SinkLock(stream));  // the sender's state
    ClearRateControl(stream);
  }
  return removed;
}

int StopSession(uint32_t session, uint32_t peerAddress) {
  return CPreview::Instance().DeRegisterSession(session, peerAddress);
}

int GetChannelMCastClientNum(int stream) { return CPreview::Instance().GetChannelMCastPreviewNum(stream); }
int GetChannelMCastDesc(int stream, SINKSTAT* out) {
  return CPreview::Instance().GetChannelMCastDesc(stream, out);
}

}  // namespace hoxen
