// The decoder: a framer in front of a bounded frame queue, and one output thread per handle that
// decodes the queued frames with libavcodec and delivers them through the callback, paced at the
// frame rate in force. The output thread decodes ahead: once the pictures it holds are all
// delivered, it decodes queued frames back to back until it holds as many pictures as the handle
// has picture buffers, and then only hands them over, each at its time. One decoder's state thus
// stays in the cache for several pictures, and the thread wakes once for several pictures instead
// of for each. The runs keep to a grid of their own on the hand-over ticks (a run's pictures are
// due from a tick of a whole number of runs on), the same for every handle of a rate and a buffer
// count: the ports decode at the same tick, one after the other, while libavcodec's code and tables
// are in the cache, instead of each at a tick of its own after the core has slept (a run after the
// clock starts anew may be shorter, to meet the grid). Pictures stay in libavcodec's frames, held
// by reference, and are handed over as their planes; they are made one block only for a caller that
// asks for one. At a high rate the thread wakes at most once per hand-over window and hands over
// every picture due by then. The queue holds eight such runs of frames and a full one is filled
// again once only one run is left, so that the writer waits once for seven runs. The writer cuts
// frames out of its bytes without the queue's lock, which the output thread takes for every frame
// and picture. libavcodec keeps pictures back for reordering (B frames) until later frames come: at
// the end of a file's input they are drained, and the picture of a jump's target is taken out of
// it; either way the frames since the key frame are decoded again behind it before the next frame,
// so that frames written later (a file still being written, a jump played on) decode as they would
// have.
#include "framer.h"
#include "vxdec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDefaultRate = 25;
constexpr auto kDrainWait = std::chrono::seconds(5);
// The frames since the last key frame are kept while libavcodec reorders, up to this many bytes.
constexpr size_t kKeptBytesMax = 64u << 20;
constexpr int64_t kNoFrame = -1;
// The runs of frames the queue holds (see QueueFull): each time the writer waits on a full queue
// is a wake-up of its thread, once for seven runs.
constexpr size_t kQueuedRuns = 8;
// The pictures of a port that fall due within this window after a wake-up of its output thread
// wait for the window's end and go out together, each at or after its time: above 100 pictures a
// second (a fast play) the thread wakes at most this often, as the window back end's passes take
// pictures. At 25 pictures a second each one still has a wake-up of its own, at its time.
constexpr auto kHandOverWindow = std::chrono::milliseconds(10);

// The first of the ticks that lie whole intervals after the steady clock's epoch at or after t.
Clock::time_point TickAtOrAfter(Clock::time_point t, Clock::duration interval) {
  return Clock::time_point{} + (t.time_since_epoch() + interval - Clock::duration{1}) / interval * interval;
}

// The picture's planes one after the other without gaps: Y, U, V of w x h, (w / 2) x (h / 2).
void Pack(const AVFrame& f, uint32_t w, uint32_t h, uint8_t* out) {
  for (int plane = 0; plane < 3; ++plane) {
    const uint32_t pw = plane ? w / 2 : w, ph = plane ? h / 2 : h;
    for (uint32_t y = 0; y < ph; ++y, out += pw)
      std::memcpy(out, f.data[plane] + ptrdiff_t{f.linesize[plane]} * y, pw);
  }
}

CFramer::Layout FramerLayout(int32_t layout) {
  switch (layout) {
    case DEC_LAYOUT_FRAMES:
      return CFramer::Layout::kFrames;
    case DEC_LAYOUT_PACKETS:
      return CFramer::Layout::kPackets;
    default:
      return CFramer::Layout::kUnknown;
  }
}

struct AvCodec {
  AVCodecContext* ctx = nullptr;
  ~AvCodec() { avcodec_free_context(&ctx); }
  bool Open(AVCodecID id, bool audio) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec || !(ctx = avcodec_alloc_context3(codec))) return false;
    ctx->thread_count = 1;
    if (audio) {
      ctx->sample_rate = 8000;
      av_channel_layout_default(&ctx->ch_layout, 1);
    } else {
      ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    }
    return avcodec_open2(ctx, codec, nullptr) == 0;
  }
};

class Decoder {
 public:
  explicit Decoder(const DEC_OPEN_PARAM& p) : m_param(p), m_framer(p.nChannel, FramerLayout(p.nLayout)) {
    m_capacity = p.nBufferCount >= 1 ? static_cast<size_t>(p.nBufferCount) : 4;
  }
  ~Decoder() {
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    av_buffer_unref(&m_packetBuffer);
  }

  bool Open() {
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet || !m_video.Open(AV_CODEC_ID_H264, false) ||
        !m_audio.Open(AV_CODEC_ID_PCM_MULAW, true))
      return false;
    // dec_open is a C entry point: a thread that cannot be had is a failed open, not an exception.
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_closing = true;
      ++m_generation;
    }
    WakeAll();
    if (m_thread.joinable()) m_thread.join();
  }

  void Start() {
    Update([&] { m_started = true, m_paused = false, m_steps = 0; });
  }
  void Pause() {
    Update([&] { m_paused = true, m_steps = 0; });
  }
  void StepGo() {
    Update([&] { m_started = true, m_paused = true, ++m_steps; });
  }
  // What was decoded ahead and what waits to be decoded belong to the stopped stream: dropped,
  // and a hand-over under way is waited for (unless the callback itself stops), so that none
  // comes after this returns.
  void Stop() {
    Reset(DEC_RESET_INPUT);
    std::unique_lock<std::mutex> g(m_lock);
    m_started = false;
    if (std::this_thread::get_id() != m_thread.get_id()) m_cv.wait(g, [&] { return !m_delivering; });
  }
  void ChangeRate(int fps) {
    Update([&] { m_rate = fps; });
  }

  void Reset(int mode) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_queue.clear();
      m_queuedVideo = 0;
      m_ready.clear();
      // Wakes a waiting writer, drops a picture waiting for its time and tells the writer to
      // drop the bytes its framer holds.
      ++m_generation;
      m_inputEnded = false;
    }
    WakeAll();
    if (mode == DEC_RESET_DECODER) {
      std::lock_guard<std::mutex> codec(m_codecLock);
      FlushVideo();
      avcodec_flush_buffers(m_audio.ctx);
      std::lock_guard<std::mutex> g(m_lock);
      m_inCodec = 0;
      // The picture decoded before belongs to another place: a jump that decodes none of its
      // own shows nothing rather than that one.
      m_current.reset();
      m_currentFrame = kNoFrame;
    }
  }

  void Write(const uint8_t* data, size_t len) {
    // The framer belongs to the writer holding m_write; the queue's lock is taken per frame.
    std::lock_guard<std::mutex> w(m_write);
    std::unique_lock<std::mutex> g(m_lock);
    m_inputEnded = false;
    const uint64_t generation = m_generation;
    // Bytes written before a reset or close are dropped.
    if (m_framerGeneration != generation) m_framer.Clear(), m_framerGeneration = generation;
    g.unlock();
    m_framer.Push(data, len);
    g.lock();
    DecFrame frame;
    for (;;) {
      // A payload buffer the output thread is done with takes the next frame: no allocation.
      if (frame.payload.capacity() == 0 && !m_spare.empty()) {
        frame.payload = std::move(m_spare.back());
        m_spare.pop_back();
      }
      g.unlock();
      const bool cut = m_framer.Next(&frame);
      g.lock();
      if (!cut) break;
      if (QueueFull()) m_room.wait(g, [&] { return QueueRoom() || m_generation != generation; });
      if (m_generation != generation) return;  // input dropped meanwhile
      if (frame.frameRate) m_streamRate = frame.frameRate;
      m_queuedVideo += frame.kind == DecFrame::kVideo ? 1 : 0;
      m_queue.push_back(std::move(frame));
      m_work.notify_one();
    }
    if (frame.payload.capacity() > 0) m_spare.push_back(std::move(frame.payload));
  }

  // The writer has nothing more to write for now (a file read to its end). A player polling at
  // the end of its file says so again and again: only the first time is news to the output
  // thread.
  void EndInput() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_inputEnded) return;
      m_inputEnded = true;
    }
    WakeAll();
  }

  int Ctrl(int command, void* arg);

 private:
  template <class F>
  void Update(F f) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      f();
    }
    WakeAll();
  }
  // Whether the pictures libavcodec keeps back for reordering are to be drained now: the writer
  // said its input has ended, every frame it wrote was decoded, and the stream plays with its
  // output on (a jump, which decodes with the output off, takes its picture itself).
  bool InputEnded() const {
    return m_inputEnded && m_started && m_output && m_inCodec > 0 && m_queue.empty() && m_ready.empty();
  }
  // After a change of state every waiter looks at it again.
  void WakeAll() {
    m_cv.notify_all();
    m_work.notify_all();
    m_room.notify_all();
    ++m_paceWord;
    if (m_paceWaiting) syscall(SYS_futex, &m_paceWord, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
  // The output thread's wait for a picture's time: until the deadline, or until a change of state
  // makes woken() hold. It sleeps on a futex word of its own rather than on m_cv: a condition
  // variable's wait takes m_lock back marked as contended, and the unlock that follows it, once a
  // picture, was a call into the kernel to wake no one.
  template <class P>
  void SleepUntil(std::unique_lock<std::mutex>& g, Clock::time_point deadline, P woken);

  // The queue holds the pictures of kQueuedRuns runs of decoding (a run is as many pictures as
  // the handle has picture buffers), and twice as many frames in all: the sound between the
  // pictures does not cut a run short. A writer waiting on a full queue goes on once one run is
  // left.
  bool QueueFull() const {
    return m_queuedVideo >= kQueuedRuns * m_capacity || m_queue.size() >= QueueFrames();
  }
  size_t QueueFrames() const { return 2 * kQueuedRuns * m_capacity; }
  bool QueueRoom() const { return m_queuedVideo <= m_capacity && m_queue.size() <= 2 * m_capacity; }
  int Rate() const { return m_rate > 0 ? m_rate : m_streamRate; }
  // The time between two pictures' ticks.
  Clock::duration Interval() const {
    return std::chrono::microseconds(1000000 / (Rate() > 0 ? Rate() : kDefaultRate));
  }
  // The pictures of the run to be decoded now: those due from the next picture's tick to the
  // next tick a whole number of runs after the steady clock's epoch. All of them when the next
  // picture is not on the grid's clock (the first one, or one so late that it starts it anew).
  size_t RunLength() const {
    const auto interval = Interval();
    if (m_due + interval + kHandOverWindow < Clock::now()) return m_capacity;
    const auto tick = static_cast<uint64_t>(m_due.time_since_epoch() / interval);
    return m_capacity - static_cast<size_t>(tick % m_capacity);
  }
  // Whether queued frames may go to the decoder now. With output off (the jump of the play
  // engine) frames are decoded at once, paused or not.
  bool MayDecode() const { return !m_output || (m_started && (!m_paused || m_steps > 0)); }

  // A decoded picture: libavcodec's frame, held by reference, its planes never copied to be kept.
  using Picture = std::shared_ptr<AVFrame>;
  // A decoded frame's output waiting for its hand-over: a picture, a block of sound (picture
  // null), or nothing (neither) for a frame that gave no output, so that every frame taken stays
  // held until those before it are handed over.
  struct Output {
    Picture picture;
    uint32_t w = 0, h = 0;
    _VXTIME time = 0;
    bool hasTime = false;
    std::vector<uint8_t> pcm;
  };
  void Run();
  // Decodes queued frames until the pictures held fill the picture buffers or no frame may be
  // decoded now; with the output off, every queued frame.
  void DecodeAhead(std::unique_lock<std::mutex>& g);
  // Takes every picture libavcodec still holds, and lets it take new frames again: the input
  // may go on after its end for now (a file still being written), and then the frames kept
  // since the key frame are decoded again before the next one.
  void Drain(std::unique_lock<std::mutex>& g);
  // With the output off: takes the picture of the frame written last out of libavcodec as the
  // current one, then decodes the frames since the last key frame again without output, so that
  // libavcodec holds what it held and later frames decode on as before. Of what it holds, the
  // pictures up to that one in display order are dropped when they come out again.
  void TakeCurrent(std::unique_lock<std::mutex>& g);
  // Keeps a sent frame for Refill. Under m_codecLock.
  void Keep(const uint8_t* data, size_t len, bool key);
  // Empties libavcodec's video decoder and decodes the frames kept since the key frame again
  // with their output dropped, so that it holds the reference pictures and the pictures it held
  // before; false (libavcodec empty) when they were not all kept. Under m_codecLock.
  bool Refill(uint64_t generation);
  // Empties libavcodec's video decoder; the frames kept for it and the pictures it was to drop
  // go with what it held. Under m_codecLock.
  void FlushVideo();
  // Hands the first output held over to the callback, a picture at its due time.
  void Deliver(std::unique_lock<std::mutex>& g);
  void DecodeVideo(const DecFrame& f, uint64_t generation);
  // Makes pictures of what libavcodec gives; returns how many it gave that are not dropped.
  size_t ReceivePictures(uint64_t generation);
  void DecodeAudio(const DecFrame& f, uint64_t generation);
  // The callback has returned: a dec_stop waiting for it goes on.
  void Delivered() {
    m_delivering = false;
    m_cv.notify_all();
  }
  // Waits for the picture's due time; false when the picture is to be dropped.
  bool Pace(std::unique_lock<std::mutex>& g, uint64_t generation);
  size_t ReadyPictures() const {
    size_t n = 0;
    for (const Output& o : m_ready) n += o.picture ? 1 : 0;
    return n;
  }
  void CopyPicture(DEC_PICTURE* out, const Picture& picture, uint32_t w, uint32_t h);
  // Makes m_packet of len bytes from data; false when memory is short.
  bool FillPacket(const uint8_t* data, size_t len);

  const DEC_OPEN_PARAM m_param;
  std::mutex m_lock;
  // Waiters on the state (pause, a drained queue, a hand-over under way), the output thread
  // waiting for frames, and writers waiting for room: each is woken only for what it waits for.
  std::condition_variable m_cv, m_work, m_room;
  // SleepUntil's word, changed by every WakeAll, and whether the output thread sleeps on it (set
  // under m_lock before it lets the lock go, so that a WakeAll after a change of state sees it).
  std::atomic<uint32_t> m_paceWord{0};
  std::atomic<bool> m_paceWaiting{false};
  std::mutex m_write;  // held by a dec_write for its whole call
  CFramer m_framer;    // the writer's, under m_write
  uint64_t m_framerGeneration = 0;  // the generation the framer's bytes were written in
  std::deque<DecFrame> m_queue;
  std::vector<std::vector<uint8_t>> m_spare;  // payload buffers of decoded frames, for new ones
  size_t m_queuedVideo = 0;  // video frames in the queue
  size_t m_capacity;
  bool m_busy = false;  // a frame is being decoded or delivered
  bool m_delivering = false;  // the callback runs
  bool m_inputEnded = false;  // the writer's last word was that its input has ended
  size_t m_inCodec = 0;  // pictures libavcodec keeps back for reordering (at most its delay)
  // Under m_codecLock: the number of the last video frame sent (libavcodec hands it back with
  // the frame's picture), the frame whose picture is the current one, the frames since the last
  // key frame (the first m_keptCount of m_kept; none once they grew too large), and which of the
  // pictures libavcodec gives are dropped: all, all but m_dropFrame's, all up to and with
  // m_dropFrame's (they come in display order; at most m_dropLeft, what libavcodec held), or
  // those of the frames up to m_dropFrame (shown before a drain: libavcodec gives them again).
  int64_t m_sentFrame = kNoFrame;
  int64_t m_currentFrame = kNoFrame;
  struct KeptFrame {
    int64_t number;
    std::vector<uint8_t> bytes;
  };
  std::vector<KeptFrame> m_kept;
  size_t m_keptCount = 0, m_keptBytes = 0;
  bool m_keptWhole = false;
  bool m_refill = false;  // drained: a frame that comes after all has the kept ones go in first
  enum class Drop { kNone, kAll, kAllBut, kThrough, kSent } m_drop = Drop::kNone;
  int64_t m_dropFrame = kNoFrame;
  int m_dropLeft = 0;
  bool m_closing = false;
  bool m_started = false;
  bool m_paused = false;
  int m_steps = 0;
  bool m_output = true;
  bool m_videoOn = true;
  bool m_audioOn = false;
  int m_rate = 0;  // 0: the stream's own
  int m_streamRate = kDefaultRate;
  int m_mode = 0;
  int32_t m_baseTime = 0;
  uint64_t m_generation = 0;
  Clock::time_point m_due{};
  Clock::time_point m_woke{};  // the output thread's last wake-up for a picture's time
  uint64_t m_played = 0;
  _VXTIME m_time = 0;
  bool m_hasTime = false;
  _VXTIME m_shownTime = 0;
  bool m_shownHasTime = false;
  std::deque<Output> m_ready;  // decoded ahead, in stream order
  std::vector<std::vector<uint8_t>> m_sparePcm;  // sound buffers handed over, for new blocks
  // The picture of the video frame written last, once decoded (DEC_CTRL_CUR_PICTURE), and the
  // picture shown last (DEC_CTRL_LAST_PICTURE).
  Picture m_current, m_shown;
  std::vector<uint8_t> m_block;  // the output thread's: a picture made one block for the callback
  uint32_t m_curW = 0, m_curH = 0, m_shownW = 0, m_shownH = 0;

  std::mutex m_codecLock;
  AvCodec m_video, m_audio;
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
  AVBufferRef* m_packetBuffer = nullptr;  // the packets' bytes, used again once the codec lets go
  std::thread m_thread;
};

void Decoder::Run() {
  std::unique_lock<std::mutex> g(m_lock);
  const auto work = [&] {
    return m_closing || !m_ready.empty() || (!m_queue.empty() && MayDecode()) || InputEnded();
  };
  for (;;) {
    m_work.wait(g, work);
    if (m_closing) return;
    if (InputEnded()) {
      // The last pictures of a file wait in libavcodec for frames that do not come.
      Drain(g);
      continue;
    }
    if (!m_output) m_ready.clear();  // nothing decoded before the output went off is shown
    if (m_ready.empty()) {
      DecodeAhead(g);
      // The writer fills the queue again once for the whole run of frames; woken without the
      // lock held, it takes the lock without waiting for it again.
      if (QueueRoom()) {
        g.unlock();
        m_room.notify_all();
        g.lock();
      }
    } else {
      Deliver(g);
    }
  }
}

void Decoder::DecodeAhead(std::unique_lock<std::mutex>& g) {
  const size_t run = RunLength();
  while (!m_closing && !m_queue.empty() && MayDecode() && (!m_output || ReadyPictures() < run)) {
    DecFrame f = std::move(m_queue.front());
    m_queue.pop_front();
    m_queuedVideo -= f.kind == DecFrame::kVideo ? 1 : 0;
    m_busy = true;
    const uint64_t generation = m_generation;
    if (f.hasTime) m_time = f.time, m_hasTime = true;
    const bool video = f.kind == DecFrame::kVideo && m_videoOn;
    const bool audio = f.kind == DecFrame::kAudio && m_audioOn;
    const size_t ready = m_ready.size();
    g.unlock();
    if (video) DecodeVideo(f, generation);
    if (audio) DecodeAudio(f, generation);
    g.lock();
    if (m_generation == generation && m_output && m_ready.size() == ready) m_ready.emplace_back();
    // As many as a refill of the queue's pictures takes: the writer allocates none in steady state.
    if (m_spare.size() < kQueuedRuns * m_capacity) m_spare.push_back(std::move(f.payload));
    m_busy = false;
    if (m_queue.empty()) m_cv.notify_all();  // drained: the picture of a jump can be taken
  }
}

void Decoder::Drain(std::unique_lock<std::mutex>& g) {
  const uint64_t generation = m_generation;
  m_busy = true;
  g.unlock();
  {
    std::lock_guard<std::mutex> codec(m_codecLock);
    if (avcodec_send_packet(m_video.ctx, nullptr) == 0) ReceivePictures(generation);
    // libavcodec takes frames again only once emptied, and forgets its reference pictures
    // with what it held: it is refilled when a frame comes after all (a file still being
    // written), not at a file's true end.
    if (m_keptWhole && m_keptCount > 0) {
      avcodec_flush_buffers(m_video.ctx);
      m_refill = true;
    } else {
      FlushVideo();
    }
  }
  g.lock();
  m_inCodec = 0;
  m_busy = false;
}

void Decoder::TakeCurrent(std::unique_lock<std::mutex>& g) {
  const uint64_t generation = m_generation;
  m_busy = true;
  g.unlock();
  {
    std::lock_guard<std::mutex> codec(m_codecLock);
    if (m_currentFrame != m_sentFrame && m_keptWhole && m_keptCount > 0 && m_drop == Drop::kNone &&
        avcodec_send_packet(m_video.ctx, nullptr) == 0) {
      m_drop = Drop::kAllBut, m_dropFrame = m_sentFrame;
      ReceivePictures(generation);
      Refill(generation);
      // Only a picture that came out once comes out again.
      m_drop = m_currentFrame == m_sentFrame ? Drop::kThrough : Drop::kNone;
      m_dropLeft = m_video.ctx->has_b_frames;
    }
  }
  g.lock();
  m_busy = false;
}

void Decoder::Deliver(std::unique_lock<std::mutex>& g) {
  const uint64_t generation = m_generation;
  if (m_ready.front().picture) {
    if (!Pace(g, generation) || !m_output) return;
    Output out = std::move(m_ready.front());
    m_ready.pop_front();
    m_shown = out.picture;
    m_shownW = out.w, m_shownH = out.h;
    m_shownTime = out.time, m_shownHasTime = out.hasTime;
    ++m_played;
    m_delivering = true;
    g.unlock();
    const AVFrame& f = *out.picture;
    if (m_param.nPlanes) {
      DEC_PLANES planes{{f.data[0], f.data[1], f.data[2]}, {f.linesize[0], f.linesize[1], f.linesize[2]}};
      m_param.pCallback(m_param.nPort, reinterpret_cast<uint8_t*>(&planes), sizeof planes, DEC_OUT_VIDEO_PLANES,
                        static_cast<int>(out.w), static_cast<int>(out.h), nullptr);
    } else {
      m_block.resize(size_t{out.w} * out.h * 3 / 2);
      Pack(f, out.w, out.h, m_block.data());
      m_param.pCallback(m_param.nPort, m_block.data(), static_cast<unsigned>(m_block.size()), DEC_OUT_VIDEO,
                        static_cast<int>(out.w), static_cast<int>(out.h), nullptr);
    }
    out = Output{};  // the picture's buffer is free again before the lock is taken
    g.lock();
    Delivered();
    return;
  }
  Output out = std::move(m_ready.front());
  m_ready.pop_front();
  if (out.pcm.empty()) return;
  m_delivering = true;
  g.unlock();
  m_param.pCallback(m_param.nPort, out.pcm.data(), static_cast<unsigned>(out.pcm.size()), DEC_OUT_AUDIO, 16,
                    8000, nullptr);
  g.lock();
  Delivered();
  if (m_generation == generation && m_sparePcm.size() <= m_capacity) m_sparePcm.push_back(std::move(out.pcm));
}

bool Decoder::Pace(std::unique_lock<std::mutex>& g, uint64_t generation) {
  const auto interval = Interval();
  const auto now = Clock::now();
  // The first picture, or one late by more than a picture beyond the window, goes at once and
  // the clock starts anew: the next picture is due at the first tick of the rate's grid an
  // interval or more later. The grid's ticks are whole intervals of the steady clock, the same
  // for every handle: the ports that play at one rate hand over at the same instants, and a core
  // wakes once for all of them instead of once for each (a core woken from idle runs slowly at
  // first, its caches cold).
  const bool anew = m_due + interval + kHandOverWindow < now;
  const auto due = anew ? now : m_due;
  if (due > now) {
    SleepUntil(g, std::max(due, m_woke + kHandOverWindow),
               [&] { return m_closing || m_generation != generation; });
    m_woke = Clock::now();
  }
  // Held while paused; released by dec_start or dec_step_go.
  m_cv.wait(g,
            [&] { return m_closing || m_generation != generation || !m_output || !m_paused || m_steps > 0; });
  if (m_closing || m_generation != generation) return false;
  m_due = anew ? TickAtOrAfter(now + interval, interval) : due + interval;
  if (m_output && m_paused && m_steps > 0) --m_steps;
  return true;
}

template <class P>
void Decoder::SleepUntil(std::unique_lock<std::mutex>& g, Clock::time_point deadline, P woken) {
  const auto since = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The steady clock is CLOCK_MONOTONIC, the clock of a FUTEX_WAIT_BITSET deadline.
  const timespec at{
      static_cast<time_t>(seconds.count()),
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
  // The word is read under m_lock: a WakeAll after a change that woken() has not seen changes it
  // after this read, and the futex then does not sleep. A return for another reason (a change
  // that woken() does not look at, a signal) sleeps again until the deadline.
  while (!woken() && Clock::now() < deadline) {
    const uint32_t seen = m_paceWord;
    m_paceWaiting = true;
    g.unlock();
    syscall(SYS_futex, &m_paceWord, FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
    g.lock();
    m_paceWaiting = false;
  }
}

void Decoder::DecodeVideo(const DecFrame& f, uint64_t generation) {
  // The access unit starts at its first start code (extension tags may stand before it).
  size_t skip = 0;
  while (skip + 3 <= f.payload.size() &&
         !(f.payload[skip] == 0 && f.payload[skip + 1] == 0 && f.payload[skip + 2] == 1))
    ++skip;
  if (skip > 0 && f.payload[skip - 1] == 0) --skip;
  if (skip + 3 > f.payload.size()) return;

  std::unique_lock<std::mutex> codec(m_codecLock);
  if (m_refill) {
    // The pictures shown at the drain come out of the refilled decoder again.
    m_refill = false;
    if (Refill(generation)) m_drop = Drop::kSent, m_dropFrame = m_sentFrame;
  }
  if (!FillPacket(f.payload.data() + skip, f.payload.size() - skip)) return;
  m_packet->pts = m_sentFrame + 1;
  const int sent = avcodec_send_packet(m_video.ctx, m_packet);
  av_packet_unref(m_packet);
  if (sent < 0) return;
  ++m_sentFrame;
  Keep(f.payload.data() + skip, f.payload.size() - skip, f.key);
  const size_t given = ReceivePictures(generation);
  // A frame that gives no picture at all (a damaged one) must not count as kept for ever: no
  // more are kept than the decoder's reorder delay.
  std::lock_guard<std::mutex> g(m_lock);
  m_inCodec = std::min(m_inCodec + 1 - std::min(given, m_inCodec + 1),
                       static_cast<size_t>(std::max(m_video.ctx->has_b_frames, 0)));
  if (m_currentFrame != m_sentFrame) m_current.reset();  // its picture is still to come
}

bool Decoder::Refill(uint64_t generation) {
  avcodec_flush_buffers(m_video.ctx);
  if (!m_keptWhole || m_keptCount == 0) return false;
  m_drop = Drop::kAll;
  for (size_t i = 0; i < m_keptCount; ++i) {
    if (!FillPacket(m_kept[i].bytes.data(), m_kept[i].bytes.size())) break;
    m_packet->pts = m_kept[i].number;
    const int sent = avcodec_send_packet(m_video.ctx, m_packet);
    av_packet_unref(m_packet);
    if (sent == 0) ReceivePictures(generation);
  }
  return true;
}

void Decoder::FlushVideo() {
  avcodec_flush_buffers(m_video.ctx);
  m_keptCount = m_keptBytes = 0, m_keptWhole = false;
  m_refill = false;
  m_drop = Drop::kNone;
}

void Decoder::Keep(const uint8_t* data, size_t len, bool key) {
  if (key) m_keptCount = m_keptBytes = 0, m_keptWhole = true;
  if (!m_keptWhole || m_video.ctx->has_b_frames <= 0) return;
  m_keptBytes += len;
  if (m_keptBytes > kKeptBytesMax) {
    m_keptWhole = false;  // until the next key frame
    return;
  }
  if (m_keptCount == m_kept.size()) m_kept.emplace_back();
  KeptFrame& k = m_kept[m_keptCount++];
  k.number = m_sentFrame;
  k.bytes.assign(data, data + len);
}

size_t Decoder::ReceivePictures(uint64_t generation) {
  size_t given = 0;
  while (avcodec_receive_frame(m_video.ctx, m_frame) == 0) {
    const int64_t number = m_frame->pts;
    const bool dropped = m_drop == Drop::kAll || m_drop == Drop::kThrough ||
                         (m_drop == Drop::kAllBut && number != m_dropFrame) ||
                         (m_drop == Drop::kSent && number <= m_dropFrame);
    if (m_drop == Drop::kThrough && (number == m_dropFrame || --m_dropLeft <= 0)) m_drop = Drop::kNone;
    if (dropped) {
      av_frame_unref(m_frame);
      continue;
    }
    ++given;
    const uint32_t w = static_cast<uint32_t>(m_frame->width);
    const uint32_t h = static_cast<uint32_t>(m_frame->height);
    if (m_frame->format != AV_PIX_FMT_YUV420P && m_frame->format != AV_PIX_FMT_YUVJ420P) {
      av_frame_unref(m_frame);
      continue;
    }
    Picture picture(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    if (!picture.get()) {
      av_frame_unref(m_frame);
      continue;
    }
    av_frame_move_ref(picture.get(), m_frame);

    std::lock_guard<std::mutex> g(m_lock);
    if (m_generation != generation) return given;
    if (number == m_sentFrame) {
      m_current = picture;
      m_currentFrame = number;
      m_curW = w, m_curH = h;
    }
    if (m_output) m_ready.push_back(Output{std::move(picture), w, h, m_time, m_hasTime, {}});
  }
  return given;
}

void Decoder::DecodeAudio(const DecFrame& f, uint64_t generation) {
  std::unique_lock<std::mutex> codec(m_codecLock);
  if (!FillPacket(f.payload.data(), f.payload.size())) return;
  const int sent = avcodec_send_packet(m_audio.ctx, m_packet);
  av_packet_unref(m_packet);
  if (sent < 0) return;
  while (avcodec_receive_frame(m_audio.ctx, m_frame) == 0) {
    const size_t bytes = static_cast<size_t>(m_frame->nb_samples) * 2;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_generation == generation && m_output) {
      Output out;
      if (!m_sparePcm.empty()) {
        out.pcm = std::move(m_sparePcm.back());
        m_sparePcm.pop_back();
      }
      out.pcm.assign(m_frame->data[0], m_frame->data[0] + bytes);
      m_ready.push_back(std::move(out));
    }
    av_frame_unref(m_frame);
  }
}

bool Decoder::FillPacket(const uint8_t* data, size_t len) {
  const size_t need = len + AV_INPUT_BUFFER_PADDING_SIZE;
  if (!m_packetBuffer || !av_buffer_is_writable(m_packetBuffer) || m_packetBuffer->size < need) {
    av_buffer_unref(&m_packetBuffer);
    m_packetBuffer = av_buffer_alloc(2 * need);
    if (!m_packetBuffer) return false;
  }
  if (!(m_packet->buf = av_buffer_ref(m_packetBuffer))) return false;
  m_packet->data = m_packetBuffer->data;
  m_packet->size = static_cast<int>(len);
  std::memcpy(m_packet->data, data, len);
  std::memset(m_packet->data + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return true;
}

void Decoder::CopyPicture(DEC_PICTURE* out, const Picture& picture, uint32_t w, uint32_t h) {
  out->dwWidth = w;
  out->dwHeight = h;
  Pack(*picture, w, h, out->byPlanes);
}

int Decoder::Ctrl(int command, void* arg) {
  auto flag = [&] { return arg ? *static_cast<int*>(arg) != 0 : false; };
  std::unique_lock<std::mutex> g(m_lock);
  switch (command) {
    case DEC_CTRL_FRAME_RATE:
      if (!arg) return -1;
      *static_cast<int*>(arg) = Rate();
      return 0;
    case DEC_CTRL_CUR_PICTURE: {
      if (!arg) return -1;
      // Everything written so far is decoded first, so the picture is the last one written.
      m_cv.wait_for(g, kDrainWait, [&] { return m_closing || (m_queue.empty() && !m_busy); });
      // libavcodec may hold the last frame's picture back for reordering.
      if (!m_closing && m_queue.empty() && !m_busy && !m_output && !m_current) TakeCurrent(g);
      auto* out = static_cast<DEC_PICTURE*>(arg);
      if (!m_current || m_curW > DEC_PICTURE_MAX_WIDTH || m_curH > DEC_PICTURE_MAX_HEIGHT) {
        out->dwWidth = out->dwHeight = 0;
        return 0;
      }
      CopyPicture(out, m_current, m_curW, m_curH);
      // The caller shows what it fetched (the end of a jump): a snapshot must see it too.
      m_shown = m_current;
      m_shownW = m_curW, m_shownH = m_curH;
      return 0;
    }
    case DEC_CTRL_HELD_FRAMES:
      if (!arg) return -1;
      // A picture in its callback is not out yet: the end of a file is not reported before the
      // last but one has been shown.
      *static_cast<int*>(arg) = static_cast<int>(m_queue.size() + (m_busy ? 1 : 0) + m_ready.size() + m_inCodec +
                                                 (m_delivering ? 1 : 0));
      return 0;
    case DEC_CTRL_OUTPUT:
      m_output = flag();
      break;
    case DEC_CTRL_VIDEO:
      m_videoOn = flag();
      break;
    case DEC_CTRL_AUDIO:
      m_audioOn = flag();
      break;
    case DEC_CTRL_PLAYED_SECONDS:
      return static_cast<int>(m_played / static_cast<uint64_t>(m_streamRate));
    case DEC_CTRL_PLAYED_MS:
      return static_cast<int>(m_played * 1000 / static_cast<uint64_t>(m_streamRate));
    case DEC_CTRL_LAST_PICTURE: {
      if (!arg || !m_shown || m_shownW > DEC_PICTURE_MAX_WIDTH || m_shownH > DEC_PICTURE_MAX_HEIGHT)
        return 0;
      CopyPicture(static_cast<DEC_PICTURE*>(arg), m_shown, m_shownW, m_shownH);
      return 1;
    }
    case DEC_CTRL_FRAME_TIME: {
      if (!arg || !m_shownHasTime) return 0;
      auto* t = static_cast<DEC_FRAME_TIME*>(arg);
      *t = DEC_FRAME_TIME{VxTimeYear(m_shownTime), VxTimeMonth(m_shownTime),  VxTimeDay(m_shownTime),
                          VxTimeHour(m_shownTime), VxTimeMinute(m_shownTime), VxTimeSecond(m_shownTime)};
      return 1;
    }
    case DEC_CTRL_BASE_TIME:
      if (!arg) return -1;
      m_baseTime = *static_cast<int32_t*>(arg);
      return 0;
    case DEC_CTRL_SEEK_TIME:
      return 0;
    case DEC_CTRL_MODE:
      if (!arg) return -1;
      m_mode = *static_cast<int*>(arg);
      return 0;
    default:
      return -1;
  }
  g.unlock();
  WakeAll();
  return 0;
}

// Handles are small positive numbers; the table owns the decoders.
std::mutex g_tableLock;
std::map<int, std::shared_ptr<Decoder>> g_decoders;
int g_nextHandle = 1;

std::shared_ptr<Decoder> Find(int handle) {
  std::lock_guard<std::mutex> g(g_tableLock);
  auto it = g_decoders.find(handle);
  return it == g_decoders.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

int dec_open(const DEC_OPEN_PARAM* param, int* handle) {
  if (!param || !handle || !param->pCallback) return -1;
  auto d = std::make_shared<Decoder>(*param);
  if (!d->Open()) {
    d->Close();
    return -1;
  }
  std::lock_guard<std::mutex> g(g_tableLock);
  *handle = g_nextHandle++;
  if (g_nextHandle <= 0) g_nextHandle = 1;
  g_decoders[*handle] = d;
  return 0;
}

#define VXDEC_WITH(handle, call) \
  do {                           \
    auto d = Find(handle);       \
    if (!d) return -1;           \
    call;                        \
  } while (0)

int dec_start(int handle) {
  VXDEC_WITH(handle, d->Start());
  return 0;
}

int dec_write(int handle, const uint8_t* data, int len, int) {
  if (len == 0) {
    VXDEC_WITH(handle, d->EndInput());
    return 0;
  }
  if (!data || len < 0) return -1;
  VXDEC_WITH(handle, d->Write(data, static_cast<size_t>(len)));
  return len;
}

int dec_pause(int handle) {
  VXDEC_WITH(handle, d->Pause());
  return 0;
}

int dec_step_go(int handle) {
  VXDEC_WITH(handle, d->StepGo());
  return 0;
}

int dec_change_rate(int handle, int fps) {
  if (fps <= 0 || fps > 1000) return -1;
  VXDEC_WITH(handle, d->ChangeRate(fps));
  return 0;
}

int dec_reset(int handle, int mode) {
  if (mode != DEC_RESET_DECODER && mode != DEC_RESET_INPUT) return -1;
  VXDEC_WITH(handle, d->Reset(mode));
  return 0;
}

int dec_ctrl(int handle, int command, void* arg) {
  auto d = Find(handle);
  return d ? d->Ctrl(command, arg) : -1;
}

int dec_stop(int handle) {
  VXDEC_WITH(handle, d->Stop());
  return 0;
}

int dec_close(int handle) {
  std::shared_ptr<Decoder> d;
  {
    std::lock_guard<std::mutex> g(g_tableLock);
    auto it = g_decoders.find(handle);
    if (it == g_decoders.end()) return -1;
    d = std::move(it->second);
    g_decoders.erase(it);
  }
  d->Close();
  return 0;
}

}  // extern "C"
