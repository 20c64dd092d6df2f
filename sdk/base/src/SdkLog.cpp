#include "marvane/SdkLog.h"

#include <semaphore.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

#include "marvane/SdkState.h"
#include "pelmor.h"

namespace {

constexpr char kFileA[] = "ketra_sdka.log";
constexpr char kFileB[] = "ketra_sdkb.log";
constexpr char kStartBanner[] = " ****************************Corbex Start**************************  \r\n";
constexpr char kStopBanner[] = " ****************************Corbex Stop**************************  \r\n";

struct SdkLogState {
  sem_t lock;
  sem_t* pLock = nullptr;  // null when the lock could not be created: the log runs unlocked
  // Read without the lock by every writer to see whether the log is open; switched under it.
  std::atomic<FILE*> pCurrent{nullptr};
  FILE* pFileA = nullptr;
  FILE* pFileB = nullptr;
};

SdkLogState g_sdkLog;
// A constant-initialised array: usable from any constructor that runs at load time.
char g_logDirectory[4096] = "/etc/ketra";

// "YYYY-MM-DD hh:mm:ss" of the local time, without a trailing blank.
void FormatNow(char (&out)[64]) {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void WriteBanner(const char* banner) {
  char stamp[64];
  FormatNow(stamp);
  FILE* file = g_sdkLog.pCurrent;
  fputs(stamp, file);
  fputs(banner, file);
  fflush(file);
}

// Opens one file for appending and reading and reads its modification time.
FILE* OpenLogFile(const char* name, timespec* modified) {
  const std::string path = std::string(g_logDirectory) + "/" + name;
  FILE* file = fopen(path.c_str(), "a+");
  if (file == nullptr) return nullptr;
  fseek(file, 0, SEEK_END);
  struct stat st {};
  if (fstat(fileno(file), &st) == 0) {
    *modified = st.st_mtim;
  } else {
    *modified = timespec{};
  }
  return file;
}

// Modification times compare in whole seconds: two files created together count as equal, and
// file A is then the one that continues.
bool Earlier(const timespec& a, const timespec& b) { return a.tv_sec < b.tv_sec; }

// Leaves the current file for the other one, which starts empty.
void SwitchFile() {
  FILE* next = g_sdkLog.pCurrent == g_sdkLog.pFileA ? g_sdkLog.pFileB : g_sdkLog.pFileA;
  fflush(next);
  if (ftruncate(fileno(next), 0) != 0) {
    // The file keeps its old lines; the new ones are still appended after them.
  }
  fseek(next, 0, SEEK_SET);
  g_sdkLog.pCurrent = next;
}

}  // namespace

void SetSdkLogDirectory(const char* directory) {
  snprintf(g_logDirectory, sizeof g_logDirectory, "%s", directory);
}

const char* GetSdkLogDirectory() { return g_logDirectory; }

void OpenSdkLog() {
  // A bring-up that runs again without a tear-down in between must not leak the open files.
  if (g_sdkLog.pFileA != nullptr || g_sdkLog.pFileB != nullptr) CloseSdkLog();
  // Search permission on the directory is what lets the files inside be opened at all.
  mkdir(g_logDirectory, 0755);
  g_sdkLog.pLock = nullptr;
  g_sdkLog.pCurrent = nullptr;
  g_sdkLog.pFileA = g_sdkLog.pFileB = nullptr;

  timespec modifiedA{}, modifiedB{};
  g_sdkLog.pFileA = OpenLogFile(kFileA, &modifiedA);
  if (g_sdkLog.pFileA == nullptr) {
    pelmor_OutputDebugString(g_hMonitor, "Can not open file ketra_sdka.log!\n");
    return;
  }
  g_sdkLog.pFileB = OpenLogFile(kFileB, &modifiedB);
  if (g_sdkLog.pFileB == nullptr) {
    pelmor_OutputDebugString(g_hMonitor, "Can not open file ketra_sdkb.log!\n");
    return;
  }
  // The file written last continues; equal times keep file A.
  g_sdkLog.pCurrent = Earlier(modifiedA, modifiedB) ? g_sdkLog.pFileB : g_sdkLog.pFileA;
  WriteBanner(kStartBanner);

  if (sem_init(&g_sdkLog.lock, 0, 1) == 0) {
    g_sdkLog.pLock = &g_sdkLog.lock;
  } else {
    fputs("Create log file mutex error!\r\n", g_sdkLog.pCurrent.load());
    fflush(g_sdkLog.pCurrent.load());
  }
}

void WriteSdkLog(const char* text, uint32_t flags) {
  if (text == nullptr || text[0] == '\0' || g_sdkLog.pCurrent == nullptr) return;

  if (flags & SDKLOG_FILE) {
    if (g_sdkLog.pLock != nullptr) {
      while (sem_wait(g_sdkLog.pLock) != 0) {
      }
    }
    fseek(g_sdkLog.pCurrent, 0, SEEK_END);
    if (ftell(g_sdkLog.pCurrent) >= kSdkLogSwitchSize) SwitchFile();
    FILE* file = g_sdkLog.pCurrent;
    char stamp[64];
    FormatNow(stamp);
    fputs(stamp, file);
    fputc(' ', file);
    fputs(text, file);
    fflush(file);
    if (g_sdkLog.pLock != nullptr) sem_post(g_sdkLog.pLock);
  }
  if (flags & SDKLOG_MONITOR) pelmor_OutputDebugString(g_hMonitor, text);
}

void WriteSdkLogF(uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, again);
    WriteSdkLog(text.c_str(), flags);
  }
  va_end(again);
}

void CloseSdkLog() {
  if (g_sdkLog.pCurrent != nullptr) WriteBanner(kStopBanner);
  if (g_sdkLog.pLock != nullptr) {
    sem_destroy(g_sdkLog.pLock);
    g_sdkLog.pLock = nullptr;
  }
  g_sdkLog.pCurrent = nullptr;
  if (g_sdkLog.pFileA != nullptr) fclose(g_sdkLog.pFileA);
  if (g_sdkLog.pFileB != nullptr) fclose(g_sdkLog.pFileB);
  g_sdkLog.pFileA = g_sdkLog.pFileB = nullptr;
}
