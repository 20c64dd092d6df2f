// Clip encoding: the pattern through libx264 (one Annex-B access unit per picture, SPS and PPS
// repeated at every key frame, no B frames) and a tone in G.711 mu-law.
#include "clipgen_internal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Turns drawn pictures and a computed tone into a clip held in memory. vx_clip_generate passes the
// built-in pattern to vx_clip_generate_pictures, which checks the parameters, opens the encoder,
// then for each picture draws, sends and drains packets. Draining appends each access unit and its
// audio to one growing buffer and notes offsets, which Assemble turns into pointers at the end.
// The mu-law functions keep no state, and Fail keeps the error text per thread. AvPtr with this
// deleter frees the libav objects on every return path.
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  void operator()(AVFrame* f) const { av_frame_free(&f); }
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
template <class T>
using AvPtr = std::unique_ptr<T, CodecDeleter>;

// True when the access unit holds a sequence parameter set before its first slice.
bool StartsWithParameterSets(const uint8_t* au, size_t len) {
  bool sps = false, pps = false;
  for (size_t i = 0; i + 3 < len; ++i) {
    // Also finds four-byte start codes, since 00 00 00 01 contains 00 00 01.
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    // The low five bits give the NAL unit type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x65 gives
    // 5 (IDR slice).
    const unsigned type = au[i + 3] & 0x1F;
    if (type == 7)
      sps = true;
    else if (type == 8)
      pps = true;
    else if (type == 1 || type == 5)
      return sps && pps;
  }
  return false;
}

}  // namespace

namespace vxclip {

thread_local std::string g_error;

int Fail(const std::string& text) {
  g_error = text;
  return -1;
}

}  // namespace vxclip

using vxclip::Fail;

// The pointer holds until the next failure on this thread replaces the string; success does not
// clear the text.
extern "C" const char* vx_clip_error(void) { return vxclip::g_error.c_str(); }

extern "C" void vx_clip_params_default(vx_clip_params* params) {
  *params = vx_clip_params{352, 288, 25, 50, 25, 0};
}

// Adding the bias puts the highest set bit between bits 7 and 14; its position gives the exponent
// and the next four bits the mantissa. For 1000: 1132 has bit 10 on top, so the exponent is 3, the
// mantissa is (1132 >> 6) & 15 = 1, and 0x31 inverted is 0xCE.
extern "C" uint8_t vx_ulaw_encode(int16_t pcm) {
  constexpr int kBias = 0x84, kClip = 32635;
  int sample = pcm;
  const int sign = sample < 0 ? 0x80 : 0;
  if (sign) sample = -sample;
  if (sample > kClip) sample = kClip;
  sample += kBias;
  int exponent = 7;
  for (int mask = 0x4000; exponent > 0 && !(sample & mask); mask >>= 1) --exponent;
  const int mantissa = (sample >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | exponent << 4 | mantissa));
}

// Undoes the encoding in reverse: 0xCE inverts to 0x31, (8 + 132) << 3 = 1120, and less the bias
// that gives 988 for an original 1000.
extern "C" int16_t vx_ulaw_decode(uint8_t ulaw) {
  const int u = ~ulaw & 0xFF;
  const int magnitude = (((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7);
  return static_cast<int16_t>((u & 0x80) ? 0x84 - magnitude : magnitude - 0x84);
}

extern "C" int vx_clip_params_check(const vx_clip_params* p) {
  if (!p) return Fail("null argument");
  const std::string size = std::to_string(p->width) + "x" + std::to_string(p->height);
  if (p->width < VX_CLIP_MIN_WIDTH || p->height < VX_CLIP_MIN_HEIGHT || (p->width | p->height) & 1)
    return Fail("picture size " + size + ": width and height must be even and at least 160x96");
  if (p->fps < 1 || p->fps > 60) return Fail("frame rate " + std::to_string(p->fps) + ": must be 1 to 60");
  if (p->frames < 1) return Fail("frame count 0: must be at least 1");
  if (p->gop < 1) return Fail("key-frame interval 0: must be at least 1");
  // Summed in 64 bits so a large first counter cannot wrap into range: 65535 with 1 frame passes,
  // with 2 frames the last would be 65536.
  if (p->first_counter + uint64_t{p->frames} - 1 > VX_CLIP_COUNTER_MAX)
    return Fail("counters " + std::to_string(p->first_counter) + " to " +
                std::to_string(p->first_counter + uint64_t{p->frames} - 1) + ": must stay within 0 to 65535");
  return 0;
}

namespace {

void DrawPattern(uint8_t* y, size_t yStride, uint8_t* u, uint8_t* v, size_t uvStride, uint32_t width,
                 uint32_t height, uint32_t counter, void*) {
  vx_clip_draw(y, yStride, u, v, uvStride, width, height, counter);
}

}  // namespace

extern "C" int vx_clip_generate(const vx_clip_params* p, vx_clip* clip) {
  return vx_clip_generate_pictures(p, DrawPattern, nullptr, clip);
}

extern "C" int vx_clip_generate_pictures(const vx_clip_params* p, vx_clip_picture_fn draw, void* user,
                                         vx_clip* clip) {
  if (!p || !draw || !clip) return Fail("null argument");
  *clip = vx_clip{};
  if (vx_clip_params_check(p) != 0) return -1;

  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return Fail("libavcodec has no libx264 encoder");
  AvPtr<AVCodecContext> ctx(avcodec_alloc_context3(codec));
  AvPtr<AVFrame> frame(av_frame_alloc());
  AvPtr<AVPacket> pkt(av_packet_alloc());
  if (!ctx || !frame || !pkt) return Fail("out of memory");
  ctx->width = static_cast<int>(p->width);
  ctx->height = static_cast<int>(p->height);
  ctx->time_base = AVRational{1, static_cast<int>(p->fps)};
  ctx->framerate = AVRational{static_cast<int>(p->fps), 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->gop_size = static_cast<int>(p->gop);
  // Packets must come out in input order, because drain numbers them by arrival.
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "crf", "20", 0);
  av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
  // Equal keyint limits and no scene cuts keep key frames at multiples of gop; repeat-headers
  // supplies the SPS and PPS that drain checks for.
  const std::string x264 = "keyint=" + std::to_string(p->gop) + ":min-keyint=" + std::to_string(p->gop) +
                           ":scenecut=0:repeat-headers=1:annexb=1:log=0";  // errors only, no statistics
  av_opt_set(ctx->priv_data, "x264-params", x264.c_str(), 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return Fail("cannot open libx264");

  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = ctx->width;
  frame->height = ctx->height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return Fail("out of memory");

  const uint32_t audioBytes = 8000 / p->fps;
  std::vector<uint8_t> storage;
  std::vector<vxclip::FrameRecord> records;
  // Runs on across frames so the tone has no phase jump at frame borders.
  uint64_t sample = 0;
  // Takes every packet ready now. EAGAIN means the encoder wants another picture, EOF that the
  // flush is done; both end the loop normally.
  auto drain = [&]() -> int {
    for (;;) {
      const int r = avcodec_receive_packet(ctx.get(), pkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return Fail("libx264 encoding failed");
      const size_t n = records.size();
      if (n >= p->frames) return Fail("encoder returned more pictures than it was given");
      vxclip::FrameRecord rec;
      rec.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      rec.counter = p->first_counter + static_cast<uint32_t>(n);
      // An offset, not a pointer, because storage may reallocate as it grows.
      rec.offset = storage.size();
      rec.length = static_cast<uint32_t>(pkt->size);
      if (rec.key && !StartsWithParameterSets(pkt->data, pkt->size))
        return Fail("key frame without SPS and PPS");
      storage.insert(storage.end(), pkt->data, pkt->data + pkt->size);
      rec.audio_offset = storage.size();
      for (uint32_t i = 0; i < audioBytes; ++i, ++sample) {
        // 1 kHz tone at a third of full scale.
        const double s =
            std::sin(2.0 * 3.14159265358979323846 * 1000.0 * static_cast<double>(sample) / 8000.0);
        storage.push_back(vx_ulaw_encode(static_cast<int16_t>(s * 10000.0)));
      }
      records.push_back(rec);
      av_packet_unref(pkt.get());
    }
  };

  for (uint32_t i = 0; i < p->frames; ++i) {
    // The encoder may still hold the previous picture's buffer; this then gives the frame its own
    // copy before it is drawn over.
    if (av_frame_make_writable(frame.get()) < 0) return Fail("out of memory");
    draw(frame->data[0], static_cast<size_t>(frame->linesize[0]), frame->data[1], frame->data[2],
         static_cast<size_t>(frame->linesize[1]), p->width, p->height, p->first_counter + i, user);
    frame->pts = i;
    frame->pict_type = i % p->gop == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0) return Fail("libx264 refused a picture");
    if (drain() < 0) return -1;
  }
  // A null frame ends the input, so the last drain collects whatever the encoder still holds.
  if (avcodec_send_frame(ctx.get(), nullptr) < 0) return Fail("libx264 flush failed");
  if (drain() < 0) return -1;
  if (records.size() != p->frames) return Fail("encoder dropped pictures");

  return vxclip::Assemble(p->width, p->height, p->fps, p->gop, audioBytes, storage, records, clip);
}
