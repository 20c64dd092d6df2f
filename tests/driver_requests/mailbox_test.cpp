// The mailbox: queue gates, batches with their link bytes, the timer's back-off on a busy
// mailbox, the firmware taking a batch, DSP message parsing and the Hi3520 logo cache.
#include "request_fixture.h"

namespace ketratest {
namespace {

constexpr int kDm648 = 0;
constexpr int kHi3520 = 1;  // BoardType 7

class Mailbox : public SimBus {
 protected:
  static void SetUpTestSuite() {
    StartBus({Board(KETRASIM_ID_DM648, 0, 4), Board(KETRASIM_ID_HI3520, 0x70, 8)});
  }
  static void TearDownTestSuite() { StopBus(); }

  static uint32_t TxLen(int node) { return KETRAX_ReadWriteMailLen(Dev(node), 0, 0, 0); }

  // Mailbox 0 data as the diagnostic mailbox read (command 17) shows it.
  static std::vector<uint8_t> Mailbox0(int node, uint32_t n) {
    const Reply r = Diag(node, IOCTL_DBG_WRITE, Words({17, 0, n}), n);
    EXPECT_EQ(r.retSize, n);
    return r.out;
  }

  // Running, idle, and with the firmware no longer taking host batches.
  void StuckAndIdle(int node) {
    BringUp(node);
    Fw(node)->SetKnobs(ketrasim::FirmwareKnobs{false, true});
  }
};

TEST_F(Mailbox, CommandsAreQueuedOnlyInTheirStates) {
  const DeviceRecord dev = Dev(kDm648);
  ASSERT_EQ(Sdk(kDm648, IOCTL_RESET_DSP).result, 0);
  const uint8_t data[4] = {};
  struct {
    uint32_t state, code;
    int queued;
    uint32_t sdkErrors;
  } const cases[] = {
      {DSP_ST_RESET, DSPC_QUERY_INFO, 0, 0},
      {DSP_ST_STARTED, DSPC_QUERY_INFO, 0, 0},
      {DSP_ST_ANSWERED, 0x12, 0, 0},
      {DSP_ST_ANSWERED, DSPC_QUERY_INFO, 1, 0},
      {DSP_ST_RUNNING, IOCTL_SET_CH_VTYPE, 1, 0},
      {DSP_ST_RUNNING, 0xC0, 0, 1},
      {DSP_ST_CLOSED, IOCTL_SET_CH_VTYPE, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " code " << c.code);
    dev.Change([&](ketra_device& d) { KetraSetDspState(&d, c.state); });
    const uint32_t ok = dev->Count[C_CMDOK], errors = dev->Count[C_SDKERR];
    EXPECT_EQ(AddCmdToTimer(dev, c.code, data, sizeof data), c.queued);
    EXPECT_EQ(dev->Count[C_CMDOK], ok + c.queued);
    EXPECT_EQ(dev->Count[C_SDKERR], errors + c.sdkErrors);
  }
  // A queue that cannot take the message is refused and counted.
  const uint32_t failed = dev->Count[C_CMDFAIL];
  std::vector<uint8_t> big(MBX_TX_SIZE, 0);
  EXPECT_EQ(AddCmdToTimer(dev, IOCTL_SET_CH_OSDDATA, big.data(), MBX_TX_SIZE - 8), 0);
  EXPECT_EQ(dev->Count[C_CMDFAIL], failed + 1);
}

TEST_F(Mailbox, QueuedCommandsGoOutAsOneBatchWithLinkBytes) {
  StuckAndIdle(kDm648);
  // The first command occupies mailbox 0; the firmware never takes it.
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_VTYPE, Words({0, 1})).result, 0);
  ASSERT_TRUE(WaitFor([&] { return TxLen(kDm648) == 16u; }, kAnswerMs));
  // Two commands of 8 data bytes wait in the queue behind it.
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_VTYPE, Words({1, 1})).result, 0);
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_VTYPE, Words({2, 2})).result, 0);
  EXPECT_EQ(Dev(kDm648)->TmControl.AddCmdPos, 32u);
  EXPECT_EQ(Dev(kDm648)->TmControl.LastCmdPos, 16u);
  // Take the first batch as the DSP would; the timer sends the queue as one batch.
  KETRAX_ReadWriteMailLen(Dev(kDm648), 1, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return TxLen(kDm648) == 32u; }, kAnswerMs));
  const std::vector<uint8_t> batch = Mailbox0(kDm648, 32);
  EXPECT_EQ(batch[0], IOCTL_SET_CH_VTYPE);
  EXPECT_EQ(batch[1], MSG_LINK_MORE);
  EXPECT_EQ(batch[2] | batch[3] << 8, 8);
  EXPECT_EQ(batch[8], 1);  // channel word of the first
  EXPECT_EQ(batch[16], IOCTL_SET_CH_VTYPE);
  EXPECT_EQ(batch[17], MSG_LINK_LAST);
  EXPECT_EQ(batch[24], 2);
  EXPECT_EQ(Dev(kDm648)->TmControl.AddCmdPos, 0u);

  // Once the firmware takes batches again the mailbox empties.
  Fw(kDm648)->SetKnobs({});
  EXPECT_TRUE(WaitFor([&] { return TxLen(kDm648) == 0u; }, kAnswerMs));
}

TEST_F(Mailbox, BusyMailboxBacksOffUpToFiftyTicks) {
  StuckAndIdle(kDm648);
  const DeviceRecord dev = Dev(kDm648);
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_VTYPE, Words({0, 1})).result, 0);
  ASSERT_TRUE(WaitFor([&] { return TxLen(kDm648) != 0u; }, kAnswerMs));
  const uint32_t busy = dev->Count[C_DSPBUSY];
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_VTYPE, Words({1, 1})).result, 0);
  // Delays 5, 10, ... 50 ticks (275 ms for the first ten rings), then 50 each.
  ASSERT_TRUE(WaitFor([&] { return dev->TmControl.TimerCnt == KETRA_TIMER_MAX_STEP; }, 2000));
  const uint32_t afterTen = dev->Count[C_DSPBUSY] - busy;
  EXPECT_GE(afterTen, 10u);
  EXPECT_LE(afterTen, 12u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint32_t inHalfSecond = dev->Count[C_DSPBUSY] - busy - afterTen;
  EXPECT_GE(inHalfSecond, 3u);  // about every 50 ms, not every 5
  EXPECT_LE(inHalfSecond, 14u);
  EXPECT_EQ(dev->TmControl.TimerCnt, KETRA_TIMER_MAX_STEP);

  // The firmware takes the batch: the queue drains and the back-off starts again from 0.
  Fw(kDm648)->SetKnobs({});
  EXPECT_TRUE(Idle(kDm648));
  EXPECT_EQ(dev->TmControl.TimerCnt, 0u);
  EXPECT_EQ(dev->MSChState.MainSet[1].VType, 1u);
}

TEST_F(Mailbox, DspMessagesFillTheRecord) {
  BringUp(kDm648);
  const DeviceRecord dev = Dev(kDm648);
  // A 36-byte version message sets DSPCaps.
  const std::vector<uint8_t> version = Words({0x11, 0x22, 1, 1, 4, 4, 0, 0, 0x55});
  Fw(kDm648)->InjectMessage(DSPM_VERSION, version.data(), static_cast<uint16_t>(version.size()));
  ASSERT_TRUE(WaitFor([&] { return dev->myDSP.DSPCaps == 0x55u; }, kAnswerMs));
  EXPECT_EQ(dev->myDSP.DSPVer[1], 0x22u);
  EXPECT_EQ(dev->myDSP.DSPState, uint32_t{DSP_ST_RUNNING});

  struct {
    uint8_t code;
    uint32_t errorCode;
  } const bad[] = {{0x99, 39}, {0xC5, 39}};
  for (const auto& b : bad) {
    SCOPED_TRACE(int{b.code});
    const uint32_t errors = dev->Count[C_DSPERR];
    Fw(kDm648)->InjectMessage(b.code, nullptr, 0);
    ASSERT_TRUE(WaitFor([&] { return dev->Count[C_DSPERR] > errors; }, kAnswerMs));
    EXPECT_EQ(dev->Count[C_LASTERR], b.errorCode + (C_DSPERR << 16));
  }

  // Signal and statistics replies land in MSChState.
  const std::vector<uint8_t> signal = Words({0x00400000, 1, 0, 1});
  Fw(kDm648)->InjectMessage(DSPM_CH_SIGNAL, signal.data(), static_cast<uint16_t>(signal.size()));
  ASSERT_TRUE(
      WaitFor([&] { return dev->MSChState.Signal[1] == 1u && dev->MSChState.Signal[3] == 1u; }, kAnswerMs));

  // An audio-out buffer beyond the BAR 3 window is refused.
  const uint32_t window = dev->base_size[3];
  const std::vector<uint8_t> aout = Words({0xE0800000u, window + 4096});
  const uint32_t errors = dev->Count[C_DSPERR];
  Fw(kDm648)->InjectMessage(DSPM_AOUT_BUFFER, aout.data(), static_cast<uint16_t>(aout.size()));
  ASSERT_TRUE(WaitFor([&] { return dev->Count[C_DSPERR] > errors; }, kAnswerMs));
  EXPECT_EQ(dev->Count[C_LASTERR], 41u + (C_DSPERR << 16));
  EXPECT_LE(dev->evDMA.ATBufferLength, window);
}

TEST_F(Mailbox, DspErrorTextIsNeverAFormat) {
  BringUp(kDm648);
  const DeviceRecord dev = Dev(kDm648);
  while (Sdk(kDm648, IOCTL_GET_DSP_DEBUG, {}, 136).Word(1) != 0) {
  }
  std::vector<uint8_t> report = Words({DSPDBG_ADDR_TEXT, 42, 0x2A, 7});
  const char text[] = "v=%d %s %n h=%04x %lu";
  report.resize(16 + DSPDBG_TEXT_BYTES, 0);
  std::memcpy(&report[16], text, sizeof text);
  const uint32_t serial = dev->DebugMsg.Serial;
  Fw(kDm648)->InjectMessage(DSPM_DEBUG_INFO, report.data(), static_cast<uint16_t>(report.size()));
  ASSERT_TRUE(WaitFor([&] { return dev->DebugMsg.Serial == serial + 1; }, kAnswerMs));
  std::string log;
  for (;;) {
    const Reply r = Sdk(kDm648, IOCTL_GET_DSP_DEBUG, {}, 136);
    if (r.Word(1) == 0) break;
    log.append(reinterpret_cast<const char*>(&r.out[8]), r.Word(1));
  }
  EXPECT_NE(log.find("v=42 %s %n h=002a %lu"), std::string::npos) << log;
}

TEST_F(Mailbox, LogoDataAndEnableLeaveAsOneBatchFromTheCache) {
  StuckAndIdle(kHi3520);
  const DeviceRecord dev = Dev(kHi3520);
  const uint32_t chState = dev->MSChState.ChState[0];
  std::vector<uint8_t> logo = Words({0, 0, 16, 16});
  logo.resize(64, 0x3C);
  ASSERT_EQ(Sdk(kHi3520, IOCTL_SET_CH_LOGODATA, logo).result, 0);
  ASSERT_EQ(Sdk(kHi3520, IOCTL_SET_CH_LOGO, Words({0, 1})).result, 0);
  // The cache keeps its lengths in the device record, not in the mappable Ov buffer.
  EXPECT_EQ(KETRA_LOGO_STATE(dev)->len[0] + 0u, 72u);
  ASSERT_TRUE(WaitFor([&] { return TxLen(kHi3520) == 88u; }, kAnswerMs));
  const std::vector<uint8_t> batch = Mailbox0(kHi3520, 88);
  EXPECT_EQ(batch[0], DSPC_SET_LOGO_DATA);
  EXPECT_EQ(batch[1], MSG_LINK_MORE);
  EXPECT_EQ(batch[2] | batch[3] << 8, 64);
  EXPECT_EQ(batch[8 + 20], 0x3C);
  EXPECT_EQ(batch[72], DSPC_SET_LOGO);
  EXPECT_EQ(batch[73], MSG_LINK_LAST);
  EXPECT_EQ(batch[74], 8);
  EXPECT_EQ(batch[80], 0);  // channel
  EXPECT_EQ(batch[84], 1);  // on
  EXPECT_EQ(KETRA_LOGO_STATE(dev)->len[0] + 0u, 0u);
  EXPECT_EQ(dev->MSChState.ChState[0], chState);  // cached commands mirror nothing
}

TEST_F(Mailbox, ChannelSettingsAreMirrored) {
  BringUp(kDm648);
  const DeviceRecord dev = Dev(kDm648);
  struct {
    uint32_t nr;
    std::vector<uint8_t> in;
    std::function<bool()> check;
  } const cases[] = {
      {IOCTL_SET_CH_CAPTURE, Words({0x12, 1}), [&] { return dev->MSChState.SubChSet[2].SubECState == 1; }},
      {IOCTL_SET_CH_CAPTURE, Words({1, 1}), [&] { return (dev->MSChState.ChState[1] >> 4 & 0xF) == 1; }},
      {IOCTL_SET_CH_PREVIEW, Words({3, 1}), [&] { return (dev->MSChState.ChState[3] & 0xF) == 1; }},
      {IOCTL_SET_CH_ENCODER, Words({0, 2, 25, 50, 20, 0x12}),
       [&] {
         return dev->MSChState.MainSet[0].IFmintv == 50 && dev->MSChState.MainSet[0].BitRateM == 0x1214;
       }},
      {IOCTL_SET_CH_VPARA, Words({2, 1, 2, 3, 4}),
       [&] { return dev->MSChState.MainSet[2].BCCH == 0x01020304u; }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sdk(kDm648, c.nr, c.in).result, 0);
    EXPECT_TRUE(c.check()) << "nr " << c.nr;
  }
  // A channel word that is neither main nor sub stream is counted, and the request still succeeds.
  const uint32_t errors = dev->Count[C_SDKERR];
  EXPECT_EQ(Sdk(kDm648, IOCTL_SET_CH_CAPTURE, Words({0x22, 1})).result, 0);
  EXPECT_EQ(dev->Count[C_SDKERR], errors + 1);
  EXPECT_EQ(dev->Count[C_LASTERR], 47u + (C_SDKERR << 16));
}

}  // namespace
}  // namespace ketratest
