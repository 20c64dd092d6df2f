// The encoded-stream ring that a DSP writes into the driver's Ev buffer, and its reader: one
// pass walks the records from a start position to the zero head behind the last record, checks
// every head, turns each record into a StreamFrame with its STREAMDATA_* type and hands it to a
// sink (the device). The reader's position and sequence state lives between passes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

// One record head, little-endian, read in place from the ring.
#pragma pack(push, 1)
struct StreamRingRecord {
  uint32_t length;    // the whole record with this head; a valid record has length > 16
  uint8_t flags;      // bits 0-3 DSP channel (8..15 end the pass), bit 4 sub stream
  uint8_t check;      // (sum of the four length bytes + flags) mod 256
  uint16_t sequence;  // one more than the previous record's, modulo 65536
};
#pragma pack(pop)
static_assert(offsetof(StreamRingRecord, length) == 0, "StreamRingRecord.length");
static_assert(offsetof(StreamRingRecord, flags) == 4, "StreamRingRecord.flags");
static_assert(offsetof(StreamRingRecord, check) == 5, "StreamRingRecord.check");
static_assert(offsetof(StreamRingRecord, sequence) == 6, "StreamRingRecord.sequence");
static_assert(sizeof(StreamRingRecord) == 8, "StreamRingRecord size");

constexpr uint32_t kRingHeadSize = sizeof(StreamRingRecord);
constexpr uint32_t kRingMinRecord = 16;  // a valid length is above this
constexpr uint8_t kRingSubStreamFlag = 0x10;
constexpr int kRingRetries = 10;  // consecutive failures at one head before the pass ends

// The check byte of a head with this length and flags byte.
inline uint8_t RingCheckByte(uint32_t length, uint8_t flags) {
  return static_cast<uint8_t>((length & 0xFF) + (length >> 8 & 0xFF) + (length >> 16 & 0xFF) +
                              (length >> 24) + flags);
}

// One frame handed from the parser to the device and on to the device manager.
struct StreamFrame {
  uint32_t channel;  // DSP channel; the device replaces it by the global channel number
  uint8_t* data;
  uint32_t length;
  uint32_t type;  // STREAMDATA_*
};

// What a pass needs from the device that owns the ring.
class IStreamRingSink {
 public:
  virtual ~IStreamRingSink() = default;
  // Global channel number of a DSP channel, -1 without one (frame-channel rewriting).
  virtual int GlobalChannel(uint32_t dspChannel) = 0;
  // Called before every record of a DSP channel, whatever its type: delivers pending heads.
  virtual void BeforeRecord(uint32_t dspChannel) = 0;
  // Delivers one frame.
  virtual void Deliver(StreamFrame* frame) = 0;
  // The 5 ms pause between two reads of a head the DSP may still be writing.
  virtual void Pause() = 0;
  // A log line of the parser (SDKLOG_FILE).
  virtual void Log(const char* text) = 0;
  // True once the owner's stop has begun: the pass ends before the next record, so that a slow
  // callback holds the stop up for one record at most, not for the rest of a ring lap.
  virtual bool Stopping() { return false; }
};

class CStreamRingParser {
 public:
  static constexpr uint32_t kSavedPosition = 0xFFFFFFFF;

  // One pass from `start` (kSavedPosition: where the last pass left off). 1 when the pass reached
  // the end of the written data or ended because the sink is stopping, 0 when it stopped on an
  // error or a channel above 7, or when the ring is null or smaller than one head.
  int Parse(uint8_t* ring, uint32_t size, uint32_t start, IStreamRingSink& sink);

  // The next pass after a resynchronisation: the first sequence gap it sees is logged with the
  // number of records the jump skipped.
  void NoteResync() { m_bResyncPending = true; }

  // Calls `each` with the DSP channel and STREAMDATA_* type of every record from the saved
  // position on that the next pass would hand out, as far as they follow each other (one lap at
  // most): what is left unread when the ring is cleared.
  void ForEachUnread(const uint8_t* ring, uint32_t size,
                     const std::function<void(uint32_t dspChannel, uint32_t type)>& each) const;

  // The STREAMDATA_* type of a frame tag (its first word; "VXAV" frames mapped), 0 outside the
  // table.
  static uint32_t TypeOfTag(uint32_t tag, bool subStream);

  // Reader state, between passes. The saved position is where the next pass starts: behind the
  // last record handed out, so no record is handed out twice.
  uint32_t m_dwSavedPos = 0;
  uint32_t m_dwLastSequence = 0xFFFFFFFF;
  uint32_t m_dwSequenceAtZero = 0;
  uint32_t m_dwGapCount = 0;
  uint32_t m_dwDroppedFrames = 0;  // records missing by their sequence numbers
  uint32_t m_dwLastErrorPos = 0xFFFFFFFF;
  bool m_bResyncPending = false;
  // The last pass ended at the end of the written data: every record the DSP had written when it
  // began was handed out, or is lost.
  bool m_bAtWrittenEnd = false;

 private:
  void CountSequence(uint32_t sequence, IStreamRingSink& sink);
};

// Frame-channel rewriting of "VXAV" heads: set by the custom command CUSTOM_CMD_FRAME_CHANNEL,
// never cleared, read by every pass.
extern std::atomic<bool> g_bFrameChannelRewrite;
