#include "ref_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

namespace vxtest {

namespace {

uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace

PlaneHashes HashPlanes(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t width,
                       uint32_t height) {
  const size_t chroma = size_t{width / 2} * (height / 2);
  return {Fnv1a(y, size_t{width} * height), Fnv1a(u, chroma), Fnv1a(v, chroma)};
}

PlaneHashes HashPlanes(const Picture& p) {
  return HashPlanes(p.luma.data(), p.u.data(), p.v.data(), p.width, p.height);
}

struct RefDecoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;

  bool Receive(std::vector<Picture>* out) {
    for (;;) {
      const int r = avcodec_receive_frame(ctx, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      Picture p;
      p.width = static_cast<uint32_t>(frame->width);
      p.height = static_cast<uint32_t>(frame->height);
      p.luma.resize(size_t{p.width} * p.height);
      for (uint32_t y = 0; y < p.height; ++y)
        std::memcpy(&p.luma[size_t{y} * p.width], frame->data[0] + y * frame->linesize[0], p.width);
      const uint32_t cw = p.width / 2, ch = p.height / 2;
      p.u.resize(size_t{cw} * ch);
      p.v.resize(size_t{cw} * ch);
      for (uint32_t y = 0; y < ch; ++y) {
        std::memcpy(&p.u[size_t{y} * cw], frame->data[1] + y * frame->linesize[1], cw);
        std::memcpy(&p.v[size_t{y} * cw], frame->data[2] + y * frame->linesize[2], cw);
      }
      out->push_back(std::move(p));
      av_frame_unref(frame);
    }
  }
};

RefDecoder::RefDecoder() : impl_(new Impl) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl_->ctx = avcodec_alloc_context3(codec);
  impl_->ctx->thread_count = 1;
  avcodec_open2(impl_->ctx, codec, nullptr);
  impl_->frame = av_frame_alloc();
  impl_->pkt = av_packet_alloc();
}

RefDecoder::~RefDecoder() {
  av_packet_free(&impl_->pkt);
  av_frame_free(&impl_->frame);
  avcodec_free_context(&impl_->ctx);
}

bool RefDecoder::Decode(const uint8_t* au, size_t len, std::vector<Picture>* out) {
  if (av_new_packet(impl_->pkt, static_cast<int>(len)) < 0) return false;
  std::memcpy(impl_->pkt->data, au, len);
  const int r = avcodec_send_packet(impl_->ctx, impl_->pkt);
  av_packet_unref(impl_->pkt);
  return r >= 0 && impl_->Receive(out);
}

bool RefDecoder::Flush(std::vector<Picture>* out) {
  return avcodec_send_packet(impl_->ctx, nullptr) >= 0 && impl_->Receive(out);
}

}  // namespace vxtest
