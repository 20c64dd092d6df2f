// The monitor's debug requests as both network libraries answer them: the command numbers they
// share with the player, and the copy of an answer into the request record.
#pragma once

#include <cstdint>
#include <cstring>

#include "pelmor.h"

namespace netwire {

enum DebugCommand : uint8_t {
  DBG_GET_OBJECT = 2,
  DBG_GET_NETERR = 3,
  DBG_GET_NETERR_ALL = 4,
  DBG_GET_RECORD = 6,
  DBG_GET_FLUENCY = 7,
  DBG_GET_RECORD_ALL = 8,
  DBG_GET_FLUENCY_ALL = 9,
  DBG_GET_THREADINDEX = 10,
  DBG_GET_THREADINDEX_ALL = 11,
  DBG_SET_RECORD = 134,
  DBG_RESET_FLUENCY = 135,
  DBG_SET_RECORD_ALL = 136,
  DBG_RESET_FLUENCY_ALL = 137,
};

// Copies at most the requester's room (and the record's buffer) of an answer.
inline void AnswerDebug(DebugInfo* info, const void* bytes, uint32_t size) {
  uint32_t n = info->dwOutLen < size ? info->dwOutLen : size;
  if (n > sizeof info->pcOutBuf) n = sizeof info->pcOutBuf;
  memcpy(info->pcOutBuf, bytes, n);
  info->dwRetNum = n;
}

}  // namespace netwire
