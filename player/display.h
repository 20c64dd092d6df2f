// The output object of a port: its frame counters, its render window and volume, the picture
// buffer the decoder fills at the end of a jump and the crop buffer of 176 x 128 pictures.
// Pictures and sound arrive on the decoder's threads; every picture is offered to the port's
// callbacks and, unless the decode callback takes the stream, drawn in the port's window.
#pragma once

#include "strell.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// Picture record for the decoder: width, height, then a planar 4:2:0 picture of up to
// 2560 x 1920 pixels.
constexpr uint32_t kPictureMaxW = 2560;
constexpr uint32_t kPictureMaxH = 1920;
constexpr size_t kPictureHead = 8;
constexpr size_t kPictureBufferSize = kPictureHead + size_t{kPictureMaxW} * kPictureMaxH * 3 / 2;
// A 176 x 128 decoded picture is shown as 176 x 120: its top 120 rows.
constexpr int kCropW = 176, kCropH = 120, kCropDeliveredH = 128;
constexpr size_t kCropBufferSize = size_t{kCropW} * kCropH * 3 / 2;
constexpr uint16_t kDefaultVolume = 100;

class CDisplay {
 public:
  explicit CDisplay(int port);
  ~CDisplay();
  CDisplay(const CDisplay&) = delete;
  CDisplay& operator=(const CDisplay&) = delete;
  // False when the buffers could not be had: the port cannot use this object.
  bool Usable() const { return m_pPicture && m_pCrop; }

  // Opens the render window at rect when the renderer is in use: 0 ok, 1 failure.
  int Init(tagRect rect);
  // Closes the window and resets the counters: 0 when a window was open, 1 otherwise.
  int Close();
  // One picture; increment 1 from the decoder, 0 for the picture at the end of a jump. Its rows
  // are strides apart as the decoder holds them; without strides the planes follow each other
  // without gaps, rows of the picture width.
  int ReciveYUV(int port, uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int increment,
                const int* strides = nullptr);
  int RecivePCM(int port, uint8_t* data, int length, int bits, int rate);
  int SetPlayRect(tagRect rect);
  int SetVolume(uint16_t volume);
  uint16_t GetVolume();
  // The decoder's last picture into buffer (picture-buffer layout): *size = its bytes, 0 when
  // there is none; *width and *height its size (a 176 x 128 picture as 176 x 120).
  void GetYuvData(uint8_t* buffer, long* size, long* width, long* height);

  // Sizes above 2560 x 1920 (or not positive) are not stored.
  void SetWidthHeight(int width, int height);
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
  int GetSlot() const { return m_nSlot; }
  // Pictures go to slot from now on (the diagnostic redirect); the window the port opened
  // stays its own and is the one Close closes.
  void RedirectPictures(int slot) { m_nDrawSlot = slot; }
  // The display's record for the diagnostic dump (kDisplayDumpLen bytes).
  void Dump(uint8_t* out) const;

 private:
  void ResetCounters();
  // Zeroes the picture buffer's head and the picture it describes.
  void ClearPicture();
  bool HasWindow() const { return m_nSlot >= 0; }
  void Rect16(int16_t out[4]) const;
  // The picture as one contiguous block: y itself when its planes already are one, else a copy
  // (the crop copy for 176 x 128).
  uint8_t* Contiguous(uint8_t* y, uint8_t* u, uint8_t* v, const int strides[3]);

  const int m_nPort;
  std::atomic<int> m_nSlot{-1};
  std::atomic<int> m_nDrawSlot{-1};     // where pictures go: the own slot, or a redirect
  std::atomic<int32_t> m_rect[4] = {};  // left, top, right, bottom
  std::atomic<int> m_nWidth{352};
  std::atomic<int> m_nHeight{288};
  std::atomic<uint32_t> m_dwDeliveredHeight{288};
  std::atomic<int> m_nCurFrame{-1};
  std::atomic<int> m_nPlayedFrames{0};
  std::atomic<uint32_t> m_dwDecCBType{0};
  std::atomic<uint32_t> m_dwSkip{0};  // counted by the decoder thread, reset by Close
  std::atomic<int> m_nCurInc{0};
  std::atomic<int> m_bShown{0};
  std::atomic<uint16_t> m_wVolume{kDefaultVolume};
  std::unique_ptr<uint8_t[]> m_pPicture;
  std::unique_ptr<uint8_t[]> m_pCrop;
  std::vector<uint8_t> m_packed;  // a picture of gapped planes made one block, for the callbacks
};
