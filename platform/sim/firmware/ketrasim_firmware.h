// Simulated DSP firmware: the program that runs on each DSP of the simulated boards.
//
// Install it before the bus starts: ketrasim_set_firmware(ketrasim::FirmwareOps()). The
// LD_PRELOAD library does so itself.
//
// After the driver starts the downloaded program the model announces itself (DSPM_VERSION with
// the board's serial field "VXS-<board>-<PCI id>", alike for the DSPs of one board; on the
// DM648 also DSPM_AOUT_BUFFER; and a debug text), then every 5 ms on its own thread:
//   - takes a waiting host batch from mailbox 0, writes 0 to tx_len and handles each message;
//   - answers the queries: DSPC_QUERY_INFO (version), 0x33 standard per channel (low byte the
//     standard, byte 1 the frame rate, 0 without video), 0x34 frame statistics (per channel
//     and stream the video and audio frames written into the stream ring and those it made but
//     could not write), 0x35 signal (low byte 0 video present, 1 none; upper half the sound
//     level), 0x36 motion flags and the ring write position (DSPM_EV_READY {offset, 0}),
//     decoder register reads;
//   - sends a heartbeat every 250 ms, its data the frames written since start (VDMASTATE:
//     preview frames, image-stream pictures, captured pictures, ring records, heartbeats),
//     followed by the frame statistics as 0x34 answers them;
//   - for each channel whose capture is on (main and sub stream) writes stream-ring records
//     into the Ev buffer of DSPC_SET_EV_ADDR at the channel's frame rate: one H.264 access unit
//     of the clip of the encoder's picture size per video frame, taken from the channel's own
//     loop of the clip and marked with the DSP's node, the channel, the stream and the stream's
//     frame number (frame_mark.h), the G.711 audio of the frame's duration (stream type bit 0
//     video, bit 1 audio; default both) and, while motion detection is on, a motion map once a
//     second;
//   - writes preview frames into the slot of DSPC_SET_PV_DMA while preview is on (Hi3520: 24-
//     byte header and 8-byte trailer with a frame counter, two buffers in turn when the slot
//     holds two), image-stream pictures into piece `channel` of the Ov buffer, and a raw picture
//     into the capture buffer for each capture request, each with its notice;
//   - puts its messages into mailbox 1 whenever the host has emptied it, data first and the
//     length word last, and raises the board interrupt.
// Pictures are the clip's test pattern (vx_clip_draw) with a counter and the mark of their DSP
// and channel (picture_mark.h); YUV layout 1 (planar 4:2:0, V first) or 33 (semi-planar,
// Hi3520), as the version message reports; a Hi3520 JPEG is full range, as JFIF has it. An input
// without video shows the no-signal picture instead (firmware_nosignal.h), unmarked: the one the
// host sent with command 0x29, else the DSP's own, in its pictures and, coded at run time, in its
// stream, at the size and rate of the channel's standard, which it keeps without video.
//
// Frame heads: the TI, vs2801 and Hi3511 families write start-code frames (NEW_FRAME_HEAD for
// key frames and motion maps, NEW_SHORT_HEAD for P and audio frames); the Hi3520 writes "VXAV"
// frames (VXSTD_FRAME_HEAD with the frame number as its sequence, the access unit, an 8-byte
// trailer) for video and motion maps and start-code audio frames.
//
// Clips: one per picture size, generated at build time by vx-clipgen into the build's clip
// directory (KETRASIM_CLIP_DIR overrides it); a size without its own clip uses the nearest one
// of its line family. A clip of eight loops gives each DSP channel its own (LoopOf in
// firmware_media.h), so that the pictures of one channel show counters no other channel's do.
//
// Fault knobs (FirmwareKnobs), per DSP, from a test (DspFirmware::SetKnobs) or from the
// environment variable KETRASIM_FAULTS, read when the bus starts (the node layer refuses to start
// on a text that names an unknown knob, a bad value or a node beyond the bus):
//     KETRASIM_FAULTS = entry { ";" entry }
//     entry           = node ":" knob { "," knob }     node: N of /dev/ketraN (DSPs of
//                                                      supported families in bus order)
//     knob            = "silent"          never writes a message after start
//                     | "stuck"           never takes a host batch (tx_len stays set)
//                     | "malformed"       the first message of every batch claims more data
//                                         than the batch holds, so the host drops the batch
//                     | "refuse"          refuses the downloaded image: says "image refused"
//                                         in a debug text and never announces itself
//                     | "nosignal=" mask  inputs without video (bit i = channel i), besides the
//                                         inputs the board configuration marks without signal
//                     | "hbstop=" ms      the heartbeat stops ms milliseconds after start
//   e.g. KETRASIM_FAULTS="0:nosignal=0x3;2:silent"
//
// Download query: DspFirmware::Downloads() lists, in arrival order since the last reset, every
// section the driver accepted for this DSP (IOCTL_DOWNLOAD_DSP): its DSP address and the bytes
// found at that address in the DSP's memory right after the download, that is what came through
// the download window. The node layer reports each accepted section with NoteDownload. A
// program that links libketrasim.so (CMake target ketrasim) rather than preloading it opens the
// same nodes and asks FirmwareOfNode(N)->Downloads().
//
// Settings query: LastBlock(code, key) gives the last block of each setting since the last reset
// (keys in firmware_settings.h), Content(ch) the OSD, logo and mask content of a channel, which
// the firmware paints into the channel's preview frames, image-stream and captured pictures, and
// DisplayOutput() the state of the DSP's video output (Hi3520 boards, chip types 6 and 7: display
// standard, regions, the channels routed to them). Counters(ch) counts per channel what the
// firmware wrote since the last reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "firmware_settings.h"
#include "ketrasim/ketrasim.h"

// Exported from libketrasim.so, so that a program linking the library (instead of preloading
// it) can reach the firmware of its nodes.
#define KETRASIM_FW_API __attribute__((visibility("default")))

namespace ketrasim {

struct FirmwareKnobs {
  bool silent = false;
  bool stuckMailbox = false;
  bool malformedBatch = false;
  bool refuseDownload = false;
  uint32_t noSignalMask = 0;
  int heartbeatStopMs = -1;  // < 0: never stops
};

// The knobs of every node a KETRASIM_FAULTS text (format above) names. False, with a message
// that names the wrong entry or knob, for a text with anything else in it.
KETRASIM_FW_API bool ParseFaults(const std::string& text, std::map<int, FirmwareKnobs>* byNode,
                                 std::string* error);

struct DownloadedSection {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

// What the firmware wrote for one channel since the last reset.
struct ChannelCounters {
  uint32_t previewFrames = 0;
  uint32_t imagePictures = 0;
  uint32_t capturedPictures = 0;
  uint32_t videoFrames = 0;  // main and sub stream
  uint32_t audioFrames = 0;
};

class DspFirmware {
 public:
  virtual ~DspFirmware() = default;
  virtual int Node() const = 0;
  // In force for every step that begins after the call returns.
  virtual void SetKnobs(const FirmwareKnobs& knobs) = 0;
  virtual FirmwareKnobs Knobs() const = 0;
  // The driver accepted a section of n bytes at this DSP address.
  virtual void NoteDownload(uint32_t address, uint32_t n) = 0;
  virtual std::vector<DownloadedSection> Downloads() const = 0;
  virtual std::vector<uint8_t> LastBlock(uint8_t code, uint32_t key) const = 0;
  virtual ChannelContent Content(uint32_t channel) const = 0;
  virtual DisplayOutputState DisplayOutput() const = 0;
  virtual ChannelCounters Counters(uint32_t channel) const = 0;
  // True from the start of the downloaded program until the next reset.
  virtual bool Running() const = 0;
  // For driver tests: queue one raw DSP-to-host message (sent once the program runs).
  virtual void InjectMessage(uint8_t code, const void* data, uint16_t length) = 0;
};

// The model's callbacks for ketrasim_set_firmware.
KETRASIM_FW_API const ketrasim_fw_ops* FirmwareOps();

// The firmware of device node N (/dev/ketraN) of the running bus, or null.
KETRASIM_FW_API DspFirmware* FirmwareOfNode(int node);

}  // namespace ketrasim
