#include "firmware_nosignal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <string>

#include "firmware_media.h"

namespace ketrasim {

namespace {

constexpr size_t kBlockHead = 32;
constexpr size_t kPictureArea = 32768;
// The DSP's own picture: a blue frame (BT.601, limited range).
constexpr uint8_t kOwnY = 41, kOwnU = 240, kOwnV = 110;
// Black around the host's picture.
constexpr uint8_t kBlackY = 16, kBlackChroma = 128;
constexpr uint8_t kSilence = 0xFF;  // G.711 mu-law of 0

uint32_t Get32(const uint8_t* p) {
  return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  void operator()(AVFrame* f) const { av_frame_free(&f); }
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
template <class T>
using AvPtr = std::unique_ptr<T, CodecDeleter>;

}  // namespace

struct NoSignalPicture::StillClip {
  std::vector<std::vector<uint8_t>> units;
  std::vector<vx_clip_frame> frames;
  std::vector<uint8_t> silence;
  vx_clip clip{};
};

NoSignalPicture::NoSignalPicture() : m_frame(size_t{kFrameWidth} * kFrameHeight * 3 / 2) {
  Fill(kOwnY, kOwnU, kOwnV);
}

NoSignalPicture::~NoSignalPicture() = default;

void NoSignalPicture::Fill(uint8_t y, uint8_t u, uint8_t v) {
  const size_t luma = size_t{kFrameWidth} * kFrameHeight;
  std::memset(m_frame.data(), y, luma);
  std::memset(m_frame.data() + luma, u, luma / 4);
  std::memset(m_frame.data() + luma * 5 / 4, v, luma / 4);
  m_clips.clear();
  if (++m_generation == 0) m_generation = 1;
}

void NoSignalPicture::Clear() { Fill(kOwnY, kOwnU, kOwnV); }

void NoSignalPicture::Take(const uint8_t* block, size_t length) {
  if (length < kBlockHead) return;
  const int32_t x0 = static_cast<int32_t>(Get32(block + 8)), y0 = static_cast<int32_t>(Get32(block + 12));
  const uint32_t width = Get32(block + 16), height = Get32(block + 20);
  if (width == 0 || height == 0 || (width | height) & 1 || width > kFrameWidth * 4 || height > kFrameHeight * 4 ||
      size_t{width} * height * 2 > std::min(kPictureArea, length - kBlockHead))
    return;
  Fill(kBlackY, kBlackChroma, kBlackChroma);
  const uint8_t* luma = block + kBlockHead;
  const uint8_t* chroma = luma + size_t{width} * height;  // rows of width bytes, the half used
  const size_t frameLuma = size_t{kFrameWidth} * kFrameHeight;
  uint8_t* u = m_frame.data() + frameLuma;
  uint8_t* v = u + frameLuma / 4;
  // Offsets are kept even so that the chroma samples stay on their 2 x 2 blocks; whatever
  // falls outside the frame is cut off.
  const int32_t left = x0 & ~1, top = y0 & ~1;
  for (uint32_t row = 0; row < height; ++row) {
    const int32_t fy = top + static_cast<int32_t>(row);
    if (fy < 0 || fy >= static_cast<int32_t>(kFrameHeight)) continue;
    for (uint32_t col = 0; col < width; ++col) {
      const int32_t fx = left + static_cast<int32_t>(col);
      if (fx < 0 || fx >= static_cast<int32_t>(kFrameWidth)) continue;
      m_frame[size_t(fy) * kFrameWidth + size_t(fx)] = luma[size_t{row} * width + col];
      if ((row | col) & 1) continue;
      const size_t at = size_t(fy / 2) * (kFrameWidth / 2) + size_t(fx / 2);
      u[at] = chroma[size_t{row / 2} * width + col / 2];
      v[at] = chroma[size_t{height / 2 + row / 2} * width + col / 2];
    }
  }
}

void NoSignalPicture::Draw(uint8_t* dst, uint32_t width, uint32_t height, uint32_t yuvCode) const {
  const size_t luma = size_t{width} * height, frameLuma = size_t{kFrameWidth} * kFrameHeight;
  const uint8_t* u = m_frame.data() + frameLuma;
  const uint8_t* v = u + frameLuma / 4;
  for (uint32_t y = 0; y < height; ++y) {
    const size_t fy = size_t{y} * kFrameHeight / height;
    for (uint32_t x = 0; x < width; ++x) dst[size_t{y} * width + x] = m_frame[fy * kFrameWidth + size_t{x} * kFrameWidth / width];
  }
  uint8_t* chroma = dst + luma;
  for (uint32_t y = 0; y < height / 2; ++y) {
    const size_t fy = size_t{y} * kFrameHeight / height;
    for (uint32_t x = 0; x < width / 2; ++x) {
      const size_t from = fy * (kFrameWidth / 2) + size_t{x} * kFrameWidth / width;
      const size_t to = size_t{y} * (width / 2) + x;
      if (yuvCode == kYuvSemiPlanar420) {
        chroma[2 * to] = v[from];
        chroma[2 * to + 1] = u[from];
      } else {  // planar, V first
        chroma[to] = v[from];
        chroma[luma / 4 + to] = u[from];
      }
    }
  }
}

const vx_clip* NoSignalPicture::Clip(uint32_t width, uint32_t height, uint32_t fps) {
  const auto key = std::make_tuple(width, height, fps);
  if (auto it = m_clips.find(key); it != m_clips.end()) return it->second ? &it->second->clip : nullptr;
  std::unique_ptr<StillClip>& entry = m_clips[key];
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec || width < 16 || height < 16 || fps == 0) return nullptr;
  AvPtr<AVCodecContext> context(avcodec_alloc_context3(codec));
  AvPtr<AVFrame> frame(av_frame_alloc());
  AvPtr<AVPacket> packet(av_packet_alloc());
  if (!context || !frame || !packet) return nullptr;
  context->width = static_cast<int>(width);
  context->height = static_cast<int>(height);
  context->time_base = AVRational{1, static_cast<int>(fps)};
  context->framerate = AVRational{static_cast<int>(fps), 1};
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->gop_size = static_cast<int>(fps);
  context->max_b_frames = 0;
  context->thread_count = 1;
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  av_opt_set(context->priv_data, "crf", "20", 0);
  av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
  const std::string params = "keyint=" + std::to_string(fps) + ":min-keyint=" + std::to_string(fps) +
                             ":scenecut=0:repeat-headers=1:annexb=1:log=-1";  // no statistics on close
  av_opt_set(context->priv_data, "x264-params", params.c_str(), 0);
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = context->width;
  frame->height = context->height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;

  // One picture in the V-first planar layout, copied into the coder's planes.
  std::vector<uint8_t> picture(size_t{width} * height * 3 / 2);
  Draw(picture.data(), width, height, kYuvPlanar420VFirst);
  const size_t luma = size_t{width} * height;
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(frame->data[0] + size_t(frame->linesize[0]) * y, &picture[size_t{y} * width], width);
  for (uint32_t y = 0; y < height / 2; ++y) {
    std::memcpy(frame->data[1] + size_t(frame->linesize[1]) * y, &picture[luma * 5 / 4 + size_t{y} * (width / 2)],
                width / 2);
    std::memcpy(frame->data[2] + size_t(frame->linesize[2]) * y, &picture[luma + size_t{y} * (width / 2)],
                width / 2);
  }

  // One second at the stream's rate, a key frame at its start.
  auto still = std::make_unique<StillClip>();
  std::vector<int> keys;
  const auto drain = [&] {
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      still->units.emplace_back(packet->data, packet->data + packet->size);
      keys.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
      av_packet_unref(packet.get());
    }
  };
  for (uint32_t i = 0; i < fps; ++i) {
    if (av_frame_make_writable(frame.get()) < 0) return nullptr;
    frame->pts = i;
    if (avcodec_send_frame(context.get(), frame.get()) < 0) return nullptr;
    drain();
  }
  avcodec_send_frame(context.get(), nullptr);
  drain();
  if (still->units.empty() || !keys[0]) return nullptr;

  const uint32_t audioBytes = 8000 / fps;
  still->silence.assign(audioBytes, kSilence);
  for (size_t i = 0; i < still->units.size(); ++i)
    still->frames.push_back(vx_clip_frame{still->units[i].data(), static_cast<uint32_t>(still->units[i].size()),
                                          static_cast<uint32_t>(i), keys[i], still->silence.data()});
  still->clip.width = width;
  still->clip.height = height;
  still->clip.fps = fps;
  still->clip.gop = fps;
  still->clip.frame_count = static_cast<uint32_t>(still->frames.size());
  still->clip.audio_bytes_per_frame = audioBytes;
  still->clip.frames = still->frames.data();
  entry = std::move(still);
  return &entry->clip;
}

}  // namespace ketrasim
