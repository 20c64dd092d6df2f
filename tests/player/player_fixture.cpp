/*
 * Builds the data that the player tests compare against and records what the null renderer
 * receives. Reference pictures come from decoding in this process or from the ffmpeg and ffprobe
 * command lines, and are reduced to plane hashes so that shown and expected pictures can be
 * compared. Setup that cannot go on aborts the process, while a failed record build or ffmpeg
 * decode is reported as a test failure and the caller continues. Intermediate files go through
 * TempPath into one scratch folder. The renderer hook and the libav log callback are process-wide,
 * so the objects that install them undo this in their destructors.
 */
#include "player_fixture.h"

#include <ftw.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}
#include <thread>
#include <unistd.h>

namespace vxtest {

// The static initialiser runs once, on the first call, even if several threads arrive together.
// The set is never deleted, so references to it stay valid until the process ends.
const ClipSet& TestClip() {
  static ClipSet* set = [] {
    av_log_set_level(AV_LOG_ERROR);  // keep libx264's statistics out of the test output
    auto* s = new ClipSet;
    vx_clip_params p{352, 288, 50, 50, 10, 0};
    if (vx_clip_generate(&p, &s->clip) != 0) std::abort();
    RefDecoder dec;
    for (uint32_t i = 0; i < s->clip.frame_count; ++i)
      dec.Decode(s->clip.frames[i].data, s->clip.frames[i].length, &s->reference);
    // Flushing brings out pictures the decoder still holds back; the check after it guarantees
    // that reference[i] exists for each clip frame i.
    dec.Flush(&s->reference);
    if (s->reference.size() != s->clip.frame_count) std::abort();
    return s;
  }();
  return *set;
}

// The renderer keeps this object's address, so the log must stay in place until its destructor
// clears the hook.
RenderLog::RenderLog() { render_null_set_video_hook(&RenderLog::Hook, this); }
RenderLog::~RenderLog() { render_null_set_video_hook(nullptr, nullptr); }

void RenderLog::Hook(int, const uint8_t* y, const uint8_t* u, const uint8_t* v, const int strides[3], int w,
                     int h, void* user) {
  auto* self = static_cast<RenderLog*>(user);
  const uint8_t* const planes[3] = {y, u, v};
  Picture p = FromPlanes(planes, strides, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  Shown s;
  // The counter and the hashes are taken from p before its luma is moved out, and all this work is
  // done before locking so that readers wait only for the push.
  s.counter = vx_clip_read_counter(p.luma.data(), p.width, p.width, p.height);
  s.planes = HashPlanes(p);
  s.luma = std::move(p.luma);
  std::lock_guard<std::mutex> g(self->m_lock);
  self->m_shown.push_back(std::move(s));
  self->m_cv.notify_all();
}

size_t RenderLog::Count() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_shown.size();
}

std::vector<int32_t> RenderLog::Counters() {
  std::lock_guard<std::mutex> g(m_lock);
  std::vector<int32_t> c;
  for (const Shown& s : m_shown) c.push_back(s.counter);
  return c;
}

RenderLog::Shown RenderLog::Last() {
  std::lock_guard<std::mutex> g(m_lock);
  // With nothing recorded, the result has counter -1 and empty luma.
  return m_shown.empty() ? Shown{-1, {}, {}} : m_shown.back();
}

RenderLog::Shown RenderLog::At(size_t i) {
  std::lock_guard<std::mutex> g(m_lock);
  return i < m_shown.size() ? m_shown[i] : Shown{-1, {}, {}};
}

// Returns at once if more than n pictures are already there. With n = 3 it needs a fourth picture,
// so take Count() before the action whose output is awaited.
bool RenderLog::WaitBeyond(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, timeout, [&] { return m_shown.size() > n; });
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested before the clock, so it runs at least once and a result that turns
  // true during the last sleep still counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string TempPath(const std::string& name) {
  // One folder per run, removed with what it holds when the suite exits, pass or fail.
  static const struct ScratchDir {
    std::string path;
    ScratchDir() {
      // mkdtemp overwrites the X characters in place, so this must be a writable array, not a
      // pointer to a literal.
      char tmpl[] = "/tmp/vxplayerXXXXXX";
      if (!mkdtemp(tmpl)) std::abort();
      path = tmpl;
    }
    ~ScratchDir() {
      // FTW_DEPTH visits the contents before their directory, which remove can only delete once
      // empty. FTW_PHYS keeps the walk from following symbolic links out of the folder.
      nftw(
          path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); }, 8,
          FTW_DEPTH | FTW_PHYS);
    }
  } dir;
  return dir.path + "/" + name;
}

// The path is returned even after a failure, which is recorded without stopping the test. Pass
// record to keep the built record for comparison.
std::string WriteRecord(const std::string& name, const vxrec::Options& options, vxrec::Record* record) {
  vxrec::Record local;
  vxrec::Record* r = record ? record : &local;
  std::string error;
  if (!vxrec::Build(TestClip().clip, options, r, &error)) ADD_FAILURE() << error;
  const std::string path = TempPath(name);
  if (!vxrec::WriteFile(path, r->bytes)) ADD_FAILURE() << "cannot write " << path;
  return path;
}

namespace {

// Appends to out without clearing it.
void ReadAll(FILE* f, std::vector<uint8_t>* out) {
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->insert(out->end(), buf, buf + n);
}

// Runs a command and returns what it wrote to its standard output; false when it failed.
bool Capture(const std::string& command, std::vector<uint8_t>* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  // Output is read to its end before pclose, since a command with a full pipe would block while
  // pclose waits for it.
  ReadAll(p, out);
  return pclose(p) == 0;
}

// Atomic because libavcodec may log from its own decoding threads.
std::atomic<int> g_avErrors{0};

void CountAvError(void*, int level, const char*, va_list) {
  // Lower libav levels are more severe, so this also counts fatal and panic messages.
  if (level <= AV_LOG_ERROR) ++g_avErrors;
}

}  // namespace

std::vector<PlaneHashes> FfmpegPictures(const std::string& path, uint32_t width, uint32_t height) {
  // Standard error goes to the test's output; any text there is an error the stream has.
  std::vector<uint8_t> yuv, err;
  const std::string errPath = path + ".ffmpeg-errors";
  const bool ran = Capture(
      "ffmpeg -nostdin -v error -f h264 -i '" + path + "' -f rawvideo -pix_fmt yuv420p - 2>'" + errPath + "'",
      &yuv);
  if (FILE* f = std::fopen(errPath.c_str(), "rb")) {
    ReadAll(f, &err);
    std::fclose(f);
  }
  std::remove(errPath.c_str());
  const bool quiet = err.empty();
  // For 352 x 288, luma takes 101376 bytes and a picture 152064; U starts at 101376 and V at
  // 126720.
  const size_t luma = size_t{width} * height, size = luma * 3 / 2;
  // Text on standard error fails the decode even if ffmpeg exits with 0, as it can after
  // concealing damage.
  if (!ran || !quiet || yuv.size() % size != 0) {
    ADD_FAILURE() << "ffmpeg: " << std::string(err.begin(), err.end());
    return {};
  }
  std::vector<PlaneHashes> pictures;
  for (size_t at = 0; at < yuv.size(); at += size)
    pictures.push_back(HashPlanes(&yuv[at], &yuv[at + luma], &yuv[at + luma * 5 / 4], width, height));
  return pictures;
}

// Gives -1 when the command fails.
int FfprobeFrameCount(const std::string& path) {
  std::vector<uint8_t> out;
  if (!Capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
               "-of csv=p=0 '" +
                   path + "'",
               &out))
    return -1;
  return std::atoi(std::string(out.begin(), out.end()).c_str());
}

std::vector<int> FfprobeDecodeOrder(const std::string& path) {
  std::vector<uint8_t> out;
  std::vector<int> order;
  if (!Capture("ffprobe -v error -select_streams v:0 -show_entries frame=coded_picture_number -of csv=p=0 '" +
                   path + "'",
               &out))
    return order;
  // One line per picture, its number first; side data may add lines of their own.
  const std::string text(out.begin(), out.end());
  for (size_t at = 0; at < text.size();) {
    // A last line without a newline ends at the end of the text.
    const size_t end = std::min(text.find('\n', at), text.size());
    if (at < end && std::isdigit(static_cast<unsigned char>(text[at]))) order.push_back(std::atoi(&text[at]));
    at = end + 1;
  }
  return order;
}

namespace {

// The slice type of a slice NAL unit (nal points at its header byte): first_mb_in_slice and
// slice_type are the first two Exp-Golomb codes of its payload. -1 when they cannot be read.
int SliceType(const uint8_t* nal, size_t len) {
  std::vector<uint8_t> rbsp;
  // Starts past the header byte. Sixteen bytes are enough: two codes of at most 33 bits each need
  // 66 of the 128 bits.
  for (size_t i = 1; i < len && rbsp.size() < 16; ++i) {
    const size_t n = rbsp.size();
    if (nal[i] == 3 && n >= 2 && rbsp[n - 1] == 0 && rbsp[n - 2] == 0) continue;  // emulation prevention
    rbsp.push_back(nal[i]);
  }
  size_t bit = 0;
  auto readBit = [&]() -> int {
    if (bit >= rbsp.size() * 8) return -1;
    const int b = rbsp[bit / 8] >> (7 - bit % 8) & 1;
    ++bit;
    return b;
  };
  // Counts leading zeros, then reads that many bits after the 1. For example 00111 has two zeros,
  // value goes 1, 3, 7, and the result is 6.
  auto readUe = [&]() -> int {
    int zeros = 0;
    for (int b; (b = readBit()) == 0;)
      if (++zeros > 16) return -1;
    int value = 1;
    for (int i = 0; i < zeros; ++i) {
      const int b = readBit();
      if (b < 0) return -1;
      value = value << 1 | b;
    }
    return value - 1;
  };
  if (readUe() < 0) return -1;
  return readUe();
}

}  // namespace

std::unique_ptr<X264Clip> EncodeX264(const std::string& name, uint32_t frames, const std::string& options,
                                     const std::string& x264Params) {
  auto c = std::make_unique<X264Clip>();
  constexpr uint32_t kW = 352, kH = 288;
  std::vector<uint8_t> yuv(size_t{kW} * kH * 3 / 2 * frames);
  for (uint32_t i = 0; i < frames; ++i) {
    uint8_t* y = &yuv[size_t{kW} * kH * 3 / 2 * i];
    vx_clip_draw(y, kW, y + kW * kH, y + kW * kH * 5 / 4, kW / 2, kW, kH, i);
  }
  const std::string raw = TempPath(name + ".yuv"), es = TempPath(name + ".264");
  if (!vxrec::WriteFile(raw, yuv)) std::abort();
  const std::string encode = "ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 352x288 -r 50 -i '" + raw +
                             "' -c:v libx264 -preset veryfast -profile:v main " + options +
                             " -x264-params repeat-headers=1:aud=1:log=0" + (x264Params.empty() ? "" : ":") +
                             x264Params + " -f h264 -y '" + es + "'";
  if (std::system(encode.c_str()) != 0) std::abort();
  std::remove(raw.c_str());
  FILE* f = std::fopen(es.c_str(), "rb");
  if (!f) std::abort();
  ReadAll(f, &c->stream);
  std::fclose(f);
  // Access units begin at their delimiters, 00 00 00 01 09; a key frame holds an IDR slice or
  // an I slice.
  const std::vector<uint8_t>& s = c->stream;
  std::vector<size_t> starts;
  // The low five bits of the header byte are the NAL unit type, 9 for a delimiter. The aud=1
  // parameter above makes the encoder write one before each access unit.
  for (size_t i = 0; i + 5 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t end = n + 1 < starts.size() ? starts[n + 1] : s.size();
    vx_clip_frame fr{};
    // Points into c->stream, which must not be resized while the frames are in use.
    fr.data = &s[starts[n]];
    fr.length = static_cast<uint32_t>(end - starts[n]);
    fr.counter = static_cast<uint32_t>(n);  // decode order: not the picture's counter
    for (size_t i = starts[n]; i + 4 <= end; ++i) {
      // The three-byte pattern also matches inside a four-byte start code, one byte later.
      if (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)) continue;
      const int type = s[i + 3] & 0x1F;
      const int slice = type == 1 || type == 5 ? SliceType(&s[i + 3], end - i - 3) : -1;
      if (type == 5 || slice == 2 || slice == 7) fr.key = 1;
    }
    c->frames.push_back(fr);
  }
  c->clip.width = kW;
  c->clip.height = kH;
  c->clip.fps = 50;
  c->clip.frame_count = static_cast<uint32_t>(c->frames.size());
  // Set only after the last push_back, which could have moved the array.
  c->clip.frames = c->frames.data();
  c->pictures = FfmpegPictures(es, kW, kH);
  c->probed = FfprobeFrameCount(es);
  const std::vector<int> order = FfprobeDecodeOrder(es);
  // Inverts the display-to-file order: {0, 3, 1, 2} becomes {0, 2, 3, 1}. Frames that no picture
  // names stay at -1.
  c->shownOf.assign(order.size(), -1);
  for (size_t i = 0; i < order.size(); ++i)
    if (order[i] >= 0 && static_cast<size_t>(order[i]) < order.size())
      c->shownOf[static_cast<size_t>(order[i])] = static_cast<int>(i);
  return c;
}

// Instances share one counter and each new one resets it, so keep only one alive at a time.
AvErrorCount::AvErrorCount() {
  g_avErrors = 0;
  av_log_set_callback(CountAvError);
}
AvErrorCount::~AvErrorCount() { av_log_set_callback(av_log_default_callback); }
int AvErrorCount::Count() const { return g_avErrors; }

void PlayerTest::SetUp() {
  TestClip();
  render_null_reset();
  ASSERT_EQ(Strell_Init(352, 288, 1), 0);
}

void PlayerTest::TearDown() {
  // Goes over all ports, whether or not the test used them, and removes the callbacks before
  // stopping and closing.
  for (int port = 0; port < STRELL_MAX_PORT; ++port) {
    Strell_SetFileEndCallBack(port, nullptr);
    Strell_SetFileRefCallBack(port, nullptr);
    Strell_Stop(port);
    Strell_CloseFile(port);
  }
  Strell_DeInit();
}

void PlayerTest::OpenIndexed(int port, const std::string& path) {
  // Makes a writable, null-terminated copy of the path for the call.
  std::vector<char> p(path.begin(), path.end());
  p.push_back(0);
  ASSERT_EQ(Strell_OpenFile(port, p.data()), 0) << Strell_GetLastErrorCode();
  // Polls until the reference query returns 0. A failed assertion leaves only this function, so
  // the calling test carries on unless it checks for fatal failures.
  ASSERT_TRUE(WaitFor([&] {
    unsigned long len = 0;
    return Strell_GetRefValue(port, nullptr, &len) == 0;
  })) << "index not ready";
}

}  // namespace vxtest
