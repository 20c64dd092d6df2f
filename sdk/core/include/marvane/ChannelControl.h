// The channel-control part of an encode channel: main and sub stream types, the encoder settings
// of both streams (kept in the display engine's ChannelConfig), picture adjustments, audio
// preview, the capture window, motion regions and their analysis, motion sensitivity, frame
// statistics, the key-frame request, the image stream, routing to a display output, and the
// channel operations that its CDspDevice carries out.
#pragma once

#include <cstdint>
#include <mutex>

#include "marvane/CardTypes.h"
#include "marvane/PictureSizes.h"

class CDspDevice;
class CShowMotor;
struct ChannelConfig;
struct EncodeChannelParams;

constexpr uint32_t kMaxMotionRegions = 32;
constexpr uint32_t kMotionRows = 33;  // 32 x 32-pixel blocks of the largest picture
constexpr uint32_t kMotionColumns = 60;

class CChannelControl {
 public:
  CChannelControl(const EncodeChannelParams& params, int globalChannel);
  CChannelControl(const CChannelControl&) = delete;
  CChannelControl& operator=(const CChannelControl&) = delete;

  int GetStreamType(uint32_t* type) const;
  int SetStreamType(uint32_t type);
  int GetSubStreamType(uint32_t* type) const;
  int SetSubStreamType(uint32_t type);
  // 0 main stream, 1 sub stream: which stream the quantiser, bitrate, mode, interval and rate
  // setters and the key-frame request act on.
  int SetupSubChannel(uint32_t sub);

  // Encoder settings: each sends the stream's encoder block and keeps the change only when the
  // DSP took it. The picture format setters write a capped format back.
  int SetEncoderPictureFormat(int* format);
  int SetSubEncoderPictureFormat(int* format);
  int SetDefaultQuant(uint32_t quant);
  int SetupBitrateControl(uint32_t bitrate);
  int SetBitrateControlMode(uint32_t mode);
  int SetIBPMode(int keyFrameInterval, uint32_t unused1, uint32_t unused2, int frameRate);
  // Fits a frame rate to the channel's standard: 1, or -1 without a display engine.
  int ClampFrameRate(int* rate) const;

  int SetVideoPara(uint32_t brightness, uint32_t contrast, uint32_t saturation, uint32_t hue);
  int GetVideoPara(uint32_t* standard, uint32_t* brightness, uint32_t* contrast, uint32_t* saturation,
                   uint32_t* hue) const;
  int SetAudioPreview(uint32_t selector, uint32_t unused);
  int SetInputVideoPosition(uint32_t offset, uint32_t mode);

  int SetupMotionDetection(const RECT* rects, uint32_t count);
  int AdjustMotionDetectPrecision(uint32_t level, uint32_t sensitivity, uint32_t threshold);
  // Per motion region the mean value of the map blocks at or above `threshold`, once enough of
  // the region's blocks are; 0 for the others. `frame` is a motion frame of the stream callback.
  int MotionAnalyzer(const uint8_t* frame, uint32_t threshold, uint32_t* results) const;
  int SetVideoDetectPrecision(uint32_t value);
  int CaptureIFrame();

  int SetImageStream(uint32_t enable, int frameRate, uint32_t width, uint32_t height, uint8_t* buffer);
  int GetFramesStatistics(FRAMES_STATISTICS* statistics) const;
  int SetEncoderVideoExtOutput(uint32_t mode, uint32_t enable, uint32_t display, uint32_t region,
                               uint32_t reserved);
  int GetDebugView(void** address, uint32_t* size);

  // Carried out by the channel's DSP device.
  int StartVideoCapture();
  int StopVideoCapture();
  int StartSubVideoCapture();
  int StopSubVideoCapture();
  int StartMotionDetection();
  int StopMotionDetection();
  int StartBlindDetection(uint32_t level, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  int StopBlindDetection();
  int StartIntelligentSearch();
  int StopIntelligentSearch();
  int GetOriginalImage(uint8_t* buffer, uint32_t* size, uint32_t* flag, uint32_t quality,
                       PictureSize* reported = nullptr);
  int StartVideoPreview(uint32_t windowId, const RECT* mainRect, const RECT* pictureRect, int frameRate);
  int StartVideoPreviewEx(PREVIEW_BUFFER_DESC* descriptor, void* semaphore, uint32_t mode, int frameRate);
  int StopVideoPreview();
  int GetVideoSignal() const;
  int GetSoundLevel() const;

 private:
  struct StreamBlock {
    uint32_t channel;  // DSP channel, + 16 for the sub stream
    uint32_t type;
  };
  struct PictureBlock {
    uint32_t channel;
    uint32_t brightness;
    uint32_t contrast;
    uint32_t hue;
    uint32_t saturation;
  };
  struct MotionRegion {
    int32_t state;  // -1 free, else the region's index
    uint32_t blockCount;
    uint32_t mask[kMotionRows][kMotionColumns];
  };
  enum class Stream { kMain, kSub, kSelected };

  CDspDevice* Device() const;
  CShowMotor* ShowMotor() const;
  // Reads the ChannelConfig, lets `change` put the new value into the chosen stream, sends that
  // stream's encoder block and writes the record back when the DSP took it; all under the slot's
  // configuration lock.
  template <typename Change>
  int ChangeEncoder(Stream stream, Change&& change);
  uint32_t SelectedChannelWord() const;

  uint32_t m_dwGlobalChannel;
  uint32_t m_dwDeviceIndex;
  uint32_t m_dwDspChannel;
  uint32_t m_dwBoardPosition;
  int m_fd;
  // The last stream-type and picture blocks, each changed and sent under m_blocksLock: two
  // threads setting one of them never send a block the other is writing, and the block kept is
  // the one the DSP was sent last.
  mutable std::mutex m_blocksLock;
  StreamBlock m_mainStream;
  StreamBlock m_subStream;
  PictureBlock m_picture;
  uint32_t m_bSubChannelCapable;
  uint32_t m_bSubChannelSelected = 0;
  uint32_t m_dwChipType;
  uint32_t m_dwDspVersion;
  uint32_t m_dwImageSizeClass;
  uint32_t m_dwMotionRegionCount = 0;
  uint32_t m_dwMotionSensitivity = 3;
  MotionRegion m_motionRegions[kMaxMotionRegions];
};
