// The server library started on free loopback ports, and a generated clip to push through it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "FreePortServer.h"
#include "VX_ZORNSERVER.h"
#include "WireClient.h"
#include "clipgen.h"
#include "recgen.h"
#include "marvane.h"

namespace cfix {

class Server {
 public:
  ~Server() { Stop(); }
  // dialChannels: the channels served over dial-up, as digits. False, with the reason in why,
  // when no attempt started the server.
  bool Start(int channels, const char* dialChannels = "") {
    SERVER_START_PARAM p{};
    for (const char* c = dialChannels; *c; ++c) p.connectionType[*c - '0'] = '3';
    p.channelCount = static_cast<uint8_t>(channels);
    p.idleTimeoutMinutes = 1;
    started = wire::StartOnFreePorts(p, control, data, &why);
    return started;
  }
  void Stop() {
    if (started) Net_ServerStop();
    started = false;
  }
  uint16_t control = 0, data = 0;
  bool started = false;
  std::string why;
};

// A clip of real H.264 frames whose pictures carry their counters, as the start-code frames a
// recorder pushes (and record files hold).
class Clip {
 public:
  explicit Clip(uint32_t frames, uint32_t firstCounter = 0, uint32_t gop = 10, uint32_t width = 352,
                uint32_t height = 288) {
    vx_clip_params p;
    vx_clip_params_default(&p);
    p.width = width;
    p.height = height;
    p.frames = frames;
    p.gop = gop;
    p.first_counter = firstCounter;
    if (vx_clip_generate(&p, &clip) != 0) return;
    generated = true;
    vxrec::Options o;
    o.fileHead = false;
    std::string error;
    ok = vxrec::Build(clip, o, &record, &error) && record.frames.size() == frames;
  }
  ~Clip() {
    if (generated) vx_clip_free(&clip);
  }
  uint32_t Count() const { return static_cast<uint32_t>(record.frames.size()); }
  const uint8_t* Frame(uint32_t i) const { return record.bytes.data() + record.frames[i].offset; }
  uint32_t Length(uint32_t i) const { return record.frames[i].length; }
  bool Key(uint32_t i) const { return record.frames[i].key; }
  // Pushes frame i on channel with its SDK frame type.
  int Push(int channel, uint32_t i, int sub = 0) const {
    const int type =
        Key(i) ? (sub ? STREAMDATA_SUB_I : STREAMDATA_I) : (sub ? STREAMDATA_SUB_P : STREAMDATA_P);
    return Net_ServerWriteDataEx(channel, reinterpret_cast<const char*>(Frame(i)), Length(i), type, 0, sub);
  }
  // The bytes of frames [from, to) back to back, as the client hands them out.
  wire::Bytes Bytes(uint32_t from, uint32_t to) const {
    wire::Bytes b;
    for (uint32_t i = from; i < to; ++i) b.insert(b.end(), Frame(i), Frame(i) + Length(i));
    return b;
  }
  vx_clip clip{};
  vxrec::Record record;
  bool generated = false, ok = false;
};

}  // namespace cfix
