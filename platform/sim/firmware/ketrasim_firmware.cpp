// The simulated DSP program. One thread per DSP runs a 5 ms step; everything the step touches
// (channel state, ring position, outgoing messages) belongs to that thread. The events from the
// register models only queue work under a small mutex, so they never wait for the step.
#include "ketrasim_firmware.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "firmware_media.h"
#include "firmware_nosignal.h"
#include "frame_mark.h"
#include "ketra_msg.h"
#include "picture_mark.h"
#include "vexlo/MediaFormats.h"

namespace ketrasim {

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr Ms kStep{5};
constexpr Ms kHeartbeatPeriod{250};
constexpr Ms kMotionPeriod{1000};
constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kSubChannelFlag = 16;  // channel word + 16 = the sub stream
constexpr uint32_t kPreviewHeader = 24;
constexpr uint32_t kPreviewTrailer = 8;
constexpr uint32_t kCaptureNotice = 21;      // picture code of a captured raw picture
constexpr uint32_t kCaptureTypeJpeg = 0x20;  // type byte of a captured picture the DSP coded
constexpr uint32_t kCaptureTypeRaw = 0x00;
constexpr uint32_t kHwAudioChained = 0x00020000;
constexpr uint8_t kZeroHead[8] = {};

// Chip families (DspType) as ketrasim_dsp_family reports them.
constexpr uint32_t kDm642 = 0x104C, kDm648 = 0xB003, kVs2801 = 0x2801, kHi3511 = 0x3511, kHi3520 = 0x3520;

// The firmware's own state word at mailbox offset 40964.
enum : uint32_t { kFwStateReset = 0, kFwStateBooting = 1, kFwStateRunning = 2, kFwStateStopped = 3 };

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The DSPs' clocks in local time. mktime re-reads the time zone on every call, under a C-library
// lock that the process's other locks know nothing of; one lock of ours around both conversions
// keeps the DSP threads from doing that at once.
std::mutex g_localTimeLock;

std::time_t FromLocalTime(std::tm* tm) {
  std::lock_guard<std::mutex> lock(g_localTimeLock);
  return std::mktime(tm);
}

void ToLocalTime(std::time_t t, std::tm* tm) {
  std::lock_guard<std::mutex> lock(g_localTimeLock);
  localtime_r(&t, tm);
}

// Word i of a message payload; words beyond the payload read as 0.
uint32_t Word(const std::vector<uint8_t>& data, size_t i) {
  return data.size() >= 4 * i + 4 ? Get32(&data[4 * i]) : 0;
}

struct Encoder {
  uint32_t format;   // picture format (1 QCIF, 2 CIF, 7 full)
  uint32_t fps = 0;  // 0: the standard's rate
  bool on = false;
  bool keyRequested = true;
  // The picture source of the last frame: 0 the pattern, else the no-signal picture's
  // generation; a change of source starts the stream again with a key frame.
  uint32_t source = 0;
  uint32_t clipIndex = 0;
  Clock::time_point due{};
  // Frames written into the stream ring, and frames made but not written (no ring set, a frame
  // larger than the ring, a failed bus write).
  uint32_t videoFrames = 0, audioFrames = 0;
  uint32_t videoLost = 0, audioLost = 0;
  // Video frames made, written or lost: the frame number of the next frame's mark.
  uint32_t videoMade = 0;
};

struct Channel {
  uint32_t standard = 1;    // requested standard; 0 automatic
  uint32_t streamType = 3;  // bit 0 video, bit 1 audio
  Encoder main{2};
  Encoder sub{1};
  bool motion = false;
  Clock::time_point motionDue{};
  // Preview slot of DSPC_SET_PV_DMA.
  uint32_t pvFormat = 0, pvRate = 25, pvWidth = 0, pvHeight = 0, pvAddress = 0, pvSize = 0;
  bool preview = false;
  Clock::time_point previewDue{};
  uint32_t previewCounter = 0;
  uint32_t previewBuffer = 0;
  // Image stream into the Ov buffer.
  bool image = false;
  uint32_t imageRate = 25, imageFormat = 2, imageCounter = 0;
  Clock::time_point imageDue{};
};

// ChannelCounters as the firmware thread counts them and tests read them.
struct ChannelCounts {
  std::atomic<uint32_t> previewFrames{0}, imagePictures{0}, capturedPictures{0}, videoFrames{0},
      audioFrames{0};
  void Clear() { previewFrames = imagePictures = capturedPictures = videoFrames = audioFrames = 0; }
};

struct Event {
  enum Kind { kReset, kStart, kInject } kind;
  uint8_t code = 0;
  std::vector<uint8_t> data;
};

}  // namespace

namespace {

// A knob's value: a C number (0x.. hex) that fits `max`; false for anything else.
bool KnobValue(const std::string& text, unsigned long max, unsigned long* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* tail = nullptr;
  errno = 0;
  *value = std::strtoul(text.c_str(), &tail, 0);
  return errno == 0 && *tail == '\0' && *value <= max;
}

// One knob into `knobs`; an empty text, or one that names the fault to refuse.
std::string ParseKnob(const std::string& knob, FirmwareKnobs* knobs) {
  const size_t eq = knob.find('=');
  const std::string name = knob.substr(0, eq);
  const bool valued = name == "nosignal" || name == "hbstop";
  if (name == "silent")
    knobs->silent = true;
  else if (name == "stuck")
    knobs->stuckMailbox = true;
  else if (name == "malformed")
    knobs->malformedBatch = true;
  else if (name == "refuse")
    knobs->refuseDownload = true;
  else if (!valued)
    return "unknown knob \"" + knob + "\" (silent, stuck, malformed, refuse, nosignal=mask, hbstop=ms)";
  if (!valued) return eq == std::string::npos ? "" : "knob \"" + name + "\" takes no value";
  unsigned long value = 0;
  if (eq == std::string::npos ||
      !KnobValue(knob.substr(eq + 1), name == "hbstop" ? 0x7FFFFFFFul : 0xFFFFFFFFul, &value))
    return "knob \"" + knob + "\" needs a number (" + name + (name == "hbstop" ? "=ms)" : "=mask)");
  if (name == "nosignal")
    knobs->noSignalMask = static_cast<uint32_t>(value);
  else
    knobs->heartbeatStopMs = static_cast<int>(value);
  return "";
}

}  // namespace

bool ParseFaults(const std::string& text, std::map<int, FirmwareKnobs>* byNode, std::string* error) {
  byNode->clear();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    const auto refuse = [&](const std::string& why) {
      *error = "entry \"" + entry + "\": " + why;
      byNode->clear();
      return false;
    };
    const size_t colon = entry.find(':');
    const std::string node = entry.substr(0, colon);
    unsigned long number = 0;
    if (colon == std::string::npos || node.find_first_not_of("0123456789") != std::string::npos ||
        !KnobValue(node, KETRASIM_MAX_DSPS - 1, &number))
      return refuse("must be node:knob[,knob]... with node 0 to " + std::to_string(KETRASIM_MAX_DSPS - 1));
    FirmwareKnobs& knobs = (*byNode)[static_cast<int>(number)];
    size_t k = colon + 1;
    while (k <= entry.size()) {
      size_t kend = entry.find(',', k);
      if (kend == std::string::npos) kend = entry.size();
      const std::string knob = entry.substr(k, kend - k);
      k = kend + 1;
      if (knob.empty()) return refuse("empty knob");
      if (const std::string why = ParseKnob(knob, &knobs); !why.empty()) return refuse(why);
    }
  }
  return true;
}

namespace {

// What the firmware knows of its DSP from the board configuration.
struct FirmwareConfig {
  int node = 0;
  uint32_t dspType = 0;
  uint32_t boardType = 0;
  uint32_t channels = 4;
  uint32_t signalMask = 0;  // inputs without video in the board configuration
  uint32_t hwVersion = 0x00010000;
  uint32_t dspVersion = 0x05020710;
  char serial[16] = {};  // alike for every DSP of one board
};

class Firmware final : public DspFirmware {
 public:
  ketrasim_dsp* const dsp;

 private:
  const FirmwareConfig config;

  // Shared with the event callers.
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool quit = false;
  bool doorbell = false;
  std::deque<Event> events;
  FirmwareKnobs knobs;
  // SetKnobs counts its changes; the thread notes the last one it picked up.
  uint32_t knobsSet = 0, knobsTaken = 0;
  std::condition_variable knobsPicked;
  std::vector<DownloadedSection> downloads;
  std::atomic<bool> running{false};
  // Bumped by every reset; a step that started before a reset writes nothing more.
  std::atomic<uint32_t> generation{0};

  // Owned by the firmware thread.
  bool started = false;
  uint32_t stepGeneration = 0;
  Clock::time_point startTime{};
  Clock::time_point heartbeatDue{};
  uint32_t heartbeats = 0;
  // What the heartbeat reports (as VDMASTATE): frames written since the program started.
  uint32_t previewFrames = 0, imagePictures = 0, capturedPictures = 0, ringRecords = 0;
  std::vector<uint8_t> outbox;  // messages waiting for mailbox 1
  Channel channels[kMaxChannels];
  uint32_t evAddress = 0, evLength = 0, evWrite = 0;
  uint16_t evSequence = 0;
  uint32_t ovAddress = 0, ovLength = 0;
  uint32_t cpAddress = 0, cpLength = 0;
  uint32_t decoderRegs[kMaxChannels][256] = {};
  long clockOffset = 0;          // seconds between the host's clock setting and ours
  std::vector<uint8_t> scratch;  // the frame being built
  std::vector<uint8_t> picture;  // the picture being drawn
  SettingsRecord settings;
  NoSignalPicture noSignalPicture;
  ChannelCounts counts[kMaxChannels];

  std::thread thread;

 public:
  Firmware(ketrasim_dsp* d, const FirmwareConfig& c)
      : dsp(d), config(c), settings(c.boardType == 6 || c.boardType == 7) {
    // The node layer refuses to start on a text that does not parse; a bus started another
    // way runs healthy then.
    std::map<int, FirmwareKnobs> faults;
    std::string ignored;
    if (const char* env = std::getenv("KETRASIM_FAULTS"); env && ParseFaults(env, &faults, &ignored))
      if (auto it = faults.find(config.node); it != faults.end()) knobs = it->second;
    thread = std::thread([this] { Run(); });
  }

  ~Firmware() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
    }
    wake.notify_all();
    knobsPicked.notify_all();
    thread.join();
  }

 private:
  bool Hi3520() const { return config.dspType == kHi3520; }
  uint32_t YuvCode() const { return Hi3520() ? kYuvSemiPlanar420 : kYuvPlanar420VFirst; }
  FirmwareKnobs CurrentKnobs() const {
    std::lock_guard<std::mutex> lock(mutex);
    return knobs;
  }
  // True while no reset came since this step began.
  bool Current() const { return generation.load() == stepGeneration; }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!quit) {
      wake.wait_for(lock, kStep,
                    [this] { return quit || doorbell || !events.empty() || knobsSet != knobsTaken; });
      if (quit) break;
      doorbell = false;
      std::deque<Event> pending;
      pending.swap(events);
      const FirmwareKnobs k = knobs;
      knobsTaken = knobsSet;
      knobsPicked.notify_all();
      stepGeneration = generation.load();
      lock.unlock();
      for (Event& e : pending) Handle(e, k);
      if (started) Step(k);
      lock.lock();
    }
  }

  void Handle(Event& e, const FirmwareKnobs& k) {
    switch (e.kind) {
      case Event::kReset:
        Reset();
        break;
      case Event::kStart:
        Start(k);
        break;
      case Event::kInject:
        Queue(e.code, e.data.data(), static_cast<uint16_t>(e.data.size()));
        break;
    }
  }

  void Reset() {
    WriteState(kFwStateReset);
    started = false;
    outbox.clear();
    for (Channel& ch : channels) ch = Channel{};
    evAddress = evLength = evWrite = 0;
    evSequence = 0;
    ovAddress = ovLength = cpAddress = cpLength = 0;
    heartbeats = previewFrames = imagePictures = capturedPictures = ringRecords = 0;
    settings.Clear();
    noSignalPicture.Clear();
    for (ChannelCounts& c : counts) c.Clear();
  }

  void WriteState(uint32_t state) {
    uint8_t word[4];
    Put32(word, state);
    if (Current()) WriteMailbox(MBX_DSP_STATE, word, 4);
  }

  void Start(const FirmwareKnobs& k) {
    Reset();
    started = true;
    startTime = Clock::now();
    heartbeatDue = startTime;
    running = true;
    // The program starts with both mailboxes empty: a batch left from before the reset (one the
    // host ignored while it reset the chip) would block mailbox 1 for good.
    const uint8_t zero[2] = {0, 0};
    WriteMailbox(MBX_TX_LEN, zero, sizeof zero);
    WriteMailbox(MBX_RX_LEN, zero, sizeof zero);
    if (k.silent) return;
    WriteState(kFwStateBooting);
    if (k.refuseDownload) {
      DebugText("DSP%d image refused", static_cast<uint32_t>(config.node));
      return;
    }
    Announce();
    DebugText("DSP%d firmware %08X running", static_cast<uint32_t>(config.node), config.dspVersion);
    WriteState(kFwStateRunning);
  }

  // ---- Outgoing messages --------------------------------------------------------------------

  void Queue(uint8_t code, const void* data, uint16_t length) {
    const size_t at = outbox.size();
    outbox.resize(at + sizeof(MSGHEAD) + length);
    MSGHEAD head{};
    head.command = code;
    head.link = MSG_LINK_MORE;
    head.datalen = length;
    std::memcpy(&outbox[at], &head, sizeof head);
    if (length) std::memcpy(&outbox[at + sizeof head], data, length);
  }

  void QueueWords(uint8_t code, std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> data(4 * words.size());
    size_t i = 0;
    for (uint32_t w : words) Put32(&data[4 * i++], w);
    Queue(code, data.data(), static_cast<uint16_t>(data.size()));
  }

  void Announce() {
    const uint32_t yuv = YuvCode();
    uint8_t version[DSPM_VERSION_SERIAL_BYTES] = {};
    // Word 7: the display outputs; a Hi3520 drives one video output of its own.
    const uint32_t words[9] = {config.hwVersion,
                               config.dspVersion,
                               yuv,
                               yuv,
                               config.channels,
                               config.channels,
                               0,
                               Hi3520() ? 1u : 0u,
                               0};
    for (size_t i = 0; i < 9; ++i) Put32(version + 4 * i, words[i]);
    std::memcpy(version + DSPM_VERSION_CAPS_BYTES, config.serial, sizeof config.serial);
    Queue(DSPM_VERSION, version, sizeof version);
    if (config.dspType == kDm648) QueueWords(DSPM_AOUT_BUFFER, {0xE0800000u, 0x10000u});
  }

  // A DSP error report whose text carries up to three integer conversions of the params.
  void DebugText(const char* format, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
    uint8_t data[16 + DSPDBG_TEXT_BYTES] = {};
    Put32(data, DSPDBG_ADDR_TEXT);
    Put32(data + 4, p1);
    Put32(data + 8, p2);
    Put32(data + 12, p3);
    std::strncpy(reinterpret_cast<char*>(data + 16), format, DSPDBG_TEXT_BYTES - 1);
    Queue(DSPM_DEBUG_INFO, data, sizeof data);
  }

  // Moves whole messages from the outbox into mailbox 1 once the host has emptied it.
  void Flush(const FirmwareKnobs& k) {
    if (outbox.empty() || k.silent) return;
    uint8_t lenWord[2];
    ReadMailbox(MBX_RX_LEN, lenWord, 2);
    if (lenWord[0] | lenWord[1]) return;
    size_t n = 0;
    while (n < outbox.size()) {
      MSGHEAD head;
      std::memcpy(&head, &outbox[n], sizeof head);
      const size_t whole = sizeof head + head.datalen;
      if (n + whole > MBX_RX_SIZE) break;
      n += whole;
    }
    if (n == 0) {  // a message larger than the mailbox cannot be sent: drop it
      MSGHEAD head;
      std::memcpy(&head, &outbox[0], sizeof head);
      outbox.erase(outbox.begin(), outbox.begin() + sizeof head + head.datalen);
      return;
    }
    if (!Current()) return;
    if (k.malformedBatch) {
      // The first message claims more data than the batch holds: the host drops the batch.
      const uint16_t tooLong = 0xFFFF;
      std::memcpy(&outbox[offsetof(MSGHEAD, datalen)], &tooLong, sizeof tooLong);
    }
    WriteMailbox(MBX_RX_DATA, outbox.data(), n);
    Put16(lenWord, static_cast<uint16_t>(n));
    WriteMailbox(MBX_RX_LEN, lenWord, 2);
    outbox.erase(outbox.begin(), outbox.begin() + n);
    ketrasim_dsp_raise_irq(dsp);
  }

  // ---- Host batches -------------------------------------------------------------------------

  void TakeBatch(const FirmwareKnobs& k) {
    if (k.stuckMailbox) return;
    uint8_t lenWord[2];
    ReadMailbox(MBX_TX_LEN, lenWord, 2);
    const uint32_t length = std::min<uint32_t>(lenWord[0] | lenWord[1] << 8, MBX_TX_SIZE);
    if (length == 0) return;
    std::vector<uint8_t> batch(length);
    ReadMailbox(MBX_TX_DATA, batch.data(), length);
    const uint8_t zero[2] = {0, 0};
    if (!Current()) return;
    WriteMailbox(MBX_TX_LEN, zero, 2);
    size_t pos = 0;
    while (pos + sizeof(MSGHEAD) <= length) {
      MSGHEAD head;
      std::memcpy(&head, &batch[pos], sizeof head);
      if (pos + sizeof head + head.datalen > length) break;
      std::vector<uint8_t> data(batch.begin() + pos + sizeof head,
                                batch.begin() + pos + sizeof head + head.datalen);
      pos += sizeof head + head.datalen;
      Command(head.command, data);
      if (head.link == MSG_LINK_LAST) break;
    }
  }

  Channel* ChannelOf(uint32_t word, bool* sub = nullptr) {
    const uint32_t ch = word & 0xF;
    if (sub) *sub = (word & 0xF0) == kSubChannelFlag;
    return ch < config.channels ? &channels[ch] : nullptr;
  }

  uint32_t NoSignal() const { return CurrentKnobs().noSignalMask | config.signalMask; }

  // The standard the channel's pictures and streams are made at: the one set, PAL for automatic.
  // An input without video keeps it while it shows the no-signal picture.
  uint32_t StandardOf(uint32_t ch) const { return channels[ch].standard == 0 ? 1 : channels[ch].standard; }
  // The standard the input's video is found to have, as the standard query reports it: 0 while
  // the input has none.
  uint32_t DetectedStandard(uint32_t ch) const { return NoSignal() & (1u << ch) ? 0 : StandardOf(ch); }
  uint32_t RateOf(uint32_t standard) const { return standard == 2 ? 30 : 25; }

  void Command(uint8_t code, const std::vector<uint8_t>& data) {
    settings.Note(code, data);
    bool sub = false;
    Channel* ch = nullptr;
    switch (code) {
      case DSPC_QUERY_INFO:
        Announce();
        break;
      case DSPC_STOP:
        for (Channel& c : channels) {
          c.main.on = c.sub.on = c.motion = c.preview = c.image = false;
        }
        WriteState(kFwStateStopped);
        break;
      case DSPC_READ_DECODER_REG:
        if (Word(data, 0) < kMaxChannels)
          QueueWords(DSPM_DECODER_REG,
                     {Word(data, 0), Word(data, 1), decoderRegs[Word(data, 0)][Word(data, 1) & 0xFF]});
        break;
      case DSPC_WRITE_DECODER_REG:
        if (Word(data, 0) < kMaxChannels) decoderRegs[Word(data, 0)][Word(data, 1) & 0xFF] = Word(data, 2);
        break;
      case DSPC_DEBUG:
        DebugText("debug command %08X %08X", Word(data, 0), Word(data, 1));
        break;
      case 0x17: {  // date and time {year, month, day, hour, minute, second}
        std::tm tm{};
        tm.tm_year = static_cast<int>(Word(data, 0)) - 1900;
        tm.tm_mon = static_cast<int>(Word(data, 1)) - 1;
        tm.tm_mday = static_cast<int>(Word(data, 2));
        tm.tm_hour = static_cast<int>(Word(data, 3));
        tm.tm_min = static_cast<int>(Word(data, 4));
        tm.tm_sec = static_cast<int>(Word(data, 5));
        tm.tm_isdst = -1;
        const std::time_t set = FromLocalTime(&tm);
        if (set != static_cast<std::time_t>(-1)) clockOffset = static_cast<long>(set - std::time(nullptr));
        break;
      }
      case 0x20:  // capture {channel (+16), on}
        if ((ch = ChannelOf(Word(data, 0), &sub))) {
          Encoder& e = sub ? ch->sub : ch->main;
          e.on = Word(data, 1) != 0;
          e.keyRequested = true;
          e.due = Clock::now();
        }
        break;
      case 0x21:  // stream type {channel (+16), type}
        if ((ch = ChannelOf(Word(data, 0)))) ch->streamType = Word(data, 1);
        break;
      case 0x22:  // encoder {channel (+16), format, rate, key interval, quant, bit rate}
        if ((ch = ChannelOf(Word(data, 0), &sub))) {
          Encoder& e = sub ? ch->sub : ch->main;
          e.format = Word(data, 1);
          e.fps = Word(data, 2);
          e.keyRequested = true;
        }
        break;
      case 0x23:  // key frame request
        if ((ch = ChannelOf(Word(data, 0), &sub))) (sub ? ch->sub : ch->main).keyRequested = true;
        break;
      case 0x27:  // standard {channel, standard}
        if ((ch = ChannelOf(Word(data, 0)))) {
          const uint32_t index = static_cast<uint32_t>(ch - channels);
          const uint32_t before = StandardOf(index);
          ch->standard = Word(data, 1);
          // Pictures of another size start the streams anew, with a key frame: the P frames of
          // the clip of the new size refer to pictures never sent.
          if (StandardOf(index) != before) ch->main.keyRequested = ch->sub.keyRequested = true;
        }
        break;
      case 0x30:  // motion {channel, on}
        if ((ch = ChannelOf(Word(data, 0)))) {
          ch->motion = Word(data, 1) != 0;
          ch->motionDue = Clock::now();
        }
        break;
      case DSPC_QUERY_VTYPE: {
        uint8_t reply[32] = {};
        for (uint32_t i = 0; i < config.channels; ++i) {
          const uint32_t standard = DetectedStandard(i);
          Put32(reply + 4 * i, standard ? standard | RateOf(standard) << 8 : 0);
        }
        Queue(DSPM_CH_VTYPE, reply, sizeof reply);
        break;
      }
      case DSPC_QUERY_STATS:
        QueueStatistics();
        break;
      case DSPC_QUERY_SIGNAL:
        QueueSignal();
        break;
      case DSPC_QUERY_FAST: {
        uint8_t motion[32] = {};
        for (uint32_t i = 0; i < config.channels; ++i) Put32(motion + 4 * i, channels[i].motion);
        Queue(DSPM_CH_MOTION, motion, sizeof motion);
        QueueWords(DSPM_EV_READY, {evWrite, 0});
        break;
      }
      case DSPC_SET_CP_ADDR:
        cpAddress = Word(data, 4);
        cpLength = Word(data, 5);
        break;
      case DSPC_SET_EV_ADDR:
        evAddress = Word(data, 0);
        evLength = Word(data, 1);
        evWrite = 0;
        WriteHost(evAddress, kZeroHead, sizeof kZeroHead);
        break;
      case DSPC_SET_OV_ADDR:
        ovAddress = Word(data, 0);
        ovLength = Word(data, 1);
        break;
      case DSPC_SET_PV_DMA:
        if ((ch = ChannelOf(Word(data, 0)))) {
          ch->pvRate = Word(data, 2) ? Word(data, 2) : 25;
          ch->pvFormat = Word(data, 3);
          ch->pvWidth = Word(data, 4);
          ch->pvHeight = Word(data, 5);
          ch->pvAddress = Word(data, 7);
          ch->pvSize = Word(data, 8);
          ch->previewBuffer = 0;
        }
        break;
      case 0x43:  // preview {channel, on}
        if ((ch = ChannelOf(Word(data, 0)))) {
          ch->preview = Word(data, 1) != 0;
          ch->previewDue = Clock::now();
        }
        break;
      case 0x44:  // image stream {channel, on, rate, format}
        if ((ch = ChannelOf(Word(data, 0)))) {
          ch->image = Word(data, 1) != 0;
          ch->imageRate = Word(data, 2) ? Word(data, 2) : 25;
          ch->imageFormat = Word(data, 3);
          ch->imageDue = Clock::now();
        }
        break;
      case 0x29:  // the no-signal picture block
        noSignalPicture.Take(data.data(), data.size());
        break;
      case 0x45:  // capture one picture {channel, 1, 0, 2 bytes, quality / 10, 1 byte}
        if (Word(data, 0) < config.channels) CapturePicture(Word(data, 0), data.size() > 14 ? data[14] : 0);
        break;
      default:  // settings the pictures do not show (OSD, logo, mask, display, ...)
        break;
    }
  }

  // Per channel, the main stream's record then the sub stream's: {video, audio, video lost,
  // audio lost} of the stream, then the other stream's {video lost, audio lost}.
  void QueueStatistics() {
    uint8_t reply[2 * kMaxChannels * 24] = {};
    for (uint32_t i = 0; i < config.channels; ++i)
      for (int sub = 0; sub < 2; ++sub) {
        const Encoder& e = sub ? channels[i].sub : channels[i].main;
        const Encoder& other = sub ? channels[i].main : channels[i].sub;
        const uint32_t words[6] = {e.videoFrames, e.audioFrames, e.videoLost, e.audioLost, other.videoLost,
                                   other.audioLost};
        for (int w = 0; w < 6; ++w) Put32(reply + 192 * sub + 24 * i + 4 * w, words[w]);
      }
    Queue(DSPM_CH_STATS, reply, sizeof reply);
  }

  void QueueSignal() {
    const uint32_t noSignal = NoSignal();
    uint8_t reply[32] = {};
    for (uint32_t i = 0; i < config.channels; ++i) {
      const bool video = !(noSignal & (1u << i));
      // Low byte: 0 video present, 1 no video; upper half: sound level.
      Put32(reply + 4 * i, video ? (0x40u << 16) : 1u);
    }
    Queue(DSPM_CH_SIGNAL, reply, sizeof reply);
  }

  // ---- The 5 ms step --------------------------------------------------------------------------

  void Step(const FirmwareKnobs& k) {
    if (k.silent) return;
    const Clock::time_point now = Clock::now();
    TakeBatch(k);
    if (k.refuseDownload) {
      Flush(k);
      return;
    }
    const bool heartbeatStopped = k.heartbeatStopMs >= 0 && now - startTime >= Ms(k.heartbeatStopMs);
    if (now >= heartbeatDue && !heartbeatStopped) {
      heartbeatDue = now + kHeartbeatPeriod;
      uint8_t state[24] = {};
      Put32(state, previewFrames);          // PDMANum[0]
      Put32(state + 8, imagePictures);      // ODMANum[0]
      Put32(state + 12, capturedPictures);  // ODMANum[1]
      Put32(state + 16, ringRecords);       // EDMANum
      Put32(state + 20, ++heartbeats);      // XDMANum
      Queue(DSPM_HEARTBEAT, state, sizeof state);
      // The frame counts go with every heartbeat, so the host's copy is never older than one
      // period even when nobody asked.
      QueueStatistics();
    }
    for (uint32_t i = 0; i < config.channels; ++i) {
      Channel& ch = channels[i];
      const uint32_t standard = StandardOf(i);
      if (ch.main.on) Encode(i, ch.main, false, standard, now);
      if (ch.sub.on) Encode(i, ch.sub, true, standard, now);
      if (ch.motion && ch.main.on && now >= ch.motionDue) {
        ch.motionDue = now + kMotionPeriod;
        WriteMotion(i, standard);
      }
      if (ch.preview && now >= ch.previewDue) {
        // The frame period counts from the last due time, so the 5 ms steps do not stretch it;
        // a DSP held up for longer than a period starts counting again from now.
        const auto period = Ms(1000 / std::max<uint32_t>(ch.pvRate, 1));
        ch.previewDue = now - ch.previewDue >= period ? now + period : ch.previewDue + period;
        WritePreview(i);
      }
      if (ch.image && now >= ch.imageDue) {
        ch.imageDue = now + Ms(1000 / std::max<uint32_t>(ch.imageRate, 1));
        WriteImage(i, standard);
      }
    }
    Flush(k);
  }

  _VXTIME Now() const {
    const std::time_t t = std::time(nullptr) + clockOffset;
    std::tm tm{};
    ToLocalTime(t, &tm);
    return VxTimePack(static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                      static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
  }

  void Encode(uint32_t channel, Encoder& e, bool sub, uint32_t standard, Clock::time_point now) {
    if (now < e.due) return;
    const uint32_t fps = e.fps ? std::min<uint32_t>(e.fps, RateOf(standard)) : RateOf(standard);
    e.due += Ms(1000 / fps);
    if (e.due < now) e.due = now;  // never catch up with a burst after a stall
    const PictureSize size = PictureSizeOf(standard, e.format ? e.format : 2);
    const bool video = !(NoSignal() & (1u << channel));
    const vx_clip* clip =
        video ? ClipFor(size.width, size.height) : noSignalPicture.Clip(size.width, size.height, RateOf(standard));
    if (!clip) return;
    const uint32_t source = video ? 0 : noSignalPicture.Generation();
    if (source != e.source) {
      e.source = source;
      e.keyRequested = true;
    }
    const ClipLoop loop = LoopOf(*clip, channel);
    if (e.keyRequested) {
      // Jump to the next key frame of the channel's loop.
      uint32_t i = e.clipIndex % loop.count;
      for (uint32_t n = 0; n < loop.count && !clip->frames[loop.first + i].key; ++n) i = (i + 1) % loop.count;
      e.clipIndex = i;
      e.keyRequested = false;
    }
    const vx_clip_frame& frame = clip->frames[loop.first + e.clipIndex % loop.count];
    e.clipIndex = (e.clipIndex + 1) % loop.count;
    const uint8_t flags = static_cast<uint8_t>(channel | (sub ? 0x10 : 0));
    const Channel& ch = channels[channel];
    if (ch.streamType & 1) {
      const uint32_t number = e.videoMade++;
      const FrameMark mark{static_cast<uint32_t>(config.node), channel, sub, number};
      BuildVideo(frame, mark, fps, clip->width, clip->height);
      if (WriteRecord(flags)) {
        ++e.videoFrames;
        ++counts[channel].videoFrames;
      } else {
        ++e.videoLost;
      }
    }
    if ((ch.streamType & 2) && clip->audio_bytes_per_frame) {
      BuildAudio(frame.audio, clip->audio_bytes_per_frame);
      if (WriteRecord(flags)) {
        ++e.audioFrames;
        ++counts[channel].audioFrames;
      } else {
        ++e.audioLost;
      }
    }
  }

  // The frame of the clip frame's access unit with the mark put into it, built in place behind
  // the frame head.
  void BuildVideo(const vx_clip_frame& frame, const FrameMark& mark, uint32_t fps, uint32_t width,
                  uint32_t height) {
    const uint32_t length = static_cast<uint32_t>(frame.length + kMarkUnitLength);
    scratch.clear();
    if (Hi3520()) {
      VXSTD_FRAME_HEAD head{};
      std::memcpy(head.byMagic, VXSTD_MAGIC, 4);
      head.byFrameType = frame.key ? VXSTD_KEY_FRAME : VXSTD_P_FRAME;
      head.byChannel = static_cast<uint8_t>(mark.sub ? mark.channel + 128 : mark.channel);
      head.dwSequence = mark.number;
      head.dwFrameLen = sizeof head + length + VXSTD_TRAILER_LEN;
      head.stFrameTime = Now();
      head.byChecksum = VxStdHeadChecksum(&head);
      Append(&head, sizeof head);
      MarkAccessUnit(frame.data, frame.length, mark, &scratch);
      scratch.resize(scratch.size() + VXSTD_TRAILER_LEN, 0);
      return;
    }
    if (frame.key) {
      NEW_FRAME_HEAD head{};
      head.byStartCode[2] = VX_START_CODE_2;
      head.byFrameType = I_Frame;
      head.byFrameRate = static_cast<uint8_t>(fps);
      head.byWidth8 = static_cast<uint8_t>(width / 8);
      head.byHeight8 = static_cast<uint8_t>(height / 8);
      head.stFrameTime = Now();
      head.dwFrameLen = length;
      Append(&head, sizeof head);
    } else {
      NEW_SHORT_HEAD head{};
      head.byStartCode[2] = VX_START_CODE_2;
      head.byFrameType = P_Frame;
      head.dwFrameLen = length;
      Append(&head, sizeof head);
    }
    MarkAccessUnit(frame.data, frame.length, mark, &scratch);
  }

  void BuildAudio(const uint8_t* samples, uint32_t n) {
    scratch.clear();
    NEW_SHORT_HEAD head{};
    head.byStartCode[2] = VX_START_CODE_2;
    head.byFrameType = Audio_Frame;
    head.wAudio[1] = static_cast<uint16_t>(n);
    Append(&head, sizeof head);
    Append(samples, n);
  }

  void WriteMotion(uint32_t channel, uint32_t standard) {
    // One byte per 16 x 16 block of the CIF picture; the moving pattern's blocks read high.
    const PictureSize cif = PictureSizeOf(standard, 2);
    const uint32_t cols = cif.width / 16, rows = cif.height / 16;
    std::vector<uint8_t> map(cols * rows, 0);
    const uint32_t moving = (heartbeats / 4) % cols;
    for (uint32_t r = 0; r < rows; ++r) map[r * cols + moving] = 64;
    scratch.clear();
    if (Hi3520()) {
      VXSTD_FRAME_HEAD head{};
      std::memcpy(head.byMagic, VXSTD_MAGIC, 4);
      head.byFrameType = MD_Frame;
      head.byChannel = static_cast<uint8_t>(channel);
      head.dwFrameLen = static_cast<uint32_t>(sizeof head + map.size() + VXSTD_TRAILER_LEN);
      head.stFrameTime = Now();
      head.byChecksum = VxStdHeadChecksum(&head);
      Append(&head, sizeof head);
      Append(map.data(), map.size());
      scratch.resize(scratch.size() + VXSTD_TRAILER_LEN, 0);
    } else {
      NEW_FRAME_HEAD head{};
      head.byStartCode[2] = VX_START_CODE_2;
      head.byFrameType = MD_Frame;
      head.stFrameTime = Now();
      head.dwFrameLen = static_cast<uint32_t>(map.size());
      Append(&head, sizeof head);
      Append(map.data(), map.size());
    }
    WriteRecord(static_cast<uint8_t>(channel));
  }

  void Append(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    scratch.insert(scratch.end(), b, b + n);
  }

  // Writes scratch as one ring record: a zero head behind it first, the frame, the head last,
  // so that a reader never sees a head whose frame is not there yet.
  bool WriteRecord(uint8_t flags) {
    const uint32_t length = static_cast<uint32_t>(scratch.size() + 8);
    if (!evLength || length + 16 > evLength || !Current()) return false;
    uint32_t at = evWrite;
    if (at + length > evLength - 8) {
      at = 0;
    }
    uint32_t next = (at + length + 3) & ~3u;
    if (next >= evLength - 8) next = 0;
    if (!WriteHost(evAddress + next, kZeroHead, sizeof kZeroHead) ||
        !WriteHost(evAddress + at + 8, scratch.data(), static_cast<uint32_t>(scratch.size())))
      return false;
    uint8_t head[8];
    Put32(head, length);
    head[4] = flags;
    head[5] = static_cast<uint8_t>(head[0] + head[1] + head[2] + head[3] + flags);
    Put16(head + 6, evSequence++);
    if (!WriteHost(evAddress + at, head, sizeof head)) return false;
    evWrite = next;
    ++ringRecords;
    return true;
  }

  // ---- Pictures -----------------------------------------------------------------------------

  void Notice(uint8_t code, uint32_t channel, uint32_t length, uint8_t dataType, uint8_t format,
              uint32_t width, uint32_t height, uint8_t area, uint8_t serial) {
    uint8_t n[16] = {};
    Put32(n, channel);
    Put32(n + 4, length);
    n[8] = dataType;
    n[9] = format;
    n[10] = static_cast<uint8_t>(width / 8);
    n[11] = static_cast<uint8_t>(height / 8);
    n[12] = area;
    n[13] = serial;
    Queue(code, n, sizeof n);
  }

  void WritePreview(uint32_t channel) {
    Channel& ch = channels[channel];
    const uint32_t size = ch.pvWidth * ch.pvHeight * 3 / 2;
    const bool framed = config.dspType == kHi3520;
    const uint32_t whole = framed ? size + kPreviewHeader + kPreviewTrailer : size;
    if (!size || whole > ch.pvSize || !Current()) return;
    const uint8_t counter = static_cast<uint8_t>(++ch.previewCounter);
    uint32_t buffer = 0;
    picture.assign(whole, 0);
    if (framed) {
      // Two buffers when the slot holds them, written in turn; the trailer goes last so the
      // host takes a buffer only when header and trailer counters agree.
      const bool two = ch.pvSize >= 2 * whole;
      buffer = two ? ch.previewBuffer : 0;
      ch.previewBuffer = two ? buffer ^ 1 : 0;
      Put16(&picture[0], 0x00FF);
      picture[4] = static_cast<uint8_t>(channel);
      picture[5] = counter;
      DrawChannelPicture(&picture[kPreviewHeader], ch.pvWidth, ch.pvHeight, channel, ch.previewCounter);
      uint8_t* trailer = &picture[kPreviewHeader + size];
      Put16(trailer, 0x01FE);
      trailer[5] = counter;
      const uint32_t at = ch.pvAddress + buffer * whole;
      if (!WriteHost(at, picture.data(), whole - kPreviewTrailer) ||
          !WriteHost(at + whole - kPreviewTrailer, trailer, kPreviewTrailer))
        return;
    } else {
      DrawChannelPicture(picture.data(), ch.pvWidth, ch.pvHeight, channel, ch.previewCounter);
      if (!WriteHost(ch.pvAddress, picture.data(), size)) return;
    }
    ++previewFrames;
    ++counts[channel].previewFrames;
    Notice(DSPM_PV_READY, channel, size, static_cast<uint8_t>(ch.pvFormat), static_cast<uint8_t>(YuvCode()),
           ch.pvWidth, ch.pvHeight, static_cast<uint8_t>(buffer), counter);
  }

  void WriteImage(uint32_t channel, uint32_t standard) {
    Channel& ch = channels[channel];
    const PictureSize size = PictureSizeOf(standard, ch.imageFormat);
    const uint32_t bytes = size.width * size.height * 3 / 2;
    // The Ov buffer is cut in pieces of 202752 bytes on boards 1, 2 and 6, else 811008.
    const uint32_t piece =
        config.boardType == 1 || config.boardType == 2 || config.boardType == 6 ? 202752 : 811008;
    if (!bytes || bytes > piece || (channel + 1) * piece > ovLength || !Current()) return;
    picture.resize(bytes);
    DrawChannelPicture(picture.data(), size.width, size.height, channel, ++ch.imageCounter);
    if (!WriteHost(ovAddress + channel * piece, picture.data(), bytes)) return;
    ++imagePictures;
    ++counts[channel].imagePictures;
    Notice(DSPM_OV_READY, channel, bytes, static_cast<uint8_t>(ch.imageFormat),
           static_cast<uint8_t>(YuvCode()), size.width, size.height, static_cast<uint8_t>(channel),
           static_cast<uint8_t>(ch.imageCounter));
  }

  // A raw picture in the DSP's layout; the Hi3520 codes it as a JPEG when a quality is asked for.
  void CapturePicture(uint32_t channel, uint32_t quality) {
    const PictureSize size = PictureSizeOf(StandardOf(channel), 7);
    const uint32_t raw = size.width * size.height * 3 / 2;
    picture.resize(raw);
    DrawChannelPicture(picture.data(), size.width, size.height, channel, channels[channel].main.videoFrames);
    const bool coded = Hi3520() && quality != 0;
    if (coded) {
      picture = EncodeJpegPicture(picture.data(), size.width, size.height, YuvCode(),
                                  std::min<uint32_t>(quality * 10, 100));
    }
    const uint32_t bytes = static_cast<uint32_t>(picture.size());
    if (!cpLength || !bytes || bytes > cpLength || !Current()) return;
    if (!WriteHost(cpAddress, picture.data(), bytes)) return;
    ++capturedPictures;
    ++counts[channel].capturedPictures;
    uint8_t n[16] = {};
    Put32(n, channel);
    Put32(n + 4, bytes);
    n[8] = kCaptureNotice;
    n[9] = static_cast<uint8_t>(coded ? kCaptureTypeJpeg : kCaptureTypeRaw);
    n[10] = static_cast<uint8_t>(size.width / 8);
    n[11] = static_cast<uint8_t>(size.height / 8);
    Put32(n + 12, bytes);  // the SDK takes the picture length from this word
    Queue(DSPM_CP_READY, n, sizeof n);
  }

  // The test pattern with the DSP's and the channel's mark, or the no-signal picture for an input
  // without video, with the channel's masks, logo and OSD drawn in, as the DSP draws them into
  // every picture it makes of the channel.
  void DrawChannelPicture(uint8_t* dst, uint32_t width, uint32_t height, uint32_t channel, uint32_t counter) {
    if (NoSignal() & (1u << channel)) {
      noSignalPicture.Draw(dst, width, height, YuvCode());
    } else {
      DrawPicture(dst, width, height, YuvCode(), counter);
      DrawPictureMark(dst, width, width, height, PictureMark{static_cast<uint32_t>(config.node), channel});
    }
    const PictureSize full = PictureSizeOf(StandardOf(channel), 7);
    PaintContent(dst, width, height, YuvCode(), settings.Content(channel), full.width, full.height);
  }

  // ---- Bus access ---------------------------------------------------------------------------

  void ReadMailbox(uint32_t offset, void* dst, uint32_t n) {
    ketrasim_dsp_read(dsp, ketrasim_dsp_mailbox_base(dsp) + offset, dst, n);
  }
  void WriteMailbox(uint32_t offset, const void* src, uint32_t n) {
    ketrasim_dsp_write(dsp, ketrasim_dsp_mailbox_base(dsp) + offset, src, n);
  }
  bool WriteHost(uint32_t busAddress, const void* src, uint32_t n) {
    return ketrasim_dma_write(busAddress, src, n) == 0;
  }

 public:
  // ---- DspFirmware --------------------------------------------------------------------------

  int Node() const override { return config.node; }

  // Returns once the thread has picked the knobs up, so no step begun under the old ones is
  // still running: a test that silences the DSP gets no answer from a step already under way.
  void SetKnobs(const FirmwareKnobs& k) override {
    std::unique_lock<std::mutex> lock(mutex);
    knobs = k;
    const uint32_t mine = ++knobsSet;
    wake.notify_all();
    knobsPicked.wait(lock, [&] { return quit || static_cast<int32_t>(knobsTaken - mine) >= 0; });
  }

  FirmwareKnobs Knobs() const override { return CurrentKnobs(); }

  void NoteDownload(uint32_t address, uint32_t n) override {
    DownloadedSection section{address, std::vector<uint8_t>(n)};
    ketrasim_dsp_read(dsp, address, section.bytes.data(), n);
    std::lock_guard<std::mutex> lock(mutex);
    downloads.push_back(std::move(section));
  }

  std::vector<DownloadedSection> Downloads() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return downloads;
  }

  bool Running() const override { return running; }

  std::vector<uint8_t> LastBlock(uint8_t code, uint32_t key) const override {
    return settings.LastBlock(code, key);
  }
  ChannelContent Content(uint32_t channel) const override { return settings.Content(channel); }
  DisplayOutputState DisplayOutput() const override { return settings.Display(); }
  ChannelCounters Counters(uint32_t channel) const override {
    if (channel >= kMaxChannels) return {};
    const ChannelCounts& c = counts[channel];
    return ChannelCounters{c.previewFrames, c.imagePictures, c.capturedPictures, c.videoFrames,
                           c.audioFrames};
  }

  void InjectMessage(uint8_t code, const void* data, uint16_t length) override {
    const auto* b = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(Event{Event::kInject, code, std::vector<uint8_t>(b, b + length)});
    wake.notify_all();
  }

  // ---- Events from the register models (the board's hardware lock is held) ------------------

  void OnReset() {
    std::lock_guard<std::mutex> lock(mutex);
    ++generation;
    running = false;
    downloads.clear();
    events.clear();
    events.push_back(Event{Event::kReset, 0, {}});
    wake.notify_all();
  }

  void OnStart() {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(Event{Event::kStart, 0, {}});
    wake.notify_all();
  }

  void OnDoorbell() {
    std::lock_guard<std::mutex> lock(mutex);
    doorbell = true;
    wake.notify_all();
  }
};

// Firmware of every attached DSP in attach order; a DSP of a family the driver knows gets the
// next node number, as the probe hands them out.
std::mutex g_registryMutex;
std::vector<Firmware*> g_firmware;

FirmwareConfig ConfigOf(ketrasim_dsp* dsp, int node) {
  const ketrasim_board_config* board = ketrasim_dsp_board(dsp);
  FirmwareConfig config;
  config.node = node;
  config.dspType = ketrasim_dsp_family(dsp);
  config.channels = board ? std::min<uint32_t>(std::max<uint32_t>(board->channels, 1), kMaxChannels) : 4;
  const uint32_t strap = board ? board->strap : 0;
  switch (config.dspType) {
    case kDm642:
      config.boardType = (strap & 0x80) ? 0 : 1;
      break;
    case kHi3511:
      config.boardType = 2;
      break;
    case kVs2801:
      config.boardType = (strap & 0x70) == 0x20 || (strap & 0x70) == 0x30 ? 5 : 3;
      break;
    case kDm648:
      config.boardType = 4;
      break;
    case kHi3520:
      config.boardType = (strap & 0x30) == 0 ? 6 : 7;
      break;
    default:
      break;
  }
  if (board) {
    const uint32_t first = static_cast<uint32_t>(ketrasim_dsp_index(dsp)) * board->channels;
    for (uint32_t ch = 0; ch < config.channels && first + ch < KETRASIM_MAX_INPUTS; ++ch)
      if (!board->signal[first + ch]) config.signalMask |= 1u << ch;
  }
  // Board type in the top byte; bit 17 tells that the DSPs of the board chain their audio.
  const uint32_t chained = board && board->dsps > 1 ? kHwAudioChained : 0;
  config.hwVersion =
      (board ? board->board_type : 0) << 24 | chained | 0x00010000u | (config.dspType & 0xFFFF);
  std::snprintf(config.serial, sizeof config.serial, "VXS-%02u-%08X",
                static_cast<unsigned>(ketrasim_dsp_board_index(dsp)) % 100u, board ? board->pci_id : 0u);
  return config;
}

void* Attach(ketrasim_dsp* dsp) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  int node = -1;
  if (ketrasim_dsp_family(dsp) != 0) {
    node = 0;
    for (Firmware* f : g_firmware)
      if (f->Node() >= 0) ++node;
  }
  auto* fw = new Firmware(dsp, ConfigOf(dsp, node));
  g_firmware.push_back(fw);
  return fw;
}

void Detach(void* state) {
  auto* fw = static_cast<Firmware*>(state);
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_firmware.erase(std::remove(g_firmware.begin(), g_firmware.end(), fw), g_firmware.end());
  }
  delete fw;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  if (g_firmware.empty()) ReleaseClips();
}

void Reset(void* state) { static_cast<Firmware*>(state)->OnReset(); }
void Start(void* state, uint32_t) { static_cast<Firmware*>(state)->OnStart(); }
void Doorbell(void* state) { static_cast<Firmware*>(state)->OnDoorbell(); }

const ketrasim_fw_ops kOps = {Attach, Detach, Reset, Start, Doorbell};

}  // namespace

const ketrasim_fw_ops* FirmwareOps() { return &kOps; }

DspFirmware* FirmwareOfNode(int node) {
  ketra_device* device = ketrasim_node_device(node);
  ketrasim_dsp* dsp = device ? ketrasim_device_dsp(device) : nullptr;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  for (Firmware* f : g_firmware)
    if (dsp && f->dsp == dsp) return f;
  return nullptr;
}

}  // namespace ketrasim
