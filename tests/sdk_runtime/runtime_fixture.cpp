/*
 * Brings the SDK up and down around a suite and gives its tests ways to watch it. SetUpSdk puts
 * the environment, log directory and no-signal picture in place, and TearDownSdk unloads the
 * library before it deletes the files. Between them, the stream callback appends copies of frames
 * to one shared sink under its mutex, and tests wait on that sink or copy from it. The remaining
 * helpers filter request traces, keeping their order, or retry a picture request.
 */
#include "runtime_fixture.h"

#include <ftw.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "marvane/PictureFiles.h"
#include "marvane/SdkLog.h"

namespace rt {

namespace {

// mkdtemp overwrites the X's in place, so this must be a writable array; ReadSdkLog and
// TearDownSdk then use the resulting name.
char g_logDir[] = "/tmp/sdk_rt_log.XXXXXX";

// A grey 128 x 96 picture with a white bar: the DSPs' no-signal picture.
void WriteNoSignalPicture() {
  constexpr int kWidth = 128, kHeight = 96;
  std::vector<uint8_t> pixels(kWidth * kHeight * 3, 0x80);
  // Rows 40 to 55 leave 40 grey rows on either side, so the bar looks the same in top-down and
  // bottom-up row order.
  for (int y = 40; y < 56; ++y)
    for (int x = 0; x < kWidth * 3; ++x) pixels[y * kWidth * 3 + x] = 0xFF;
  WriteBmpFile("NoSignal.bmp", kWidth, kHeight, 24, pixels.data(), static_cast<uint32_t>(pixels.size()));
}

}  // namespace

void SetUpSdk(const char* boards, const char* faults) {
  if (*boards)
    setenv("KETRASIM_BOARDS", boards, 1);
  else
    unsetenv("KETRASIM_BOARDS");  // the default boards; set and empty would mean none
  setenv("KETRASIM_FAULTS", faults, 1);
  if (mkdtemp(g_logDir) == nullptr) std::abort();
  SetSdkLogDirectory(g_logDir);
  g_cBoardManager.OnLibraryLoad();  // changes into the suite's directory
  // Comes after the load because the file name is relative and must land in the directory the load
  // changed to.
  WriteNoSignalPicture();
}

void TearDownSdk() {
  g_cBoardManager.OnLibraryUnload();
  std::remove("NoSignal.bmp");
  // FTW_DEPTH visits a directory's contents before the directory itself, which std::remove can
  // delete only when empty.
  nftw(
      g_logDir, [](const char* path, const struct stat*, int, FTW*) { return std::remove(path); }, 8,
      FTW_DEPTH | FTW_PHYS);
}

std::string ReadSdkLog() {
  std::string all;
  for (const char* name : {"ketra_sdka.log", "ketra_sdkb.log"}) {
    std::ifstream file(std::string(g_logDir) + "/" + name, std::ios::binary);
    std::stringstream text;
    // A log file that does not exist adds nothing: the insertion fails and the text stays empty.
    text << file.rdbuf();
    all += text.str();
  }
  return all;
}

FrameSink& FrameSink::Instance() {
  static FrameSink sink;
  return sink;
}

int FrameSink::Callback(UINT channel, BYTE* data, UINT type, UINT length, void*) {
  FrameSink& self = Instance();
  if (channel >= 256) return 0;
  {
    // The bytes are copied under the lock, so the record does not depend on the caller's buffer
    // after the return.
    std::lock_guard<std::mutex> lock(self.m_lock);
    self.m_frames[channel].push_back({channel, type, std::vector<uint8_t>(data, data + length)});
  }
  self.m_changed.notify_all();
  return 0;
}

void FrameSink::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& frames : m_frames) frames.clear();
}

std::vector<Frame> FrameSink::Frames(uint32_t channel) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_frames[channel];
}

size_t FrameSink::Count(uint32_t channel, uint32_t typeMask) {
  std::lock_guard<std::mutex> lock(m_lock);
  size_t n = 0;
  for (const Frame& f : m_frames[channel]) n += (f.type & typeMask) != 0;
  return n;
}

bool FrameSink::WaitFor(uint32_t channel, const std::function<bool(const std::vector<Frame>&)>& done,
                        int timeoutMs) {
  // `done` runs with m_lock held, so it must not call Frames, Count or Clear, which would lock the
  // same mutex again.
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return done(m_frames[channel]); });
}

std::vector<TracedRequest> FromThisThread(const std::vector<TracedRequest>& trace) {
  std::vector<TracedRequest> out;
  for (const TracedRequest& r : trace) {
    if (r.thread == std::this_thread::get_id()) out.push_back(r);
  }
  return out;
}

std::vector<TracedRequest> Only(const std::vector<TracedRequest>& trace,
                                std::initializer_list<uint32_t> nrs) {
  std::vector<TracedRequest> out;
  for (const TracedRequest& r : trace) {
    for (uint32_t nr : nrs) {
      if (r.nr == nr) {
        out.push_back(r);
        // Keeps a request from being added twice if its number is listed twice.
        break;
      }
    }
  }
  return out;
}

int FetchPicture(const std::function<int()>& fetch) {
  int result = -1;
  for (int attempt = 0; attempt < 25 && result != 0; ++attempt) result = fetch();
  return result;
}

}  // namespace rt
