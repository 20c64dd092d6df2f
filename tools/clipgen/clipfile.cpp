// The clip file: a 32-byte head and one record per frame (layout in clipgen.h).
#include "clipgen_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Builds vx_clip objects and moves them to and from disk. Assemble is where a clip's memory is
// allocated: it copies the collected bytes into one block and turns record offsets into pointers.
// vx_clip_load parses a file into such records and ends in Assemble; vx_clip_save writes the same
// layout back, and vx_clip_free releases the two allocations. Failures go through Fail, which
// keeps the text and returns -1.
constexpr size_t kHeadLen = 32;
constexpr size_t kRecordHeadLen = 12;

// Lowest byte first whatever the host's byte order: 352 (0x160) becomes 60 01 00 00.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

namespace vxclip {

// Overwrites clip without freeing it, so it must not own memory on entry; on failure it stays
// empty. The frames point into the new copy, so the caller's storage may go away afterwards.
int Assemble(uint32_t width, uint32_t height, uint32_t fps, uint32_t gop, uint32_t audioBytes,
             const std::vector<uint8_t>& storage, const std::vector<FrameRecord>& records, vx_clip* clip) {
  *clip = vx_clip{};
  // malloc(0) may return null, which would look like running out of memory.
  auto* bytes = static_cast<uint8_t*>(std::malloc(storage.empty() ? 1 : storage.size()));
  auto* frames = static_cast<vx_clip_frame*>(std::calloc(records.size(), sizeof(vx_clip_frame)));
  if (!bytes || !frames) {
    std::free(bytes);
    std::free(frames);
    return Fail("out of memory");
  }
  if (!storage.empty()) std::memcpy(bytes, storage.data(), storage.size());
  for (size_t i = 0; i < records.size(); ++i) {
    frames[i].data = bytes + records[i].offset;
    frames[i].length = records[i].length;
    frames[i].counter = records[i].counter;
    frames[i].key = records[i].key ? 1 : 0;
    frames[i].audio = bytes + records[i].audio_offset;
  }
  clip->width = width;
  clip->height = height;
  clip->fps = fps;
  clip->gop = gop;
  clip->frame_count = static_cast<uint32_t>(records.size());
  clip->audio_bytes_per_frame = audioBytes;
  clip->frames = frames;
  clip->storage = bytes;
  return 0;
}

}  // namespace vxclip

using vxclip::Fail;

// Resets the clip afterwards, so a repeated call only frees null pointers.
extern "C" void vx_clip_free(vx_clip* clip) {
  if (!clip) return;
  std::free(clip->frames);
  std::free(clip->storage);
  *clip = vx_clip{};
}

extern "C" int vx_clip_save(const vx_clip* clip, const char* path) {
  if (!clip || !path) return Fail("null argument");
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "wb"));
  if (!f) return Fail(std::string("cannot create ") + path + ": " + std::strerror(errno));
  uint8_t head[kHeadLen] = {};
  // The size counts the terminating NUL, so all 8 magic bytes are written.
  std::memcpy(head, VX_CLIP_MAGIC, sizeof VX_CLIP_MAGIC);
  Put32(head + 8, clip->width);
  Put32(head + 12, clip->height);
  Put32(head + 16, clip->fps);
  Put32(head + 20, clip->gop);
  Put32(head + 24, clip->frame_count);
  Put32(head + 28, clip->audio_bytes_per_frame);
  bool ok = std::fwrite(head, 1, kHeadLen, f.get()) == kHeadLen;
  for (uint32_t i = 0; ok && i < clip->frame_count; ++i) {
    const vx_clip_frame& fr = clip->frames[i];
    uint8_t rec[kRecordHeadLen] = {};
    Put32(rec, fr.length);
    Put32(rec + 4, fr.counter);
    rec[8] = fr.key ? 1 : 0;
    ok = std::fwrite(rec, 1, kRecordHeadLen, f.get()) == kRecordHeadLen &&
         std::fwrite(fr.data, 1, fr.length, f.get()) == fr.length &&
         std::fwrite(fr.audio, 1, clip->audio_bytes_per_frame, f.get()) == clip->audio_bytes_per_frame;
  }
  // Flushing here brings out errors of buffered writes, such as a full disk, because FileCloser
  // drops fclose's result.
  if (!ok || std::fflush(f.get()) != 0)
    return Fail(std::string("cannot write ") + path + ": " + std::strerror(errno));
  return 0;
}

extern "C" int vx_clip_load(const char* path, vx_clip* clip) {
  if (!path || !clip) return Fail("null argument");
  *clip = vx_clip{};
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "rb"));
  if (!f) return Fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
  std::vector<uint8_t> file;
  uint8_t chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0;)
    file.insert(file.end(), chunk, chunk + n);
  if (std::ferror(f.get())) return Fail(std::string("cannot read ") + path);

  if (file.size() < kHeadLen || std::memcmp(file.data(), VX_CLIP_MAGIC, sizeof VX_CLIP_MAGIC))
    return Fail("not a clip file");
  const uint32_t width = Get32(&file[8]), height = Get32(&file[12]);
  const uint32_t fps = Get32(&file[16]), gop = Get32(&file[20]);
  const uint32_t count = Get32(&file[24]), audioBytes = Get32(&file[28]);
  if (width < VX_CLIP_MIN_WIDTH || height < VX_CLIP_MIN_HEIGHT || fps < 1 || fps > 60 || gop < 1)
    return Fail("clip head out of range");
  // A record takes at least 12 bytes, so this bounds the allocation below: a 100-byte file allows
  // at most (100 - 32) / 12 = 5 frames.
  if (count > (file.size() - kHeadLen) / kRecordHeadLen) return Fail("frame count exceeds file");

  std::vector<vxclip::FrameRecord> records(count);
  size_t pos = kHeadLen;
  for (uint32_t i = 0; i < count; ++i) {
    // pos never passes file.size(), so the subtraction cannot wrap.
    if (file.size() - pos < kRecordHeadLen) return Fail("truncated frame record");
    vxclip::FrameRecord& r = records[i];
    r.length = Get32(&file[pos]);
    r.counter = Get32(&file[pos + 4]);
    r.key = file[pos + 8] != 0;
    pos += kRecordHeadLen;
    // Added in 64 bits: a length of 0xFFFFFFFF with 1 audio byte must not wrap to 0 and pass.
    if (file.size() - pos < uint64_t{r.length} + audioBytes) return Fail("truncated frame");
    // Offsets count from the start of the file, since the whole file, heads included, becomes the
    // clip's storage.
    r.offset = pos;
    r.audio_offset = pos + r.length;
    pos += r.length + audioBytes;
  }
  if (pos != file.size()) return Fail("bytes after the last frame");
  return vxclip::Assemble(width, height, fps, gop, audioBytes, file, records, clip);
}
