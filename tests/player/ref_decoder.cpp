/*
 * Decodes H.264 access units with libavcodec and reduces pictures to one 64-bit hash per plane, so
 * that they can be compared cheaply. Decode and Flush feed the codec, then Receive drains it and
 * copies each frame out through FromPlanes, which drops the row padding. The codec may hold
 * pictures back, so Flush has to follow the last Decode to get them.
 */
#include "ref_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

namespace vxtest {

namespace {

// 64-bit FNV-1a: the byte is xored in before the multiplication, which wraps modulo 2^64.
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

Picture FromPlanes(const uint8_t* const planes[3], const int strides[3], uint32_t width, uint32_t height) {
  Picture p;
  p.width = width;
  p.height = height;
  // Rows are copied singly because a stride may exceed the width: at width 352 and stride 384, 32
  // bytes are skipped per row.
  auto copy = [&](std::vector<uint8_t>& out, int plane, uint32_t w, uint32_t h) {
    out.resize(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
      std::memcpy(&out[size_t{y} * w], planes[plane] + size_t{y} * static_cast<size_t>(strides[plane]), w);
  };
  copy(p.luma, 0, width, height);
  copy(p.u, 1, width / 2, height / 2);
  copy(p.v, 2, width / 2, height / 2);
  return p;
}

struct RefDecoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;

  // EAGAIN means the codec wants more input and EOF that it is drained, so both end the loop as
  // success.
  bool Receive(std::vector<Picture>* out) {
    for (;;) {
      const int r = avcodec_receive_frame(ctx, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      out->push_back(FromPlanes(frame->data, frame->linesize, static_cast<uint32_t>(frame->width),
                                static_cast<uint32_t>(frame->height)));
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
  // av_new_packet adds the zeroed padding libavcodec needs behind the data, so the caller's buffer
  // needs none.
  if (av_new_packet(impl_->pkt, static_cast<int>(len)) < 0) return false;
  std::memcpy(impl_->pkt->data, au, len);
  const int r = avcodec_send_packet(impl_->ctx, impl_->pkt);
  av_packet_unref(impl_->pkt);
  return r >= 0 && impl_->Receive(out);
}

bool RefDecoder::Flush(std::vector<Picture>* out) {
  // A null packet starts draining; after it the decoder accepts no further input.
  return avcodec_send_packet(impl_->ctx, nullptr) >= 0 && impl_->Receive(out);
}

}  // namespace vxtest
