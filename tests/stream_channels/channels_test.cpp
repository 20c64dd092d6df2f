// Several channels of the default simulated machine (a DM642 board with two DSPs, a Hi3520
// board) stream at once, and every stage finds in each channel only that channel's frames, in
// order, with no frame missing that no count shows. The firmware marks every video frame with its
// DSP (node), DSP channel, stream and frame number (frame_mark.h), and draws each DSP channel's
// pictures from a loop of its own (counters 50c to 50c + 49). The stages:
//   - the SDK's stream callback (ring parser, channel numbers; "VXAV" channel bytes rewritten),
//   - the preview server and the client's previews: the data callback's bytes, the record files,
//     the pictures the previews show,
//   - the player's channel filter over one file that holds several "VXAV" channels.
// A frame number that does not follow its predecessor must be matched by the losses the stage
// reports: the DSP's lost frames (Card_GetFramesStatistics) for the callback, the server's and
// the client's drop counts (their monitor requests) for the previews.
//
// The same channels' pictures: the firmware draws the mark of its DSP and the channel into every
// picture it makes (picture_mark.h), and each channel finds only its own mark in its raw pictures
// (Card_GetOriginalImage), its JPEG pictures (Card_GetJpegImage, decoded with libjpeg), its
// image-stream pictures (the buffer the callback names), its buffer previews and its window
// previews, the cells of one X window (DISPLAY), read from a screenshot.
#include <gtest/gtest.h>

#include <marvane.h>
#include <semaphore.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../wire/NetDebug.h"
#include "ClientFixture.h"
#include "MonitorAsk.h"
#include "ServerSide.h"
#include "TempDir.h"
#include "clipgen.h"
#include "frame_mark.h"
#include "h264_check.h"
#include "marvane/BoardManager.h"
#include "picture_mark.h"
#include "runtime_fixture.h"
#include "screen.h"
#include "strell.h"
#include "vexlo/MediaFormats.h"

RT_SDK_ENVIRONMENT("", "")

namespace {

using ketrasim::FrameMark;

constexpr uint32_t kLoopFrames = 50;  // pictures per DSP channel's loop
constexpr uint32_t kFrames = 60;      // video frames each stream gets through every stage

// One stream of the run, each of its own channel: its global channel, main or sub, and the DSP
// (node) and DSP channel that make it on the default machine (global 0-3: node 0, 4-7: node 1,
// 8-15: node 2).
struct Stream {
  uint32_t global;
  bool sub;
  uint32_t node, dspChannel;
  int mode;  // the preview's connection: TCP for start-code frames, UDP for "VXAV" frames, whose
             // sequence numbers let the client count what the datagrams lost
};
constexpr Stream kStreams[] = {
    {1, false, 0, 1, NET_MODE_TCP}, {2, false, 0, 2, NET_MODE_TCP},  {7, false, 1, 3, NET_MODE_TCP},
    {8, false, 2, 0, NET_MODE_UDP}, {12, false, 2, 4, NET_MODE_UDP}, {13, true, 2, 5, NET_MODE_TCP},
};
constexpr uint32_t kChannels[] = {1, 2, 7, 8, 12, 13};
// The main streams of the Hi3520 (the file the player reads also holds channel 13's sub stream,
// whose channel byte, 141, no filter selects).
constexpr uint32_t kVxavChannels[] = {8, 12};

bool Video(uint32_t type) {
  return type == STREAMDATA_I || type == STREAMDATA_P || type == STREAMDATA_SUB_I || type == STREAMDATA_SUB_P;
}
bool SubType(uint32_t type) {
  return type == STREAMDATA_SUB_I || type == STREAMDATA_SUB_P || type == STREAMDATA_SUB_AUDIO;
}
bool IsVxav(const std::vector<uint8_t>& frame) {
  return frame.size() >= sizeof(VXSTD_FRAME_HEAD) && std::memcmp(frame.data(), VXSTD_MAGIC, 4) == 0;
}

// What the stream callback was given, per global channel, and the server's answer to each push.
struct Delivered {
  std::mutex lock;
  std::map<uint32_t, std::vector<rt::Frame>> frames;
  std::map<uint32_t, uint32_t> refused;  // pushes the server had no room for
  size_t Video(uint32_t channel, bool sub) {
    std::lock_guard<std::mutex> l(lock);
    size_t n = 0;
    for (const rt::Frame& f : frames[channel]) n += ::Video(f.type) && SubType(f.type) == sub;
    return n;
  }
};
Delivered g_delivered;
std::atomic<bool> g_serving{false};

// Keeps the frame and hands it to the server, as a recorder that serves its channels does.
int OnFrame(UINT channel, BYTE* data, UINT type, UINT length, void*) {
  int pushed = 0;
  if (g_serving && (Video(type) || type == STREAMDATA_AUDIO || type == STREAMDATA_SUB_AUDIO))
    pushed = Net_ServerWriteDataEx(static_cast<int>(channel), reinterpret_cast<const char*>(data), length,
                                   static_cast<int>(type), 0, SubType(type) ? 1 : 0);
  std::lock_guard<std::mutex> l(g_delivered.lock);
  g_delivered.frames[channel].push_back({channel, type, std::vector<uint8_t>(data, data + length)});
  if (pushed < 0) ++g_delivered.refused[channel];
  return 0;
}

// The counters of the pictures decoded for display, per player port (a preview's port is its
// handle).
struct Shown {
  std::mutex lock;
  std::map<int, std::vector<int32_t>> counters;
  size_t Count(int slot) {
    std::lock_guard<std::mutex> l(lock);
    return counters[slot].size();
  }
};
Shown g_shown;
void OnPicture(int port, char* yuv, long, long width, long height, long, long, long) {
  const int32_t counter =
      vx_clip_read_counter(reinterpret_cast<const uint8_t*>(yuv), static_cast<size_t>(width),
                           static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  std::lock_guard<std::mutex> l(g_shown.lock);
  g_shown.counters[port].push_back(counter);
}

std::string Name(const Stream& s) {
  return "channel " + std::to_string(s.global) + (s.sub ? " sub" : " main");
}

// Checks the marks one stage saw of a channel: every one is of the channel's DSP and DSP
// channel and of one of `streams` (main, sub); per stream, at least `atLeast` of them and
// numbers that rise by one, except for gaps of `allowed` frames in all. Returns the marks of
// each stream.
std::map<bool, std::vector<uint32_t>> ExpectOwnFrames(const std::vector<FrameMark>& marks,
                                                      const std::vector<const Stream*>& streams,
                                                      size_t atLeast, uint32_t allowed) {
  std::map<bool, std::vector<uint32_t>> numbers;
  size_t foreign = 0;
  for (const FrameMark& m : marks) {
    const Stream* own = nullptr;
    for (const Stream* s : streams)
      if (m.node == s->node && m.channel == s->dspChannel && m.sub == s->sub) own = s;
    if (!own) {
      if (foreign++ < 3)
        ADD_FAILURE() << "a frame of node " << m.node << " channel " << m.channel
                      << (m.sub ? " sub" : " main") << ", number " << m.number;
      continue;
    }
    numbers[m.sub].push_back(m.number);
  }
  EXPECT_EQ(foreign, 0u) << "frames of other channels";
  uint32_t missing = 0;
  for (const Stream* s : streams) {
    SCOPED_TRACE(Name(*s));
    const std::vector<uint32_t>& n = numbers[s->sub];
    EXPECT_GE(n.size(), atLeast);
    for (size_t i = 1; i < n.size(); ++i) {
      if (n[i] <= n[i - 1]) {
        ADD_FAILURE() << "frame " << n[i] << " after frame " << n[i - 1];
        break;
      }
      missing += n[i] - n[i - 1] - 1;
    }
  }
  EXPECT_LE(missing, allowed) << "frames missing that no count shows";
  return numbers;
}

std::vector<const Stream*> StreamsOf(uint32_t channel) {
  std::vector<const Stream*> out;
  for (const Stream& s : kStreams)
    if (s.global == channel) out.push_back(&s);
  return out;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The losses the server counted for a stream, and those the client counted for a preview.
uint32_t Sum(const std::vector<uint32_t>& words) {
  uint32_t n = 0;
  for (uint32_t w : words) n += w;
  return n;
}
uint32_t ServerLosses(const Stream& s) {
  return Sum(monask::Ask(monask::SlotOf("hoxen.so"), netwire::DBG_GET_DROPS,
                         static_cast<uint8_t>(2 * s.global + (s.sub ? 1 : 0))));
}
uint32_t ClientLosses(int handle) {
  return Sum(monask::Ask(monask::SlotOf("queltan.so"), netwire::DBG_GET_DROPS, static_cast<uint8_t>(handle)));
}

// The pictures a slot showed: each readable counter is of the DSP channel's loop and, when
// `consecutive`, follows its predecessor in the loop.
void ExpectOwnPictures(int slot, uint32_t dspChannel, size_t atLeast, bool consecutive) {
  std::vector<int32_t> counters;
  {
    std::lock_guard<std::mutex> l(g_shown.lock);
    counters = g_shown.counters[slot];
  }
  const uint32_t first = dspChannel * kLoopFrames;
  size_t readable = 0;
  int32_t previous = -1;
  for (int32_t c : counters) {
    if (c < 0) continue;
    ++readable;
    const uint32_t counter = static_cast<uint32_t>(c);
    if (counter < first || counter >= first + kLoopFrames) {
      ADD_FAILURE() << "a picture of DSP channel " << counter / kLoopFrames << "'s loop (counter " << counter
                    << ")";
      return;
    }
    if (consecutive && previous >= 0) {
      EXPECT_EQ(counter, first + (static_cast<uint32_t>(previous) - first + 1) % kLoopFrames)
          << "after " << previous;
    }
    previous = c;
  }
  EXPECT_GE(readable, atLeast);
}

class StreamChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Card_InitDSPs(), 2);
    UINT returned = 0;
    ASSERT_EQ(Card_DoCustomCmd(CUSTOM_CMD_FRAME_CHANNEL, nullptr, 0, nullptr, 0, &returned), 0);
    for (uint32_t ch : kChannels) ASSERT_EQ(Card_ChannelOpen(ch), static_cast<HANDLE>(ch));
    ASSERT_EQ(Card_RegisterStreamDirectReadCallback(&OnFrame, nullptr), 0);
    ASSERT_TRUE(server_.Start(16)) << server_.why;
    ASSERT_EQ(Net_ClientSetNetPort(server_.control, wire::FreePort()), 0);
    ASSERT_EQ(Net_ClientStartup(352, 288, cfix::OnMessage), 0);
    client_ = true;
    ASSERT_FALSE(dir_.path.empty());
  }
  void TearDown() override {
    g_serving = false;
    for (uint32_t ch : kChannels) {
      Card_StopVideoCapture(ch);
      Card_StopSubVideoCapture(ch);
    }
    if (client_) Net_ClientCleanup();
    server_.Stop();
    Card_DeInitDSPs();
  }
  std::string Path(const std::string& name) const { return dir_.path + "/" + name; }

  cfix::Server server_;
  bool client_ = false;
  TempDir dir_;
};

TEST_F(StreamChannels, EveryStageFindsInEachChannelOnlyItsOwnFramesInOrder) {
  // Previews first, so that the server serves each stream from its first frames on.
  int handles[std::size(kStreams)];
  for (size_t i = 0; i < std::size(kStreams); ++i) {
    const Stream& s = kStreams[i];
    CLIENT_START_PARAM p = cfix::Param(static_cast<int>(s.global), s.mode, s.sub ? 1 : 0);
    handles[i] = Net_ClientStart(&p, cfix::OnData);
    ASSERT_GE(handles[i], 0) << Name(s) << ": " << Net_ClientGetLastErrorNum();
    ASSERT_EQ(Strell_SetDisplayCallBack(handles[i], OnPicture), 0);
    ASSERT_EQ(Net_ClientStartCapture(handles[i]), 0);
    std::string file = Path("preview" + std::to_string(i) + ".rec");
    ASSERT_EQ(Net_ClientStartCaptureFile(handles[i], file.data()), 0);
  }
  g_serving = true;
  for (const Stream& s : kStreams)
    ASSERT_EQ(s.sub ? Card_StartSubVideoCapture(s.global) : Card_StartVideoCapture(s.global), 0) << Name(s);

  // A few seconds of streaming: until every preview's data callback has its frames.
  const bool received = cfix::WaitFor(
      [] {
        for (uint32_t ch : kChannels) {
          const wire::Bytes data = cfix::Seen::Get().Data(static_cast<int>(ch));
          if (ketrasim::FindMarks(data.data(), data.size()).size() < kFrames * StreamsOf(ch).size())
            return false;
        }
        return true;
      },
      30000);
  for (size_t i = 0; i < std::size(kStreams); ++i) ASSERT_EQ(Net_ClientStopCapture(handles[i]), 0);
  g_serving = false;
  for (const Stream& s : kStreams) (s.sub ? Card_StopSubVideoCapture : Card_StopVideoCapture)(s.global);
  // Ending the previews closes their record files; their loss counts stay readable.
  for (size_t i = 0; i < std::size(kStreams); ++i) ASSERT_EQ(Net_ClientStop(handles[i]), 0);
  ASSERT_TRUE(received) << "the previews did not get their frames";

  // The stream callback: only the channel's own frames, those lost counted by the DSP.
  for (uint32_t ch : kChannels) {
    SCOPED_TRACE("stream callback, channel " + std::to_string(ch));
    FRAMES_STATISTICS stats{};
    ASSERT_EQ(Card_GetFramesStatistics(ch, &stats), 0);
    std::vector<FrameMark> marks;
    {
      std::lock_guard<std::mutex> l(g_delivered.lock);
      for (const rt::Frame& f : g_delivered.frames[ch]) {
        if (!Video(f.type)) continue;
        const std::vector<FrameMark> m = ketrasim::FindMarks(f.data.data(), f.data.size());
        EXPECT_EQ(m.size(), 1u) << "marks in one frame";
        marks.insert(marks.end(), m.begin(), m.end());
        // The channel byte of a "VXAV" head, rewritten to the global channel (sub stream: + 128).
        if (IsVxav(f.data)) {
          EXPECT_EQ(f.data[6], SubType(f.type) ? ch + 128 : ch);
        }
      }
    }
    ExpectOwnFrames(marks, StreamsOf(ch), kFrames, stats.FramesLost);
  }

  // The marked streams decode without a message, start-code and "VXAV" frames alike.
  for (uint32_t ch : {2u, 12u}) {
    const std::string file = Path("channel" + std::to_string(ch) + ".h264");
    {
      std::ofstream out(file, std::ios::binary);
      std::lock_guard<std::mutex> l(g_delivered.lock);
      for (const rt::Frame& f : g_delivered.frames[ch]) {
        if (f.type != STREAMDATA_I && f.type != STREAMDATA_P) continue;
        const std::vector<uint8_t> unit = rt::AccessUnitOf(f);
        out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
      }
    }
    // The suite's preload and sanitizer settings are not ffmpeg's.
    const std::string command =
        "env -u LD_PRELOAD -u ASAN_OPTIONS ffmpeg -nostdin -v error -f h264 -i '" + file + "' -f null - 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) said += buffer;
    EXPECT_EQ(pclose(pipe), 0) << said;
    EXPECT_EQ(said, "") << "ffmpeg on channel " << ch;
  }

  // The client: its data callback, its record files and the pictures each preview showed (a
  // client previews one stream of a channel).
  for (uint32_t ch : kChannels) {
    SCOPED_TRACE("data callback, channel " + std::to_string(ch));
    uint32_t losses = 0;
    for (size_t i = 0; i < std::size(kStreams); ++i)
      if (kStreams[i].global == ch) losses += ServerLosses(kStreams[i]) + ClientLosses(handles[i]);
    const wire::Bytes data = cfix::Seen::Get().Data(static_cast<int>(ch));
    ExpectOwnFrames(ketrasim::FindMarks(data.data(), data.size()), StreamsOf(ch), kFrames, losses);
  }
  for (size_t i = 0; i < std::size(kStreams); ++i) {
    const Stream& s = kStreams[i];
    SCOPED_TRACE("record file and pictures, " + Name(s));
    const std::string file = Path("preview" + std::to_string(i) + ".rec");
    const std::vector<uint8_t> bytes = ReadFile(file);
    STREAM_FILE_HEAD head{};
    ASSERT_GE(bytes.size(), sizeof head);
    std::memcpy(&head, bytes.data(), sizeof head);
    EXPECT_NE(head.stEndTime, 0x1870A780u) << "the record file was closed";
    // Frames from one key frame on; the file's frames come after the data callback's first.
    ExpectOwnFrames(ketrasim::FindMarks(bytes.data(), bytes.size()), {&s}, kFrames / 2,
                    ServerLosses(s) + ClientLosses(handles[i]));
    // The preview's player may have dropped pictures (counted above), never shown another's.
    ExpectOwnPictures(handles[i], s.dspChannel, 1, false);
  }

  // The player's channel filter: one file of the Hi3520 channels' "VXAV" frames as they came,
  // main and sub, played on one port per channel with the filter set to that channel.
  const std::string mixed = Path("mixed.rec");
  std::map<uint32_t, int> framesOf;
  {
    std::ofstream out(mixed, std::ios::binary);
    std::vector<rt::Frame> all;
    std::lock_guard<std::mutex> l(g_delivered.lock);
    // Round by round over the channels, so that their frames are interleaved.
    std::map<uint32_t, size_t> at;
    for (bool more = true; more;) {
      more = false;
      for (uint32_t ch : {8u, 12u, 13u}) {
        const std::vector<rt::Frame>& frames = g_delivered.frames[ch];
        size_t& i = at[ch];
        while (i < frames.size() && !(Video(frames[i].type) && IsVxav(frames[i].data))) ++i;
        if (i == frames.size()) continue;
        more = true;
        const rt::Frame& f = frames[i++];
        out.write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
        if (!SubType(f.type)) ++framesOf[ch];
      }
    }
  }
  constexpr int kFirstPort = 100;
  for (size_t i = 0; i < std::size(kVxavChannels); ++i) {
    const int port = kFirstPort + static_cast<int>(i);
    int channel = static_cast<int>(kVxavChannels[i]);
    // The port's objects exist once it is set up; the filter is set on them before the open.
    ASSERT_EQ(Strell_SetDisplayFrames(port, 8), 0);
    ASSERT_EQ(Strell_DoCustomCmd(port, CUSTOM_CMD_SET_CHANNEL, &channel, 4), 1);
    ASSERT_EQ(Strell_SetDisplayCallBack(port, OnPicture), 0);
    std::string path = mixed;
    ASSERT_EQ(Strell_OpenFile(port, path.data()), 0);
  }
  for (size_t i = 0; i < std::size(kVxavChannels); ++i) {
    const int port = kFirstPort + static_cast<int>(i);
    SCOPED_TRACE("player, channel " + std::to_string(kVxavChannels[i]));
    EXPECT_TRUE(cfix::WaitFor([&] { return Strell_GetFileFrames(port) > 0; }, 10000));
    EXPECT_EQ(Strell_GetFileFrames(port), framesOf[kVxavChannels[i]]) << "the channel's frames only";
    tagRect rect{0, 0, 352, 288};
    ASSERT_EQ(Strell_Play(port, rect), 0);
  }
  for (size_t i = 0; i < std::size(kVxavChannels); ++i) {
    const int port = kFirstPort + static_cast<int>(i);
    SCOPED_TRACE("player, channel " + std::to_string(kVxavChannels[i]));
    EXPECT_TRUE(cfix::WaitFor([&] { return g_shown.Count(port) >= 25; }, 15000));
    Strell_Stop(port);
    Strell_CloseFile(port);
    ExpectOwnPictures(port, kVxavChannels[i] - 8, 25, true);
  }
}

// ---- Pictures ------------------------------------------------------------------------------------

constexpr uint32_t kCifWidth = 352, kCifHeight = 288;

// The channel's DSP (node) and DSP channel, as the picture mark names them.
std::string Own(uint32_t channel) {
  const std::vector<const Stream*> streams = StreamsOf(channel);
  if (streams.empty()) return "not a channel of the suite";
  return "node " + std::to_string(streams[0]->node) + " channel " + std::to_string(streams[0]->dspChannel);
}
// The mark a picture's luma plane shows, in the same words; "no mark" when none reads.
std::string MarkOf(const uint8_t* luma, uint32_t width, uint32_t height) {
  ketrasim::PictureMark mark{};
  if (luma == nullptr || !ketrasim::ReadPictureMark(luma, width, width, height, &mark)) return "no mark";
  return "node " + std::to_string(mark.node) + " channel " + std::to_string(mark.channel);
}

// The luma plane of a JPEG as libjpeg decodes it; empty when it does not.
std::vector<uint8_t> JpegLuma(const uint8_t* jpeg, size_t length, int* width, int* height) {
  std::vector<uint8_t> luma;
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  if (decoder != nullptr &&
      tjDecompressHeader3(decoder, jpeg, length, width, height, &subsampling, &colorspace) == 0) {
    luma.resize(size_t(*width) * *height);
    if (tjDecompress2(decoder, jpeg, length, luma.data(), *width, 0, *height, TJPF_GRAY, 0) != 0)
      luma.clear();
  }
  if (decoder != nullptr) tjDestroy(decoder);
  return luma;
}

// The image stream's pictures: the buffer each channel was given, and the mark the buffer named
// by each call of the callback showed.
std::map<uint32_t, std::vector<uint8_t>> g_imageBuffers;  // filled before the stream starts
struct ImagesSeen {
  std::mutex lock;
  std::map<uint32_t, std::vector<std::string>> marks;
  size_t Fewest() {
    std::lock_guard<std::mutex> l(lock);
    size_t fewest = SIZE_MAX;
    for (uint32_t ch : kChannels) fewest = std::min(fewest, marks[ch].size());
    return fewest;
  }
};
ImagesSeen g_images;
int OnImage(UINT channel, UINT length, void*) {
  const auto buffer = g_imageBuffers.find(channel);
  std::string mark = "a channel without an image stream";
  if (buffer != g_imageBuffers.end())
    mark = length == buffer->second.size() ? MarkOf(buffer->second.data(), kCifWidth, kCifHeight)
                                           : "a picture of " + std::to_string(length) + " bytes";
  std::lock_guard<std::mutex> l(g_images.lock);
  g_images.marks[channel].push_back(mark);
  return 0;
}

bool WaitPost(sem_t* sem) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  while (sem_timedwait(sem, &deadline) != 0)
    if (errno != EINTR) return false;
  return true;
}

class ChannelPictures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Card_InitDSPs(), 2);
    for (uint32_t ch : kChannels) ASSERT_EQ(Card_ChannelOpen(ch), static_cast<HANDLE>(ch));
  }
  static void TearDownTestSuite() { Card_DeInitDSPs(); }
};

TEST_F(ChannelPictures, EachChannelsRawAndJpegPicturesShowItsOwnMark) {
  std::vector<uint8_t> buffer(1 << 21);
  for (uint32_t ch : kChannels) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    UINT size = 0;
    ASSERT_EQ(rt::FetchPicture([&] {
                size = static_cast<UINT>(buffer.size());
                return Card_GetOriginalImage(ch, buffer.data(), &size);
              }),
              0);
    ASSERT_EQ(size, 704u * 576 * 3 / 2);
    EXPECT_EQ(MarkOf(buffer.data(), 704, 576), Own(ch)) << "the raw picture";
    ASSERT_EQ(rt::FetchPicture([&] {
                size = static_cast<UINT>(buffer.size());
                return Card_GetJpegImage(ch, buffer.data(), &size, 80);
              }),
              0);
    int width = 0, height = 0;
    const std::vector<uint8_t> luma = JpegLuma(buffer.data(), size, &width, &height);
    ASSERT_EQ(width, 704);
    ASSERT_EQ(height, 576);
    EXPECT_EQ(MarkOf(luma.data(), 704, 576), Own(ch)) << "the JPEG picture";
  }
}

TEST_F(ChannelPictures, EachChannelsImageStreamShowsItsOwnMark) {
  for (uint32_t ch : kChannels) g_imageBuffers[ch].assign(kCifWidth * kCifHeight * 3 / 2, 0);
  ASSERT_EQ(Card_RegisterImageStreamCallback(&OnImage, nullptr), 0);
  for (uint32_t ch : kChannels)
    ASSERT_EQ(Card_SetImageStream(ch, 1, 10, kCifWidth, kCifHeight, g_imageBuffers[ch].data()), 0) << ch;
  const bool enough = cfix::WaitFor([] { return g_images.Fewest() >= 5; }, 20000);
  for (uint32_t ch : kChannels) EXPECT_EQ(Card_SetImageStream(ch, 0, 0, 0, 0, nullptr), 0) << ch;
  EXPECT_TRUE(enough) << "five pictures of every channel";
  std::lock_guard<std::mutex> l(g_images.lock);
  for (const auto& [ch, marks] : g_images.marks) {
    const auto other =
        std::find_if(marks.begin(), marks.end(), [&](const std::string& m) { return m != Own(ch); });
    if (other != marks.end())
      ADD_FAILURE() << "image stream, channel " << ch << ": " << *other << " instead of " << Own(ch)
                    << " (picture " << other - marks.begin() + 1 << " of " << marks.size() << ")";
  }
}

TEST_F(ChannelPictures, EachChannelsBufferPreviewShowsItsOwnMark) {
  constexpr size_t kCount = std::size(kChannels);
  sem_t ready[kCount];
  PREVIEW_BUFFER_DESC descriptors[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    sem_init(&ready[i], 0, 0);
    descriptors[i] = PREVIEW_BUFFER_DESC{0, kCifWidth, kCifHeight, nullptr, &ready[i], 0};
    ASSERT_EQ(Card_StartVideoPreviewEx(kChannels[i], &descriptors[i], &ready[i], 2, 25), 0) << kChannels[i];
    ASSERT_NE(descriptors[i].frameAddress, nullptr);
    ASSERT_EQ(descriptors[i].width, kCifWidth);
    ASSERT_EQ(descriptors[i].height, kCifHeight);
  }
  // A few frames of each, each read once its post came.
  std::vector<std::vector<std::string>> marks(kCount);
  std::vector<uint8_t> luma(kCifWidth * kCifHeight);
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < kCount; ++i) {
      if (!WaitPost(&ready[i])) continue;
      std::memcpy(luma.data(), descriptors[i].frameAddress, luma.size());
      marks[i].push_back(MarkOf(luma.data(), kCifWidth, kCifHeight));
    }
  }
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(Card_StopVideoPreview(kChannels[i]), 0);
    sem_destroy(&ready[i]);
  }
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE("buffer preview, channel " + std::to_string(kChannels[i]));
    EXPECT_EQ(marks[i].size(), 5u) << "a post for each frame";
    for (const std::string& mark : marks[i]) EXPECT_EQ(mark, Own(kChannels[i]));
  }
}

TEST_F(ChannelPictures, EachChannelsWindowPreviewShowsItsOwnMark) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display";
  // The channels' CIF pictures side by side, unscaled, in the cells of one window.
  constexpr int kColumns = 3;
  pv::TestWindow window(kColumns * kCifWidth, 2 * kCifHeight);
  ASSERT_TRUE(window.Open());
  RECT area = window.Rect();
  std::vector<RECT> cells;
  for (size_t i = 0; i < std::size(kChannels); ++i) {
    const int x = static_cast<int>(i % kColumns * kCifWidth), y = static_cast<int>(i / kColumns * kCifHeight);
    cells.push_back(RECT{x, y, x + static_cast<int>(kCifWidth) - 1, y + static_cast<int>(kCifHeight) - 1});
    ASSERT_EQ(Card_StartVideoPreview(kChannels[i], window.Id(), &area, &cells.back(), 25), 0) << kChannels[i];
  }
  pv::Shot shot;
  const auto marks = [&] {
    std::vector<std::string> all;
    for (const RECT& cell : cells) {
      const std::vector<uint8_t> luma = pv::LumaIn(shot, cell, kCifWidth, kCifHeight);
      all.push_back(MarkOf(luma.empty() ? nullptr : luma.data(), kCifWidth, kCifHeight));
    }
    return all;
  };
  const bool shown = cfix::WaitFor(
      [&] {
        shot = window.Grab();
        const std::vector<std::string> all = marks();
        return std::count(all.begin(), all.end(), "no mark") == 0;
      },
      20000);
  window.Keep(shot, "channel_marks");
  for (uint32_t ch : kChannels) EXPECT_EQ(Card_StopVideoPreview(ch), 0);
  EXPECT_TRUE(shown) << "a mark in every cell";
  const std::vector<std::string> all = marks();
  for (size_t i = 0; i < std::size(kChannels); ++i)
    EXPECT_EQ(all[i], Own(kChannels[i])) << "window preview, channel " << kChannels[i];
}

}  // namespace
