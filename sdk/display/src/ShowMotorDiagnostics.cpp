// Diagnostic flags, raw views and the lock probe read by the monitor's debug requests.
#include <unistd.h>

#include "marvane/ShowMotor.h"

// The upper 16 bits choose the command. For command 1, bits 0-3 give the flag, bits 4-11 the slot,
// and a bit set in 12-15 means all channels: 0x00010021 sets the flag of slot 2, 0x00011000 clears
// it everywhere. Unknown commands return 0 as well.
int CShowMotor::DebugCommand(uint32_t command) {
  switch (command >> 16) {
    case 1: {
      const int slot = static_cast<int>((command >> 4) & 0xFF);
      // Checked even when the flag goes to all channels.
      if (slot >= m_core.slotCount) return -1;
      const uint32_t value = (command & 0xF) != 0 ? 1 : 0;
      if (command & 0xF000) {
        for (ShowChannel& channel : m_channels) channel.debugFlag = value;
      } else {
        m_channels[slot].debugFlag = value;
      }
      return 0;
    }
    case 4:
      m_core.diagnosticFlag = (command & 0xFF) != 0 ? 1 : 0;
      return 0;
    default:
      return 0;
  }
}

// Hands out pointers into the live object, not copies, so the contents can change while they are
// read. An unknown view or invalid slot still returns 0, with a null address and size 0.
int CShowMotor::GetDebugView(uint32_t view, int slot, void** address, uint32_t* size) {
  void* where = nullptr;
  uint32_t bytes = 0;
  switch (view) {
    case VIEW_PREVIEWING:
      where = m_previewing;
      bytes = sizeof m_previewing;
      break;
    case VIEW_RESTART_PENDING:
      where = m_restartPending;
      bytes = sizeof m_restartPending;
      break;
    case VIEW_LOCK_PROBE:
      usleep(1);
      ProbeLocks();
      where = m_lockProbe;
      bytes = sizeof m_lockProbe;
      break;
    case VIEW_RECTS_AND_MAP:
      where = &m_rects;
      bytes = sizeof m_rects;
      break;
    case VIEW_SLOT_MAP:
      where = m_rects.slotMap;
      bytes = sizeof m_rects.slotMap;
      break;
    case VIEW_SLOT:
      if (ValidSlot(slot)) {
        where = &m_channels[slot];
        bytes = sizeof(ShowChannel);
      }
      break;
    case VIEW_ENGINE:
      where = &m_core;
      bytes = sizeof m_core;
      break;
    default:
      break;
  }
  if (address != nullptr) *address = where;
  if (size != nullptr) *size = bytes;
  return 0;
}

void CShowMotor::ProbeLocks() {
  // 1 where the mutex is held by someone, else 0 (the probe releases what it took).
  auto probe = [](pthread_mutex_t* mutex) -> int32_t {
    // Trying instead of waiting keeps the probe from blocking on a held lock.
    if (pthread_mutex_trylock(mutex) != 0) return 1;
    pthread_mutex_unlock(mutex);
    return 0;
  };
  for (int32_t& entry : m_lockProbe) entry = 0;
  m_lockProbe[0] = probe(&m_core.sdlMutex);
  // This mutex is recursive, so it reads 0 when the probing thread itself holds it.
  m_lockProbe[1] = probe(&m_core.restartMutex);
  m_lockProbe[2] = probe(&m_core.probeMutex);
  // Slot n lands in entry 3 + n; entries past the last slot stay 0.
  for (int slot = 0; slot < m_core.slotCount; ++slot)
    m_lockProbe[3 + slot] = probe(&m_channels[slot].slotMutex);
}
