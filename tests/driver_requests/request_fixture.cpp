#include "request_fixture.h"

namespace ketratest {
namespace {

void LockRecord(ketra_device* dev) {
  my_spin_lock_bh(&dev->IntDpcSpinlock);
  my_spin_lock_bh(&dev->TmrDpcSpinlock);
  my_spin_lock_bh(&dev->HardwareSpinlock);
}

void UnlockRecord(ketra_device* dev) {
  my_spin_unlock_bh(&dev->HardwareSpinlock);
  my_spin_unlock_bh(&dev->TmrDpcSpinlock);
  my_spin_unlock_bh(&dev->IntDpcSpinlock);
}

}  // namespace

RecordCopy::RecordCopy(ketra_device* dev) {
  std::memset(&copy_, 0, sizeof copy_);
  const auto* from = reinterpret_cast<const uint8_t*>(dev);
  auto* to = reinterpret_cast<uint8_t*>(&copy_);
  const size_t locks = offsetof(ketra_device, IntDpcSpinlock), info = offsetof(ketra_device, GlobleInfo);
  LockRecord(dev);
  std::memcpy(to, from, locks);
  std::memcpy(to + info, from + info, offsetof(ketra_device, pci) - info);
  std::memcpy(copy_.base, dev->base, sizeof copy_.base);
  std::memcpy(copy_.phys_base, dev->phys_base, sizeof copy_.phys_base);
  std::memcpy(copy_.base_size, dev->base_size, sizeof copy_.base_size);
  std::memcpy(copy_.Phys_Addr, dev->Phys_Addr, sizeof copy_.Phys_Addr);
  copy_.evVirt = dev->evVirt;
  UnlockRecord(dev);
}

void DeviceRecord::Change(const std::function<void(ketra_device&)>& change) const {
  LockRecord(dev_);
  change(*dev_);
  UnlockRecord(dev_);
}

std::vector<uint8_t> BusRead(uint32_t busAddress, uint32_t n) {
  std::vector<uint8_t> bytes(n);
  EXPECT_EQ(ketrasim_dma_read(busAddress, bytes.data(), n), 0) << std::hex << busAddress;
  return bytes;
}

void BusFill(uint32_t busAddress, uint32_t n, uint8_t value) {
  const std::vector<uint8_t> bytes(n, value);
  EXPECT_EQ(ketrasim_dma_write(busAddress, bytes.data(), n), 0) << std::hex << busAddress;
}

ketrasim_board_config Board(uint32_t pciId, uint32_t strap, uint32_t channels) {
  ketrasim_board_config board;
  ketrasim_board_defaults(&board, pciId);
  board.strap = strap;
  board.dsps = 1;
  board.channels = channels;
  return board;
}

void SimBus::StartBus(std::initializer_list<ketrasim_board_config> boards) {
  ketrasim_config config{};
  for (const ketrasim_board_config& b : boards) config.board[config.board_count++] = b;
  ketrasim_set_firmware(ketrasim::FirmwareOps());
  ketrasim_set_admin(1);
  ASSERT_EQ(ketrasim_start_config(&config), config.board_count);
  for (int node = 0; node < config.board_count; ++node) ASSERT_EQ(ketrasim_open(node), 0);
}

void SimBus::StopBus() {
  for (int node = 0; node < ketrasim_node_count(); ++node) ketrasim_release(node);
  ketrasim_stop();
}

void SimBus::TearDown() {
  for (int node = 0; node < ketrasim_node_count(); ++node)
    if (Fw(node)) Fw(node)->SetKnobs({});
  ketrasim_set_admin(1);
}

Reply SimBus::Call(int node, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize) {
  Reply reply;
  std::vector<uint8_t> input(in);
  reply.out.assign(outSize, 0);
  S_IRP irp{};
  irp.inBuffer = input.empty() ? nullptr : input.data();
  irp.inSize = static_cast<uint32_t>(input.size());
  irp.outBuffer = reply.out.empty() ? nullptr : reply.out.data();
  irp.outSize = outSize;
  irp.retSize = 0xDEADBEEF;  // the driver always writes it back
  reply.result = ketrasim_ioctl(node, code, &irp);
  reply.retSize = irp.retSize;
  return reply;
}

uint32_t SimBus::DdrAddress(int node) {
  switch (Dev(node)->GlobleInfo.DspType) {
    case KETRA_DSP_DM642:
      return 0x80100000;
    case KETRA_DSP_DM648:
    case KETRA_DSP_HI3511:
      return 0xE0100000;
    default:
      return 0xC0100000;
  }
}

bool SimBus::Start(int node, int ms) {
  const std::vector<uint8_t> stop = Words({0xFFFFFFFF});
  EXPECT_EQ(Sdk(node, IOCTL_SET_DMA_CLOSE, stop, 4).result, 0);
  EXPECT_EQ(Sdk(node, IOCTL_RESET_DSP).result, 0);
  std::vector<uint8_t> section = Words({0, DdrAddress(node)});
  section.resize(8 + 1024, 0x5A);
  const Reply echo = Sdk(node, IOCTL_DOWNLOAD_DSP, section, 8);
  EXPECT_EQ(echo.result, 0);
  EXPECT_EQ(echo.retSize, 8u);
  EXPECT_EQ(Sdk(node, IOCTL_INT_TO_DSP).result, 0);
  return WaitFor([&] { return Sdk(node, IOCTL_GET_DSP_STATE, {}, 4).Word(0) == DSP_ST_RUNNING; }, ms);
}

std::string SimBus::StateReport(int node) {
  const DeviceRecord dev = Dev(node);
  return testing::PrintToString(dev->myDSP.DSPState) + " state, mailbox lengths " +
         testing::PrintToString(KETRAX_ReadWriteMailLen(dev, 0, 0, 0)) + "/" +
         testing::PrintToString(KETRAX_ReadWriteMailLen(dev, 0, 1, 0)) + ", batches read " +
         testing::PrintToString(dev->Count[C_RECVPKT]) + ", firmware running " +
         testing::PrintToString(Fw(node) && Fw(node)->Running());
}

void SimBus::BringUp(int node, uint32_t sdkCaps) {
  ASSERT_EQ(Sdk(node, IOCTL_GET_WDM_VER, Words({0x02010000, 0, sdkCaps, 0}), 128).result, 0);
  ASSERT_TRUE(Start(node, 3000)) << "node " << node << " did not reach DSP_ST_RUNNING: " << StateReport(node);
  ASSERT_EQ(Sdk(node, IOCTL_SET_DMA_VADDR).result, 0);
  ASSERT_EQ(Sdk(node, IOCTL_SET_DMA_OADDR).result, 0);
  ASSERT_TRUE(Idle(node));
}

bool SimBus::Idle(int node) {
  const DeviceRecord dev = Dev(node);
  return WaitFor(
      [&] {
        return dev->TmControl.AddCmdPos == 0 && KETRAX_ReadWriteMailLen(dev, 0, 0, 0) == 0 &&
               KETRAX_ReadWriteMailLen(dev, 0, 1, 0) == 0;
      },
      2000);
}

}  // namespace ketratest
