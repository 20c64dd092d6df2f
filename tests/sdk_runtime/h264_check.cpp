/*
 * Turns delivered video frames back into pictures so that tests can compare the counters drawn
 * into them. DecodeCounters strips each frame of the wanted types to its access unit, feeds it to
 * one decoder kept for the whole list, and tags what comes out with the frame's kind. Frames must
 * come in stream order, since P pictures build on earlier ones held in the decoder.
 */
#include "h264_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

#include "clipgen.h"
#include "vexlo/MediaFormats.h"

namespace rt {

std::vector<uint8_t> AccessUnitOf(const Frame& frame) {
  const std::vector<uint8_t>& d = frame.data;
  // The size is checked first, so the range between head and trailer cannot turn negative; with
  // nothing between them the unit is empty.
  if (d.size() >= sizeof(VXSTD_FRAME_HEAD) + VXSTD_TRAILER_LEN &&
      std::memcmp(d.data(), VXSTD_MAGIC, 4) == 0) {
    return std::vector<uint8_t>(d.begin() + sizeof(VXSTD_FRAME_HEAD), d.end() - VXSTD_TRAILER_LEN);
  }
  if (d.size() < 8 || d[0] != 0 || d[1] != 0 || d[2] != 1) return {};
  const size_t head = d[3] == I_Frame || d[3] == B_Frame ? sizeof(NEW_FRAME_HEAD) : sizeof(NEW_SHORT_HEAD);
  if (d.size() < head) return {};
  return std::vector<uint8_t>(d.begin() + static_cast<long>(head), d.end());
}

struct CounterDecoder::Impl {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* picture = nullptr;
};

CounterDecoder::CounterDecoder() : m_impl(new Impl) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  m_impl->context = avcodec_alloc_context3(codec);
  // One thread and low delay let a picture come out with its own access unit, which DecodeCounters
  // needs to pair a counter with the right key flag.
  m_impl->context->thread_count = 1;
  m_impl->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(m_impl->context, codec, nullptr);
  m_impl->packet = av_packet_alloc();
  m_impl->picture = av_frame_alloc();
}

CounterDecoder::~CounterDecoder() {
  av_frame_free(&m_impl->picture);
  av_packet_free(&m_impl->packet);
  avcodec_free_context(&m_impl->context);
}

bool CounterDecoder::Decode(const std::vector<uint8_t>& au, std::vector<LumaPicture>* pictures) {
  // libavcodec may read past the packet's end, so zeroed padding follows the unit; the size given
  // below leaves it out.
  std::vector<uint8_t> padded(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), au.data(), au.size());
  m_impl->packet->data = padded.data();
  m_impl->packet->size = static_cast<int>(au.size());
  // An empty unit from AccessUnitOf is refused here, and DecodeCounters records it as -2.
  if (avcodec_send_packet(m_impl->context, m_impl->packet) < 0) return false;
  while (avcodec_receive_frame(m_impl->context, m_impl->picture) == 0) {
    const AVFrame* f = m_impl->picture;
    LumaPicture picture;
    picture.width = static_cast<uint32_t>(f->width);
    picture.height = static_cast<uint32_t>(f->height);
    picture.y.resize(size_t{picture.width} * picture.height);
    // linesize can exceed the width, so rows are copied one at a time to drop the padding.
    for (uint32_t row = 0; row < picture.height; ++row)
      std::memcpy(&picture.y[size_t{row} * picture.width], f->data[0] + static_cast<size_t>(f->linesize[0]) * row,
                  picture.width);
    pictures->push_back(std::move(picture));
  }
  return true;
}

bool CounterDecoder::Decode(const std::vector<uint8_t>& au, std::vector<int32_t>* counters) {
  std::vector<LumaPicture> pictures;
  if (!Decode(au, &pictures)) return false;
  for (const LumaPicture& p : pictures)
    counters->push_back(vx_clip_read_counter(p.y.data(), p.width, p.width, p.height));
  return true;
}

std::vector<DecodedPicture> DecodeCounters(const std::vector<Frame>& frames, uint32_t types) {
  CounterDecoder decoder;
  std::vector<DecodedPicture> pictures;
  for (const Frame& frame : frames) {
    if ((frame.type & types) == 0) continue;
    const bool key = frame.type == STREAMDATA_I || frame.type == STREAMDATA_SUB_I;
    std::vector<int32_t> counters;
    if (!decoder.Decode(AccessUnitOf(frame), &counters)) counters.push_back(-2);
    for (int32_t c : counters) pictures.push_back({c, key});
  }
  return pictures;
}

}  // namespace rt
