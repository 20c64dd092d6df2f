/*
 * Passes events of one port to the functions the user installed, and saves planar 4:2:0 pictures
 * as BMP files. A setter stores a function and its enable word through Install; a dispatch goes
 * through Take, which copies the function once, tests the copy and returns it for the call.
 * Setters and dispatches share these words only as atomics, so this class holds no lock while the
 * user's function runs.
 */
#include "callback.h"

#include "objdump.h"
#include "play.h"
#include "playmanage.h"

#include <cstdio>
#include <cstring>
#include <vector>

// A null function forces the enable word to 0 whatever the caller asked for, so GetCBStatus
// reports a cleared kind as off.
void CCallback::Install(CALLBACK_TYPE type, uintptr_t fn, int enable) {
  m_fn[type].installed.store(fn, std::memory_order_release);
  m_nEnable[type].store(fn ? enable : 0, std::memory_order_release);
}

void CCallback::SetDecCallBack(DecCallBack fn, int enable) {
  Install(CB_DEC, reinterpret_cast<uintptr_t>(fn), enable);
}
void CCallback::SetDisplayCallBack(DisplayCallBack fn) {
  Install(CB_DISPLAY, reinterpret_cast<uintptr_t>(fn), 1);
}
void CCallback::SetFileRefCallBack(FileRefCallBack fn) {
  Install(CB_FILEREF, reinterpret_cast<uintptr_t>(fn), 1);
}
void CCallback::SetFileEndCallBack(FileEndCallBack fn) {
  Install(CB_FILEEND, reinterpret_cast<uintptr_t>(fn), 1);
}
void CCallback::SetEncChangeCallBack(EncChangeCallBack fn, long user) {
  // Stored before the function is released: Take loads the function with acquire, so a dispatch
  // that sees the new function also sees its user value.
  m_lEncChangeUser.store(user, std::memory_order_relaxed);
  Install(CB_ENCCHANGE, reinterpret_cast<uintptr_t>(fn), 1);
}

// The null test and the result use the same local copy, so a setter that clears the function in
// between cannot make the caller jump to null. The dispatch word is written even when 0 is
// returned.
uintptr_t CCallback::Take(CALLBACK_TYPE type, bool testEnable) {
  const uintptr_t fn = m_fn[type].installed.load(std::memory_order_acquire);
  m_fn[type].dispatch.store(fn, std::memory_order_relaxed);
  if (!fn || (testEnable && !GetCBStatus(type))) return 0;
  return fn;
}

int CCallback::PlayedTime() const {
  CVXPlay* play = g_cVXPlayManage.Play(m_nPort);
  return play ? static_cast<int>(play->GetPlayedTimeEX()) : 0;
}

int CCallback::ProcessDec(DEC_TYPE type, uint8_t* data, int length, int a, int b) {
  const auto fn = reinterpret_cast<DecCallBack>(Take(CB_DEC, true));
  if (!fn) return 0;
  FRAME_INFO info{};
  info.nStamp = PlayedTime();
  if (type == DEC_VIDEO) {
    info.nWidth = a;
    info.nHeight = b;
    info.nType = FRAME_TYPE_YUV420;
    CVXPlay* play = g_cVXPlayManage.Play(m_nPort);
    info.nFrameRate = play ? play->GetFrameRate() : 0;
  } else {
    info.nType = a == 8 ? FRAME_TYPE_PCM8 : FRAME_TYPE_PCM16;
  }
  fn(m_nPort, reinterpret_cast<char*>(data), length, &info, 0, 0);
  return 1;
}

int CCallback::ProcessDisplay(uint8_t* data, int width, int height) {
  const auto fn = reinterpret_cast<DisplayCallBack>(Take(CB_DISPLAY, true));
  if (!fn) return 0;
  fn(m_nPort, reinterpret_cast<char*>(data), long{width} * height * 3 / 2, width, height, PlayedTime(),
     FRAME_TYPE_YUV420, 0);
  return 1;
}

int CCallback::ProcessFileRef() {
  const auto fn = reinterpret_cast<FileRefCallBack>(Take(CB_FILEREF, true));
  if (!fn) return 0;
  fn(m_nPort);
  return 1;
}

int CCallback::ProcessFileEnd() {
  const auto fn = reinterpret_cast<FileEndCallBack>(Take(CB_FILEEND, false));
  if (!fn) return 0;
  fn(m_nPort);
  return 1;
}

int CCallback::ProcessEncChange() {
  const auto fn = reinterpret_cast<EncChangeCallBack>(Take(CB_ENCCHANGE, true));
  if (!fn) return 0;
  fn(m_nPort, EncChangeUser());
  return 1;
}

// Chroma is centred on 128, and results are cut to whole numbers before clamping: y 255, u 128, v
// 255 gives red 399, clamped to 255, green 181 and blue 255.
tagRGBTRIPLE YuvToRgb(int y, int u, int v) {
  const double d = u - 128, e = v - 128;
  auto clamp = [](double x) {
    const int i = static_cast<int>(x);  // toward zero
    return static_cast<uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
  };
  tagRGBTRIPLE t;
  t.rgbtRed = clamp(y + 1.14 * e);
  t.rgbtGreen = clamp(y - 0.581 * e - 0.395 * d);
  t.rgbtBlue = clamp(y + 2.032 * d);
  return t;
}

namespace {

void Put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint32_t kBmpHeads = 54;

}  // namespace

uint64_t Yuv420Bytes(uint32_t width, uint32_t height) {
  const uint64_t w = width, h = height;
  return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

// Each row is padded to a multiple of 4 bytes: 5 by 3 pixels need 16 bytes a row, so the file
// takes 54 + 48 = 102.
uint64_t BmpFileBytes(uint32_t width, uint32_t height) {
  const uint64_t bytes = kBmpHeads + (uint64_t{width} * 3 + 3) / 4 * 4 * height;
  return bytes > UINT32_MAX ? 0 : bytes;
}

int WriteBmpFile(const uint8_t* yuv, int width, int height, const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return -1;
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  const size_t row = (w * 3 + 3) / 4 * 4;
  // An odd size rounds the chroma planes up, so the last row and column keep a sample of their
  // own; for even sizes this is the usual quarter plane each.
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  uint8_t head[kBmpHeads] = {};
  Put16(head, 0x4D42);
  Put32(head + 2, static_cast<uint32_t>(BmpFileBytes(width, height)));
  Put32(head + 10, kBmpHeads);
  Put32(head + 14, 40);
  Put32(head + 18, static_cast<uint32_t>(width));
  // A positive height marks the rows as stored bottom-up, which is why the loop below starts from
  // the last one.
  Put32(head + 22, static_cast<uint32_t>(height));
  Put16(head + 26, 1);
  Put16(head + 28, 24);
  bool ok = std::fwrite(head, 1, sizeof head, f) == sizeof head;
  const uint8_t* yp = yuv;
  const uint8_t* up = yuv + w * h;
  const uint8_t* vp = up + cw * ch;
  std::vector<uint8_t> line(row, 0);
  for (size_t j = 0; j < h && ok; ++j) {
    const size_t r = h - 1 - j;
    for (size_t k = 0; k < w; ++k) {
      // One chroma sample serves a 2 by 2 block: k 3, r 2 and cw 4 give 1 + 1 * 4 = 5.
      const size_t c = k / 2 + r / 2 * cw;
      const tagRGBTRIPLE t = YuvToRgb(yp[r * w + k], up[c], vp[c]);
      line[k * 3] = t.rgbtBlue;
      line[k * 3 + 1] = t.rgbtGreen;
      line[k * 3 + 2] = t.rgbtRed;
    }
    ok = std::fwrite(line.data(), 1, row, f) == row;
  }
  // Buffered bytes may reach the disk only here, so a failing close counts as a failed write.
  if (std::fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

void CCallback::Dump(uint8_t* out) const {
  DumpWriter w(out, kCallbackDumpLen);
  w.I32(0, m_nPort);
  w.U32(4, 1);  // armed flag of the reserved source-buffer kind
  for (size_t k = 0; k < kCallbackKinds; ++k) {
    w.I32(8 + 4 * k, m_nEnable[k]);
    // Addresses are cut to their low 32 bits to fit the record; kind 7 lands at 96 and 100.
    w.U32(40 + 8 * k, static_cast<uint32_t>(m_fn[k].dispatch.load(std::memory_order_relaxed)));
    w.U32(44 + 8 * k, static_cast<uint32_t>(m_fn[k].installed.load(std::memory_order_relaxed)));
  }
  w.I32(148, static_cast<int32_t>(EncChangeUser()));
}
