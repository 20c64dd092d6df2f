// The request path: bring-up through real requests with the DSP state gates, the dispatcher's
// caps, the returned size, the map table, the trace and suppression, and codes without handler.
#include <cerrno>

#include "request_fixture.h"

namespace ketratest {
namespace {

// Drives the driver through its request entry point and checks both the reply and the device
// record behind it. One bus with two nodes serves the whole suite, so each test inherits the state
// left by the one before: BringUp is called where a running DSP is needed, and changed
// capabilities, masks and the administrator flag are put back. Most requests go through Sdk or
// Diag; Call is used where the full request code matters, and ketrasim_ioctl where the request
// block itself must be bad.
class Dispatch : public SimBus {
 protected:
  // Node 0: DM648 (8 MiB download page), node 1: Hi3520 multi-channel (BoardType 7).
  static void SetUpTestSuite() {
    StartBus({Board(KETRASIM_ID_DM648, 0, 4), Board(KETRASIM_ID_HI3520, 0x70, 8)});
  }
  static void TearDownTestSuite() { StopBus(); }
};

// Walks both nodes through reset, loading, started and running using requests alone, trying at
// each gate what that state must refuse. The order is the point: each step relies on the state the
// previous one left.
TEST_F(Dispatch, BringUpWalksTheDspStatesWithTheirGates) {
  for (int node = 0; node < 2; ++node) {
    SCOPED_TRACE(node);
    EXPECT_EQ(Sdk(node, IOCTL_RESET_DSP).result, 0);
    EXPECT_EQ(Sdk(node, IOCTL_GET_DSP_STATE, {}, 4).Word(0), uint32_t{DSP_ST_RESET});

    // A start before any download is refused and counted.
    const uint32_t starts = Dev(node)->GlobleInfo.SIntCount;
    EXPECT_EQ(Sdk(node, IOCTL_INT_TO_DSP).result, -EPERM);
    // One for the request plus 256 for the refusal, so both counts share this word.
    EXPECT_EQ(Dev(node)->GlobleInfo.SIntCount, starts + 257);

    // A download starts with two words, the second being the DSP address, and the payload follows.
    // The echoed length covers the whole input, 8 + 256 = 264, and the address becomes the DSP's
    // start address.
    std::vector<uint8_t> section = Words({0, DdrAddress(node)});
    section.resize(8 + 256, 1);
    const Reply echo = Sdk(node, IOCTL_DOWNLOAD_DSP, section, 8);
    EXPECT_EQ(echo.result, 0);
    EXPECT_EQ(echo.Word(0), 0u);
    EXPECT_EQ(echo.Word(1), section.size());
    EXPECT_EQ(Sdk(node, IOCTL_GET_DSP_STATE, {}, 4).Word(0), uint32_t{DSP_ST_LOADING});
    EXPECT_EQ(Dev(node)->myDSP.DSPStartAddr, DdrAddress(node));

    const uint32_t before = Dev(node)->GlobleInfo.SIntCount;
    EXPECT_EQ(Sdk(node, IOCTL_INT_TO_DSP).result, 0);
    // A second start is refused: +1 for the request, +256 for the refusal.
    EXPECT_EQ(Sdk(node, IOCTL_INT_TO_DSP).result, -EPERM);
    EXPECT_EQ(Dev(node)->GlobleInfo.SIntCount, before + 258);

    // The firmware comes up on its own time, so the state is polled for up to 3000 ms. The version
    // and channel counts must already be filled in once RUNNING is seen.
    EXPECT_TRUE(
        WaitFor([&] { return Sdk(node, IOCTL_GET_DSP_STATE, {}, 4).Word(0) == DSP_ST_RUNNING; }, 3000));
    EXPECT_NE(Dev(node)->myDSP.DSPVer[1], 0u);
    EXPECT_NE(Dev(node)->myDSP.ChNum[0], 0u);

    // A download while running changes nothing and answers nothing.
    const Reply ignored = Sdk(node, IOCTL_DOWNLOAD_DSP, section, 8);
    EXPECT_EQ(ignored.result, 0);
    EXPECT_EQ(ignored.retSize, 0u);
    EXPECT_EQ(Dev(node)->myDSP.DSPState, uint32_t{DSP_ST_RUNNING});
  }
}

TEST_F(Dispatch, VersionBoardInfoAndDspVersionReplies) {
  BringUp(0);
  const Reply v = Sdk(0, IOCTL_GET_WDM_VER, Words({0x02010000, 0, 3, 0}), 128);
  ASSERT_EQ(v.result, 0);
  EXPECT_EQ(v.retSize, 32u);
  EXPECT_EQ(v.Word(0), WDM_VERSION);
  EXPECT_EQ(v.Word(1), WDM_VERSION);
  EXPECT_EQ(v.Word(2), 4u);  // DM648 board type
  EXPECT_EQ(v.Word(6) >> 16, uint32_t{KETRA_DSP_DM648});
  EXPECT_EQ(v.Word(7) & WDM_FEATURE_INTERFACE, WDM_FEATURE_INTERFACE);

  // 20 bytes of room: words 0..3, then the packed word, which fits where the bus/slot pair does not.
  const Reply v20 = Sdk(0, IOCTL_GET_WDM_VER, {}, 20);
  EXPECT_EQ(v20.retSize, 20u);
  EXPECT_EQ(v20.Word(4), v.Word(6));
  // Seven bytes cannot hold the two version words, so the request fails and returns no partial
  // answer.
  EXPECT_EQ(Sdk(0, IOCTL_GET_WDM_VER, {}, 7).result, -EPERM);

  // A capsAt of 0 means that no capability word is expected. Without the capability bit 12 bytes
  // of room yield 8. With it, the capability word takes the last 4 bytes of the reply: at byte 8
  // for 12 bytes, at byte 32 for 36.
  struct {
    uint32_t caps, outSize, retSize, capsAt;
  } const cases[] = {
      {0, 12, 8, 0},
      {SDKCAPS_DSPCAPS, 12, 12, 8},
      {SDKCAPS_DSPCAPS, 36, 36, 32},
      {0, 128, 32, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outSize);
    Dev(0).Change([&](ketra_device& d) { d.GlobleInfo.SDKCaps = c.caps; });
    const Reply info = Sdk(0, IOCTL_GET_DSP_VER, Words({7, 1}), c.outSize);
    EXPECT_EQ(info.result, 0);
    EXPECT_EQ(info.retSize, c.retSize);
    EXPECT_EQ(info.Word(0), 7u);  // the request's word, unchanged
    EXPECT_EQ(info.Word(1), Dev(0)->myDSP.DSPVer[1]);
    if (c.capsAt) {
      EXPECT_EQ(info.Word(c.capsAt / 4), Dev(0)->myDSP.DSPCaps);
    }
  }
  // The last case leaves the capabilities at 0. They are restored because the bus is shared and
  // the map table test expects the full Ev length that SDKCAPS_EV_FULL gives.
  Dev(0).Change([](ketra_device& d) { d.GlobleInfo.SDKCaps = SDKCAPS_EV_FULL | SDKCAPS_DSPCAPS; });

  const Reply ex = Sdk(0, IOCTL_GET_DSP_VER_EX, {}, 24);
  EXPECT_EQ(ex.retSize, 24u);
  EXPECT_EQ(ex.Word(1), Dev(0)->myDSP.DSPVer[1]);
  EXPECT_EQ(Sdk(0, IOCTL_GET_DSP_VER_EX, {}, 23).result, -EPERM);
  EXPECT_EQ(Sdk(0, IOCTL_GET_DSP_INFO, {}, 16).Word(0), Dev(0)->myDSP.ChNum[0]);
}

TEST_F(Dispatch, InputIsCappedPerRequestCode) {
  BringUp(0);
  // A 300,000-byte download reaches the handler as 262,144 bytes (one DM648 page holds it).
  std::vector<uint8_t> big = Words({0, 0xE0100000});
  big.resize(300000, 0x33);
  // A running DSP ignores downloads and answers nothing, so without this reset there would be no
  // echo to check.
  ASSERT_EQ(Sdk(0, IOCTL_RESET_DSP).result, 0);
  const Reply echo = Sdk(0, IOCTL_DOWNLOAD_DSP, big, 8);
  EXPECT_EQ(echo.result, 0);
  EXPECT_EQ(echo.Word(1), KETRA_MAX_DOWNLOAD);
  EXPECT_EQ(Dev(0)->SdkdbgMsg.CmdLen, KETRA_MAX_DOWNLOAD);
  // Any other code sees at most 40,928 bytes.
  const Reply osd = Sdk(0, IOCTL_SET_CH_OSDDATA, std::vector<uint8_t>(50000, 0), 0);
  (void)osd;
  // Only the length that reached the handler matters here, 40,928 of the 50,000 bytes sent, so the
  // request's own result is dropped.
  EXPECT_EQ(Dev(0)->SdkdbgMsg.CmdLen, KETRA_MAX_REQUEST);
  EXPECT_EQ(Dev(0)->SdkdbgMsg.CmdCode, uint32_t{IOCTL_SET_CH_OSDDATA});
}

// Refused and unknown requests must report a returned size of 0 just as a successful empty one
// does. The codes are spelled out in full because one row needs a different request type, 0xAA,
// which Sdk could not send.
TEST_F(Dispatch, RetSizeIsWrittenBackForEveryResult) {
  struct {
    const char* what;
    uint32_t code;
    uint32_t outSize;
    long result;
  } const cases[] = {
      {"inSize 0 outSize 0", KETRA_SDK_CODE(IOCTL_GET_WDM_DEBUGINFO), 0, -EPERM},
      {"no handler 0x24", KETRA_SDK_CODE(0x24), 16, -EINVAL},
      {"no handler 0x33", KETRA_SDK_CODE(0x33), 16, -EINVAL},
      {"no handler beyond the table", KETRA_SDK_CODE(0xC0), 16, -EINVAL},
      {"unknown type", static_cast<uint32_t>(_IOWR(0xAA, 1, S_IRP)), 16, -EINVAL},
      {"IOCTL_NULL", KETRA_SDK_CODE(IOCTL_NULL), 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = Call(0, c.code, {}, c.outSize);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.retSize, 0u);
  }
}

TEST_F(Dispatch, MapTableNeedsEightyBytes) {
  // Five entries of 16 bytes make 80. One byte less is refused outright and does not yield four
  // entries.
  EXPECT_EQ(Sdk(0, IOCTL_GET_MAP_ADDR, {}, 79).result, -EPERM);
  const Reply table = Sdk(0, IOCTL_GET_MAP_ADDR, {}, 128);
  ASSERT_EQ(table.result, 0);
  ASSERT_EQ(table.retSize, 80u);
  EXPECT_EQ(table.retSize / sizeof(_DIRECTADDR), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(table.Word(4 * i), i + 1);   // AddrType
    EXPECT_EQ(table.Word(4 * i + 1), 0u);  // DirectAddr
    EXPECT_NE(table.Word(4 * i + 2), 0u);  // BufferLength
  }
  EXPECT_EQ(table.Word(2), Dev(0)->evDMA.EvBufferLength);  // full ring with SDKCAPS_EV_FULL
  // Nothing was mapped in this test, yet the unmap request still succeeds.
  EXPECT_EQ(Sdk(0, IOCTL_UNMAP_ADDR).result, 0);
}

TEST_F(Dispatch, SuppressedRequestsNeverReachTheDsp) {
  BringUp(0);
  // 0x8127: CmdMsk[0x27] := 1 (suppress IOCTL_SET_CH_VTYPE).
  ASSERT_EQ(Diag(0, IOCTL_DBG_WRITE, Words({0x8127})).result, 0);
  // These counters are single bytes and wrap, which is why the expected values below are cast: 255
  // + 1 must compare as 0.
  const uint8_t queuedBefore = Dev(0)->IdControl.CmdCnt[IOCTL_SET_CH_VTYPE];
  const uint8_t nullsBefore = Dev(0)->SdkdbgMsg.CmdCnt[0];
  EXPECT_EQ(Sdk(0, IOCTL_SET_CH_VTYPE, Words({0, 1})).result, 0);
  EXPECT_EQ(Dev(0)->IdControl.CmdCnt[IOCTL_SET_CH_VTYPE], queuedBefore);
  // A suppressed request is counted under code 0 instead of its own. The caller still sees
  // success, but nothing is queued and the mirrored video type keeps its 0.
  EXPECT_EQ(Dev(0)->SdkdbgMsg.CmdCnt[0], uint8_t(nullsBefore + 1));
  EXPECT_EQ(Dev(0)->MSChState.MainSet[0].VType, 0u);

  // A suppressed download still answers its head.
  ASSERT_EQ(Diag(0, IOCTL_DBG_WRITE, Words({0x8108})).result, 0);
  // The DSP is running, where an ordinary download would return size 0. The 8-byte echo with the
  // first word, 3, and the input length, 12, thus comes from the suppression path.
  const Reply echo = Sdk(0, IOCTL_DOWNLOAD_DSP, Words({3, 0xE0000000, 0}), 8);
  EXPECT_EQ(echo.retSize, 8u);
  EXPECT_EQ(echo.Word(0), 3u);
  EXPECT_EQ(echo.Word(1), 12u);
  ASSERT_EQ(Diag(0, IOCTL_DBG_WRITE, Words({0x80FF})).result, 0);  // all masks back to 0

  // Without the mask the request is queued and mirrored.
  EXPECT_EQ(Sdk(0, IOCTL_SET_CH_VTYPE, Words({0, 2})).result, 0);
  EXPECT_EQ(Dev(0)->IdControl.CmdCnt[IOCTL_SET_CH_VTYPE], uint8_t(queuedBefore + 1));
  EXPECT_EQ(Dev(0)->MSChState.MainSet[0].VType, 2u);
}

TEST_F(Dispatch, DiagnosticRequestsNeedAdministratorRights) {
  // The flag belongs to the simulator, not to this test. The refusal is checked with EXPECT, so
  // the rights are given back even if that check fails.
  ketrasim_set_admin(0);
  EXPECT_EQ(Diag(0, IOCTL_DBG_READ, Words({0}), 16).result, -EPERM);
  ketrasim_set_admin(1);
  const Reply counters = Diag(0, IOCTL_DBG_READ, Words({0}), 16);
  EXPECT_EQ(counters.result, 0);
  EXPECT_EQ(counters.retSize, 16u);
}

TEST_F(Dispatch, BadUserPointersFault) {
  S_IRP irp{};
  // Addresses 8 and 16 are not mapped in a normal process. The three calls break one pointer each:
  // the request block itself, its input buffer, then its output buffer.
  EXPECT_EQ(ketrasim_ioctl(0, KETRA_SDK_CODE(IOCTL_GET_DSP_STATE), reinterpret_cast<void*>(8)), -EFAULT);
  irp.inBuffer = reinterpret_cast<void*>(16);
  irp.inSize = 8;
  EXPECT_EQ(ketrasim_ioctl(0, KETRA_SDK_CODE(IOCTL_GET_DSP_STATE), &irp), -EFAULT);
  // The input side is cleared again so that the output pointer is the only possible cause of the
  // last fault.
  irp.inBuffer = nullptr;
  irp.inSize = 0;
  irp.outBuffer = reinterpret_cast<void*>(16);
  irp.outSize = 4;
  EXPECT_EQ(ketrasim_ioctl(0, KETRA_SDK_CODE(IOCTL_GET_DSP_STATE), &irp), -EFAULT);
}

}  // namespace
}  // namespace ketratest
