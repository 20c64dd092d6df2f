// The exports of the player library.
#include "vxzorplay.h"

#include "apiframe.h"
#include "callback.h"
#include "data.h"
#include "display.h"
#include "play.h"
#include "playmanage.h"
#include "plcallback.h"
#include "segvguard.h"

#include <pelmor.h>
#include <vxrender.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <thread>

std::atomic<int> g_isInited{0};
std::atomic<int> g_nLastErrorCode{0};
std::atomic<int> g_nUseSDL{0};
std::atomic<int> g_dwFunDep[kPorts] = {};
// PELMOR_FAIL also means that the debug side is not registered yet. An Init that fails later
// leaves the handle set, and the next attempt then skips the registration.
uint32_t g_PTestHandle = PELMOR_FAIL;
// Bytes offered through the input exports, per port: [0] sums the refused blocks, [1] the accepted
// ones. The sums wrap at 32 bits.
std::atomic<uint32_t> g_DataFluency[kPorts][2] = {};

namespace {

// Guards the pointer ferr as well as the writes, so a line cannot go to a file that Strell_DeInit
// is closing.
std::mutex g_logLock;
FILE* ferr = nullptr;  // "StrellkitError.LOG", opened by Strell_Init

constexpr int kFail = -1;

// 1-based number of the first true condition, 0 when none is.
uint32_t FirstBad(std::initializer_list<bool> bad) {
  // {false, true, true} gives 2. Callers put a literal false where an argument has no check, which
  // keeps the later numbers in step with the argument positions. All conditions are evaluated
  // before the call, so one cannot rely on an earlier one having passed.
  uint32_t n = 1;
  for (bool b : bad) {
    if (b) return n;
    ++n;
  }
  return 0;
}

bool BadPort(int port) { return !CVXPLAY_MANAGE::ValidPort(port); }

// Success and the returned value travel separately, so an export can fail with a value other than
// -1, as Strell_OpenStream does with 1.
template <class R = int>
OpResult<R> Ok(R r = R{}) {
  return {true, r};
}
template <class R = int>
OpResult<R> Failed(R r = static_cast<R>(kFail)) {
  return {false, r};
}
OpResult<int> NoPort() {
  SetLastError(STRELL_ERR_NO_PORT);
  return Failed();
}
// Turns the convention of the engine and data calls, where nonzero is success, into that of the
// exports, where 0 is. Results that already use 0 for success must not go through here.
OpResult<int> Done(int r) { return r ? Ok() : Failed(); }

CVXPlay* Engine(int port) { return g_cVXPlayManage.Play(port); }
bool Complete(int port) { return g_cVXPlayManage.CheckPort(port, 0) == 0; }
// With 1, CheckPort may make the port's objects; with 0, as in Complete, it only tests for them.
// After a true result the callers use the objects without null tests.
bool Create(int port) { return g_cVXPlayManage.CheckPort(port, 1) == 0; }

// An export on the port's play engine: NO_PORT when it has none.
template <class F>
int OnEngine(const ExportRule& rule, int port, uint32_t bad, const FUN_PARAM& params, F f) {
  // The engine is looked up inside the body and not before RunExport, so the pointer belongs to
  // the moment the body runs.
  return RunExport(rule, port, bad, params, kFail, [&]() -> OpResult<int> {
    CVXPlay* play = Engine(port);
    return play ? f(play) : NoPort();
  });
}

// An export that needs all three objects of the port: NO_PORT otherwise.
template <class F>
int OnComplete(const ExportRule& rule, int port, uint32_t bad, const FUN_PARAM& params, F f) {
  return RunExport(rule, port, bad, params, kFail,
                   [&]() -> OpResult<int> { return Complete(port) ? f(Engine(port)) : NoPort(); });
}

int KeyFrameExport(uint32_t index, int port, unsigned long value, unsigned long type, FRAME_POS* pos,
                   bool next) {
  // Both key-frame exports come through here and differ only in the search they call. The false in
  // the list stands for value, which has no check, so a bad type is reported as 3 and a null pos
  // as 4.
  const bool badType = type != KEYFRAME_BY_FRAME && type != KEYFRAME_BY_TIME;
  return RunExport(ExportRule{index, Accepts::kFile}, port, FirstBad({BadPort(port), false, badType, !pos}),
                   Params(port, value, type, pos), kFail, [&]() -> OpResult<int> {
                     CVXAVData* data = g_cVXPlayManage.Data(port);
                     if (!data) return NoPort();
                     const uint32_t v = static_cast<uint32_t>(value);
                     const uint32_t t = static_cast<uint32_t>(type);
                     const int found =
                         next ? data->GetNextKeyFramePos(v, t, pos) : data->GetKeyFramePos(v, t, pos);
                     return Done(found);
                   });
}

// The call's arguments with a path recorded as a string of its own length (empty when null).
template <class... Args>
FUN_PARAM ParamsWithPath(const char* path, const Args&... args) {
  // The parameters are built before RunExport sees the argument checks, so a null path has to be
  // handled here. The path goes behind the other arguments, and its recorded length leaves out the
  // terminator.
  FUN_PARAM p = Params(args...);
  // Static because the record keeps the pointer and is returned to the caller.
  static const char kEmpty[1] = "";
  p.pParam[p.dwParamNum] = path ? path : kEmpty;
  p.dwParamLen[p.dwParamNum] = path ? static_cast<uint32_t>(std::strlen(path)) : 0;
  ++p.dwParamNum;
  return p;
}

// Switches the audio of every port with a play engine off.
void AllSoundOff() {
  // Ports without an engine are passed over. The sound owner is not changed here; callers set it
  // afterwards.
  for (int port = 0; port < kPorts; ++port)
    if (CVXPlay* play = Engine(port)) play->SetDecAudio(0);
}

bool MixMode() { return g_cVXPlayManage.m_nSoundOwner == SOUND_OWNER_MIX; }

// Strell_OpenSound and Strell_CloseSound: in mix mode, one port's audio switch.
int MixSwitch(uint32_t index, Accepts accepts, int port, int on) {
  // The body takes m_apiMutex itself through LockApi. A std::mutex is not recursive, so RunExport
  // must not already hold it here.
  return RunExport(ExportRule{index, accepts, Moves::kNone, false, false}, port, FirstBad({BadPort(port)}),
                   Params(port), kFail, [&]() -> OpResult<int> {
                     if (!MixMode()) return Failed();
                     std::unique_lock<std::mutex> g(g_cVXPlayManage.m_apiMutex, std::defer_lock);
                     // LockApi fails when a play thread asks while its own port is being stopped;
                     // the switch is then left as it was.
                     if (!LockApi(g)) return Failed();
                     CVXPlay* play = Engine(port);
                     return play && play->SetDecAudio(on) ? Ok() : Failed();
                   });
}

// Given to RunExport by the open exports, to bring a port that is still in use back to idle. The
// stream bit decides which close fits, and both closes in turn hand over StopBeforeClose for a
// port that is still playing.
void CloseBeforeOpen(int port, int state) {
  if (state & PORT_STREAM_BIT)
    Strell_CloseStream(port);
  else
    Strell_CloseFile(port);
}

using InputFn = int (CVXPlay::*)(const uint8_t*, unsigned long);

// The three stream input exports: no API lock; the engine's input call runs guarded, and a
// fault in it counts as a refused block.
int InputExport(uint32_t index, const char* faultLine, InputFn input, int port, unsigned char* buf,
                unsigned long len) {
  // A length beyond the range of long turns negative here and is refused together with the ones
  // larger than the ring.
  const long signedLen = static_cast<long>(len);
  const bool badLen = signedLen < 0 || signedLen > static_cast<long>(kRingMaxSize);
  return RunExport(ExportRule{index, Accepts::kStreamPlaying, Moves::kNone, true, false}, port,
                   FirstBad({BadPort(port), !buf, badLen}), Params(port, buf, len), kFail,
                   [&]() -> OpResult<int> {
                     // Taken before the engine is looked up and held to the end of the body. As no
                     // API lock is held here, this is what keeps the engine and the ring in place
                     // while Strell_CloseStream detaches the port.
                     const auto use = g_cVXPlayManage.Use(port);
                     CVXPlay* play = Engine(port);
                     if (!play) return NoPort();
                     int accepted = 0;
                     if (!RunGuarded([&] { accepted = (play->*input)(buf, len); })) {
                       LogError(faultLine);
                       // The input call may have set the flag before it faulted, so it is cleared
                       // again.
                       accepted = 0;
                     }
                     const uint32_t n = static_cast<uint32_t>(len);
                     g_DataFluency[port][accepted ? 1 : 0].fetch_add(n, std::memory_order_relaxed);
                     return accepted ? Ok() : Failed();
                   });
}
void StopBeforeClose(int port, int) { Strell_Stop(port); }

}  // namespace

// The playing and stopped groups do not cover opened ports. kFile takes the three file states,
// playing or not, and no stream state; a value outside the enumeration is refused.
bool StateAccepted(Accepts accepts, int s) {
  switch (accepts) {
    case Accepts::kAny:
      return true;
    case Accepts::kIdle:
      return s == PORT_IDLE;
    case Accepts::kNotIdle:
      return s != PORT_IDLE;
    case Accepts::kPlaying:
      return s == PORT_FILE_PLAYING || s == PORT_STREAM_PLAYING;
    case Accepts::kFilePlaying:
      return s == PORT_FILE_PLAYING;
    case Accepts::kStreamPlaying:
      return s == PORT_STREAM_PLAYING;
    case Accepts::kFile:
      return s == PORT_FILE_OPENED || s == PORT_FILE_PLAYING || s == PORT_FILE_STOPPED;
    case Accepts::kFileStopped:
      return s == PORT_FILE_STOPPED;
    case Accepts::kStreamStopped:
      return s == PORT_STREAM_STOPPED;
  }
  return false;
}

// A plain lock on a play thread could hang for good: Strell_Stop joins that thread while the API
// mutex is held. A thread that belongs to a port therefore polls every millisecond and gives up
// once its engine is gone or stopped. On false the lock is not held, and the caller must leave
// shared state alone.
bool LockApi(std::unique_lock<std::mutex>& lock) {
  const long own = CVXPlay::OwnPort();
  if (own < 0) {
    lock.lock();
    return true;
  }
  while (!lock.try_lock()) {
    const CVXPlay* play = g_cVXPlayManage.Play(own);
    if (!play || play->GetPlayState() == PLAY_STATE_STOP) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int StateAfter(Moves moves, int before) {
  // The stream bit of the old state keeps a port on its side: kPlaying turns an opened stream into
  // PORT_STREAM_PLAYING and an opened file into PORT_FILE_PLAYING. The two open moves and kIdle do
  // not depend on it.
  const bool stream = (before & PORT_STREAM_BIT) != 0;
  switch (moves) {
    case Moves::kNone:
      return before;
    case Moves::kFileOpened:
      return PORT_FILE_OPENED;
    case Moves::kStreamOpened:
      return PORT_STREAM_OPENED;
    case Moves::kPlaying:
      return stream ? PORT_STREAM_PLAYING : PORT_FILE_PLAYING;
    case Moves::kStopped:
      return stream ? PORT_STREAM_STOPPED : PORT_FILE_STOPPED;
    case Moves::kIdle:
      return PORT_IDLE;
  }
  return before;
}

void LogWrite(const void* data, size_t len) {
  std::lock_guard<std::mutex> g(g_logLock);
  // Without an open log the text is dropped silently, so callers may log before Strell_Init and
  // after Strell_DeInit.
  if (!ferr) return;
  std::fwrite(data, 1, len, ferr);
  // Flushed after each write, so the last lines are handed to the system even if the process dies
  // soon after.
  std::fflush(ferr);
}

void LogError(const char* what) {
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_s(&t, &now);
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%d.%d %d:%d:%d : %s\r\n", t.tm_mon + 1, t.tm_mday,
                              t.tm_hour, t.tm_min, t.tm_sec, what);
  // snprintf returns the length the full line would have had. For 200 the minimum gives 159, the
  // characters that really are in the buffer; such a line also loses its line end.
  if (n > 0) LogWrite(line, std::min(static_cast<size_t>(n), sizeof line - 1));  // a long one is cut
}

extern "C" {

// ---- Library ------------------------------------------------------------------------------

int Strell_Init(int width, int height, int useRender) {
  // A second call without Strell_DeInit in between fails and changes nothing, and sets no error
  // code here.
  if (g_isInited) return kFail;
  if (g_PTestHandle == PELMOR_FAIL) {
    {
      // Kept open when an earlier Init held no monitor slot either.
      std::lock_guard<std::mutex> g(g_logLock);
      if (!ferr) ferr = std::fopen("StrellkitError.LOG", "ab");
    }
    // Records and tables are reset before db_plcallback is registered, because debug requests may
    // come in from then on.
    ResetFunctionRecords();
    ResetDebugTables();
    g_PTestHandle = pelmor_Init("strell.so");
    pl_SetFunction();
    pelmor_RegisterDebugCB(g_PTestHandle, db_plcallback);
  }
  // Packs both sizes into one recorded value, the height in the upper half: 640 x 480 gives
  // 0x1E000000280. The casts to uint32_t keep a negative width from spreading its sign bits over
  // the height.
  const int64_t size = static_cast<int64_t>(static_cast<uint32_t>(width)) |
                       static_cast<int64_t>(static_cast<uint32_t>(height)) << 32;
  return RunExport(
      ExportRule{0, Accepts::kAny, Moves::kNone, false, false}, 0, 0, Params(size, useRender), kFail,
      [&]() -> OpResult<int> {
        if (useRender == 1) {
          const int16_t rect[4] = {0, 0, static_cast<int16_t>(width), static_cast<int16_t>(height)};
          // A renderer that fails to start leaves g_isInited at 0, so Strell_Init can be called
          // again.
          if (render_init(kPorts, rect) != 0) {
            SetLastError(STRELL_ERR_RENDER_INIT);
            return Failed();
          }
          // Once per start: the ports play on without sound.
          if (const char* why = render_sound_error()) LogError(why);
          g_nUseSDL = 1;
        } else {
          g_nUseSDL = 0;
        }
        // Set last, when the renderer choice is settled, because other exports take it as the sign
        // that the library is ready.
        g_isInited = 1;
        return Ok();
      });
}

int Strell_DeInit(void) {
  if (!g_isInited) {
    SetLastError(STRELL_ERR_NOT_INIT);
    return kFail;
  }
  // The renderer is closed only if Strell_Init started it, and the flag is cleared so that
  // Strell_SetDisplay is refused from here on.
  if (g_nUseSDL) {
    render_close_all();
    g_nUseSDL = 0;
  }
  pelmor_DeInit(g_PTestHandle);  // no debug request runs after it
  // Back to PELMOR_FAIL, so that the next Strell_Init opens the log and registers the debug side
  // anew.
  g_PTestHandle = PELMOR_FAIL;
  CloseRecordFiles();
  {
    std::lock_guard<std::mutex> g(g_logLock);
    if (ferr) std::fclose(ferr);
    // Cleared under the lock together with the close; LogWrite tests this pointer and drops later
    // lines.
    ferr = nullptr;
  }
  // Cleared last, so a Strell_Init on another thread is refused until the teardown is done.
  g_isInited = 0;
  return 0;
}

// This and the next three exports do not go through RunExport, so they answer before Strell_Init
// as well and leave the last error code as it is.
int Strell_GetLastErrorCode(void) { return g_nLastErrorCode; }
int Strell_GetSdkVersion(void) { return static_cast<int>(g_cVXPlayManage.GetSdkVersion()); }
int Strell_GetFileHeadLength(void) { return static_cast<int>(kRecordHeadLength); }
int Strell_ThrowBFrameNum(void) { return 0; }

// Checks initialisation and port by hand instead of using RunExport. The value is kept in the
// manager per port and not in an engine, so the port needs no objects yet.
int Strell_SetPicQuality(int port, int quality) {
  if (!g_isInited) {
    SetLastError(STRELL_ERR_NOT_INIT);
    return kFail;
  }
  if (BadPort(port)) {
    SetLastError(STRELL_ERR_PARA);
    return kFail;
  }
  g_cVXPlayManage.m_nPicQuality[port] = quality;
  return 0;
}

int Strell_GetPicQuality(int port, int* quality) {
  return RunExport(ExportRule{33}, port, FirstBad({BadPort(port), !quality}), Params(port, quality), kFail,
                   [&]() -> OpResult<int> {
                     *quality = g_cVXPlayManage.m_nPicQuality[port];
                     return Ok();
                   });
}

// Returns 1 for success and 0 for failure, unlike most exports. An unknown command, or a channel
// outside 0..kPorts - 1, is ignored and still gives 1 when the port is complete.
int Strell_DoCustomCmd(int port, int cmd, int* data, int size) {
  if (BadPort(port)) return 0;
  // Held across the call because no API lock is taken here; the data source must not be detached
  // between the test and its use.
  const auto use = g_cVXPlayManage.Use(port);
  if (!Complete(port)) {
    SetLastError(STRELL_ERR_NO_PORT);
    return 0;
  }
  if (cmd == CUSTOM_CMD_SET_CHANNEL && data && size == 4 && *data >= 0 && *data < kPorts)
    g_cVXPlayManage.Data(port)->SetChannel(*data);
  return 1;
}

// ---- Record files -------------------------------------------------------------------------

int Strell_OpenFile(int port, char* path) {
  // Set by Open inside the locked part and acted on after it, so it has to live outside the
  // lambda.
  bool fileRef = false;
  const int r = RunExport(
      ExportRule{3, Accepts::kIdle, Moves::kFileOpened}, port, FirstBad({BadPort(port), !path}),
      Params(port, path), kFail,
      [&]() -> OpResult<int> {
        // The port may have no objects yet, and the next step uses its data source without a null
        // test.
        if (!Create(port)) {
          SetLastError(STRELL_ERR_PARA);
          return Failed();
        }
        if (!g_cVXPlayManage.Data(port)->Open(port, path, &fileRef)) {
          SetLastError(STRELL_ERR_OPEN_FILE);
          return Failed();
        }
        return Ok();
      },
      CloseBeforeOpen);
  // With an imported index the file-reference callback runs now, outside the API mutex, so
  // that it may call the API.
  if (fileRef)
    if (CCallback* cb = g_cVXPlayManage.Callback(port)) cb->ProcessFileRef();
  return r;
}

int Strell_CloseFile(int port) {
  // Filled under the API mutex and deleted after RunExport has returned, which is why both live
  // outside the lambda.
  CVXPlay* play = nullptr;
  CVXAVData* data = nullptr;
  const int r = RunExport(
      ExportRule{4, Accepts::kFileStopped, Moves::kIdle}, port, FirstBad({BadPort(port)}), Params(port),
      kFail,
      [&]() -> OpResult<int> {
        // On one of the port's own threads the close would wait for the thread it runs on.
        if (CVXPlay::OwnPort() == port) return Failed();  // as Strell_Stop
        if (!g_cVXPlayManage.Data(port)) return NoPort();
        // The engine stops before the objects are detached, so its threads no longer read the data
        // source that is deleted below.
        if (CVXPlay* engine = Engine(port)) engine->Stop();
        // Read before Detach, after which the port no longer leads to this source. A source that
        // was not opened as a file is detached and deleted all the same, but the call reports
        // failure.
        const bool file = g_cVXPlayManage.Data(port)->GetDataOpenMode() == OPEN_MODE_FILE;
        g_cVXPlayManage.Detach(port, &play, &data);
        return file ? Ok() : Failed();
      },
      StopBeforeClose);
  // The index thread is joined outside the API mutex: a file-reference callback it is making
  // may call the API.
  if (data) {
    data->Close();
    delete data;
  }
  delete play;
  return r;
}

int Strell_GetFileTime(int port) {
  return RunExport(ExportRule{18, Accepts::kFile}, port, FirstBad({BadPort(port)}), Params(port), kFail,
                   [&]() -> OpResult<int> {
                     CVXAVData* data = g_cVXPlayManage.Data(port);
                     return data ? Ok(static_cast<int>(data->GetFileTotalTime())) : NoPort();
                   });
}

int Strell_GetFileFrames(int port) {
  return RunExport(ExportRule{20, Accepts::kFile}, port, FirstBad({BadPort(port)}), Params(port), kFail,
                   [&]() -> OpResult<int> {
                     CVXAVData* data = g_cVXPlayManage.Data(port);
                     return data ? Ok(static_cast<int>(data->GetTotalFrames())) : NoPort();
                   });
}

int Strell_GetKeyFramePos(int port, unsigned long value, unsigned long type, FRAME_POS* pos) {
  return KeyFrameExport(42, port, value, type, pos, false);
}

int Strell_GetNextKeyFramePos(int port, unsigned long value, unsigned long type, FRAME_POS* pos) {
  return KeyFrameExport(43, port, value, type, pos, true);
}

int Strell_SetRefValue(int port, unsigned char* blob, unsigned long len) {
  // The upper bound matters where long has 64 bits: a length of 2^32 + 16 would otherwise be cut
  // to 16 by the cast below and pass as a short blob.
  return RunExport(ExportRule{48}, port, FirstBad({BadPort(port), !blob, len < 16 || len > UINT32_MAX}),
                   Params(port, blob, len), kFail, [&]() -> OpResult<int> {
                     // Makes the port's objects when they are missing, since the index is stored
                     // in the data source.
                     if (!Create(port)) return NoPort();
                     return g_cVXPlayManage.Data(port)->SetIndexInfo(blob, static_cast<uint32_t>(len)) == 0
                                ? Ok()
                                : Failed();
                   });
}

int Strell_GetRefValue(int port, unsigned char* buf, unsigned long* len) {
  // A null buf is let through to GetIndexInfo; only a null len is refused. The false keeps len
  // reported as argument 3.
  return RunExport(ExportRule{49}, port, FirstBad({BadPort(port), false, !len}), Params(port, buf, len),
                   kFail, [&]() -> OpResult<int> {
                     CVXAVData* data = g_cVXPlayManage.Data(port);
                     if (!data) return NoPort();
                     // len works both ways: it brings the room in buf, and takes back the count
                     // from GetIndexInfo even when that call fails. A larger room is limited to
                     // what 32 bits hold, not refused.
                     uint32_t n = *len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*len);
                     const int r = data->GetIndexInfo(buf, &n);
                     *len = n;
                     return r == 0 ? Ok() : Failed();
                   });
}

// ---- Streams ------------------------------------------------------------------------------

int Strell_OpenStream(int port, unsigned char* head, unsigned long headLen, unsigned long bufSize) {
  // Both limits are allowed sizes. The head and its length are not checked here but passed on to
  // the data source.
  const bool badSize = bufSize < kRingMinSize || bufSize > kRingMaxSize;
  return RunExport(
      ExportRule{25, Accepts::kIdle, Moves::kStreamOpened}, port, FirstBad({BadPort(port), badSize}),
      Params(port, head, headLen, bufSize), kFail,
      [&]() -> OpResult<int> {
        if (!Create(port)) {
          SetLastError(STRELL_ERR_PARA);
          return Failed();
        }
        CVXAVData* data = g_cVXPlayManage.Data(port);
        // A source that refuses (a file source among them, whose index thread reads its port)
        // is left as it is.
        if (data->OpenStream(head, headLen, bufSize) != 0) return Failed(1);
        // The port number is stored only once the source has accepted the stream.
        data->SetPort(port);
        return Ok();
      },
      CloseBeforeOpen);
}

int Strell_OpenStreamEx(int port, unsigned char* head, unsigned long headLen, unsigned long bufSize) {
  return Strell_OpenStream(port, head, headLen, bufSize);
}

int Strell_CloseStream(int port) {
  const int r = RunExport(
      ExportRule{27, Accepts::kStreamStopped, Moves::kIdle}, port, FirstBad({BadPort(port)}), Params(port),
      kFail,
      [&]() -> OpResult<int> {
        // Closing stops the engine, which joins the port's threads, so a callback on one of them
        // cannot do it.
        if (CVXPlay::OwnPort() == port) return Failed();  // as Strell_Stop
        if (!g_cVXPlayManage.Data(port)) return NoPort();
        if (CVXPlay* engine = Engine(port)) engine->Stop();
        CVXPlay* play = nullptr;
        CVXAVData* data = nullptr;
        // Out of the table first: an input call still running ends before the ring goes.
        g_cVXPlayManage.Detach(port, &play, &data);
        // The source's own result is what the caller gets; any value but 0 counts as a failure.
        // The objects are deleted either way.
        const int r = data->CloseStream();
        // Unlike in Strell_CloseFile, the deletes can stay in the body, as a stream source has no
        // index thread to wait for.
        delete data;
        delete play;
        return {r == 0, r};
      },
      StopBeforeClose);
  // Runs whatever the result was, so a refused close also ends the port's recording.
  CloseRecordFile(port);
  return r;
}

int Strell_CloseStreamEx(int port) { return Strell_CloseStream(port); }

int Strell_InputData(int port, unsigned char* buf, unsigned long len) {
  // The three input exports differ only in the index, the log line for a fault, and the engine
  // method passed as a member pointer.
  return InputExport(26, "InputData exception", &CVXPlay::InputData, port, buf, len);
}

int Strell_InputVideoData(int port, unsigned char* buf, unsigned long len) {
  return InputExport(38, "InputVideoData exception", &CVXPlay::InputVideoData, port, buf, len);
}

int Strell_InputAudioData(int port, unsigned char* buf, unsigned long len) {
  return InputExport(39, "InputAudioData exception", &CVXPlay::InputAudioData, port, buf, len);
}

int Strell_ResetSourceBuffer(int port) {
  return OnEngine(ExportRule{31, Accepts::kStreamPlaying}, port, FirstBad({BadPort(port)}), Params(port),
                  [](CVXPlay* p) { return Done(p->ResetBufferRemain()); });
}

int Strell_GetSourceBufferRemain(int port) {
  return OnComplete(ExportRule{32, Accepts::kStreamPlaying}, port, FirstBad({BadPort(port)}), Params(port),
                    [](CVXPlay* p) { return Ok(static_cast<int>(p->GetSourceBufferRemain())); });
}

// ---- Play control -------------------------------------------------------------------------

int Strell_Play(int port, tagRect rect) {
  // Any port that is not idle may start, so a stopped one can play again without being reopened.
  // Whether it ends up as a playing file or a playing stream follows from its old state in
  // StateAfter.
  return RunExport(ExportRule{5, Accepts::kNotIdle, Moves::kPlaying}, port, FirstBad({BadPort(port)}),
                   Params(port, rect), kFail, [&]() -> OpResult<int> {
                     if (!Create(port)) {
                       SetLastError(STRELL_ERR_PARA);
                       return Failed();
                     }
                     // A start that returns 0 is reported as a failure.
                     return Done(Engine(port)->Start(rect));
                   });
}

int Strell_Stop(int port) {
  return OnEngine(ExportRule{6, Accepts::kPlaying, Moves::kStopped}, port, FirstBad({BadPort(port)}),
                  Params(port), [&](CVXPlay* play) {
                    // The stop joins the port's play and decoder threads: on one of them (in
                    // the port's own callback) it is refused, and changes nothing.
                    if (CVXPlay::OwnPort() == port) return Failed();
                    // Everything after this line counts on the threads having been joined: no
                    // decoder callback is running when it is cleared, and nothing reads the
                    // buffers when they are reset.
                    const int r = play->Stop();
                    if (CCallback* cb = g_cVXPlayManage.Callback(port)) {
                      // The decode callback and its type do not survive a stop; a caller who wants
                      // them for the next play has to set both again.
                      play->SetDecCBType(0);
                      cb->SetDecCallBack(nullptr, 0);
                    }
                    int owner = port;
                    // Gives the sound up only if this port owns it. When port 3 stops while port 5
                    // is the owner, or in mix mode, the exchange fails and the owner stays.
                    g_cVXPlayManage.m_nSoundOwner.compare_exchange_strong(owner, SOUND_OWNER_NONE);
                    if (CVXAVData* data = g_cVXPlayManage.Data(port)) data->ResetBuff();
                    // Only a result of exactly 1 is a success. The clean-up above has been done in
                    // either case.
                    return r == 1 ? Ok() : Failed();
                  });
}

int Strell_Pause(int port, unsigned long pause) {
  return OnEngine(ExportRule{7, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port, pause),
                  [&](CVXPlay* p) { return Done(p->Pause(pause)); });
}

int Strell_Fast(int port) {
  return OnEngine(ExportRule{8, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port),
                  [](CVXPlay* p) { return Done(p->PlayFast()); });
}

int Strell_Slow(int port) {
  return OnEngine(ExportRule{9, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port),
                  [](CVXPlay* p) { return Done(p->PlaySlow()); });
}

int Strell_OneByOne(int port) {
  return OnEngine(ExportRule{17, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port),
                  [](CVXPlay* p) { return Done(p->PlayOnebyone()); });
}

int Strell_OneByOneBack(int port) {
  return OnComplete(ExportRule{36, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port),
                    [](CVXPlay* p) { return Done(p->PlayBackOne()); });
}

int Strell_SetPlayPos(int port, float pos) {
  // Written as a negated range test because every comparison with NaN is false; pos < 0 || pos > 1
  // would let it through.
  const bool bad = !(pos >= 0.0f && pos <= 1.0f);  // NaN too
  return OnEngine(ExportRule{10, Accepts::kPlaying}, port, FirstBad({BadPort(port), bad}), Params(port, pos),
                  [&](CVXPlay* p) { return Done(p->SetPlayPos(pos)); });
}

float Strell_GetPlayPos(int port) {
  return RunExport(ExportRule{11, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port), -1.0f,
                   [&]() -> OpResult<float> {
                     CVXPlay* play = Engine(port);
                     // NoPort gives an int result, so its two steps are written out here for
                     // float.
                     if (!play) {
                       SetLastError(STRELL_ERR_NO_PORT);
                       return {false, -1.0f};
                     }
                     const float v = play->GetPlayPos();
                     // A negative position from the engine means failure and is returned as it is.
                     return {v >= 0.0f, v};
                   });
}

int Strell_SetCurrentFrameNum(int port, unsigned long frame) {
  // Only a playing file can be set to a frame number; streams are refused by the state test.
  return OnComplete(ExportRule{37, Accepts::kFilePlaying}, port, FirstBad({BadPort(port)}),
                    Params(port, frame), [&](CVXPlay* p) { return Done(p->SetCurrentFrameNum(frame)); });
}

int Strell_GetCurrentFrameNum(int port) {
  return OnEngine(ExportRule{22, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port),
                  [](CVXPlay* p) { return Ok(p->GetCurFrameNum()); });
}

int Strell_GetCurrentFrameRate(int port) {
  return OnEngine(ExportRule{23, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port),
                  [](CVXPlay* p) { return Ok(p->GetFrameRate()); });
}

int Strell_GetPlayedTime(int port) {
  return OnEngine(ExportRule{19, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port),
                  [](CVXPlay* p) { return Ok(static_cast<int>(p->GetPlayedTime())); });
}

int Strell_GetPlayedFrames(int port) {
  return OnEngine(ExportRule{21, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port),
                  [](CVXPlay* p) { return Ok(p->GetPlayedFrames()); });
}

int Strell_GetPlayedTimeEx(int port) {
  return RunExport(ExportRule{57, Accepts::kPlaying, Moves::kNone, false}, port, FirstBad({BadPort(port)}),
                   Params(port), kFail, [&]() -> OpResult<int> {
                     // Without an engine this fails with no STRELL_ERR_NO_PORT set here, unlike
                     // Strell_GetPlayedTime. Strell_SetPlayedTimeEx does the same.
                     CVXPlay* play = Engine(port);
                     return play ? Ok(static_cast<int>(play->GetPlayedTimeEX())) : Failed();
                   });
}

int Strell_SetPlayedTimeEx(int port, unsigned long ms) {
  return RunExport(ExportRule{58, Accepts::kPlaying, Moves::kNone, false}, port, FirstBad({BadPort(port)}),
                   Params(port, ms), kFail, [&]() -> OpResult<int> {
                     CVXPlay* play = Engine(port);
                     return play ? Done(play->SetPlayTimeEx(ms)) : Failed();
                   });
}

int Strell_GetPictureSize(int port, long* width, long* height) {
  return RunExport(ExportRule{24}, port, FirstBad({BadPort(port), !width, !height}),
                   Params(port, width, height), kFail, [&]() -> OpResult<int> {
                     // The data source is tested first: on a port that has none, the || ends the
                     // test before Create could make objects just for a query.
                     if (!g_cVXPlayManage.Data(port) || !Create(port)) return NoPort();
                     return Done(Engine(port)->GetPictureSize(width, height));
                   });
}

int Strell_SetDisplayFrames(int port, int count) {
  // Counts from 4 to 50 are accepted, both ends included.
  return RunExport(ExportRule{29}, port, FirstBad({BadPort(port), count < 4 || count > 50}),
                   Params(port, count), kFail, [&]() -> OpResult<int> {
                     // Makes the objects if needed, because the count is kept in the engine.
                     if (!Create(port)) return NoPort();
                     return Done(Engine(port)->SetImgBufCount(count));
                   });
}

int Strell_SetOpenStreamMode(int port, unsigned long mode) {
  // The modes are 0 and 1; the parameter is unsigned, so one comparison covers the range.
  return RunExport(ExportRule{40}, port, FirstBad({BadPort(port), mode > 1}), Params(port, mode), kFail,
                   [&]() -> OpResult<int> {
                     if (!Create(port)) return Failed();
                     return Done(Engine(port)->SetStreamMode(mode));
                   });
}

int Strell_GetStreamMode(int port) {
  return OnEngine(ExportRule{41}, port, FirstBad({BadPort(port)}), Params(port),
                  [](CVXPlay* p) { return Ok(static_cast<int>(p->GetStreamMode())); });
}

int Strell_SetDecCBStream(int port, unsigned long type) {
  return RunExport(ExportRule{53, Accepts::kAny, Moves::kNone, false}, port,
                   FirstBad({BadPort(port), type > 3}), Params(port, type), kFail, [&]() -> OpResult<int> {
                     if (!Create(port)) {
                       SetLastError(STRELL_ERR_PARA);
                       return Failed();
                     }
                     // Strell_Stop sets the type back to 0, so a choice made here lasts until the
                     // next stop.
                     return Done(Engine(port)->SetDecCBType(type));
                   });
}

int Strell_SetColor(int port, int brightness, int contrast, int saturation, int hue) {
  // Each of the four values may be 0 to 128, both included. A hue of 129 with the rest in range
  // makes FirstBad return 5, its place in the argument list.
  auto out = [](int v) { return v < 0 || v > 128; };
  return OnComplete(ExportRule{54, Accepts::kPlaying, Moves::kNone, false}, port,
                    FirstBad({BadPort(port), out(brightness), out(contrast), out(saturation), out(hue)}),
                    Params(port, brightness, contrast, saturation, hue),
                    [&](CVXPlay* p) { return Done(p->SetColor(0, brightness, contrast, saturation, hue)); });
}

int Strell_GetColor(int port, int* brightness, int* contrast, int* saturation, int* hue) {
  return OnComplete(ExportRule{55, Accepts::kPlaying, Moves::kNone, false}, port,
                    FirstBad({BadPort(port), !brightness, !contrast, !saturation, !hue}),
                    Params(port, brightness, contrast, saturation, hue),
                    [&](CVXPlay* p) { return Done(p->GetColor(0, brightness, contrast, saturation, hue)); });
}

int Strell_GetOSDTime(int port, FRAME_TIME* time) {
  return OnComplete(ExportRule{56, Accepts::kPlaying, Moves::kNone, false}, port,
                    FirstBad({BadPort(port), !time}), Params(port, time),
                    [&](CVXPlay* p) { return Done(p->GetOSDTime(time)); });
}

int Strell_SetDecCtrlMode(int port, int mode) {
  return RunExport(ExportRule{59, Accepts::kPlaying, Moves::kNone, false}, port, FirstBad({BadPort(port)}),
                   Params(port, mode), kFail, [&]() -> OpResult<int> {
                     // An incomplete port gives a plain failure with no error code set here,
                     // whereas OnComplete would set STRELL_ERR_NO_PORT.
                     return Complete(port) ? Done(Engine(port)->SetDecCtrlMode(mode)) : Failed();
                   });
}

// ---- Display and sound --------------------------------------------------------------------

int Strell_SetDisplay(int first, int second) {
  // Refused before RunExport when the renderer was not started, so this path sets no error code.
  if (!g_nUseSDL) return kFail;
  return RunExport(ExportRule{2, Accepts::kAny, Moves::kNone, false, false}, 0,
                   FirstBad({first <= 0, second <= 0}), Params(first, second), kFail, [&]() -> OpResult<int> {
                     const int r = render_setDisplay(first, second);
                     // The renderer returns 0 for success; its other codes reach the caller
                     // unchanged. The same holds for the display in Strell_SetPlayRect.
                     return {r == 0, r};
                   });
}

int Strell_SetPlayRect(int port, tagRect rect) {
  return OnEngine(ExportRule{34, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port, rect),
                  [&](CVXPlay*) -> OpResult<int> {
                    CDisplay* display = g_cVXPlayManage.Display(port);
                    // OnEngine has tested only the engine, so the display needs its own test.
                    if (!display) return NoPort();
                    const int r = display->SetPlayRect(rect);
                    return {r == 0, r};
                  });
}

int Strell_PlaySound(int port) {
  return RunExport(ExportRule{14, Accepts::kPlaying}, port, FirstBad({BadPort(port)}), Params(port), kFail,
                   [&]() -> OpResult<int> {
                     if (!Complete(port)) {
                       SetLastError(STRELL_ERR_PARA);
                       return Failed();
                     }
                     // Read once, so the decisions below all follow the same owner. Values from 0
                     // up are ports; the marks for no owner and for mix mode are not looked up as
                     // ports.
                     const int owner = g_cVXPlayManage.m_nSoundOwner;
                     if (owner >= 0)
                       if (CVXPlay* previous = Engine(owner)) previous->SetDecAudio(0);
                     // Only one port sounds at a time outside mix mode: with owner 2, a call for
                     // port 5 switches 2 off, then makes 5 the owner and switches it on. In mix
                     // mode the call succeeds without changing anything, since Strell_OpenSound
                     // switches the ports there.
                     if (owner != SOUND_OWNER_MIX) {
                       g_cVXPlayManage.m_nSoundOwner = port;
                       Engine(port)->SetDecAudio(1);
                     }
                     return Ok();
                   });
}

int Strell_StopSound(void) {
  return RunExport(ExportRule{15}, 0, 0, Params(), kFail, [&]() -> OpResult<int> {
    AllSoundOff();
    // This overwrites the mix mark too, so the call also ends mix mode.
    g_cVXPlayManage.m_nSoundOwner = SOUND_OWNER_NONE;
    return Ok();
  });
}

int Strell_SetVolume(int port, int volume) {
  return RunExport(ExportRule{16, Accepts::kPlaying}, port,
                   FirstBad({BadPort(port), volume < 0 || volume > 100}), Params(port, volume), kFail,
                   [&]() -> OpResult<int> {
                     if (!Complete(port)) {
                       SetLastError(STRELL_ERR_PARA);
                       return Failed();
                     }
                     // The cast cannot lose anything, as the volume has been limited to 0..100.
                     return Done(g_cVXPlayManage.Display(port)->SetVolume(static_cast<uint16_t>(volume)));
                   });
}

int Strell_GetVolume(int port) {
  return RunExport(ExportRule{50}, port, FirstBad({BadPort(port)}), Params(port), kFail,
                   [&]() -> OpResult<int> {
                     if (!Complete(port)) return NoPort();
                     return Ok(static_cast<int>(g_cVXPlayManage.Display(port)->GetVolume()));
                   });
}

int Strell_BeginMixSound(void) {
  return RunExport(
      ExportRule{44, Accepts::kAny, Moves::kNone, false, false}, 0, 0, Params(), kFail,
      [&]() -> OpResult<int> {
        // One step, so that two callers cannot both enter mix mode over a port
        // that took the sound between a test and a store.
        int none = SOUND_OWNER_NONE;
        // Succeeds only from the state without an owner, so it fails while a port holds the sound
        // and also when mix mode is already on. Strell_StopSound or a stop of the owning port
        // frees it.
        return g_cVXPlayManage.m_nSoundOwner.compare_exchange_strong(none, SOUND_OWNER_MIX) ? Ok() : Failed();
      });
}

int Strell_OpenSound(int port) { return MixSwitch(45, Accepts::kPlaying, port, 1); }
// Accepted in any state, while opening needs a playing port, so a port can still be switched off
// after it has stopped.
int Strell_CloseSound(int port) { return MixSwitch(46, Accepts::kAny, port, 0); }

int Strell_StopMixSound(void) {
  return RunExport(ExportRule{47, Accepts::kAny, Moves::kNone, false, false}, 0, 0, Params(), kFail,
                   [&]() -> OpResult<int> {
                     if (!MixMode()) return Failed();
                     // Left unlocked at first, because LockApi decides how to take the mutex
                     // depending on the calling thread.
                     std::unique_lock<std::mutex> g(g_cVXPlayManage.m_apiMutex, std::defer_lock);
                     if (!LockApi(g)) return Failed();
                     // The ports are silenced before the owner is cleared, so a new owner set
                     // after this call starts with the others quiet.
                     AllSoundOff();
                     g_cVXPlayManage.m_nSoundOwner = SOUND_OWNER_NONE;
                     return Ok();
                   });
}

// ---- Snapshots ----------------------------------------------------------------------------

int Strell_ConvertToBmpFile(unsigned char* yuv, long size, long width, long height, long, char* path) {
  // The checks are worked out one by one ahead of FirstBad, because each uses the sizes only if
  // the earlier checks passed, and FirstBad's list is evaluated as a whole.
  const bool badWidth = width <= 0 || width > static_cast<long>(kPictureMaxW);
  // A height whose file would not fit the BMP head's size field is refused, not written wrapped.
  const bool badHeight =
      height <= 0 || height > INT32_MAX ||
      (!badWidth && BmpFileBytes(static_cast<uint32_t>(width), static_cast<uint32_t>(height)) == 0);
  // The buffer has to hold a full 4:2:0 picture: 352 x 288 needs 152064 bytes. A larger one is
  // accepted.
  const bool shortSize =
      !badWidth && !badHeight &&
      (size < 0 || static_cast<uint64_t>(size) <
                       Yuv420Bytes(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
  // Narrowed before the checks have been applied, but used for the picture only after they passed;
  // until then they serve just as recorded parameters.
  const int32_t s32 = static_cast<int32_t>(size), w32 = static_cast<int32_t>(width),
                h32 = static_cast<int32_t>(height);
  // No port takes part, so 0 is passed in its place. The false in the list stands for the unnamed
  // fifth argument.
  return RunExport(ExportRule{30, Accepts::kAny, Moves::kNone, true, false}, 0,
                   FirstBad({!yuv, size == 0 || shortSize, badWidth, badHeight, false, !path}),
                   ParamsWithPath(path, s32, w32, h32), kFail, [&]() -> OpResult<int> {
                     return WriteBmpFile(yuv, w32, h32, path) == 0 ? Ok() : Failed();
                   });
}

int Strell_CatchPic(int port, char* path) {
  return RunExport(
      ExportRule{52, Accepts::kPlaying, Moves::kNone, false}, port, FirstBad({BadPort(port), !path}),
      ParamsWithPath(path, port), kFail, [&]() -> OpResult<int> {
        CDisplay* display = g_cVXPlayManage.Display(port);
        if (!Engine(port) || !display) return NoPort();
        // The picture buffer is large, so it comes from the heap, zero-filled, and a failed
        // allocation turns into a failed call instead of an exception crossing the C interface.
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPictureBufferSize]());
        if (!buffer) return Failed();
        // If GetYuvData leaves these at 0, the conversion below refuses the call and no file is
        // written.
        long size = 0, width = 0, height = 0;
        display->GetYuvData(buffer.get(), &size, &width, &height);
        // The pixels start kPictureHead bytes into the buffer. The nested export makes its own
        // checks of size and path.
        return Strell_ConvertToBmpFile(buffer.get() + kPictureHead, size, width, height, 0, path) == 0
                   ? Ok()
                   : Failed();
      });
}

// ---- Callbacks ----------------------------------------------------------------------------

int Strell_SetFileEndCallBack(int port, FileEndCallBack callback) {
  return RunExport(ExportRule{12}, port, FirstBad({BadPort(port)}), Params(port, callback), kFail,
                   [&]() -> OpResult<int> {
                     // MakeCallback returns an object that is used without a null test, so a
                     // callback can be set before anything is opened on the port.
                     g_cVXPlayManage.MakeCallback(port)->SetFileEndCallBack(callback);
                     return Ok();
                   });
}

int Strell_SetDecCallBack(int port, DecCallBack callback) {
  return RunExport(ExportRule{13}, port, FirstBad({BadPort(port)}), Params(port, callback), kFail,
                   [&]() -> OpResult<int> {
                     // This is undone by Strell_Stop, which sets a null callback, so it has to be
                     // set again before the next play.
                     g_cVXPlayManage.MakeCallback(port)->SetDecCallBack(callback, 1);
                     return Ok();
                   });
}

int Strell_SetDisplayCallBack(int port, DisplayCallBack callback) {
  return RunExport(ExportRule{28}, port, FirstBad({BadPort(port)}), Params(port, callback), kFail,
                   [&]() -> OpResult<int> {
                     g_cVXPlayManage.MakeCallback(port)->SetDisplayCallBack(callback);
                     return Ok();
                   });
}

int Strell_SetEncTypeChangeCallBack(int port, EncChangeCallBack callback, long user) {
  return RunExport(ExportRule{51}, port, FirstBad({BadPort(port)}), Params(port, callback, user), kFail,
                   [&]() -> OpResult<int> {
                     g_cVXPlayManage.MakeCallback(port)->SetEncChangeCallBack(callback, user);
                     return Ok();
                   });
}

int Strell_SetFileRefCallBack(int port, FileRefCallBack callback) {
  return RunExport(ExportRule{35}, port, FirstBad({BadPort(port)}), Params(port, callback), kFail,
                   [&]() -> OpResult<int> {
                     // Has to be set before Strell_OpenFile to be sure of the call, since with an
                     // imported index that export makes it right before returning.
                     g_cVXPlayManage.MakeCallback(port)->SetFileRefCallBack(callback);
                     return Ok();
                   });
}

}  // extern "C"

int Strell_GetAbsFrameNum() { return 1; }
