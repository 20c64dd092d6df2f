// The play engine of a port: feeds the media source's bytes to the decoder on a play thread,
// and carries out pause, speeds, steps and jumps.
#pragma once

#include "strell.h"

#include <vxdec.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

class CVXAVData;
class CDisplay;

enum PLAY_STATE { PLAY_STATE_INIT = -1, PLAY_STATE_STOP = 0, PLAY_STATE_PLAY = 1, PLAY_STATE_JUMP = 3 };

// Play rates in frames per second by speed index; index 4 is normal speed, at which the file's
// own frame rate applies.
constexpr int SPEED[] = {1, 3, 6, 12, 25, 30, 40, 60, 125};
constexpr int kNormalSpeedIndex = 4;
constexpr int kMaxSpeedIndex = 8;
constexpr uint32_t kReadBufferSize = 65536;
// The kind of the last stream input.
enum { kInputVideo = 1, kInputAudio = 2, kInputAny = 3 };

class CVXPlay {
 public:
  CVXPlay(long port, CVXAVData* data, CDisplay* display);
  ~CVXPlay();
  CVXPlay(const CVXPlay&) = delete;
  CVXPlay& operator=(const CVXPlay&) = delete;

  int Start(tagRect rect);
  int Stop();
  int Pause(unsigned long pause);
  int PlayFast();
  int PlaySlow();
  int PlayOnebyone();
  int PlayBackOne();
  int SetCurrentFrameNum(unsigned long frame);
  int SetPlayPos(float pos);
  float GetPlayPos();
  int SetPlayTimeEx(unsigned long ms);

  uint32_t GetPlayedTime();
  uint32_t GetPlayedTimeEX();
  int GetPlayedFrames() const;
  int GetCurFrameNum() const;
  uint32_t GetFileTotalFrames() const;
  uint32_t GetFileTime() const;
  int GetFrameRate();
  int GetPictureSize(long* width, long* height);
  int GetOSDTime(FRAME_TIME* time);
  // The decoder's last shown picture: 1, 0 without one or without a decoder.
  int GetLastFrame(DEC_PICTURE* picture);

  int SetDecCtrlMode(int mode);
  int SetDecAudio(int on);
  int GetDecAudio() const { return m_nAudio; }
  int SetDecCBType(unsigned long type);
  int SetStreamMode(unsigned long mode);
  long GetStreamMode() const;
  int SetImgBufCount(int count);
  int SetColor(unsigned long reserved, int brightness, int contrast, int saturation, int hue);
  int GetColor(unsigned long reserved, int* brightness, int* contrast, int* saturation, int* hue);

  // Stream input, from the application's threads without the API lock: 1 when the engine
  // plays and the media source takes the whole block, else 0. The video and audio forms first
  // switch the decoder's input kind.
  int InputData(const uint8_t* data, unsigned long len);
  int InputVideoData(const uint8_t* data, unsigned long len);
  int InputAudioData(const uint8_t* data, unsigned long len);
  uint32_t GetSourceBufferRemain();
  // Empties the stream buffer and the decoder's input: 1, 0 without a stream source or decoder.
  int ResetBufferRemain();

  // The engine's record for the diagnostic dump (kPlayDumpLen bytes).
  void Dump(uint8_t* out) const;

  int GetSpeedIndex() const { return m_nSpeedIndex.load(std::memory_order_relaxed); }
  int GetPlayState() const { return m_nPlayState.load(std::memory_order_relaxed); }

  // The port whose play thread the calling thread is, or whose output it hands on as a decoder
  // thread: the threads that port's display, decode and size-change callbacks run on, which a
  // stop of the port joins. -1 on every other thread.
  static long OwnPort();

  // The decoder's output callback.
  static int dec_cb(int port, uint8_t* data, unsigned len, int type, int a, int b, void* user);

 private:
  static void* ThreadProc(void* engine);
  static void ThreadProcFileEnd(long port);
  void PlayProc();
  int GetAVData();
  void FinishJump();
  // The frames from the jump's key frame gave no picture of its target: a leading picture of
  // an open GOP, which refers to pictures of the GOP before. Sets the jump to decode from the
  // key frame before, once; false when it cannot.
  bool JumpFromEarlierKey();
  int precess(uint8_t* picture, int width, int height);
  // The rate of normal speed: the file's own, else 25.
  int NormalRate() const;
  int RateAt(int index) const { return index == kNormalSpeedIndex ? NormalRate() : SPEED[index]; }
  void SetOutput(int on);
  // Drops the decoder's input for a jump and releases the play thread from a dec_write begun
  // before the jump was requested. Called with m_jumpLock held.
  void DropInputForJump();

  const long m_nPort;
  std::atomic<int> m_nPlayState{PLAY_STATE_INIT};
  std::atomic<unsigned long> m_dwStreamMode{0};
  std::atomic<int> m_nJumpTarget{-1};
  std::atomic<int> m_nJumpFrame{-1};  // the frame the jump in progress shows
  int m_nJumpKey = -1;  // the play thread's: the key frame the jump decodes from, -1 once retried
  std::atomic<int> m_nAudio{0};
  std::atomic<int> m_nInputKind{kInputAny};
  std::atomic<int> m_bStep{0};
  std::atomic<int> m_nImgBufCount{4};
  std::atomic<int> m_hDecoder{0};
  DEC_OPEN_PARAM m_openParam{};
  std::atomic<int> m_nPending{0};
  std::unique_ptr<uint8_t[]> m_pReadBuffer;
  CVXAVData* const m_pData;
  // Set by the exports while the debug callback may dump them from the monitor's thread.
  std::atomic<int> m_nBrightness{0};
  std::atomic<int> m_nContrast{128};
  std::atomic<int> m_nSaturation{64};
  std::atomic<int> m_nHue{0};
  pthread_t m_thread{};
  std::atomic<bool> m_bThread{false};
  std::atomic<int> m_bEndArmed{0};
  std::atomic<int> m_nSpeedIndex{kNormalSpeedIndex};
  CDisplay* const m_pDisplay;
  std::atomic<int> m_bPaused{0};
  std::atomic<bool> m_bWriting{false};  // the play thread is in (or about to enter) dec_write
  // Held while a jump is requested and while the play thread starts it, so that the release of
  // a stale write never drops the jump's own frames.
  std::mutex m_jumpLock;
  // Held shared by the input calls while they use the decoder, and exclusively while Stop
  // closes it.
  std::shared_mutex m_decoderUse;
};
