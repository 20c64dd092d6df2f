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
  // Frames lost on their way, u32 counts. Server: per stream (index) the frames dropped at the
  // queue for want of room, refused at the queue until the next key frame, cut at a sink's send,
  // skipped at a sink until the next key frame (16 bytes). Client: per preview handle (index)
  // the frames missing before they reached the preview (given up by the UDP reassembly, and the
  // gaps in the sequence numbers of their heads beyond those), refused by the preview's ring,
  // refused by the player (12 bytes).
  DBG_GET_DROPS = 21,
  DBG_GET_DROPS_ALL = 22,  // the same for indices 0..index
  // Server only: per sink slot of the stream (index), in slot order, u32 frames cut and u32
  // frames skipped (1024 bytes); the slots' sinks are those of the stream's record (command 2).
  DBG_GET_SINK_DROPS = 23,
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
