// The output object of a port: its frame counters, its render window and the picture buffer
// the decoder fills at the end of a jump. Pictures and sound arrive on the decoder's threads.
#pragma once

#include "strell.h"

#include <atomic>
#include <cstdint>
#include <memory>

// Picture record for the decoder: width, height, then a planar 4:2:0 picture of up to
// 2560 x 1920 pixels.
constexpr uint32_t kPictureMaxW = 2560;
constexpr uint32_t kPictureMaxH = 1920;
constexpr size_t kPictureBufferSize = 8 + size_t{kPictureMaxW} * kPictureMaxH * 3 / 2;

class CDisplay {
 public:
  explicit CDisplay(int port);
  ~CDisplay();
  CDisplay(const CDisplay&) = delete;
  CDisplay& operator=(const CDisplay&) = delete;

  // Opens the render window at rect when the renderer is in use: 0 ok, 1 failure.
  int Init(tagRect rect);
  // Closes the window and resets the counters: 0 when a window was open, 1 otherwise.
  int Close();
  // One picture; increment 1 from the decoder, 0 for the picture at the end of a jump.
  int ReciveYUV(int port, uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int increment);
  int RecivePCM(int port, uint8_t* data, int length, int bits, int rate);

  void SetWidthHeight(int width, int height) { m_nWidth = width, m_nHeight = height; }
  int GetPicWidth() const { return m_nWidth; }
  int GetPicHeight() const { return m_nHeight; }
  // Frame n becomes current when it is a frame of the port's file (0 <= n < total frames).
  void SetCurFrameNum(int n);
  int GetCurFrameNum() const { return m_nCurFrame; }
  void ResetCurFrames() { m_nCurFrame = -1; }
  int GetPlayedFrames() const { return m_nPlayedFrames; }
  void ResetPlayedFrames() { m_nPlayedFrames = 0; }
  void SetCurInc(int n) { m_nCurInc = n; }
  int SetDecCBType(uint32_t type) {
    m_dwDecCBType = type;
    return 1;
  }
  uint32_t GetDecType() const { return m_dwDecCBType; }
  uint8_t* PictureBuffer() { return m_pPicture.get(); }

 private:
  void ResetCounters();

  const int m_nPort;
  int m_nSlot = -1;
  tagRect m_rect{};
  std::atomic<int> m_nWidth{352};
  std::atomic<int> m_nHeight{288};
  std::atomic<uint32_t> m_dwDeliveredHeight{288};
  std::atomic<int> m_nCurFrame{-1};
  std::atomic<int> m_nPlayedFrames{0};
  std::atomic<uint32_t> m_dwDecCBType{0};
  uint32_t m_dwSkip = 0;
  std::atomic<int> m_nCurInc{0};
  std::unique_ptr<uint8_t[]> m_pPicture;
};
