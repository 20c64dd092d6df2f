// Event counters of the display slots, published once a second on the SDK's message queue.
#include <cstring>

#include "marvane/ShowMotor.h"

int CShowMotor::CountEvent(int slot, uint32_t code) {
  if (code >= kEventCodes || !ValidSlot(slot)) return -1;
  // Not locked: an increment racing with the send may land in the next second's counts.
  uint8_t& counter = m_core.events[code][slot];
  __atomic_store_n(&counter, static_cast<uint8_t>(__atomic_load_n(&counter, __ATOMIC_RELAXED) + 1),
                   __ATOMIC_RELAXED);
  return 0;
}

void CShowMotor::SendEventCounters() {
  for (int code = 0; code < kEventCodes; ++code) {
    for (int slot = 0; slot < kMaxSlots; ++slot) {
      uint8_t& counter = m_core.events[code][slot];
      m_core.eventSnapshot[code][slot] = __atomic_exchange_n(&counter, 0, __ATOMIC_RELAXED);
    }
  }
  SendMsgQueue(&m_core.eventSnapshot[0][0]);
}
