// Reader of packet record files: 16-byte heads 00 00 01 F2 (data packets, always 1040 bytes,
// stamped in seconds since 1970 UTC) and 00 00 01 F0 (audio packets of 16 + a 16-bit length).
// The index holds one entry per data packet, by time only: frame numbers are all 0.
#pragma once

#include "fileopr.h"

constexpr uint8_t SH_DATA_PACKET = 0xF2;
constexpr uint8_t SH_AUDIO_PACKET = 0xF0;
constexpr uint32_t kShHeadLen = 16;
constexpr uint32_t kShDataLen = 1024;
constexpr uint32_t kShDataPacketLen = kShHeadLen + kShDataLen;

class ShStreamFileOpr : public IFileOperator {
 public:
  int CreateIndex(const char* path, uint64_t dataStart, IndexVector& entries, uint32_t& totalFrames,
                  _VXTIME& startTime, _VXTIME& endTime, int64_t& dataEnd) override;
  int64_t GetFrameEndPos(FILE_HANDLE, uint32_t, int64_t, uint32_t) override { return -1; }
  void GetFileInfo(FILE_HANDLE, uint32_t*, _VXTIME*, _VXTIME*, uint32_t&, uint32_t&) override {}
};
