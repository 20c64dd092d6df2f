// A recording of a preview: the head as laid out (placeholder, then the end time), the first
// bytes a key frame, and the file played frame-exact by the player library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "LoopbackFixture.h"
#include "PlayerPictures.h"
#include "TempDir.h"
#include "strell.h"

namespace {

using cfix::Clip;
using cfix::Loopback;
using cfix::Seen;
using cfix::WaitFor;
using wire::Bytes;

uint32_t Get32(const Bytes& b, size_t at) { return wire::Get32(&b[at]); }

TEST_F(Loopback, ARecordingStartsAtAKeyFrameAndThePlayerPlaysItFrameExact) {
  const Clip clip(30, 0, 10);
  ASSERT_TRUE(clip.ok);
  const TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/rec.264";
  const int h = Start(6, NET_MODE_TCP);
  ASSERT_GE(h, 0);
  ASSERT_TRUE(WaitServing(6));
  ASSERT_EQ(Net_ClientStartCapture(h), 0);
  // Frames before the recording: it must begin with the last key frame held (frame 10).
  for (uint32_t i = 0; i < 13; ++i) ASSERT_EQ(clip.Push(6, i), 0);
  ASSERT_TRUE(WaitFor([&] { return Seen::Get().Data(6).size() == clip.Bytes(0, 13).size(); }));
  ASSERT_EQ(Net_ClientStartCaptureFile(h, const_cast<char*>(path.c_str())), 0);
  EXPECT_EQ(Net_ClientStartCaptureFile(h, const_cast<char*>(path.c_str())), -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_FILE);
  for (uint32_t i = 13; i < 30; ++i) {
    ASSERT_EQ(clip.Push(6, i), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WaitFor([&] { return Seen::Get().Data(6).size() == clip.Bytes(0, 30).size(); }));
  auto readFile = [&] {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  };
  Bytes file = readFile();
  ASSERT_GE(file.size(), 128u);
  EXPECT_EQ(Get32(file, 48), 0x1870A780u);  // open: the end time is the placeholder
  ASSERT_EQ(Net_ClientStopCapture(h), 0);   // the next pass with bytes closes the file
  ASSERT_EQ(clip.Push(6, 0), 0);
  ASSERT_TRUE(WaitFor([&] {
    file = readFile();
    return file.size() >= 128 && Get32(file, 48) != 0x1870A780u;
  }));
  EXPECT_EQ(std::string(file.begin(), file.begin() + 5), "VEXLO");
  EXPECT_EQ(Get32(file, 52), 128u);
  EXPECT_EQ(wire::Get16(&file[36]), 352);
  EXPECT_EQ(wire::Get16(&file[38]), 288);
  EXPECT_EQ(Bytes(file.begin() + 128, file.end()), clip.Bytes(10, 30));
  EXPECT_EQ(Net_ClientStop(h), 0);

  // The player takes the file as one of its record files and shows what a reference decoder
  // makes of the recorded frames.
  const std::vector<vxtest::Picture> ref = cfix::ShownPictures::Reference(clip, 10, 30);
  ASSERT_EQ(ref.size(), 20u);
  cfix::ShownPictures shown;
  const int port = 120;
  ASSERT_EQ(Strell_OpenFile(port, const_cast<char*>(path.c_str())), 0);
  EXPECT_TRUE(WaitFor([&] { return Strell_GetFileFrames(port) == 20; }));  // indexed
  ASSERT_EQ(Strell_Play(port, tagRect{0, 0, 352, 288}), 0);
  shown.Expect(ref, ref.size(), 10);
  Strell_Stop(port);
  Strell_CloseFile(port);
}

}  // namespace
