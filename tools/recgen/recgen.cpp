/*
 * Builds a record file in memory from a clip and writes it to disk. Build checks the options, then
 * appends heads, payloads and garbage to one byte vector and notes in Record::frames where the
 * video went. The packet layout takes its own path: BuildPackets first makes a whole start-code
 * stream and then cuts it into fixed pieces. The other layouts are written frame by frame and
 * channel by channel, with damage worked in as heads are made, between frames or at the end.
 * WriteFile needs nothing but the finished bytes.
 */
#include "recgen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vxrec {
namespace {

// The payload length an oversized head declares; the frame data itself keeps its real size.
constexpr uint32_t kOversize = 600000;

// Copies the object's bytes as they lie in memory, so a head's field order, padding and byte order
// are those of the host's struct. T must be a plain struct without pointers.
template <class T>
void Append(std::vector<uint8_t>& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// Bytes that contain neither a start code nor the first letter of a 24-byte-head magic.
void Garbage(std::vector<uint8_t>& out, uint32_t n, uint32_t seed) {
  for (uint32_t i = 0; i < n; ++i) {
    // A fixed linear generator, so the same seed gives the same garbage on every run. Seed 7
    // becomes 3429651764, and bits 16 to 23 of that give 0x6c as the first byte.
    seed = seed * 1103515245u + 12345u;
    uint8_t b = static_cast<uint8_t>(seed >> 16);
    if (b == 0 || b == 'V' || b == 'A') b = 0x55;
    out.push_back(b);
  }
}

// A time stamp as seconds since 1970, its fields taken as UTC.
time_t UtcSeconds(_VXTIME t) {
  // struct tm counts months from 0 and years from 1900, so March 2020 is stored as 2 and 120.
  // timegm is used because mktime would apply the local time zone.
  struct tm cal {};
  cal.tm_sec = static_cast<int>(VxTimeSecond(t));
  cal.tm_min = static_cast<int>(VxTimeMinute(t));
  cal.tm_hour = static_cast<int>(VxTimeHour(t));
  cal.tm_mday = static_cast<int>(VxTimeDay(t));
  cal.tm_mon = static_cast<int>(VxTimeMonth(t)) - 1;
  cal.tm_year = static_cast<int>(VxTimeYear(t)) - 1900;
  return timegm(&cal);
}

// Time stamp of the n-th written video frame at fps.
_VXTIME StampAt(_VXTIME start, uint32_t n, uint32_t fps) {
  // Whole seconds only: at 25 fps frames 0 to 24 share the start time and frame 25 is one second
  // later. fps must not be 0.
  const time_t t = UtcSeconds(start) + n / fps;
  struct tm cal {};
  gmtime_r(&t, &cal);
  return VxTimePack(static_cast<unsigned>(cal.tm_year + 1900), static_cast<unsigned>(cal.tm_mon + 1),
                    static_cast<unsigned>(cal.tm_mday), static_cast<unsigned>(cal.tm_hour),
                    static_cast<unsigned>(cal.tm_min), static_cast<unsigned>(cal.tm_sec));
}

void StartCodeFrame(std::vector<uint8_t>& out, const vx_clip& clip, const vx_clip_frame& f, _VXTIME stamp,
                    bool oversize) {
  // Only the declared length changes. The bytes appended below are the frame's own, so a reader
  // that trusts the head runs past the frame.
  const uint32_t len = oversize ? kOversize : f.length;
  if (f.key) {
    NEW_FRAME_HEAD h{};
    // The head starts out zeroed, so setting the third byte completes the start code 00 00 01.
    h.byStartCode[2] = 1;
    h.byFrameType = I_Frame;
    h.byFrameRate = static_cast<uint8_t>(clip.fps);
    // Sizes are stored in units of 8 pixels to fit one byte: 352x288 becomes 44 and 36.
    h.byWidth8 = static_cast<uint8_t>(clip.width / 8);
    h.byHeight8 = static_cast<uint8_t>(clip.height / 8);
    h.stFrameTime = stamp;
    h.dwFrameLen = len;
    Append(out, h);
  } else {
    // P frames get the short head, which is given no picture size or time here; stamp is unused on
    // this path.
    NEW_SHORT_HEAD h{};
    h.byStartCode[2] = 1;
    h.byFrameType = P_Frame;
    h.dwFrameLen = len;
    Append(out, h);
  }
  out.insert(out.end(), f.data, f.data + f.length);
}

void StartCodeAudio(std::vector<uint8_t>& out, const vx_clip& clip, const vx_clip_frame& f) {
  NEW_SHORT_HEAD h{};
  h.byStartCode[2] = 1;
  h.byFrameType = Audio_Frame;
  // Audio puts its length in this 16-bit field, where the video heads use dwFrameLen.
  h.wAudio[1] = static_cast<uint16_t>(clip.audio_bytes_per_frame);
  Append(out, h);
  out.insert(out.end(), f.audio, f.audio + clip.audio_bytes_per_frame);
}

// A 24-byte-head frame: head, optional picture-size tags, data, trailer.
void VxStdFrame(std::vector<uint8_t>& out, const char* magic, uint8_t type, uint32_t channel, uint32_t seq,
                _VXTIME stamp, const uint8_t* data, uint32_t len, const std::vector<uint8_t>& tags,
                bool badChecksum, bool oversize) {
  VXSTD_FRAME_HEAD h{};
  std::memcpy(h.byMagic, magic, 4);
  h.byFrameType = type;
  h.byChannel = static_cast<uint8_t>(channel);
  h.dwSequence = seq;
  // This length covers head, tags, data and trailer, whereas a start-code head counts the data
  // alone.
  const uint32_t whole = static_cast<uint32_t>(sizeof h + tags.size() + len + VXSTD_TRAILER_LEN);
  h.dwFrameLen = oversize ? kOversize : whole;
  h.stFrameTime = stamp;
  // Worked out last, because it is taken over the filled head; a field set after it would not be
  // covered. An oversized head therefore still has a matching checksum. Adding 1 gives a wrong
  // value even at 255, which wraps to 0.
  h.byChecksum = static_cast<uint8_t>(VxStdHeadChecksum(&h) + (badChecksum ? 1 : 0));
  Append(out, h);
  out.insert(out.end(), tags.begin(), tags.end());
  out.insert(out.end(), data, data + len);
  const uint8_t trailer[VXSTD_TRAILER_LEN] = {'V', 'X', 'E', 'N', 0, 0, 0, 0};
  out.insert(out.end(), trailer, trailer + sizeof trailer);
}

// The start of an ASF header object: its GUID and a size.
const uint8_t kAsfHeader[24] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA,
                                0x00, 0x62, 0xCE, 0x6C, 24,   0,    0,    0,    0,    0,    0,    0};

bool BuildPackets(const vx_clip& clip, const Options& o, Record* out) {
  // Frames are joined into one stream first, since packet borders fall every 1024 bytes whatever
  // the frame borders are.
  std::vector<uint8_t> stream;
  std::vector<std::pair<size_t, _VXTIME>> starts;  // stream offset of each frame, its time
  const uint32_t total = clip.frame_count * o.repeat;
  for (uint32_t n = 0; n < total; ++n) {
    const _VXTIME stamp = StampAt(o.startTime, n, clip.fps);
    starts.emplace_back(stream.size(), stamp);
    StartCodeFrame(stream, clip, clip.frames[n % clip.frame_count], stamp, false);
  }
  std::vector<uint8_t>& b = out->bytes;
  size_t frame = 0;
  // A packet takes its time from the last frame that starts at or before its first byte. With
  // frames at 0, 3000 and 3500, the packet at 3072 belongs to frame 1. The index only moves
  // forward, as both offsets grow.
  for (size_t at = 0; at < stream.size(); at += 1024) {
    while (frame + 1 < starts.size() && starts[frame + 1].first <= at) ++frame;
    // One entry is noted per data packet, not per video frame: a 16-byte head and 1024 bytes of
    // stream.
    WrittenFrame w{b.size(), 1040, static_cast<uint32_t>(frame % clip.frame_count), 0, false, 0, true};
    uint8_t head[16] = {0, 0, 1, 0xF2};
    const uint32_t seconds = static_cast<uint32_t>(UtcSeconds(starts[frame].second));
    std::memcpy(head + 8, &seconds, 4);
    b.insert(b.end(), head, head + 16);
    const size_t n = std::min<size_t>(1024, stream.size() - at);
    b.insert(b.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
             stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    // Fills up the last packet: a stream of 2500 bytes leaves 452 for the third packet, followed
    // by 572 bytes of 0xAA.
    b.insert(b.end(), 1024 - n, 0xAA);
    out->frames.push_back(w);
    if (o.audio) {
      const vx_clip_frame& f = clip.frames[frame % clip.frame_count];
      uint8_t ahead[16] = {0, 0, 1, 0xF0};
      const uint16_t len = static_cast<uint16_t>(clip.audio_bytes_per_frame);
      // Audio packets carry their length at offset 6 and are not padded to a fixed size.
      std::memcpy(ahead + 6, &len, 2);
      b.insert(b.end(), ahead, ahead + 16);
      b.insert(b.end(), f.audio, f.audio + len);
    }
  }
  return true;
}

}  // namespace

// Returns false with *error set when it refuses the options. The refusals come before the first
// byte is appended, so *out is then empty.
bool Build(const vx_clip& clip, const Options& o, Record* out, std::string* error) {
  out->bytes.clear();
  out->frames.clear();
  if (o.layout == Layout::kPacket) {
    if (o.fileHead || o.channels != 1) {
      *error = "packet files carry neither a file head nor channels";
      return false;
    }
    return BuildPackets(clip, o, out);
  }
  const bool startCodes = o.layout == Layout::kStartCode || o.layout == Layout::kStandard;
  if (o.channels < 1 || (o.channels > 1 && startCodes)) {
    *error = "several channels need a 24-byte-head layout (vxav or ave0)";
    return false;
  }
  if (o.damage.badChecksumFrame != kNone && startCodes) {
    *error = "start-code heads carry no checksum: a bad checksum needs a 24-byte-head layout (vxav or ave0)";
    return false;
  }
  // Start-code heads and size tags hold these values in one byte. A width of 2047 gives 255 and
  // passes; 2048 gives 256, which would be stored as 0.
  if (clip.width / 8 > 255 || clip.height / 8 > 255) {
    *error = "picture too large for a start-code head";
    return false;
  }
  std::vector<uint8_t>& b = out->bytes;
  if (o.layout == Layout::kStandard) {
    if (o.fileHead) {
      *error = "a file without the recorder's heads has no file head";
      return false;
    }
    b.insert(b.end(), kAsfHeader, kAsfHeader + sizeof kAsfHeader);
  }
  if (o.fileHead) {
    STREAM_FILE_HEAD head;
    // The end time is that of the frame after the last: 50 frames at 25 fps end two seconds after
    // the start.
    StreamFileHeadInit(&head, static_cast<uint16_t>(clip.fps), o.startTime,
                       StampAt(o.startTime, clip.frame_count * o.repeat, clip.fps));
    Append(b, head);
  }
  // Size tags of "VXAV" key frames: 0x80 {w/8, h/8} then 0x81.
  const std::vector<uint8_t> tags = {VXSTD_TAG_SIZE8,
                                     0,
                                     static_cast<uint8_t>(clip.width / 8),
                                     static_cast<uint8_t>(clip.height / 8),
                                     VXSTD_TAG_INFO,
                                     0,
                                     0,
                                     0};
  // seq is shared by channels and audio. With two channels and audio, the first round uses 0 and 1
  // for channel 0, then 2 and 3 for channel 1.
  uint32_t written = 0, seq = 0;
  const uint32_t total = clip.frame_count * o.repeat;
  // n counts through the repeats, so times keep rising and a frame chosen for damage is hit in one
  // repeat only. Leaving out leading frames does not move the times of the rest.
  for (uint32_t n = o.damage.leadingFrames; n < total; ++n) {
    const uint32_t i = n % clip.frame_count;
    const vx_clip_frame& f = clip.frames[i];
    const _VXTIME stamp = StampAt(o.startTime, n, clip.fps);
    const bool oversize = n == o.damage.oversizeFrame;
    for (uint32_t ch = 0; ch < o.channels; ++ch) {
      WrittenFrame w{b.size(), 0, i, f.counter, f.key != 0, ch, !oversize};
      switch (o.layout) {
        case Layout::kStartCode:
        case Layout::kStandard:
          StartCodeFrame(b, clip, f, stamp, oversize);
          break;
        // Handled by BuildPackets before this loop; the case only completes the switch.
        case Layout::kPacket:
          break;
        case Layout::kVxStd:
        case Layout::kAve0: {
          const bool vxav = o.layout == Layout::kVxStd;
          const uint8_t type = f.key ? VXSTD_KEY_FRAME : VXSTD_P_FRAME;
          const bool bad = n == o.damage.badChecksumFrame;
          if (bad) w.intact = false;
          VxStdFrame(b, vxav ? VXSTD_MAGIC : AVSISTD_MAGIC, type, ch, seq++, stamp, f.data, f.length,
                     vxav && f.key ? tags : std::vector<uint8_t>{}, bad, oversize);
          break;
        }
      }
      // Taken before any audio is appended, so the noted length covers the video frame alone.
      w.length = static_cast<uint32_t>(b.size() - w.offset);
      out->frames.push_back(w);
      if (o.audio) {
        if (startCodes)
          StartCodeAudio(b, clip, f);
        else
          VxStdFrame(b, o.layout == Layout::kVxStd ? VXSTD_MAGIC : AVSISTD_MAGIC, Audio_Frame, ch, seq++,
                     stamp, f.audio, clip.audio_bytes_per_frame, {}, false, false);
      }
    }
    // Counts written frames from 0, after leading ones are left out, and once for all channels
    // together.
    if (written++ == o.damage.garbageAfterFrame) Garbage(b, o.damage.garbageMiddle, n + 1);
  }
  // Frames may be empty when the leading ones left out cover the whole clip. The cut is measured
  // from the last video frame, so audio or garbage after it goes too.
  if (o.damage.truncateLast && !out->frames.empty()) {
    WrittenFrame& last = out->frames.back();
    b.resize(last.offset + last.length / 2);
    last.intact = false;
  }
  // Added after the cut, which would otherwise remove it.
  Garbage(b, o.damage.garbageTail, 7);
  return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // An empty vector may have a null data pointer, so fwrite is skipped for it.
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts as
  // well, because buffered bytes may fail to reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace vxrec
