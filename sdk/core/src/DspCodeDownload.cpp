/*
 * Loads the firmware image for a DSP's chip type, splits it into sections and sends them to the
 * driver one by one, in order. The driver must confirm each section before the next goes out, and
 * the first failure ends the download with -1, leaving sections already sent in place.
 */
#include <cstdlib>
#include <cstring>
#include <memory>

#include "marvane/CardTypes.h"
#include "marvane/DriverRequest.h"
#include "marvane/DspImage.h"
#include "marvane/SdkLog.h"
#include "marvane/SdkState.h"

namespace {

// The places a download failure is reported from, as the SDK's log has always numbered them.
constexpr int kLineImageBuffer = 2033;
constexpr int kLineLoad = 2043;
constexpr int kLineParse = 2069;
constexpr int kLineRequestBuffer = 2078;
constexpr int kLineRequest = 2111;

struct FreeDeleter {
  // Memory from malloc has to go back through free, not delete.
  void operator()(void* p) const { free(p); }
};

// Head of one download request: the section's index and DSP address; its bytes follow.
struct DownloadHead {
  uint32_t index;
  uint32_t address;
};
static_assert(sizeof(DownloadHead) == 8, "DownloadHead");

}  // namespace

int DownLoadDspCode(const DspRecord& record, uint32_t* libraryVersion) {
  std::unique_ptr<uint8_t, FreeDeleter> image(static_cast<uint8_t*>(malloc(kDspImageBufferSize)));
  if (!image) {
    WriteSdkLogF(SDKLOG_FILE, "Buffer Allocate Failed at line:%d!\r\n", kLineImageBuffer);
    return -1;
  }
  // Goes in as the buffer's capacity; the parser is then given the value LoadDspImage leaves in
  // it.
  uint32_t size = kDspImageBufferSize;
  uint32_t version = 0;
  if (LoadDspImage(record.chipType, image.get(), &size, &version) != 0) {
    WriteSdkLogF(SDKLOG_FILE, "DSPIMG.LIB Analyze Failed at line:%d!\r\n", kLineLoad);
    return -1;
  }
  DspSection sections[kMaxSections];
  int count = 0;
  if (DspImageParserFor(record.chipType)(image.get(), size, sections, &count) != 0) {
    WriteSdkLogF(SDKLOG_FILE, "DSPIMG.LIB Analyze Failed at line:%d!\r\n", kLineParse);
    return -1;
  }
  // One buffer serves each section in turn, with room for the head and a section as large as the
  // whole image buffer.
  std::unique_ptr<uint8_t, FreeDeleter> request(
      static_cast<uint8_t*>(malloc(kDspImageBufferSize + sizeof(DownloadHead))));
  if (!request) {
    WriteSdkLogF(SDKLOG_FILE, "Buffer Allocate Failed at line:%d!\r\n", kLineRequestBuffer);
    return -1;
  }

  for (int i = 0; i < count; ++i) {
    const DspSection& section = sections[i];
    const DownloadHead head{static_cast<uint32_t>(i), section.address};
    memcpy(request.get(), &head, sizeof head);
    if (section.data != nullptr) memcpy(request.get() + sizeof head, section.data, section.size);
    const uint32_t inputSize = section.size + static_cast<uint32_t>(sizeof head);
    uint32_t echo[2] = {~0u, ~0u};  // a reply the driver did not write cannot match
    const int result = SendDriverRequest(record.fd, IOCTL_DOWNLOAD_DSP, request.get(), inputSize, echo,
                                         sizeof echo, nullptr);
    // The reply has to repeat the section's index and the full request size, head included: 1008
    // for a section of 1000 bytes. Zeros would not do as the preset, since index 0 is valid.
    if (result == -1 || echo[0] != head.index || echo[1] != inputSize) {
      SetLastError(CARD_ERR_FAILED);
      WriteSdkLogF(SDKLOG_FILE, "Download DSP ioctl Failed at line:%d!\n", kLineRequest);
      return -1;
    }
  }
  // The version is reported only after the last section is confirmed; a caller that does not want
  // it passes null.
  if (libraryVersion != nullptr) *libraryVersion = version;
  return 0;
}
