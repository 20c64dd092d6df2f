#include "display.h"

#include "callback.h"
#include "data.h"
#include "objdump.h"
#include "play.h"
#include "playmanage.h"
#include "vxzorplay.h"

#include <vxdec.h>
#include <vxrender.h>

#include <cstring>
#include <mutex>
#include <new>

namespace {

// Render slot -> owning port, -1 free; changed only under the API mutex.
int g_playrender[kPorts];
std::once_flag g_renderTableInit;

}  // namespace

// The picture buffer's memory is taken here, so that a port whose buffer cannot be had is
// refused when it is made, but it is not filled: its pages cost nothing until the decoder
// writes a picture into them. Only its head is cleared, and the head says what else holds a
// picture.
CDisplay::CDisplay(int port)
    : m_nPort(port),
      m_pPicture(new (std::nothrow) uint8_t[kPictureBufferSize]),
      m_pCrop(new (std::nothrow) uint8_t[kCropBufferSize]()) {
  if (m_pPicture) std::memset(m_pPicture.get(), 0, kPictureHead);
}

CDisplay::~CDisplay() = default;

void CDisplay::ResetCounters() {
  m_nCurFrame = -1;
  m_nPlayedFrames = 0;
  m_dwSkip = 0;
  m_nCurInc = 0;
  m_bShown = 0;
  ClearPicture();
  std::memset(m_pCrop.get(), 0, kCropBufferSize);
}

void CDisplay::ClearPicture() {
  // The decoder writes the head and the planes it describes, never more.
  const auto* picture = reinterpret_cast<const DEC_PICTURE*>(m_pPicture.get());
  const uint32_t w = picture->dwWidth, h = picture->dwHeight;
  size_t written = kPictureHead;
  if (w <= kPictureMaxW && h <= kPictureMaxH) written += size_t{w} * h * 3 / 2;
  std::memset(m_pPicture.get(), 0, written);
}

void CDisplay::Rect16(int16_t out[4]) const {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<int16_t>(m_rect[i].load(std::memory_order_relaxed));
}

void CDisplay::SetWidthHeight(int width, int height) {
  if (width <= 0 || height <= 0 || static_cast<uint32_t>(width) > kPictureMaxW ||
      static_cast<uint32_t>(height) > kPictureMaxH)
    return;
  m_nWidth = width;
  m_nHeight = height;
}

int CDisplay::Init(tagRect rect) {
  if (!g_nUseSDL) return 0;  // no renderer: the port plays without a window
  if (rect.right == 0 || rect.bottom == 0) return 1;
  std::call_once(g_renderTableInit, [] {
    for (int& owner : g_playrender) owner = -1;
  });
  int slot = 0;
  while (slot < kPorts && g_playrender[slot] != -1) ++slot;
  if (slot == kPorts) return 1;
  g_playrender[slot] = m_nPort;
  m_rect[0] = rect.left, m_rect[1] = rect.top, m_rect[2] = rect.right, m_rect[3] = rect.bottom;
  int16_t r16[4];
  Rect16(r16);
  if (render_open(slot, r16, m_nWidth, m_nHeight) != 0) {
    // The slot was never used: give it back.
    g_playrender[slot] = -1;
    for (auto& edge : m_rect) edge = 0;
    return 1;
  }
  ResetCounters();
  m_nSlot = slot;
  m_nDrawSlot = slot;
  return 0;
}

int CDisplay::Close() {
  // The window is known by its slot: a rectangle moved to a zero right edge still has one.
  const int slot = m_nSlot;
  if (slot < 0) {
    m_nCurFrame = -1;
    m_nPlayedFrames = 0;
    return 1;
  }
  render_close(slot);
  if (slot < kPorts) g_playrender[slot] = -1;
  m_nSlot = -1;
  m_nDrawSlot = -1;
  ResetCounters();
  for (auto& edge : m_rect) edge = 0;
  return 0;
}

void CDisplay::SetCurFrameNum(int n) {
  const CVXAVData* data = g_cVXPlayManage.Data(m_nPort);
  if (n < 0 || !data || static_cast<uint32_t>(n) >= data->GetTotalFrames()) return;
  m_nCurFrame = n;
}

uint8_t* CDisplay::Contiguous(uint8_t* y, uint8_t* u, uint8_t* v, const int strides[3]) {
  const int w = m_nWidth, h = m_nHeight;
  const size_t luma = size_t(w) * size_t(h), chroma = luma / 4;
  // A 176 x 128 picture leaves as its top 176 x 120.
  const bool crop = w == kCropW && h == kCropH && m_dwDeliveredHeight == kCropDeliveredH;
  if (!crop && strides[0] == w && strides[1] == w / 2 && strides[2] == w / 2 && u == y + luma && v == u + chroma)
    return y;
  uint8_t* out = m_pCrop.get();
  if (!crop) {
    m_packed.resize(luma + 2 * chroma);
    out = m_packed.data();
  }
  const uint8_t* planes[3] = {y, u, v};
  uint8_t* to = out;
  for (int p = 0; p < 3; ++p) {
    const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    for (int r = 0; r < ph; ++r, to += pw)
      std::memcpy(to, planes[p] + size_t(r) * size_t(strides[p]), size_t(pw));
  }
  return out;
}

int CDisplay::ReciveYUV(int port, uint8_t* y, uint8_t* u, uint8_t* v, int, int height, int increment,
                        const int* strides) {
  if (port != m_nPort) return 1;
  m_dwDeliveredHeight = static_cast<uint32_t>(height);
  m_nCurFrame += increment;
  ++m_nPlayedFrames;
  if (!y) return 0;
  if (const int inc = m_nCurInc.exchange(0)) m_nCurFrame += inc;

  const int w = m_nWidth, h = m_nHeight;
  const int packed[3] = {w, w / 2, w / 2};
  if (!strides) strides = packed;
  CCallback* cb = g_cVXPlayManage.Callback(m_nPort);
  uint8_t* block = nullptr;
  if (cb && cb->GetCBStatus(CB_DISPLAY)) {
    block = Contiguous(y, u, v, strides);
    cb->ProcessDisplay(block, w, h);
  }
  const uint32_t type = m_dwDecCBType;
  if (cb && cb->GetCBStatus(CB_DEC) && (type == 1 || type == 3)) {
    if (!block) block = Contiguous(y, u, v, strides);
    cb->ProcessDec(DEC_VIDEO, block, w * h * 3 / 2, w, h);
    return 0;
  }
  if (!HasWindow()) return 1;

  // Above normal speed only every (index - 3)-th picture is drawn.
  const CVXPlay* play = g_cVXPlayManage.Play(m_nPort);
  const int speed = play ? play->GetSpeedIndex() : kNormalSpeedIndex;
  bool draw = true;
  if (speed > kNormalSpeedIndex) {
    draw = m_dwSkip % static_cast<uint32_t>(speed - 3) == 0;
    ++m_dwSkip;
  }
  if (draw) {
    int16_t r16[4];
    Rect16(r16);
    render_video_strided(m_nDrawSlot, y, u, v, strides, w, h, r16);
  }
  m_bShown = 1;
  return 0;
}

int CDisplay::RecivePCM(int port, uint8_t* data, int length, int bits, int rate) {
  if (port != m_nPort) return 1;
  CCallback* cb = g_cVXPlayManage.Callback(m_nPort);
  const uint32_t type = m_dwDecCBType;
  if (cb && cb->GetCBStatus(CB_DEC) && (type == 2 || type == 3))
    cb->ProcessDec(DEC_AUDIO, data, length, bits, rate);
  else if (HasWindow())
    render_audio(m_nSlot, data, length, bits, rate);
  return 0;
}

int CDisplay::SetPlayRect(tagRect rect) {
  if (!g_nUseSDL) return 0;
  m_rect[0] = rect.left, m_rect[1] = rect.top, m_rect[2] = rect.right, m_rect[3] = rect.bottom;
  if (!HasWindow()) return 0;
  int16_t r16[4];
  Rect16(r16);
  return render_changeRect(m_nSlot, r16);
}

int CDisplay::SetVolume(uint16_t volume) {
  if (!HasWindow()) return 0;
  m_wVolume = volume;
  render_set_volume(m_nSlot, volume);
  return 1;
}

uint16_t CDisplay::GetVolume() {
  const int v = render_get_volume();
  if (v != -1) m_wVolume = static_cast<uint16_t>(v);
  return m_wVolume;
}

void CDisplay::GetYuvData(uint8_t* buffer, long* size, long* width, long* height) {
  if (!buffer || !size || !width || !height) return;
  *size = *width = *height = 0;
  CVXPlay* play = g_cVXPlayManage.Play(m_nPort);
  if (!play || !play->GetLastFrame(reinterpret_cast<DEC_PICTURE*>(buffer))) return;
  // The picture's own size, as the decoder wrote it, whatever the port last stored.
  const auto* picture = reinterpret_cast<const DEC_PICTURE*>(buffer);
  uint32_t w = picture->dwWidth, h = picture->dwHeight;
  if (w == 0 || h == 0 || w > kPictureMaxW || h > kPictureMaxH) return;
  uint8_t* planes = buffer + kPictureHead;
  if (w == kCropW && h == kCropDeliveredH) {
    // The top 60 rows of U and V follow the top 120 luma rows directly.
    constexpr size_t luma = size_t{kCropW} * kCropH, chroma = luma / 4;
    constexpr size_t fullLuma = size_t{kCropW} * kCropDeliveredH, fullChroma = fullLuma / 4;
    std::memmove(planes + luma, planes + fullLuma, chroma);
    std::memmove(planes + luma + chroma, planes + fullLuma + fullChroma, chroma);
    h = kCropH;
  }
  *width = w;
  *height = h;
  *size = static_cast<long>(size_t{w} * h * 3 / 2);
}

void CDisplay::Dump(uint8_t* out) const {
  DumpWriter w(out, kDisplayDumpLen);
  w.I32(0, m_nPort);
  w.I32(4, m_nDrawSlot);
  for (size_t i = 0; i < 4; ++i) w.I32(8 + 4 * i, m_rect[i]);
  w.I32(24, 1);  // overlay flag
  w.I32(28, m_nWidth);
  w.I32(32, m_nHeight);
  w.U32(36, m_dwDeliveredHeight);
  w.I32(40, m_nCurFrame);
  w.I32(44, m_nPlayedFrames);
  w.U32(52, m_dwDecCBType);
  w.I32(56, 1);  // display type
  w.U32(64, m_dwSkip);
  w.I32(68, m_nCurInc);
  w.I32(76, m_bShown);
  w.U16(80, m_wVolume);
  w.Ptr(84, m_pPicture.get());
  w.Ptr(88, m_pCrop.get());
  int16_t r16[4];
  Rect16(r16);
  for (size_t i = 0; i < 4; ++i) w.I16(92 + 2 * i, r16[i]);
  for (size_t i = 0; i < 16; ++i) {  // sub-window entries, unused
    w.I32(100 + 16 * i, -1);
    w.I32(100 + 16 * i + 12, -1);
  }
}
