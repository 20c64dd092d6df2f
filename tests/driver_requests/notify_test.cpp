// IOCTL_GET_VIDEO_NOTIFY: frame notices (lost, typed, fetched once), the ring position query
// with its wait and time-out, block gathering, and the pictures the firmware writes behind the
// notices.
#include <cerrno>

#include "clipgen.h"
#include "request_fixture.h"
extern "C" {
#include "ketra_setup.h"
}

namespace ketratest {
namespace {

constexpr int kDm648 = 0;
constexpr int kHi3520 = 1;  // BoardType 7: framed preview buffers, semi-planar pictures

class Notify : public SimBus {
 protected:
  static void SetUpTestSuite() {
    StartBus({Board(KETRASIM_ID_DM648, 0, 4), Board(KETRASIM_ID_HI3520, 0x70, 8)});
  }
  static void TearDownTestSuite() { StopBus(); }

  static Reply Fetch(int node, uint32_t flags) {
    return Sdk(node, IOCTL_GET_VIDEO_NOTIFY, Words({flags, 0}), 128);
  }

  static void Notice(int node, uint8_t code, uint32_t channel, uint32_t length, uint8_t type, uint8_t area) {
    std::vector<uint8_t> n = Words({channel, length, type, area});
    Fw(node)->InjectMessage(code, n.data(), 16);
  }

  static _S_VDPACK Record(const Reply& r, size_t i) {
    _S_VDPACK p;
    std::memcpy(&p, &r.out[16 * i], sizeof p);
    return p;
  }
};

TEST_F(Notify, ReplacedNoticesAreCountedAndOnlyTheNewestIsFetched) {
  BringUp(kDm648);
  const DeviceRecord dev = Dev(kDm648);
  EXPECT_EQ(Sdk(kDm648, IOCTL_GET_VIDEO_NOTIFY, Words({2, 0}), 127).result, -EPERM);
  const uint32_t lost = dev->Count[C_LOSTPVERR];
  Notice(kDm648, DSPM_PV_READY, 1, 1000, 0x12, 0);
  Notice(kDm648, DSPM_PV_READY, 1, 2000, 0x12, 1);
  ASSERT_TRUE(WaitFor([&] { return dev->Count[C_LOSTPVERR] == lost + 1; }, kAnswerMs));
  const Reply r = Fetch(kDm648, NOTIFY_PV);
  ASSERT_EQ(r.retSize, 16u);
  EXPECT_EQ(Record(r, 0).Channel, 1u);
  EXPECT_EQ(Record(r, 0).Length, 2000u);
  EXPECT_EQ(Record(r, 0).Address, 1u);  // the area index
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Fetch(kDm648, NOTIFY_PV | NOTIFY_OV | NOTIFY_CP).retSize, 0u);

  // A notice for a channel above 7 is refused.
  const uint32_t errors = dev->Count[C_DSPERR];
  Notice(kDm648, DSPM_OV_READY, 9, 100, 2, 0);
  ASSERT_TRUE(WaitFor([&] { return dev->Count[C_DSPERR] == errors + 1; }, kAnswerMs));
  EXPECT_EQ(dev->Count[C_LASTERR], 37u + (C_DSPERR << 16));
}

TEST_F(Notify, TypedPreviewRecordsCarryTheNoticeWord) {
  BringUp(kDm648);
  Notice(kDm648, DSPM_PV_READY, 0, 500, 0x02, 0);
  Notice(kDm648, DSPM_PV_READY, 3, 600, 0x07, 1);
  Notice(kDm648, DSPM_OV_READY, 2, 700, 0x01, 2);
  ASSERT_TRUE(WaitFor([&] { return (Dev(kDm648)->myDSP.OvDMANotify[2].Channel >> 24) == 0xFF; }, kAnswerMs));
  const Reply r = Fetch(kDm648, NOTIFY_PV | NOTIFY_PV_TYPE | NOTIFY_OV);
  ASSERT_EQ(r.retSize, 48u);
  EXPECT_EQ(Record(r, 0).Channel, 0u);
  EXPECT_EQ(Record(r, 0).VDType, 0x02u);  // DataType, Fromat, Width, Height as sent
  EXPECT_EQ(Record(r, 1).Channel, 3u);
  EXPECT_EQ(Record(r, 1).VDType, 0x07u);
  EXPECT_EQ(Record(r, 2).VDType, uint32_t{VDTYPE_OV_FRAME});
  EXPECT_EQ(Record(r, 2).Channel, 2u);
  EXPECT_EQ(Record(r, 2).Length, 700u);
}

TEST_F(Notify, PositionQueryWaitsForTheDspAndTimesOut) {
  BringUp(kDm648);
  // A stale position before the query: the reply carries the DSP's answer (nothing written
  // yet), so it was built after the answer came, and the answer cleared the query's mark.
  const auto stalePosition = [](ketra_device& d) { d.myDSP.EDMAAddr = 4096; };
  Dev(kDm648).Change(stalePosition);
  const Reply r = Fetch(kDm648, NOTIFY_EVPOS);
  ASSERT_EQ(r.retSize, 16u);
  EXPECT_EQ(Record(r, 0).VDType, uint32_t{VDTYPE_EV_DATA});
  EXPECT_EQ(Record(r, 0).Address, 0u);
  EXPECT_EQ(Dev(kDm648)->myDSP.EDMALeng & 0x1000000u, 0u);

  // A DSP that does not answer: the last position once the driver's 200 ms are over.
  Dev(kDm648).Change(stalePosition);
  ketrasim::FirmwareKnobs silent;
  silent.silent = true;
  Fw(kDm648)->SetKnobs(silent);
  const auto t1 = std::chrono::steady_clock::now();
  const Reply late = Fetch(kDm648, NOTIFY_EVPOS);
  const auto waited = std::chrono::steady_clock::now() - t1;
  ASSERT_EQ(late.retSize, 16u);
  EXPECT_EQ(Record(late, 0).Address, 4096u);
  EXPECT_GE(waited, std::chrono::milliseconds(195));
  EXPECT_LT(waited, std::chrono::milliseconds(kAnswerMs));  // it does give up
}

TEST_F(Notify, BlocksAreGatheredIntoTheSecondHalf) {
  BringUp(kDm648, SDKCAPS_DSPCAPS);  // block mode: no SDKCAPS_EV_FULL
  const DeviceRecord dev = Dev(kDm648);
  uint8_t* ev = dev->evVirt.Ev;
  const uint32_t ring = dev->evDMA.EvBufferLength, half = ring / 2;
  // Two blocks of records {length, channel, start code, ...}; the second holds a zero length
  // after its first record, which ends the statistics walk.
  const std::vector<uint8_t> a = Words({16, 0, 0xF0010000u, 0xAAAAAAAA});
  const std::vector<uint8_t> b = Words({20, 0x11, 0xFD010000u, 1, 2, 0, 0x12, 0xFD010000u});
  std::memcpy(ev + 1000, a.data(), a.size());
  // The second block overlaps its own place in the gathering area: memmove keeps it intact.
  std::memcpy(ev + half + 24, b.data(), b.size());
  ASSERT_EQ(Diag(kDm648, IOCTL_DBG_WRITE, Words({0x105})).result, 0);  // count the records
  const uint32_t lostBefore = dev->Count[C_DSPERR];
  Fw(kDm648)->InjectMessage(DSPM_EV_READY, Words({1000, 16}).data(), 8);
  Fw(kDm648)->InjectMessage(DSPM_EV_READY, Words({half + 24, 32}).data(), 8);
  Fw(kDm648)->InjectMessage(DSPM_EV_READY, Words({ring - 8, 64}).data(), 8);  // outside the ring
  ASSERT_TRUE(WaitFor([&] { return dev->myDSP.EvbPos == 3; }, kAnswerMs))
      << "EvbPos " << dev->myDSP.EvbPos << ", " << StateReport(kDm648);
  EXPECT_EQ(dev->Count[C_DSPERR], lostBefore + 1);
  const Reply r = Fetch(kDm648, NOTIFY_EV);
  ASSERT_EQ(r.retSize, 16u);
  EXPECT_EQ(Record(r, 0).VDType, uint32_t{VDTYPE_EV_DATA});
  EXPECT_EQ(Record(r, 0).Length, 48u);
  EXPECT_EQ(std::memcmp(ev + half, a.data(), 16), 0);
  EXPECT_EQ(std::memcmp(ev + half + 16, b.data(), 32), 0);
  EXPECT_EQ(dev->myDSP.EvbPos, 0u);
  EXPECT_EQ(dev->MSChState.MainStreamC[0], 8u);
  EXPECT_EQ(dev->MSChState.SubcStreamC[1], 12u);
  EXPECT_EQ(dev->MSChState.SubcStreamC[2], 0u);  // behind the zero length
  EXPECT_EQ(Fetch(kDm648, NOTIFY_EV).retSize, 0u);
}

TEST_F(Notify, DebugReportIsCopiedOnce) {
  BringUp(kDm648);  // the firmware's start text is an unfetched report
  const Reply r = Fetch(kDm648, NOTIFY_DEBUG);
  ASSERT_EQ(r.retSize, 16u);
  EXPECT_EQ(Record(r, 0).VDType, uint32_t{VDTYPE_DSP_DEBUG});
  EXPECT_EQ(Record(r, 0).Address, KETRA_DEBUG_NOTIFY_OFFSET);
  EXPECT_EQ(Record(r, 0).Length, 72u);
  EXPECT_EQ(Fetch(kDm648, NOTIFY_DEBUG).retSize, 0u);
}

TEST_F(Notify, CapturedPictureComesWithItsNotice) {
  BringUp(kDm648);
  ASSERT_EQ(Sdk(kDm648, IOCTL_CAPTURE_IMAGE, Words({1, 1, 0, 0x00050000})).result, 0);
  Reply r;
  ASSERT_TRUE(
      WaitFor([&] { return (r = Fetch(kDm648, NOTIFY_CP | NOTIFY_CP_TYPE)).retSize == 16u; }, kAnswerMs));
  const _S_VDPACK p = Record(r, 0);
  EXPECT_EQ(p.VDType & 0xFF, uint32_t{VDTYPE_CP_FRAME});
  EXPECT_EQ(p.Channel, 1u);
  EXPECT_EQ(p.Address, 704u * 576 * 3 / 2);  // the SDK takes the length from this word
  // The picture is the pattern with a readable counter; the heartbeat counts it.
  EXPECT_GE(
      vx_clip_read_counter(BusRead(g_DriverInfo.paCpBuffer.LowPart, 704 * 576 * 3 / 2).data(), 704, 704, 576),
      0);
  EXPECT_TRUE(WaitFor([&] { return Dev(kDm648)->myDSP.DMAState.ODMANum[1] == 1u; }, kAnswerMs));
}

TEST_F(Notify, ImageStreamPicturesLandInTheChannelsOvPiece) {
  BringUp(kDm648);
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_IMAGESTREAM, Words({1, 1, 25, 2})).result, 0);
  Reply r;
  ASSERT_TRUE(
      WaitFor([&] { return (r = Fetch(kDm648, NOTIFY_OV | NOTIFY_OV_TYPE)).retSize >= 16u; }, kAnswerMs));
  ASSERT_EQ(Sdk(kDm648, IOCTL_SET_CH_IMAGESTREAM, Words({1, 0, 0, 2})).result, 0);
  EXPECT_EQ(Record(r, 0).Channel, 1u);
  EXPECT_EQ(Record(r, 0).VDType & 0xF, 2u);  // CIF, the image format asked for
  EXPECT_EQ(Record(r, 0).Length, 352u * 288 * 3 / 2);
  EXPECT_EQ((Dev(kDm648)->MSChState.ChState[1] >> 28) & 0xF, 0u);  // mirrored off again
  // Piece 1 of the Ov buffer (811,008-byte pieces on this board) holds the picture.
  EXPECT_GE(
      vx_clip_read_counter(BusRead(Dev(kDm648)->evDMA.paOvBuffer.LowPart + 811008, 352 * 288 * 3 / 2).data(),
                           352, 352, 288),
      0);
}

TEST_F(Notify, FramedPreviewBuffersOnTheHi3520) {
  BringUp(kHi3520);
  const DeviceRecord dev = Dev(kHi3520);
  const uint32_t size = 352 * 288 * 3 / 2;
  // A sub-area of the CIF buffer that holds two framed buffers, as the SDK reserves it.
  const Reply slot =
      Sdk(kHi3520, IOCTL_SET_DMA_PADDR, Words({2, 0x21, 25, 2, 352, 288, 0, 4096, 2 * (size + 32)}), 16);
  ASSERT_EQ(slot.result, 0);
  ASSERT_GE(slot.Word(1), 2 * (size + 32));
  ASSERT_EQ(Sdk(kHi3520, IOCTL_SET_CH_PREVIEW, Words({2, 1})).result, 0);
  std::vector<_S_VDPACK> seen;
  ASSERT_TRUE(WaitFor(
      [&] {
        const Reply r = Fetch(kHi3520, NOTIFY_PV | NOTIFY_PV_TYPE);
        for (uint32_t i = 0; i < r.retSize / 16; ++i) seen.push_back(Record(r, i));
        return seen.size() >= 2;
      },
      2000));
  ASSERT_EQ(Sdk(kHi3520, IOCTL_SET_CH_PREVIEW, Words({2, 0})).result, 0);
  EXPECT_EQ(seen[0].Channel, 2u);
  EXPECT_EQ(seen[0].VDType & 0xF, 2u);  // CIF
  EXPECT_EQ(seen[0].Length, size);
  EXPECT_NE(seen[0].Address, seen[1].Address);  // buffers A and B in turn
  const std::vector<uint8_t> bytes =
      BusRead(dev->evDMA.phyAddrCIFBuffer.LowPart + slot.Word(0), 2 * (size + 32));
  const uint8_t* area = bytes.data();
  for (int buffer = 0; buffer < 2; ++buffer) {
    const uint8_t* header = area + buffer * (size + 32);
    const uint8_t* trailer = header + 24 + size;
    EXPECT_EQ(header[0] | header[1] << 8, 0x00FF);
    EXPECT_EQ(header[4], 2);
    EXPECT_EQ(trailer[0] | trailer[1] << 8, 0x01FE);
    EXPECT_EQ(trailer[5], header[5]);
    EXPECT_GE(vx_clip_read_counter(header + 24, 352, 352, 288), 0);
  }
}

}  // namespace
}  // namespace ketratest
