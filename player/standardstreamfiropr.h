// Reader of files without frame heads of this system (ASF files, plain elementary streams):
// there is nothing to index, so such a file plays without an index and positions by bytes.
#pragma once

#include "fileopr.h"

class StandardStreamFirOpr : public IFileOperator {
 public:
  int CreateIndex(const char*, uint64_t, IndexVector&, uint32_t&, _VXTIME&, _VXTIME&, int64_t&) override {
    return 1;
  }
  int64_t GetFrameEndPos(FILE_HANDLE, uint32_t, int64_t, uint32_t) override { return -1; }
  void GetFileInfo(FILE_HANDLE, uint32_t*, _VXTIME*, _VXTIME*, uint32_t&, uint32_t&) override {}
};
