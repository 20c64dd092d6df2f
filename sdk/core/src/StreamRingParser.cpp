#include <cstdio>
#include <cstring>

#include "vexlo/MediaFormats.h"
#include "marvane/StreamRing.h"

std::atomic<bool> g_bFrameChannelRewrite{false};

namespace {

// Frame tags (first word of the frame, little-endian) and the stream-callback types they give.
// A start code 00 00 01 Fx reads as 0xFx010000; a "VXAV" frame is given the tag
// (type byte << 24) | 0x10000 so that both forms map alike.
struct TagType {
  uint32_t tag;
  uint32_t mainType;
  uint32_t subType;
};
constexpr TagType kTagTypes[] = {
    {0xFD010000u, STREAMDATA_I, STREAMDATA_SUB_I},          // I_Frame
    {0xFB010000u, STREAMDATA_I, STREAMDATA_SUB_I},          // B_Frame
    {0xFC010000u, STREAMDATA_P, STREAMDATA_SUB_P},          // P_Frame
    {0xFA010000u, STREAMDATA_P, STREAMDATA_SUB_P},          // A_Frame
    {0xF0010000u, STREAMDATA_AUDIO, STREAMDATA_SUB_AUDIO},  // Audio_Frame
    {0xF1010000u, STREAMDATA_MOTION, STREAMDATA_MOTION},    // MD_Frame, main and sub alike
};

constexpr uint32_t kVxStdChannelByte = offsetof(VXSTD_FRAME_HEAD, byChannel);
constexpr uint32_t kVxStdChecksumByte = offsetof(VXSTD_FRAME_HEAD, byChecksum);

StreamRingRecord ReadHead(const uint8_t* at) {
  StreamRingRecord head;
  std::memcpy(&head, at, sizeof head);
  return head;
}

bool IsZeroHead(const StreamRingRecord& head) {
  return head.length == 0 && head.flags == 0 && head.check == 0 && head.sequence == 0;
}

bool IsValidHead(const StreamRingRecord& head) {
  return head.length > kRingMinRecord && head.check == RingCheckByte(head.length, head.flags);
}

bool IsVxStdFrame(const uint8_t* data) { return std::memcmp(data, VXSTD_MAGIC, 4) == 0; }

// The tag of the frame at `data`, as kTagTypes lists it.
uint32_t FrameTag(const uint8_t* data) {
  if (IsVxStdFrame(data))
    return static_cast<uint32_t>(data[offsetof(VXSTD_FRAME_HEAD, byFrameType)]) << 24 | 0x10000;
  uint32_t tag;
  std::memcpy(&tag, data, sizeof tag);
  return tag;
}

// Where the record after one of `length` bytes at `pos` starts: records start on whole words,
// and none at or beyond `limit`, where the writer goes back to 0.
uint32_t NextRecord(uint32_t pos, uint32_t length, uint32_t limit) {
  const uint32_t next = (pos + length + 3) & ~3u;
  return next >= limit ? 0 : next;
}

}  // namespace

uint32_t CStreamRingParser::TypeOfTag(uint32_t tag, bool subStream) {
  for (const TagType& row : kTagTypes) {
    if (row.tag == tag) return subStream ? row.subType : row.mainType;
  }
  return 0;
}

void CStreamRingParser::CountSequence(uint32_t sequence, IStreamRingSink& sink) {
  const uint32_t expected = (m_dwLastSequence + 1) & 0xFFFF;
  if (sequence != expected) {
    const uint32_t missing = (sequence - expected) & 0xFFFF;
    ++m_dwGapCount;
    m_dwDroppedFrames += missing;
    if (m_bResyncPending) {
      char text[96];
      snprintf(text, sizeof text, "stream resynchronisation skipped %u records\r\n", missing);
      sink.Log(text);
    }
  }
  m_bResyncPending = false;
  m_dwLastSequence = sequence;
}

int CStreamRingParser::Parse(uint8_t* ring, uint32_t size, uint32_t start, IStreamRingSink& sink) {
  if (ring == nullptr || size <= kRingHeadSize) return 0;
  const uint32_t limit = size - kRingHeadSize;  // a record never starts at or beyond this
  uint32_t pos = start == kSavedPosition ? m_dwSavedPos : start;
  if (pos >= limit) pos = 0;

  m_bAtWrittenEnd = false;
  int failures = 0;
  uint64_t handedOut = 0;
  for (;;) {
    if (sink.Stopping()) {
      m_dwSavedPos = pos;
      return 1;
    }
    const StreamRingRecord head = ReadHead(ring + pos);
    if (IsZeroHead(head)) break;

    if (!IsValidHead(head) || head.length > size - pos) {
      // The DSP may still be writing this head: read it again a little later.
      if (++failures >= kRingRetries) {
        if (pos != m_dwLastErrorPos) {
          char text[192];
          snprintf(text, sizeof text,
                   "frame synch error on pos 0x%08x:\t\t\t\t\t\t\t\t \r\n channel: 0x%08x len: "
                   "0x%08x verify: 0x%08x!\r\n",
                   pos, head.flags, head.length, head.check);
          sink.Log(text);
        }
        m_dwLastErrorPos = pos;
        m_dwSavedPos = pos;
        return 0;
      }
      sink.Pause();
      continue;
    }

    const uint32_t dspChannel = head.flags & 0x0F;
    if (dspChannel > 7) {
      m_dwSavedPos = pos;
      return 0;
    }
    const bool subStream = (head.flags & kRingSubStreamFlag) != 0;
    StreamFrame frame{dspChannel, ring + pos + kRingHeadSize, head.length - kRingHeadSize, 0};

    const uint32_t tag = FrameTag(frame.data);
    if (IsVxStdFrame(frame.data)) {
      const int global = sink.GlobalChannel(dspChannel);
      if (g_bFrameChannelRewrite.load(std::memory_order_relaxed) && global >= 0 &&
          frame.length >= sizeof(VXSTD_FRAME_HEAD)) {
        // Byte 23 stays the sum of bytes 0..22.
        const uint8_t channel = static_cast<uint8_t>(global + (subStream ? 128 : 0));
        const uint8_t change = static_cast<uint8_t>(channel - frame.data[kVxStdChannelByte]);
        frame.data[kVxStdChannelByte] = channel;
        frame.data[kVxStdChecksumByte] = static_cast<uint8_t>(frame.data[kVxStdChecksumByte] + change);
      }
    }
    frame.type = TypeOfTag(tag, subStream);
    if (frame.type == 0) {
      if (++failures >= kRingRetries) {
        char text[96];
        snprintf(text, sizeof text, "ch%02d frame type error: 0x%08x len: 0x%08x!\r\n", dspChannel, tag,
                 frame.length);
        sink.Log(text);
        m_dwSavedPos = pos;
        return 0;
      }
      sink.Pause();
      continue;
    }

    sink.BeforeRecord(dspChannel);

    failures = 0;
    const uint32_t sequence = head.sequence;
    if (pos == 0) m_dwSequenceAtZero = sequence;

    const uint32_t next = NextRecord(pos, head.length, limit);

    // Look ahead: a successor that is not complete yet gets one pause to be written.
    const StreamRingRecord ahead = ReadHead(ring + next);
    if (IsZeroHead(ahead) || !IsValidHead(ahead) || ahead.sequence != ((sequence + 1) & 0xFFFF)) {
      sink.Pause();
    }

    CountSequence(sequence, sink);
    m_dwSavedPos = next;
    pos = next;
    sink.Deliver(&frame);
    // At most one lap per pass: records that lead round the ring without a zero head (memory the
    // DSP left, or a writer that laps the reader) do not hold the stream thread in this pass.
    handedOut += head.length;
    if (handedOut >= size) return 1;
  }

  // End of the written data. A new record at offset 0 means the writer has wrapped; one older
  // than the last record handed out was left there by a writer that lapped this reader (its
  // newer records have just been read), and is not read again.
  const StreamRingRecord first = ReadHead(ring);
  const bool older = m_dwLastSequence != 0xFFFFFFFF &&
                     ((first.sequence - (m_dwLastSequence + 1)) & 0xFFFF) >= 0x8000;
  if (pos != 0 && IsValidHead(first) && first.length <= size && first.sequence != m_dwSequenceAtZero &&
      !older) {
    pos = 0;
  } else {
    m_bAtWrittenEnd = true;
  }
  m_dwSavedPos = pos;
  return 1;
}

void CStreamRingParser::ForEachUnread(const uint8_t* ring, uint32_t size,
                                      const std::function<void(uint32_t, uint32_t)>& each) const {
  if (ring == nullptr || size <= kRingHeadSize) return;
  const uint32_t limit = size - kRingHeadSize;
  uint32_t pos = m_dwSavedPos < limit ? m_dwSavedPos : 0;
  uint32_t expected = (m_dwLastSequence + 1) & 0xFFFF;
  bool first = m_dwLastSequence == 0xFFFFFFFF;
  for (uint64_t walked = 0; walked < size;) {
    const StreamRingRecord head = ReadHead(ring + pos);
    if (IsZeroHead(head) || !IsValidHead(head) || head.length > size - pos || (head.flags & 0x0F) > 7 ||
        (!first && head.sequence != expected)) {
      return;
    }
    each(head.flags & 0x0F,
         TypeOfTag(FrameTag(ring + pos + kRingHeadSize), (head.flags & kRingSubStreamFlag) != 0));
    first = false;
    expected = (head.sequence + 1u) & 0xFFFF;
    walked += head.length;
    pos = NextRecord(pos, head.length, limit);
  }
}
