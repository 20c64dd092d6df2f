// One preview: the ring its receiver writes frame payloads into, and the thread that hands them,
// pass by pass, to the recorder, the application's data callback and the player port.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "264Writer.h"
#include "PreviewRing.h"
#include "VXClientNet.h"

namespace queltan {

class CPreview {
 public:
  static constexpr int kDisplayFrames = 10;

  CPreview();
  ~CPreview();
  CPreview(const CPreview&) = delete;
  CPreview& operator=(const CPreview&) = delete;

  int InitPreview();
  // The preview thread: 0 when the player refused the stream, 1 when stopped on request.
  int Run();
  void SetBufferNum(uint16_t n);
  void CleanBuffer();
  void Cleanup();
  int GetReadBufPos(uint32_t w, uint32_t* pos) { return m_ring.GetReadBufPos(w, pos); }

  // Fields set by Net_ClientStart before the thread starts.
  int m_subStream = 0;
  sem_t m_endSem;
  std::atomic<int> m_stop{0};
  std::atomic<int> m_receiverSlot{-1};
  int m_port = 0xFFFF;
  std::atomic<uint32_t> m_serverIP{0};
  uint16_t m_dataPort = 0;
  uint8_t m_mode = 1;
  std::atomic<uint8_t> m_channel{0};
  pthread_t m_thread{};
  // Stored once pthread_create has filled m_thread, so a teardown on another thread that reads
  // it set may join.
  std::atomic<bool> m_threadStarted{false};
  std::atomic<uint8_t> m_state{255};
  C264Writer* m_recorder = nullptr;  // used under the ring lock
  std::atomic<int> m_record{0};
  int m_rect[4] = {};
  int m_frameRate = 25;
  std::atomic<int> m_delayKB{0};
  std::atomic<int> m_capture{0};
  ClientDataCallBack m_dataCallback = nullptr;
  // Set once the slot is being emptied: the exports treat the preview as gone.
  std::atomic<bool> m_removing{false};
  // Net_ClientStart still waits on this preview's state: its removal frees it only after.
  std::atomic<bool> m_startWaiting{false};
  // Sequence number of the preview-start request, -1 until the request is out. The server
  // knows the preview only once it answered that request: a channel reset that comes before
  // the answer was sent before the server registered it, and is not this preview's.
  std::atomic<int> m_startSerial{-1};
  // Passes of the preview loop: what a wait for the thread to have looked again counts.
  std::atomic<uint32_t> m_passes{0};
  PreviewRing m_ring;

 private:
  bool StartPlayer(int bufferBytes);
  void EndWithError();
  // Delay mode: waits until the player should get more; false when a stop was asked.
  bool Pace(int* idle);

  int m_recording = 0;
  std::atomic<int> m_savedDelay{0};
  std::atomic<int> m_delayMode{0};
  bool m_cleaned = false;
  uint8_t m_streamHead[4] = {};
};

}  // namespace queltan
