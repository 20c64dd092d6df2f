// The test clips: real H.264 with parameter sets at every key frame, counters that read back
// after decoding, a clip file that loads as written and refuses damage.
#include "clipgen.h"
#include "ref_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Each test gets its own clip of 30 frames, with key frames at 0, 10 and 20 and counters 1000 to
// 1029. TearDown runs even when the assertion in SetUp fails, which is why clip_ starts zeroed.
class ClipgenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vx_clip_params p;
    vx_clip_params_default(&p);
    p.frames = 30;
    p.gop = 10;
    p.first_counter = 1000;
    ASSERT_EQ(vx_clip_generate(&p, &clip_), 0) << vx_clip_error();
  }
  void TearDown() override { vx_clip_free(&clip_); }
  vx_clip clip_{};
};

TEST_F(ClipgenTest, KeyFramesAtIntervalStartWithParameterSets) {
  ASSERT_EQ(clip_.frame_count, 30u);
  EXPECT_EQ(clip_.audio_bytes_per_frame, 320u);
  for (uint32_t i = 0; i < clip_.frame_count; ++i) {
    const vx_clip_frame& f = clip_.frames[i];
    EXPECT_EQ(f.key, i % 10 == 0 ? 1 : 0) << "frame " << i;
    // Five bytes cover the longest start code (four) plus the NAL header byte, so the reads below
    // stay inside the frame.
    ASSERT_GE(f.length, 5u);
    EXPECT_EQ(f.data[0] | f.data[1], 0);
    if (f.key) {
      // Annex-B start code, then an SPS first.
      const size_t sc = f.data[2] == 1 ? 3 : 4;
      // The low five bits of the NAL header are its type, and 7 is a sequence parameter set: 0x67
      // & 0x1F gives 7.
      EXPECT_EQ(f.data[sc] & 0x1F, 7) << "frame " << i;
    }
  }
}

TEST_F(ClipgenTest, DecodedCountersMatch) {
  vxtest::RefDecoder dec;
  std::vector<vxtest::Picture> pics;
  for (uint32_t i = 0; i < clip_.frame_count; ++i)
    ASSERT_TRUE(dec.Decode(clip_.frames[i].data, clip_.frames[i].length, &pics));
  // Pictures the decoder still holds come out at the flush, so the count is compared only after
  // it.
  ASSERT_TRUE(dec.Flush(&pics));
  ASSERT_EQ(pics.size(), clip_.frame_count);
  for (uint32_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].width, 352u);
    EXPECT_EQ(vx_clip_read_counter(pics[i].luma.data(), pics[i].width, pics[i].width, pics[i].height),
              static_cast<int32_t>(1000 + i));
  }
}

TEST(ClipgenPattern, CounterReadsBackFromRawPicturesAndRejectsOthers) {
  const uint32_t w = 176, h = 144;
  std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
  for (uint32_t counter : {0u, 1u, 255u, 4242u, 65535u}) {
    vx_clip_draw(y.data(), w, u.data(), v.data(), w / 2, w, h, counter);
    EXPECT_EQ(vx_clip_read_counter(y.data(), w, w, h), static_cast<int32_t>(counter));
  }
  // A flat picture carries no pattern and must give -1, which stays distinct from the valid
  // counter 0.
  std::vector<uint8_t> grey(w * h, 128);
  EXPECT_EQ(vx_clip_read_counter(grey.data(), w, w, h), -1);
}

TEST(ClipgenParams, BadParametersAreRefused) {
  struct Case {
    const char* name;
    // Each row spoils one thing. In the last, five frames from 65534 would run to 65538, past the
    // 65535 read back above.
    vx_clip_params p;
  } cases[] = {
      {"odd width", {353, 288, 25, 5, 5, 0}},
      {"too small", {128, 96, 25, 5, 5, 0}},
      {"no frames", {352, 288, 25, 0, 5, 0}},
      {"zero fps", {352, 288, 0, 5, 5, 0}},
      {"counter overflow", {352, 288, 25, 5, 5, 65534}},
  };
  for (const Case& c : cases) {
    vx_clip clip;
    EXPECT_EQ(vx_clip_generate(&c.p, &clip), -1) << c.name;
    EXPECT_STRNE(vx_clip_error(), "") << c.name;
  }
}

TEST(G711, MuLawRoundTripIsWithinQuantisation) {
  // Steps of 97 sample the whole 16-bit range but skip 0, so silence is checked after the loop.
  for (int s = -32768; s <= 32767; s += 97) {
    const int back = vx_ulaw_decode(vx_ulaw_encode(static_cast<int16_t>(s)));
    const int err = back > s ? back - s : s - back;
    // Mu-law steps widen with level, so the tolerance does too: 78 at 1000, 2064 at -32768.
    EXPECT_LE(err, s < 0 ? (-s) / 16 + 16 : s / 16 + 16) << s;
  }
  EXPECT_EQ(vx_ulaw_encode(0), 0xFF);
}

TEST_F(ClipgenTest, FileRoundTripAndDamageIsRefused) {
  char path[] = "/tmp/vxclipXXXXXX";
  // mkstemp creates the file and fills in the name; the descriptor is closed because the clip
  // calls take the path.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(vx_clip_save(&clip_, path), 0) << vx_clip_error();
  vx_clip back;
  ASSERT_EQ(vx_clip_load(path, &back), 0) << vx_clip_error();
  ASSERT_EQ(back.frame_count, clip_.frame_count);
  EXPECT_EQ(back.fps, 25u);
  for (uint32_t i = 0; i < back.frame_count; ++i) {
    ASSERT_EQ(back.frames[i].length, clip_.frames[i].length);
    EXPECT_EQ(0, memcmp(back.frames[i].data, clip_.frames[i].data, back.frames[i].length));
    EXPECT_EQ(0, memcmp(back.frames[i].audio, clip_.frames[i].audio, 320));
    EXPECT_EQ(back.frames[i].counter, clip_.frames[i].counter);
  }
  vx_clip_free(&back);

  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the next load.
  auto rewrite = [&](const std::string& b) { std::ofstream(path, std::ios::binary | std::ios::trunc) << b; };
  rewrite(bytes.substr(0, bytes.size() - 1));
  EXPECT_EQ(vx_clip_load(path, &back), -1);
  std::string huge = bytes;
  // The length now claims far more than the file holds, so the load has to check it against the
  // data present.
  huge[32] = huge[33] = huge[34] = static_cast<char>(0xFF);  // first frame length ~16M
  rewrite(huge);
  EXPECT_EQ(vx_clip_load(path, &back), -1);
  // Twenty bytes end before the first frame length at offset 32.
  rewrite(bytes.substr(0, 20));
  EXPECT_EQ(vx_clip_load(path, &back), -1);
  std::remove(path);
}

}  // namespace
