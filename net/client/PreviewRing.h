// The ring between a receiver (the only writer) and its preview's thread (the only reader).
// The reader takes the bytes from R to E; where the writer's lap ended (wrapAt) the reader goes
// on at offset 0. While the reader hands bytes out without the lock, the writer keeps clear of
// them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace queltan {

struct PreviewLosses;

struct PreviewRing {
  static constexpr uint32_t kBytes = 0xF0004;  // the largest capacity and room for a marker
  static constexpr uint32_t kBaseCapacity = 0xA5000;
  static constexpr uint32_t kCapacityUnit = 6144;

  PreviewRing();
  ~PreviewRing();
  PreviewRing(const PreviewRing&) = delete;
  PreviewRing& operator=(const PreviewRing&) = delete;

  bool Allocate();
  void Free();

  // Under lock: the place for len bytes (0), or -1 when there is no room.
  int GetWriteBufPos(uint32_t len, uint32_t* pos);
  // Under lock: where the reader goes on (0), or -1 when there is nothing to read.
  int GetReadBufPos(uint32_t w, uint32_t* pos);
  // Under lock: forgets every held byte; the next frame written must be a key frame.
  void Reset();
  // Under lock: capacity for n units; a capacity below held bytes empties the ring.
  void SetUnits(uint16_t n);
  // Writes one frame payload (takes the lock). delayKB > 0 stops the tracking of the last
  // key frame. Returns false when it was dropped for want of room. The frames the preview
  // missed are counted in losses, when given.
  bool Write(const uint8_t* payload, uint32_t len, int type, int delayKB, std::atomic<uint32_t>* fluency,
             PreviewLosses* losses = nullptr);
  // Under lock: the frames between the reader's position and E.
  uint32_t FramesToRead() const { return framesAtE - framesRead; }
  // The reader's bytes [from, to) handed out without the lock (under lock to set and clear).
  void SetBusy(uint32_t from, uint32_t to) {
    busyFrom = from;
    busyTo = to;
  }

  std::mutex lock;
  uint8_t* data = nullptr;
  uint32_t W = 0, R = 0, E = 0, C = kBaseCapacity;
  int32_t L = -1;                // offset of the last key frame written, -1 none
  int64_t wrapAt = -1;           // where the writer's last lap ended, -1 none
  std::atomic<int> dropFlag{1};  // 1: P-frames are dropped until a key frame
  // Set with the drop flag after a refusal (not at the start or after a clean): the P-frames
  // dropped until the next key frame are lost frames.
  std::atomic<bool> recovering{false};
  uint32_t generation = 0;  // counts resets
  // Frames written since the last reset, and among them those up to E and those the reader
  // has taken: what a pass hands out in frames.
  uint32_t framesWritten = 0, framesAtE = 0, framesRead = 0;

 private:
  void NoteSequence(const uint8_t* payload, uint32_t len, int type, PreviewLosses* losses);
  bool Overlaps(uint32_t at, uint32_t len) const {
    return busyFrom < busyTo && at < busyTo && busyFrom < at + len;
  }
  uint32_t busyFrom = 0, busyTo = 0;
  int64_t lastSequence = -1;  // of the last video frame head written or refused, -1 none yet
};

}  // namespace queltan
