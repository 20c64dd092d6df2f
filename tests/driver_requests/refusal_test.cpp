// Refusals of malformed requests and DSP data, and the firmware's fault knobs reaching the
// caller as errors.
#include <cerrno>
#include <string>

#include "request_fixture.h"

namespace ketratest {
namespace {

constexpr int kVs2801 = 0;  // strap 0x40: BoardType 3 with an 811,008-byte CIF buffer, 8 channels
constexpr int kDm642 = 1;   // GPIO 7 high: BoardType 0 (channels 0 to 3 only)

class Refusal : public SimBus {
 protected:
  static void SetUpTestSuite() {
    StartBus({Board(KETRASIM_ID_VS2801, 0x40, 8), Board(KETRASIM_ID_DM642, 0xC0, 8)});
  }
  static void TearDownTestSuite() { StopBus(); }

  static std::string DebugText(int node) {
    std::string text;
    for (int i = 0; i < 64; ++i) {
      const Reply r = Sdk(node, IOCTL_GET_DSP_DEBUG, {}, 136);
      if (r.Word(1) == 0) break;
      text.append(reinterpret_cast<const char*>(&r.out[8]), r.Word(1));
    }
    return text;
  }
};

TEST_F(Refusal, DownloadsThatDoNotFitTheWindowAreRefused) {
  ASSERT_EQ(Sdk(kVs2801, IOCTL_RESET_DSP).result, 0);
  std::vector<uint8_t> crossing = Words({0, 0xC010FFF0});
  crossing.resize(8 + 32, 1);
  struct {
    const char* what;
    std::vector<uint8_t> in;
    uint32_t code;
  } const cases[] = {
      {"shorter than its head", Words({0}), 50},
      {"crosses a 64 KiB page", crossing, 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = Sdk(kVs2801, IOCTL_DOWNLOAD_DSP, c.in, 8);
    EXPECT_EQ(r.result, -EPERM);
    EXPECT_EQ(r.retSize, 0u);
    EXPECT_EQ(Dev(kVs2801)->Count[C_LASTERR], c.code + (C_SDKERR << 16));
  }
  // Nothing reached the DSP's memory.
  EXPECT_TRUE(Fw(kVs2801)->Downloads().empty());
}

TEST_F(Refusal, PreviewDmaSetUpChecksItsArea) {
  BringUp(kVs2801);
  BringUp(kDm642);
  const uint32_t cif = Dev(kVs2801)->evDMA.PVCIFBufferLength;
  ASSERT_EQ(cif, 811008u);
  struct {
    const char* what;
    int node;
    std::vector<uint8_t> in;
    long result;
    uint32_t retSize;
  } const cases[] = {
      {"channel 4 on BoardType 0", kDm642, Words({4, 1, 25, 2, 352, 288, 0, 0, 0}), -EPERM, 0},
      {"channel beyond the CIF slots", kVs2801, Words({4, 1, 25, 2, 352, 288, 0, 0, 0}), -EPERM, 0},
      {"unknown picture type", kVs2801, Words({1, 1, 25, 3, 352, 288, 0, 0, 0}), -EPERM, 0},
      {"sub-area that wraps", kVs2801, Words({1, 1, 25, 2, 176, 144, 0, 0xFFFFFFF0u, 0x20}), -EPERM, 0},
      {"sub-area past the buffer", kVs2801, Words({1, 1, 25, 2, 176, 144, 0, 4096, cif}), -EPERM, 0},
      {"picture larger than its page", kVs2801, Words({1, 1, 25, 2, 704, 576, 0, 0, 0}), -EPERM, 0},
      {"input shorter than the block", kVs2801, Words({1}), -EPERM, 0},
      {"CIF slot of channel 1", kVs2801, Words({1, 1, 25, 2, 352, 288, 0, 0, 0}), 0, 16},
      {"full-size picture", kVs2801, Words({2, 1, 25, 7, 704, 576, 0, 0, 0}), 0, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = Sdk(c.node, IOCTL_SET_DMA_PADDR, c.in, 16);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.retSize, c.retSize);
  }
  const Reply slot = Sdk(kVs2801, IOCTL_SET_DMA_PADDR, Words({3, 1, 25, 1, 176, 144, 0, 0, 0}), 16);
  EXPECT_EQ(slot.Word(0), 3 * 202752u);
  EXPECT_EQ(slot.Word(1), 202752u);
  EXPECT_EQ(slot.Word(2), 2u);
  const Reply sub = Sdk(kVs2801, IOCTL_SET_DMA_PADDR, Words({3, 1, 25, 2, 352, 288, 0, 4096, 160000}), 16);
  EXPECT_EQ(sub.result, 0);
  EXPECT_EQ(sub.Word(0), 4096u);
  EXPECT_EQ(sub.Word(1), 160000u);
  EXPECT_EQ(Dev(kVs2801)->pvDMA[3].ASetSta, 0x01 | 0x02 | 0x04 | 0x08 | 0x80);
}

TEST_F(Refusal, ErrorRingTextComesOutInPieces) {
  const DeviceRecord dev = Dev(kVs2801);
  while (Sdk(kVs2801, IOCTL_GET_DSP_DEBUG, {}, 136).Word(1) != 0) {
  }
  const std::string run(300, 'x');
  AddErrorInfo(dev, run.c_str(), 2048);
  const Reply first = Sdk(kVs2801, IOCTL_GET_DSP_DEBUG, {}, 136);
  EXPECT_EQ(first.Word(1), 127u);
  EXPECT_EQ(first.retSize, 8u + 127u);
  EXPECT_EQ(Sdk(kVs2801, IOCTL_GET_DSP_DEBUG, {}, 136).Word(1), 127u);
  EXPECT_EQ(Sdk(kVs2801, IOCTL_GET_DSP_DEBUG, {}, 136).Word(1), 46u);
  // Too little room for text: the header only.
  AddErrorInfo(dev, "abc", 3);
  EXPECT_EQ(Sdk(kVs2801, IOCTL_GET_DSP_DEBUG, {}, 100).retSize, 8u);
  EXPECT_EQ(Sdk(kVs2801, IOCTL_GET_DSP_DEBUG, {}, 3).result, -EPERM);
}

TEST_F(Refusal, SilentRefusingAndMalformedDspsNeverRun) {
  struct {
    const char* what;
    ketrasim::FirmwareKnobs knobs;
    const char* text;  // expected in the error ring, if any
  } cases[] = {
      {"silent", {}, nullptr},
      {"refused image", {}, "image refused"},
      {"malformed batches", {}, nullptr},
  };
  cases[0].knobs.silent = true;
  cases[1].knobs.refuseDownload = true;
  cases[2].knobs.malformedBatch = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fw(kVs2801)->SetKnobs(c.knobs);
    const DeviceRecord dev = Dev(kVs2801);
    EXPECT_FALSE(Start(kVs2801, 400));
    EXPECT_EQ(dev->myDSP.DSPState, uint32_t{DSP_ST_STARTED});
    if (c.text) {
      EXPECT_NE(DebugText(kVs2801).find(c.text), std::string::npos);
    }
    if (c.knobs.malformedBatch) {
      EXPECT_GT(dev->Count[C_RECVPKT], 0u);  // batches arrive ...
      EXPECT_EQ(dev->Count[C_RECVCMD], 0u);  // ... but none of their messages fits
    }
  }
}

TEST_F(Refusal, StuckMailboxFillsTheQueueUntilRequestsFail) {
  BringUp(kVs2801);
  Fw(kVs2801)->SetKnobs(ketrasim::FirmwareKnobs{false, true});
  const DeviceRecord dev = Dev(kVs2801);
  const std::vector<uint8_t> vpara = Words({0, 1, 2, 3, 4});
  long result = 0;
  int sent = 0;
  while (result == 0 && sent < 3000) {
    result = Sdk(kVs2801, IOCTL_SET_CH_VPARA, vpara).result;
    ++sent;
  }
  EXPECT_EQ(result, -EPERM);
  EXPECT_GT(sent, 1000);  // the queue holds 40,928 bytes
  EXPECT_GT(dev->Count[C_CMDFAIL], 0u);
  EXPECT_GT(dev->Count[C_DSPBUSY], 0u);
}

TEST_F(Refusal, HeartbeatAndSignalKnobs) {
  BringUp(kVs2801);
  ketrasim::FirmwareKnobs knobs;
  knobs.noSignalMask = 0x5;
  Fw(kVs2801)->SetKnobs(knobs);
  ASSERT_EQ(Sdk(kVs2801, IOCTL_GET_SIGL_STATE, {}, 32).result, 0);
  ASSERT_TRUE(WaitFor([&] { return Dev(kVs2801)->MSChState.Signal[0] == 1u; }, kAnswerMs));
  const Reply signal = Sdk(kVs2801, IOCTL_GET_SIGL_STATE, Words({4, 0}), 32);
  EXPECT_EQ(signal.retSize, 16u);
  EXPECT_EQ(signal.Word(0) & 0xFF, 1u);  // no video
  EXPECT_EQ(signal.Word(1) & 0xFF, 0u);  // video present
  EXPECT_EQ(signal.Word(2) & 0xFF, 1u);
  EXPECT_NE(signal.Word(1) >> 16, 0u);  // sound level
  // The standard query is answered for the next call: PAL at 25 frames with video, 0 without.
  ASSERT_EQ(Sdk(kVs2801, IOCTL_GET_CH_VTYPE, Words({1}), 8).result, 0);
  ASSERT_TRUE(WaitFor([&] { return Dev(kVs2801)->MSChState.SigMod[1] != 0u; }, kAnswerMs));
  EXPECT_EQ(Sdk(kVs2801, IOCTL_GET_CH_VTYPE, Words({1}), 8).Word(1), 1u | 25u << 8);
  EXPECT_EQ(Sdk(kVs2801, IOCTL_GET_CH_VTYPE, Words({2}), 8).Word(1), 0u);

  const uint32_t beat = Sdk(kVs2801, IOCTL_GET_DSP_DEBUG, {}, 136).Word(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const uint32_t later = Sdk(kVs2801, IOCTL_GET_DSP_DEBUG, {}, 136).Word(0);
  EXPECT_GE(later, beat + 2);  // every 250 ms
  knobs.heartbeatStopMs = 0;
  Fw(kVs2801)->SetKnobs(knobs);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint32_t stopped = Sdk(kVs2801, IOCTL_GET_DSP_DEBUG, {}, 136).Word(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Sdk(kVs2801, IOCTL_GET_DSP_DEBUG, {}, 136).Word(0), stopped);
}

TEST_F(Refusal, FirmwareListsTheSectionsItReceived) {
  BringUp(kVs2801);
  // Through the request interface, as the preloaded node reports them.
  ASSERT_EQ(Sdk(kVs2801, IOCTL_RESET_DSP).result, 0);
  std::vector<uint8_t> section = Words({0, 0xC0200000});
  for (int i = 0; i < 100; ++i) section.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ(Sdk(kVs2801, IOCTL_DOWNLOAD_DSP, section, 8).result, 0);
  Fw(kVs2801)->NoteDownload(0xC0200000, 100);
  const auto downloads = Fw(kVs2801)->Downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].address, 0xC0200000u);
  EXPECT_EQ(downloads[0].bytes, std::vector<uint8_t>(section.begin() + 8, section.end()));
  ASSERT_EQ(Sdk(kVs2801, IOCTL_RESET_DSP).result, 0);
  EXPECT_TRUE(Fw(kVs2801)->Downloads().empty());
}

}  // namespace
}  // namespace ketratest
