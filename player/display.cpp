#include "display.h"

#include "data.h"
#include "play.h"
#include "playmanage.h"
#include "vxzorplay.h"

#include <vxrender.h>

#include <cstring>
#include <mutex>

namespace {

// Render slot -> owning port, -1 free; changed only under the API mutex.
int g_playrender[kPorts];
std::once_flag g_renderTableInit;

void ToRect16(const tagRect& r, int16_t out[4]) {
  out[0] = static_cast<int16_t>(r.left);
  out[1] = static_cast<int16_t>(r.top);
  out[2] = static_cast<int16_t>(r.right);
  out[3] = static_cast<int16_t>(r.bottom);
}

}  // namespace

CDisplay::CDisplay(int port) : m_nPort(port), m_pPicture(new uint8_t[kPictureBufferSize]()) {}

CDisplay::~CDisplay() = default;

void CDisplay::ResetCounters() {
  m_nCurFrame = -1;
  m_nPlayedFrames = 0;
  m_dwSkip = 0;
  m_nCurInc = 0;
  std::memset(m_pPicture.get(), 0, kPictureBufferSize);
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
  int16_t r16[4];
  ToRect16(rect, r16);
  if (render_open(slot, r16, m_nWidth, m_nHeight) != 0) return 1;
  g_playrender[slot] = m_nPort;
  ResetCounters();
  m_nSlot = slot;
  m_rect = rect;
  return 0;
}

int CDisplay::Close() {
  if (m_rect.right == 0) {
    m_nCurFrame = -1;
    m_nPlayedFrames = 0;
    return 1;
  }
  if (m_nSlot >= 0 && m_nSlot < kPorts) {
    render_close(m_nSlot);
    g_playrender[m_nSlot] = -1;
    m_nSlot = -1;
  }
  ResetCounters();
  m_rect = tagRect{};
  return 0;
}

void CDisplay::SetCurFrameNum(int n) {
  const CVXAVData* data = g_cVXPlayManage.Data(m_nPort);
  if (n < 0 || !data || static_cast<uint32_t>(n) >= data->GetTotalFrames()) return;
  m_nCurFrame = n;
}

int CDisplay::ReciveYUV(int port, uint8_t* y, uint8_t* u, uint8_t* v, int, int height,
                        int increment) {
  if (port != m_nPort) return 1;
  m_dwDeliveredHeight = static_cast<uint32_t>(height);
  m_nCurFrame += increment;
  ++m_nPlayedFrames;
  if (!y) return 0;
  if (const int inc = m_nCurInc.exchange(0)) m_nCurFrame += inc;
  if (m_rect.right == 0) return 1;

  // Above normal speed only every (index - 3)-th picture is drawn.
  const CVXPlay* play = g_cVXPlayManage.Play(m_nPort);
  const int speed = play ? play->GetSpeedIndex() : kNormalSpeedIndex;
  if (speed > kNormalSpeedIndex) {
    const bool draw = m_dwSkip % static_cast<uint32_t>(speed - 3) == 0;
    ++m_dwSkip;
    if (!draw) return 0;
  }
  int16_t r16[4];
  ToRect16(m_rect, r16);
  render_video(m_nSlot, y, u, v, m_nWidth, m_nHeight, r16);
  return 0;
}

int CDisplay::RecivePCM(int port, uint8_t* data, int length, int bits, int rate) {
  if (port != m_nPort) return 1;
  if (m_nSlot >= 0) render_audio(m_nSlot, data, length, bits, rate);
  return 0;
}
