// DSP-to-host batches are outside input: each fuzz input is one batch in mailbox 1 of a
// simulated DM648, parsed by the driver's bottom-half routine with message tracing and stream
// statistics on, followed by a fetch of every notice (block gathering included).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ketra_ioctl.h"
#include "ketrasim/ketrasim.h"
extern "C" {
#include "ketra_device.h"
}

namespace {

ketrasim_dsp* g_dsp = nullptr;
ketra_device* g_device = nullptr;

// A firmware stand-in that only remembers its DSP: the fuzzer itself plays the DSP.
void* Attach(ketrasim_dsp* dsp) {
  g_dsp = dsp;
  return dsp;
}
const ketrasim_fw_ops kOps = {Attach, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ketrasim_config config{};
  config.board_count = 1;
  ketrasim_board_defaults(&config.board[0], KETRASIM_ID_DM648);
  ketrasim_set_firmware(&kOps);
  if (ketrasim_start_config(&config) != 1 || ketrasim_open(0) != 0) __builtin_trap();
  g_device = ketrasim_node_device(0);
  g_device->myDSP.DSPState = DSP_ST_RUNNING;
  g_device->GlobleInfo.SDKCaps = 0;       // block mode: stream notices are queued
  g_device->myDSP.DBGMode = 0x20 | 0x40;  // message trace and stream statistics
  std::memset(g_device->IdControl.DspMsk, 0x4, sizeof g_device->IdControl.DspMsk);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t n = size < MBX_RX_SIZE ? static_cast<uint32_t>(size) : MBX_RX_SIZE;
  const uint32_t base = ketrasim_dsp_mailbox_base(g_dsp);
  const uint8_t length[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  ketrasim_dsp_write(g_dsp, base + MBX_RX_DATA, data, n);
  ketrasim_dsp_write(g_dsp, base + MBX_RX_LEN, length, sizeof length);
  GetCmdFromMailBox(g_device);
  if (g_device->myDSP.DSPState < DSP_ST_PROBED) g_device->myDSP.DSPState = DSP_ST_RUNNING;

  uint32_t flags[2] = {0xFF, 0};
  uint8_t out[KETRA_NOTIFY_OUT];
  S_IRP irp{};
  irp.inBuffer = flags;
  irp.inSize = sizeof flags;
  irp.outBuffer = out;
  irp.outSize = sizeof out;
  ketrasim_ioctl(0, KETRA_SDK_CODE(IOCTL_GET_VIDEO_NOTIFY), &irp);
  return 0;
}
