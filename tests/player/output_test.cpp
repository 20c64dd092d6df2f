// The output stage through Strell_*: sound ownership and mix mode, where decoded pictures and
// audio go for each decode-callback stream type, the skip rule of fast play, the user
// callbacks and their FRAME_INFO, picture-size changes, 176 x 128 pictures, and snapshots
// written as BMP files and read back with ImageMagick.
#include "player_fixture.h"

#include "apimon.h"
#include "callback.h"
#include "display.h"
#include "play.h"
#include "playmanage.h"
#include "vxzorplay.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace vxtest {
namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// What the callbacks of the ports saw.
struct Seen {
  std::mutex lock;
  std::atomic<int> decVideo{0}, decAudio{0}, display{0}, encChange{0}, fileEnd{0};
  std::vector<FRAME_INFO> info;
  std::vector<long> displaySizes;
  std::vector<uint8_t> lastDisplay;
  long encUser = 0;
  void Clear() {
    std::lock_guard<std::mutex> g(lock);
    decVideo = decAudio = display = encChange = fileEnd = 0;
    info.clear();
    displaySizes.clear();
    lastDisplay.clear();
  }
};
Seen g_seen;

void OnDec(int, char*, int, FRAME_INFO* info, long r1, long r2) {
  std::lock_guard<std::mutex> g(g_seen.lock);
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  (info->nType == FRAME_TYPE_YUV420 ? g_seen.decVideo : g_seen.decAudio)++;
  g_seen.info.push_back(*info);
}
void OnDisplay(int, char* yuv, long size, long width, long height, long, long type, long reserved) {
  std::lock_guard<std::mutex> g(g_seen.lock);
  EXPECT_EQ(size, width * height * 3 / 2);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(reserved, 0);
  ++g_seen.display;
  g_seen.displaySizes.push_back(size);
  g_seen.lastDisplay.assign(yuv, yuv + size);
}
void OnEncChange(int, long user) {
  g_seen.encUser = user;
  ++g_seen.encChange;
}
void OnEnd(int) { ++g_seen.fileEnd; }

class OutputTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    g_seen.Clear();
    vxrec::Options o;
    o.audio = true;
    path_ = WriteRecord("output.rec", o);
  }
  void TearDown() override {
    for (int port = 0; port < STRELL_MAX_PORT; ++port) {
      Strell_SetDecCallBack(port, nullptr);
      Strell_SetDisplayCallBack(port, nullptr);
      Strell_SetEncTypeChangeCallBack(port, nullptr, 0);
    }
    Strell_StopSound();
    PlayerTest::TearDown();
  }
  // Plays the file to its end with the file-end callback.
  void PlayToEnd(int port) {
    ASSERT_EQ(Strell_SetFileEndCallBack(port, OnEnd), 0);
    const int ends = g_seen.fileEnd;
    ASSERT_EQ(Strell_Play(port, kRect), 0);
    ASSERT_TRUE(WaitFor([&] { return g_seen.fileEnd > ends; }, std::chrono::seconds(30)));
  }
  int Audio(int port) {
    CVXPlay* p = g_cVXPlayManage.Play(port);
    return p ? p->GetDecAudio() : -1;
  }
  std::string path_;
  RenderLog log_;
};

TEST_F(OutputTest, SoundOwnerTable) {
  for (int port : {1, 2}) {
    OpenIndexed(port, path_);
    ASSERT_EQ(Strell_Play(port, kRect), 0);
  }
  EXPECT_EQ(Strell_PlaySound(5), -1) << "a port without objects";
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_PARA);
  struct Step {
    const char* call;
    std::function<int()> fn;
    int result, owner, audio1, audio2;
  };
  const Step steps[] = {
      {"PlaySound(1)", [] { return Strell_PlaySound(1); }, 0, 1, 1, 0},
      {"PlaySound(2)", [] { return Strell_PlaySound(2); }, 0, 2, 0, 1},
      {"BeginMix over an owner", Strell_BeginMixSound, -1, 2, 0, 1},
      {"StopSound", Strell_StopSound, 0, SOUND_OWNER_NONE, 0, 0},
      {"OpenSound outside mix", [] { return Strell_OpenSound(1); }, -1, SOUND_OWNER_NONE, 0, 0},
      {"StopMix outside mix", Strell_StopMixSound, -1, SOUND_OWNER_NONE, 0, 0},
      {"BeginMix", Strell_BeginMixSound, 0, SOUND_OWNER_MIX, 0, 0},
      {"BeginMix again", Strell_BeginMixSound, -1, SOUND_OWNER_MIX, 0, 0},
      {"PlaySound in mix", [] { return Strell_PlaySound(1); }, 0, SOUND_OWNER_MIX, 0, 0},
      {"OpenSound(1)", [] { return Strell_OpenSound(1); }, 0, SOUND_OWNER_MIX, 1, 0},
      {"OpenSound(2)", [] { return Strell_OpenSound(2); }, 0, SOUND_OWNER_MIX, 1, 1},
      {"CloseSound(1)", [] { return Strell_CloseSound(1); }, 0, SOUND_OWNER_MIX, 0, 1},
      {"OpenSound(128)", [] { return Strell_OpenSound(128); }, -1, SOUND_OWNER_MIX, 0, 1},
      {"OpenSound(3) without engine", [] { return Strell_OpenSound(3); }, -1, SOUND_OWNER_MIX, 0, 1},
      {"StopMix", Strell_StopMixSound, 0, SOUND_OWNER_NONE, 0, 0},
      {"BeginMix, then StopSound",
       [] {
         Strell_BeginMixSound();
         Strell_OpenSound(1);
         return Strell_StopSound();
       },
       0, SOUND_OWNER_NONE, 0, 0},
      {"PlaySound(1) again", [] { return Strell_PlaySound(1); }, 0, 1, 1, 0},
      {"Stop of the owner", [] { return Strell_Stop(1); }, 0, SOUND_OWNER_NONE, -1, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.call);
    EXPECT_EQ(s.fn(), s.result);
    EXPECT_EQ(g_cVXPlayManage.m_nSoundOwner.load(), s.owner);
    if (s.audio1 >= 0) {
      EXPECT_EQ(Audio(1), s.audio1);
    }
    EXPECT_EQ(Audio(2), s.audio2);
  }
}

TEST_F(OutputTest, BeginMixSoundIsTakenByOneCallerOnly) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> won{0};
    std::vector<std::thread> t;
    for (int i = 0; i < 8; ++i) t.emplace_back([&] { won += Strell_BeginMixSound() == 0; });
    for (auto& th : t) th.join();
    ASSERT_EQ(won, 1);
    ASSERT_EQ(Strell_StopMixSound(), 0);
  }
}

TEST_F(OutputTest, DecodeCallbackTypeRoutesVideoAndAudio) {
  const int port = 4;
  OpenIndexed(port, path_);
  for (uint32_t type = 0; type <= 3; ++type) {
    SCOPED_TRACE(type);
    g_seen.Clear();
    render_null_reset();
    // Stop dropped the previous round's callback and type: both are set again.
    ASSERT_EQ(Strell_SetDecCallBack(port, OnDec), 0);
    ASSERT_EQ(Strell_SetDecCBStream(port, type), 0);
    ASSERT_EQ(Strell_SetFileEndCallBack(port, OnEnd), 0);
    ASSERT_EQ(Strell_Play(port, kRect), 0);
    ASSERT_EQ(Strell_PlaySound(port), 0);
    ASSERT_TRUE(WaitFor([&] { return g_seen.fileEnd > 0; }, std::chrono::seconds(30)));
    const int slot = g_cVXPlayManage.Display(port)->GetSlot();
    const bool videoToUser = type == 1 || type == 3, audioToUser = type == 2 || type == 3;
    EXPECT_EQ(g_seen.decVideo > 0, videoToUser);
    EXPECT_EQ(render_null_video_count(slot) > 0, !videoToUser);
    EXPECT_EQ(g_seen.decAudio > 0, audioToUser);
    EXPECT_EQ(render_null_audio_bytes(slot) > 0, !audioToUser);
    {
      std::lock_guard<std::mutex> g(g_seen.lock);
      int32_t lastStamp = -1;
      for (const FRAME_INFO& i : g_seen.info) {
        if (i.nType == FRAME_TYPE_YUV420) {
          EXPECT_EQ(i.nWidth, 352);
          EXPECT_EQ(i.nHeight, 288);
          EXPECT_EQ(i.nFrameRate, 50);
          EXPECT_GE(i.nStamp, lastStamp);
          lastStamp = i.nStamp;
        } else {
          EXPECT_EQ(i.nType, FRAME_TYPE_PCM16);
          EXPECT_EQ(i.nWidth, 0);
          EXPECT_EQ(i.nHeight, 0);
          EXPECT_EQ(i.nFrameRate, 0);
        }
      }
    }
    ASSERT_EQ(Strell_Stop(port), 0);
  }
  // After Stop the type is 1 again but no DecCallBack: the pictures go to the renderer.
  g_seen.Clear();
  render_null_reset();
  ASSERT_EQ(Strell_SetDecCBStream(port, 1), 0);
  PlayToEnd(port);
  EXPECT_EQ(g_seen.decVideo, 0);
  EXPECT_GT(render_null_video_count(g_cVXPlayManage.Display(port)->GetSlot()), 0u);
}

TEST_F(OutputTest, FastPlayDrawsOnePictureInIndexMinusThreeAndTheDisplayCallbackSeesAll) {
  const int port = 2;
  OpenIndexed(port, path_);
  ASSERT_EQ(Strell_SetDisplayCallBack(port, OnDisplay), 0);
  for (int index = 5; index <= 8; ++index) {
    SCOPED_TRACE(index);
    g_seen.Clear();
    render_null_reset();
    ASSERT_EQ(Strell_SetFileEndCallBack(port, OnEnd), 0);
    ASSERT_EQ(Strell_Play(port, kRect), 0);
    ASSERT_TRUE(WaitFor([] { return g_seen.display > 0; }));
    ASSERT_EQ(Strell_Pause(port, 1), 0);
    const int slot = g_cVXPlayManage.Display(port)->GetSlot();
    // A jump while paused shows its frame only once the decoder has delivered every picture it
    // had on the way: once frame 0 shows again, nothing else is coming. The first frame 0 may
    // still be on its way to the renderer itself, so the jump's is the one after it.
    const size_t shown = std::max<size_t>(log_.Count(), 1);
    ASSERT_EQ(Strell_SetCurrentFrameNum(port, 0), 0);
    ASSERT_TRUE(WaitFor([&] {
      const std::vector<int32_t> c = log_.Counters();
      return std::find(c.begin() + static_cast<std::ptrdiff_t>(std::min(shown, c.size())), c.end(), 0) != c.end();
    }));
    // A picture is drawn after its display callback returns, on the same thread: the last
    // one's draw may still be under way when its callback has been seen.
    const int settled = g_seen.display;
    ASSERT_TRUE(WaitFor([&] { return render_null_video_count(slot) >= static_cast<uint32_t>(settled); }));
    const uint32_t drawnBefore = render_null_video_count(slot);
    ASSERT_EQ(static_cast<uint32_t>(settled), drawnBefore);
    for (int i = kNormalSpeedIndex; i < index; ++i) ASSERT_EQ(Strell_Fast(port), 0);
    ASSERT_EQ(Strell_Pause(port, 0), 0);
    // Every picture after the resume at the higher speed reaches the display callback, up to
    // the file's last frame.
    ASSERT_TRUE(WaitFor([] { return g_seen.fileEnd > 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(WaitFor([] {
      std::lock_guard<std::mutex> g(g_seen.lock);
      return !g_seen.lastDisplay.empty() &&
             vx_clip_read_counter(g_seen.lastDisplay.data(), 352, 352, 288) == 49;
    }));
    {
      // The callback's one block, made from the decoder's planes, is the reference picture.
      std::lock_guard<std::mutex> g(g_seen.lock);
      const uint8_t* y = g_seen.lastDisplay.data();
      EXPECT_EQ(HashPlanes(y, y + 352 * 288, y + 352 * 288 * 5 / 4, 352, 288), HashPlanes(TestClip().reference[49]));
    }
    const uint32_t fast = static_cast<uint32_t>(g_seen.display - settled);
    EXPECT_GE(fast, 49u) << "frames 1 to 49 at least";
    const uint32_t every = static_cast<uint32_t>(index - 3), drawn = (fast + every - 1) / every;
    WaitFor([&] { return render_null_video_count(slot) - drawnBefore >= drawn; });
    EXPECT_EQ(render_null_video_count(slot) - drawnBefore, drawn);
    EXPECT_EQ(Strell_GetPlayedFrames(port), g_seen.display);
    ASSERT_EQ(Strell_Stop(port), 0);
  }
}

TEST_F(OutputTest, VolumeRectAndWindowBySlot) {
  const int a = 7, b = 8;
  OpenIndexed(a, path_);
  OpenIndexed(b, path_);
  EXPECT_EQ(Strell_GetVolume(a), 100) << "a new port";
  EXPECT_EQ(Strell_SetVolume(a, 50), -1) << "no window yet";
  EXPECT_EQ(Strell_SetVolume(a, 101), -1);
  ASSERT_EQ(Strell_Play(a, kRect), 0);
  const int slot = g_cVXPlayManage.Display(a)->GetSlot();
  ASSERT_GE(slot, 0);
  EXPECT_EQ(Strell_SetVolume(a, 0), 0);
  EXPECT_EQ(Strell_SetVolume(a, 100), 0);
  EXPECT_EQ(Strell_SetVolume(a, 30), 0);
  EXPECT_EQ(Strell_GetVolume(a), 30) << "the null renderer reports no volume";
  // A rectangle with a zero right edge: the window stays known by its slot and Stop frees it.
  EXPECT_EQ(Strell_SetPlayRect(a, tagRect{0, 0, 0, 0}), 0);
  ASSERT_EQ(Strell_Stop(a), 0);
  EXPECT_EQ(render_null_is_open(slot), 0);
  EXPECT_EQ(g_cVXPlayManage.Display(a)->GetSlot(), -1);
  EXPECT_EQ(Strell_GetVolume(a), 30) << "the volume survives Stop";
  ASSERT_EQ(Strell_Play(b, kRect), 0);
  EXPECT_EQ(g_cVXPlayManage.Display(b)->GetSlot(), slot) << "the freed slot is reused";
  // A zero right or bottom edge cannot open a window.
  ASSERT_EQ(Strell_Stop(b), 0);
  EXPECT_EQ(Strell_Play(b, tagRect{0, 0, 352, 0}), -1);
  EXPECT_EQ(Strell_Play(b, tagRect{0, 0, 0, 288}), -1);
}

TEST(CDisplayUnit, SizesAboveTheBufferAreNeverStored) {
  CDisplay d(0);
  ASSERT_TRUE(d.Usable());
  const int sizes[][2] = {{2561, 100}, {100, 1921}, {0, 10}, {-4, 10}, {10, 0}};
  for (const auto& s : sizes) {
    d.SetWidthHeight(s[0], s[1]);
    EXPECT_EQ(d.GetPicWidth(), 352);
    EXPECT_EQ(d.GetPicHeight(), 288);
  }
  d.SetWidthHeight(2560, 1920);
  EXPECT_EQ(d.GetPicWidth(), 2560);
  EXPECT_EQ(d.GetPicHeight(), 1920);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a child whose address space has no room for a display's buffers.
void OpenWithoutDisplayMemory() {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (2u << 20);
  setrlimit(RLIMIT_AS, &lim);
  const bool ok = Strell_OpenStream(100, nullptr, 0, 51200) == -1 &&
                  Strell_GetLastErrorCode() == STRELL_ERR_PARA && g_cVXPlayManage.Display(100) == nullptr &&
                  g_cVXPlayManage.Data(100) == nullptr;
  // A normal exit: the child's own scratch folder goes with it.
  std::exit(ok ? 0 : 1);
}

TEST_F(OutputTest, APortWhoseDisplayBuffersCannotBeHadIsRefused) {
  // A fresh process: memory freed by earlier tests would serve the buffers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OpenWithoutDisplayMemory(), ::testing::ExitedWithCode(0), "");
}

// In a child whose address space has room for a window but not for a decoder: the start fails
// and leaves no window open.
void PlayWithoutDecoderMemory(const std::string& path) {
  std::vector<char> p(path.begin(), path.end());
  p.push_back(0);
  const int port = 7;
  bool ok = Strell_OpenFile(port, p.data()) == 0 && WaitFor([&] { return Strell_GetFileFrames(port) > 0; });
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (2u << 20);
  setrlimit(RLIMIT_AS, &lim);
  ok = ok && Strell_Play(port, tagRect{0, 0, 352, 288}) == -1 &&
       Strell_GetLastErrorCode() == STRELL_ERR_DECODER;
  for (int slot = 0; slot < STRELL_MAX_PORT; ++slot) ok = ok && render_null_is_open(slot) == 0;
  std::exit(ok ? 0 : 1);
}

TEST_F(OutputTest, AStartWhoseDecoderCannotBeHadClosesItsWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PlayWithoutDecoderMemory(path_), ::testing::ExitedWithCode(0), "");
}
#endif

// ---- Snapshots -----------------------------------------------------------------------------

TEST(Bmp, YuvToRgbTable) {
  struct Case {
    int y, u, v;
    int b, g, r;
  };
  const Case cases[] = {
      {0, 128, 128, 0, 0, 0},         {77, 128, 128, 77, 77, 77}, {255, 128, 128, 255, 255, 255},
      {255, 128, 255, 255, 181, 255},  // red clamps; green 255 - 0.581 x 127 = 181.2
      {100, 50, 200, 0, 88, 182},      // blue below 0 clamps; green 88.98 truncates
      {16, 240, 16, 243, 36, 0},
  };
  for (const Case& c : cases) {
    const tagRGBTRIPLE t = YuvToRgb(c.y, c.u, c.v);
    EXPECT_EQ(t.rgbtBlue, c.b) << c.y << "," << c.u << "," << c.v;
    EXPECT_EQ(t.rgbtGreen, c.g) << c.y << "," << c.u << "," << c.v;
    EXPECT_EQ(t.rgbtRed, c.r) << c.y << "," << c.u << "," << c.v;
  }
}

TEST_F(OutputTest, ConvertToBmpFileArgumentsSizesAndWrites) {
  std::vector<uint8_t> yuv(2561 * 300 * 3 / 2, 128);
  const std::string path = TempPath("conv.bmp");
  char* p = const_cast<char*>(path.c_str());
  struct Case {
    const char* name;
    uint8_t* yuv;
    long size, w, h;
    char* path;
  };
  uint8_t* y = yuv.data();
  const Case bad[] = {
      {"null picture", nullptr, 152064, 352, 288, p},
      {"size 0", y, 0, 352, 288, p},
      {"size short of w x h x 3/2", y, 152063, 352, 288, p},
      {"width 0", y, 152064, 0, 288, p},
      {"width negative", y, 152064, -352, 288, p},
      {"width above 2560", y, 2561 * 2 * 3, 2561, 2, p},
      {"height 0", y, 152064, 352, 0, p},
      {"height negative", y, 152064, 352, -288, p},
      {"null path", y, 152064, 352, 288, nullptr},
      {"a path that cannot be created", y, 152064, 352, 288, const_cast<char*>("/nonexistent/x.bmp")},
      {"a file that cannot be written", y, 152064, 352, 288, const_cast<char*>("/dev/full")},
  };
  for (const Case& c : bad)
    EXPECT_EQ(Strell_ConvertToBmpFile(c.yuv, c.size, c.w, c.h, 0, c.path), -1) << c.name;

  ASSERT_EQ(Strell_ConvertToBmpFile(y, 152064, 352, 288, 0, p), 0);
  const std::vector<uint8_t> cif = ReadAll(path);
  EXPECT_EQ(cif.size(), 304182u);
  EXPECT_EQ(cif[0], 'B');
  EXPECT_EQ(cif[1], 'M');
  ASSERT_EQ(Strell_ConvertToBmpFile(y, 152064, 352, 288, 12345, p), 0);
  EXPECT_EQ(ReadAll(path), cif) << "type is not used";
  // Width 350: rows of 1,050 bytes plus 2 zero bytes.
  ASSERT_EQ(Strell_ConvertToBmpFile(y, 350 * 4 * 3 / 2, 350, 4, 0, p), 0);
  const std::vector<uint8_t> narrow = ReadAll(path);
  ASSERT_EQ(narrow.size(), 54u + 1052 * 4);
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(narrow[54 + row * 1052 + 1050], 0);
    EXPECT_EQ(narrow[54 + row * 1052 + 1051], 0);
  }
  ASSERT_EQ(Strell_ConvertToBmpFile(y, 2560 * 2 * 3 / 2, 2560, 2, 0, p), 0) << "the widest";
  // The tallest picture of the widest rows whose file size still fits the head's 32-bit field is
  // 559,240 rows; one more is refused before the picture is touched.
  const long tall = 559241;
  EXPECT_EQ(Strell_ConvertToBmpFile(y, 2560 * tall * 3 / 2, 2560, tall, 0, p), -1) << "size field overflows";
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_PARA);

  // Odd sizes: the chroma planes round up to (w + 1) / 2 x (h + 1) / 2 samples. Each picture sits
  // in a buffer of exactly the bytes it claims, so a read past them is a heap overflow.
  struct Odd {
    long w, h;
  };
  const Odd odd[] = {{4, 3}, {3, 4}, {3, 3}, {5, 5}, {1, 1}, {351, 287}};
  for (const Odd& c : odd) {
    const size_t w = c.w, h = c.h, cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t full = w * h + 2 * cw * ch;
    std::vector<uint8_t> halves(w * h * 3 / 2, 128);
    EXPECT_EQ(Strell_ConvertToBmpFile(halves.data(), halves.size(), c.w, c.h, 0, p), -1)
        << c.w << "x" << c.h << ": w x h x 3/2 is short of the rounded-up chroma";
    std::vector<uint8_t> pic(full);
    for (size_t i = 0; i < w * h; ++i) pic[i] = static_cast<uint8_t>(40 + i * 7);
    for (size_t i = 0; i < cw * ch; ++i) {
      pic[w * h + i] = static_cast<uint8_t>(90 + i * 13);
      pic[w * h + cw * ch + i] = static_cast<uint8_t>(200 - i * 11);
    }
    ASSERT_EQ(Strell_ConvertToBmpFile(pic.data(), pic.size(), c.w, c.h, 0, p), 0) << c.w << "x" << c.h;
    const std::vector<uint8_t> bmp = ReadAll(path);
    const size_t row = (w * 3 + 3) / 4 * 4;
    ASSERT_EQ(bmp.size(), 54 + row * h) << c.w << "x" << c.h;
    EXPECT_EQ(bmp[2] | bmp[3] << 8 | bmp[4] << 16 | uint32_t{bmp[5]} << 24, bmp.size());
    size_t mismatches = 0;
    for (size_t r = 0; r < h; ++r)
      for (size_t k = 0; k < w; ++k) {
        const size_t ci = r / 2 * cw + k / 2;
        const tagRGBTRIPLE t = YuvToRgb(pic[r * w + k], pic[w * h + ci], pic[w * h + cw * ch + ci]);
        const uint8_t* px = &bmp[54 + (h - 1 - r) * row + k * 3];
        mismatches += px[0] != t.rgbtBlue || px[1] != t.rgbtGreen || px[2] != t.rgbtRed;
      }
    EXPECT_EQ(mismatches, 0u) << c.w << "x" << c.h;
  }
  std::remove(path.c_str());
}

// A null path of either snapshot export is a parameter error whose logged value is empty.
TEST_F(OutputTest, ANullSnapshotPathIsLoggedEmpty) {
  constexpr uint32_t kFlags = APIMON_LOG_PARAM | APIMON_KEEP_PARAMS;
  SetRecordWord(30, offsetof(FUN_DEBUG_CTRL, dwFlags), kFlags);
  SetRecordWord(52, offsetof(FUN_DEBUG_CTRL, dwFlags), kFlags);
  std::vector<uint8_t> yuv(152064, 128);
  EXPECT_EQ(Strell_ConvertToBmpFile(yuv.data(), 152064, 352, 288, 0, nullptr), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_PARA);
  EXPECT_EQ(Strell_CatchPic(3, nullptr), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_PARA);
  const FUN_DEBUG_CTRL kept = CopyRecord(30);
  EXPECT_EQ(std::vector<uint8_t>(kept.byParams, kept.byParams + 12),
            std::vector<uint8_t>({0x00, 0x52, 0x02, 0, 0x60, 0x01, 0, 0, 0x20, 0x01, 0, 0}))
      << "size, width and height; the path adds nothing";
  Strell_DeInit();  // closes the log
  const std::vector<uint8_t> log = ReadAll("StrellkitError.LOG");
  const std::string text(log.begin(), log.end());
  EXPECT_NE(text.find(": Function 30 Parameter 6 error value \r\n"), std::string::npos);
  EXPECT_NE(text.find(": Function 52 Parameter 2 error value \r\n"), std::string::npos);
  ASSERT_EQ(Strell_Init(352, 288, 1), 0);
}

// The BMP as ImageMagick reads it, top row first: red, green, blue per pixel.
std::vector<uint8_t> MagickRgb(const std::string& bmp, int* w, int* h) {
  const std::string raw = bmp + ".rgb";
  const std::string cmd = "convert '" + bmp + "' -depth 8 rgb:'" + raw + "' && identify -format '%w %h' '" +
                          bmp + "' > '" + raw + ".size'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream(raw + ".size") >> *w >> *h;
  std::vector<uint8_t> rgb = ReadAll(raw);
  std::remove(raw.c_str());
  std::remove((raw + ".size").c_str());
  return rgb;
}

void ExpectPixelsOf(const std::vector<uint8_t>& rgb, const Picture& ref, uint32_t w, uint32_t h) {
  ASSERT_EQ(rgb.size(), size_t{w} * h * 3);
  size_t mismatches = 0;
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t k = 0; k < w; ++k) {
      const size_t c = size_t{r / 2} * (ref.width / 2) + k / 2;
      const tagRGBTRIPLE t = YuvToRgb(ref.luma[size_t{r} * ref.width + k], ref.u[c], ref.v[c]);
      const uint8_t* px = &rgb[(size_t{r} * w + k) * 3];
      mismatches += px[0] != t.rgbtRed || px[1] != t.rgbtGreen || px[2] != t.rgbtBlue;
    }
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(OutputTest, CatchPicWritesTheShownPicture) {
  const int port = 3;
  const std::string bmp = TempPath("catch.bmp");
  EXPECT_EQ(Strell_CatchPic(port, const_cast<char*>(bmp.c_str())), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_NO_PORT);
  EXPECT_EQ(Strell_CatchPic(port, nullptr), -1);
  OpenIndexed(port, path_);
  ASSERT_EQ(Strell_Play(port, kRect), 0);
  ASSERT_TRUE(log_.WaitBeyond(0));
  ASSERT_EQ(Strell_Pause(port, 1), 0);
  const size_t at = log_.Count();
  ASSERT_EQ(Strell_SetCurrentFrameNum(port, 23), 0);
  // A frame the play had under way when the pause came may still be shown after it: the
  // snapshot is taken once frame 23 is the one shown.
  ASSERT_TRUE(WaitFor([&] { return log_.Count() > at && log_.Last().counter == 23; }))
      << "shown " << log_.Last().counter;
  ASSERT_EQ(Strell_CatchPic(port, const_cast<char*>(bmp.c_str())), 0);
  int w = 0, h = 0;
  const std::vector<uint8_t> rgb = MagickRgb(bmp, &w, &h);
  EXPECT_EQ(w, 352);
  EXPECT_EQ(h, 288);
  ExpectPixelsOf(rgb, TestClip().reference[23], 352, 288);
  std::remove(bmp.c_str());
}

// The picture the decoder writes into the display's buffer at the end of a jump is gone once
// the port stops, and stays gone through the next open and play, until the next jump writes one.
// A new display's buffer describes no picture: its head is zero.
TEST_F(OutputTest, AJumpsPictureIsClearedByStopAndNothingStaleMeetsTheNextPlay) {
  const int port = 5;
  const size_t head = kPictureHead, picture = head + size_t{352} * 288 * 3 / 2;
  const uint8_t* buffer = nullptr;
  size_t written = head;  // what the decoder may have written so far
  auto zero = [&] { return std::all_of(buffer, buffer + written, [](uint8_t b) { return b == 0; }); };
  for (const unsigned long frame : {23ul, 7ul}) {
    SCOPED_TRACE("jump to frame " + std::to_string(frame));
    OpenIndexed(port, path_);
    buffer = g_cVXPlayManage.Display(port)->PictureBuffer();
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(zero()) << "a new open";
    ASSERT_EQ(Strell_Play(port, kRect), 0);
    ASSERT_TRUE(log_.WaitBeyond(0));
    EXPECT_TRUE(zero()) << "a new play";
    ASSERT_EQ(Strell_Pause(port, 1), 0);
    const size_t at = log_.Count();
    ASSERT_EQ(Strell_SetCurrentFrameNum(port, frame), 0);
    ASSERT_TRUE(WaitFor([&] { return log_.Count() > at && log_.Last().counter == int32_t(frame); }));
    uint32_t size[2];
    std::memcpy(size, buffer, sizeof size);
    EXPECT_EQ(size[0], 352u);
    EXPECT_EQ(size[1], 288u);
    const Picture& ref = TestClip().reference[frame];
    EXPECT_TRUE(std::equal(ref.luma.begin(), ref.luma.end(), buffer + head)) << "the jump's picture";
    written = picture;
    ASSERT_EQ(Strell_Stop(port), 0);
    EXPECT_TRUE(zero()) << "after the stop";
    ASSERT_EQ(Strell_CloseFile(port), 0);
  }
}

// A 176 x 128 stream: reported and snapshotted as 176 x 120; the callbacks get one contiguous
// 31,680-byte picture, the size-change callback fires once.
TEST_F(OutputTest, QcifOf128RowsIsShownAs120) {
  vx_clip_params p{176, 128, 25, 20, 10, 0};
  vx_clip clip;
  ASSERT_EQ(vx_clip_generate(&p, &clip), 0) << vx_clip_error();
  std::vector<Picture> ref;
  RefDecoder dec;
  for (uint32_t i = 0; i < clip.frame_count; ++i)
    dec.Decode(clip.frames[i].data, clip.frames[i].length, &ref);
  dec.Flush(&ref);
  vxrec::Options o;
  o.fileHead = false;
  vxrec::Record rec;
  std::string error;
  ASSERT_TRUE(vxrec::Build(clip, o, &rec, &error)) << error;
  vx_clip_free(&clip);

  const int port = 11;
  ASSERT_EQ(Strell_SetDisplayCallBack(port, OnDisplay), 0);
  ASSERT_EQ(Strell_SetEncTypeChangeCallBack(port, OnEncChange, 4242), 0);
  ASSERT_EQ(Strell_OpenStream(port, nullptr, 0, 1 << 20), 0);
  ASSERT_EQ(Strell_Play(port, kRect), 0);
  ASSERT_EQ(Strell_InputData(port, rec.bytes.data(), rec.bytes.size()), 0);
  ASSERT_TRUE(WaitFor([] { return g_seen.display == 20; }));
  EXPECT_EQ(g_seen.encChange, 1);
  EXPECT_EQ(g_seen.encUser, 4242);
  long w = 0, h = 0;
  ASSERT_EQ(Strell_GetPictureSize(port, &w, &h), 0);
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 120);
  {
    std::lock_guard<std::mutex> g(g_seen.lock);
    for (long size : g_seen.displaySizes) EXPECT_EQ(size, 31680);
    // The last picture: top 120 luma rows, then the top 60 rows of U and of V.
    const Picture& last = ref.back();
    std::vector<uint8_t> want(last.luma.begin(), last.luma.begin() + 176 * 120);
    want.insert(want.end(), last.u.begin(), last.u.begin() + 88 * 60);
    want.insert(want.end(), last.v.begin(), last.v.begin() + 88 * 60);
    EXPECT_TRUE(g_seen.lastDisplay == want);
  }
  const RenderLog::Shown shown = log_.Last();
  EXPECT_EQ(shown.luma.size(), 176u * 120) << "the renderer gets the size 176 x 120";
  const std::string bmp = TempPath("qcif.bmp");
  ASSERT_EQ(Strell_CatchPic(port, const_cast<char*>(bmp.c_str())), 0);
  int bw = 0, bh = 0;
  const std::vector<uint8_t> rgb = MagickRgb(bmp, &bw, &bh);
  EXPECT_EQ(bw, 176);
  EXPECT_EQ(bh, 120);
  ExpectPixelsOf(rgb, ref.back(), 176, 120);
  std::remove(bmp.c_str());
}

}  // namespace
}  // namespace vxtest
