// The user-callback table of a port: which kinds are enabled, the functions to call and the
// dispatch words. A dispatch calls the copy of the function it took first, so a setter that
// replaces a function meanwhile takes effect from the next dispatch.
#pragma once

#include "strell.h"

#include <atomic>

enum CALLBACK_TYPE {
  CB_DEC = 0,
  CB_DISPLAY = 1,
  CB_FILEREF = 2,
  CB_FILEEND = 3,
  CB_SOURCEBUF = 4,
  CB_AUDIO = 5,
  CB_VERIFY = 6,
  CB_ENCCHANGE = 7
};
constexpr int kCallbackKinds = CB_ENCCHANGE + 1;

enum DEC_TYPE { DEC_VIDEO = 1, DEC_AUDIO = 2 };

class CCallback {
 public:
  explicit CCallback(int port) : m_nPort(port) {}

  int GetCBStatus(CALLBACK_TYPE type) const {
    return type >= 0 && type < kCallbackKinds ? m_nEnable[type].load(std::memory_order_acquire) : 0;
  }
  void SetDecCallBack(DecCallBack fn, int enable);
  void SetDisplayCallBack(DisplayCallBack fn);
  void SetFileRefCallBack(FileRefCallBack fn);
  void SetFileEndCallBack(FileEndCallBack fn);
  void SetEncChangeCallBack(EncChangeCallBack fn, long user);

  // The enable word alone, for the monitor.
  void SetDecCallBackState(int on) { SetState(CB_DEC, on); }
  void SetDisplayCallBackState(int on) { SetState(CB_DISPLAY, on); }
  void SetFileRefCallBackState(int on) { SetState(CB_FILEREF, on); }
  void SetFileEndCallBackState(int on) { SetState(CB_FILEEND, on); }
  void SetSourceBufCallBackState(int on) { SetState(CB_SOURCEBUF, on); }
  void SetAudioCallBackState(int on) { SetState(CB_AUDIO, on); }
  void SetVerifyCallBackState(int on) { SetState(CB_VERIFY, on); }
  void SetEncChangeCallBackState(int on) { SetState(CB_ENCCHANGE, on); }

  // Each returns 1 when the user's function was called, 0 otherwise.
  // Video: a, b are width and height; audio: bits per sample and sample rate.
  int ProcessDec(DEC_TYPE type, uint8_t* data, int length, int a, int b);
  int ProcessDisplay(uint8_t* data, int width, int height);
  int ProcessFileRef();
  // Without the enable test: the caller tested the kind before starting the thread.
  int ProcessFileEnd();
  int ProcessEncChange();

  int Port() const { return m_nPort; }
  // The table's record for the diagnostic dump (kCallbackDumpLen bytes).
  void Dump(uint8_t* out) const;
  long EncChangeUser() const { return m_lEncChangeUser.load(std::memory_order_relaxed); }
  // The installed function and the dispatch word of a kind, as addresses, for the monitor.
  uintptr_t Installed(int kind) const { return m_fn[kind].installed.load(std::memory_order_relaxed); }
  uintptr_t Dispatch(int kind) const { return m_fn[kind].dispatch.load(std::memory_order_relaxed); }

 private:
  void SetState(CALLBACK_TYPE type, int on) { m_nEnable[type].store(on, std::memory_order_release); }
  void Install(CALLBACK_TYPE type, uintptr_t fn, int enable);
  // Copies the installed function into the dispatch word; 0 when it is null or disabled.
  uintptr_t Take(CALLBACK_TYPE type, bool testEnable);
  // The played time in milliseconds that the callbacks report.
  int PlayedTime() const;

  struct Words {
    std::atomic<uintptr_t> dispatch{0};
    std::atomic<uintptr_t> installed{0};
  };
  const int m_nPort;
  std::atomic<int> m_nEnable[kCallbackKinds] = {};
  Words m_fn[kCallbackKinds];
  std::atomic<long> m_lEncChangeUser{0};
};

// Snapshots.
struct tagRGBTRIPLE {
  uint8_t rgbtBlue, rgbtGreen, rgbtRed;
};
tagRGBTRIPLE YuvToRgb(int y, int u, int v);
// Bytes of a planar 4:2:0 picture: the luma plane, then U and V planes of (width + 1) / 2 by
// (height + 1) / 2 samples; width x height x 3/2 when both are even.
uint64_t Yuv420Bytes(uint32_t width, uint32_t height);
// Size of the BMP file for width x height, or 0 when it does not fit the head's 32-bit field.
uint64_t BmpFileBytes(uint32_t width, uint32_t height);
// Writes a planar 4:2:0 picture of width x height as a 24-bit bottom-up BMP: 0, or -1 when the
// file cannot be created or written. The caller has checked that the buffer holds
// Yuv420Bytes(width, height) and that BmpFileBytes(width, height) is not 0.
int WriteBmpFile(const uint8_t* yuv, int width, int height, const char* path);
