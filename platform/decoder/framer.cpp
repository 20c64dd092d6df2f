/*
 * Cuts a byte stream, pushed in pieces of any size, into frames for decoding. Push appends to
 * m_buf; Next has Parse judge the head at m_pos, then returns a frame, passes over one with
 * nothing to decode, searches on with NextCandidate, or stops for more bytes. Parse consumes
 * nothing, so a head or frame cut short is parsed again from its start after the next Push. Data
 * packet payloads go to a second CFramer, m_carried, whose frames are given out before the outer
 * buffer is read further, which keeps the stream's order.
 */
#include "framer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kMinFrame = 5;
constexpr uint32_t kMaxFrame = 512000;

// Packet files: a 16-byte head, then 1024 bytes of the carried stream (data packet) or a 16-bit
// length at head offset 6 of G.711 bytes (audio packet).
constexpr uint8_t kDataPacket = 0xF2;
constexpr uint8_t kAudioPacket = Audio_Frame;
constexpr size_t kPacketHead = 16;
constexpr size_t kDataPayloadLen = 1024;
constexpr size_t kPacketLengthAt = 6;

// Copies the bytes because a head can start at any offset in the buffer, where a direct 32-bit
// load could be misaligned.
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool IsVideoType(uint8_t t) {
  return t == I_Frame || t == P_Frame || t == B_Frame || t == A_Frame || t == VXSTD_B_FRAME;
}

}  // namespace

void CFramer::Push(const uint8_t* data, size_t len) {
  // What was not taken yet moves to the front: after Next has returned false that is at most
  // one frame begun, and it moves once. The buffer then stays about one push and one frame
  // large, in the same memory, so that pushing touches no new pages.
  if (m_pos > 0) {
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos));
    m_pos = 0;
  }
  m_buf.insert(m_buf.end(), data, data + len);
}

size_t CFramer::NextCandidate(size_t from) const {
  const size_t n = m_buf.size();
  for (size_t i = from; i < n; ++i) {
    const uint8_t c = m_buf[i];
    if (c != 0 && c != 'V' && c != 'A') continue;
    const uint8_t* b = &m_buf[i];
    const size_t have = n - i;
    // A head cut by the end of the buffer counts as a candidate; Parse waits for the rest.
    if (c == 0) {
      // In 00 00 00 01 the first zero is refused, as its third byte is 0, and the second is
      // returned.
      if (have < 2 || (b[1] == 0 && (have < 3 || b[2] == 1))) return i;
      continue;
    }
    const char* magic = c == 'V' ? VXSTD_MAGIC : AVSISTD_MAGIC;
    if (std::memcmp(b, magic, have < 4 ? have : 4) == 0) return i;
  }
  return n;
}

CFramer::Step CFramer::ParsePacket(const uint8_t* p, size_t have, size_t* len, DecFrame* f) const {
  if (!(p[0] == 0 && p[1] == 0 && p[2] == 1)) return Step::kSkip;
  if (have < kPacketHead) return Step::kMore;
  const uint8_t type = p[3];
  if (type == kDataPacket) {
    *len = kPacketHead;  // the payload follows as it comes
    return Step::kPacket;
  }
  if (type != kAudioPacket) return Step::kSkip;
  *len = kPacketHead + static_cast<uint16_t>(p[kPacketLengthAt] | p[kPacketLengthAt + 1] << 8);
  // Length bytes 40 01 give 0x0140 = 320 payload bytes, so the packet is 336 long; until all of it
  // is buffered, nothing is consumed.
  if (have < *len) return Step::kMore;
  f->kind = DecFrame::kAudio;
  f->key = false;
  f->frameRate = 0;
  f->hasTime = false;
  f->time = 0;
  f->payload.assign(p + kPacketHead, p + *len);
  return Step::kFrame;
}

CFramer::Step CFramer::Parse(const uint8_t* p, size_t have, size_t* len, DecFrame* f) const {
  if (have < 4) return Step::kMore;
  // Between packets only packet heads are looked for.
  if (m_packets || (m_carrier && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == kDataPacket))
    return ParsePacket(p, have, len, f);
  if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
    const uint8_t type = p[3];
    size_t head = 0;
    uint64_t payload = 0;
    switch (type) {
      case I_Frame:
      case B_Frame:
      case MD_Frame:
        if (have < sizeof(NEW_FRAME_HEAD)) return Step::kMore;
        head = sizeof(NEW_FRAME_HEAD);
        payload = Le32(p + offsetof(NEW_FRAME_HEAD, dwFrameLen));
        break;
      case P_Frame:
      case A_Frame:
        if (have < sizeof(NEW_SHORT_HEAD)) return Step::kMore;
        head = sizeof(NEW_SHORT_HEAD);
        payload = Le32(p + offsetof(NEW_SHORT_HEAD, dwFrameLen));
        break;
      case Audio_Frame:
        if (have < sizeof(NEW_SHORT_HEAD)) return Step::kMore;
        head = sizeof(NEW_SHORT_HEAD);
        payload = static_cast<uint16_t>(p[6] | p[7] << 8);
        break;
      default:
        return Step::kSkip;
    }
    // The sum is 64 bits wide, so a length of 0xFFFFFFFF cannot wrap round to a small one. The
    // upper bound also limits how long a damaged length can keep Next waiting for bytes. Audio is
    // exempt because its length has only 16 bits.
    if (type != Audio_Frame && (head + payload < kMinFrame || head + payload > kMaxFrame)) return Step::kSkip;
    *len = head + static_cast<size_t>(payload);
    if (have < *len) return Step::kMore;
    // Next emptied the payload before the call, and an empty payload tells it to step over these
    // bytes.
    if (type == MD_Frame) return Step::kFrame;  // consumed, nothing to decode
    f->kind = type == Audio_Frame ? DecFrame::kAudio : DecFrame::kVideo;
    // Frame rate and time are read only for the kept types that have the long head; the short
    // head's frames report hasTime false.
    f->key = type == I_Frame || type == B_Frame;
    f->frameRate = f->key ? p[offsetof(NEW_FRAME_HEAD, byFrameRate)] : 0;
    f->hasTime = f->key;
    f->time = f->key ? Le32(p + offsetof(NEW_FRAME_HEAD, stFrameTime)) : 0;
    f->payload.assign(p + head, p + *len);
    return Step::kFrame;
  }
  if (std::memcmp(p, VXSTD_MAGIC, 4) == 0 || std::memcmp(p, AVSISTD_MAGIC, 4) == 0) {
    if (have < sizeof(VXSTD_FRAME_HEAD)) return Step::kMore;
    const auto* h = reinterpret_cast<const VXSTD_FRAME_HEAD*>(p);
    const uint32_t whole = Le32(p + offsetof(VXSTD_FRAME_HEAD, dwFrameLen));
    // The four magic bytes can also turn up inside a payload, so the length and the checksum must
    // agree before the length is relied on.
    if (whole < kMinFrame || whole > kMaxFrame ||
        VxStdHeadChecksum(h) != p[offsetof(VXSTD_FRAME_HEAD, byChecksum)])
      return Step::kSkip;
    *len = whole;
    if (have < *len) return Step::kMore;
    const uint8_t type = p[offsetof(VXSTD_FRAME_HEAD, byFrameType)];
    const size_t body = sizeof(VXSTD_FRAME_HEAD);
    const bool wanted = m_channel < 0 || p[offsetof(VXSTD_FRAME_HEAD, byChannel)] == m_channel;
    // The length is already known to be good here, so an unwanted frame is passed over whole
    // instead of being searched for heads.
    if (!wanted || whole < body + VXSTD_TRAILER_LEN || (!IsVideoType(type) && type != Audio_Frame)) {
      f->payload.clear();  // consumed, nothing to decode
      return Step::kFrame;
    }
    f->kind = type == Audio_Frame ? DecFrame::kAudio : DecFrame::kVideo;
    f->key = type == VXSTD_KEY_FRAME;
    f->frameRate = 0;
    f->hasTime = true;
    f->time = Le32(p + offsetof(VXSTD_FRAME_HEAD, stFrameTime));
    f->payload.assign(p + body, p + whole - VXSTD_TRAILER_LEN);
    return Step::kFrame;
  }
  return Step::kSkip;
}

void CFramer::Clear() {
  m_buf.clear(), m_pos = 0;
  m_payloadLeft = 0;
  if (m_carried) m_carried->Clear();
}

bool CFramer::Next(DecFrame* frame) {
  for (;;) {
    if (m_carried && m_carried->Next(frame)) return true;
    if (m_pos >= m_buf.size()) return false;
    if (m_payloadLeft > 0) {
      // With 600 of 1024 bytes buffered, 600 pass on now and 424 stay owed to the next Push.
      const size_t n = std::min(m_payloadLeft, m_buf.size() - m_pos);
      m_carried->Push(&m_buf[m_pos], n);
      m_pos += n;
      m_payloadLeft -= n;
      continue;
    }
    size_t len = 0;
    frame->payload.clear();
    switch (Parse(&m_buf[m_pos], m_buf.size() - m_pos, &len, frame)) {
      case Step::kMore:
        return false;
      case Step::kSkip:
        // Starting one byte further guarantees progress; with no candidate left m_pos becomes the
        // buffer's size and the loop ends.
        m_pos = NextCandidate(m_pos + 1);
        continue;
      case Step::kPacket:
        // Created once and kept, so that a frame split over two data packets is joined in its
        // buffer.
        if (!m_carried) m_carried.reset(new CFramer(Carried{}));
        m_packets = true;
        m_pos += len;
        m_payloadLeft = kDataPayloadLen;
        continue;
      case Step::kFrame:
        m_pos += len;
        if (frame->payload.empty()) continue;
        return true;
    }
  }
}
