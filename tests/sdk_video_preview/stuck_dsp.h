// A simulated DSP that takes no command for a while: its running previews go on being written,
// but nothing sent to it meanwhile (a preview's start or stop) is taken until it is let go.
#pragma once

#include "ketrasim_firmware.h"

namespace pv {

// The firmware of a device's node takes no command while this lives.
class StuckDsp {
 public:
  explicit StuckDsp(int node) : m_firmware(ketrasim::FirmwareOfNode(node)) {
    m_normal = m_firmware->Knobs();
    ketrasim::FirmwareKnobs knobs = m_normal;
    knobs.stuckMailbox = true;
    m_firmware->SetKnobs(knobs);
  }
  ~StuckDsp() { m_firmware->SetKnobs(m_normal); }
  StuckDsp(const StuckDsp&) = delete;
  StuckDsp& operator=(const StuckDsp&) = delete;

 private:
  ketrasim::DspFirmware* m_firmware;
  ketrasim::FirmwareKnobs m_normal;
};

}  // namespace pv
