/*
 * Appends key-frame index entries, each allocated on the heap.
 */
#include "fileopr.h"

void AppendEntry(IndexVector& entries, uint32_t pos, uint32_t len, uint32_t num, uint32_t rate,
                 _VXTIME time) {
  // The vector holds raw pointers, so its owner must delete each entry.
  auto* e = new _INDEX_INFO{};
  e->dwFilePos = pos;
  e->dwFrameLen = len;
  e->dwFrameNum = num;
  e->dwFrameRate = rate;
  e->stFrameTime = time;
  entries.push_back(e);
}
