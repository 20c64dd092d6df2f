// Reader of start-code record files: frames 00 00 01 Fx with NEW_FRAME_HEAD or NEW_SHORT_HEAD.
#pragma once

#include "fileopr.h"

// What stands at one position of a start-code stream.
struct StartCodeItem {
  enum Kind { kKey, kPicture, kAudio, kMotion, kNone } kind;
  uint64_t length;  // whole frame, head included; for kNone the scan moves on one byte
};

// Classifies the 16 bytes at a position (fewer only at the very end of the data). Frames with a
// whole length outside 5..512000 are kNone, audio frames always pass.
StartCodeItem ClassifyStartCode(const uint8_t* head);

class NewStreamFileOpr : public IFileOperator {
 public:
  int CreateIndex(const char* path, uint64_t dataStart, IndexVector& entries, uint32_t& totalFrames,
                  _VXTIME& startTime, _VXTIME& endTime, int64_t& dataEnd) override;
  int64_t GetFrameEndPos(FILE_HANDLE file, uint32_t keyNum, int64_t keyPos, uint32_t target) override;
  void GetFileInfo(FILE_HANDLE file, uint32_t* reserved, _VXTIME* startTime, _VXTIME* endTime,
                   uint32_t& width, uint32_t& height) override;
};
