// OpenDevice: the passes that bring every DSP node up (open and driver check, reset and code
// download, start, board information and DMA set-up), with one repeat in the life of the process.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ketra_msg.h"
#include "marvane/BoardManager.h"
#include "marvane/CommandCache.h"
#include "marvane/DriverRequest.h"
#include "marvane/SdkLog.h"
#include "marvane/SleepMs.h"

namespace {

constexpr uint32_t kBoardInfoReply = 128;
constexpr uint32_t kBoardInfoMinimum = 32;  // words 0..7: version, YUV formats, channel counts
// 31 words: the last word of a full 128-byte reply is not kept in the record.
constexpr uint32_t kBoardInfoKept = 124;
constexpr uint32_t kVersionExReply = 36;

// Copying with memcpy lets a word be read from a byte buffer that need not be aligned for
// uint32_t.
uint32_t Word(const uint8_t* bytes, int i) {
  uint32_t w;
  memcpy(&w, bytes + 4 * i, sizeof w);
  return w;
}

}  // namespace

// Returns the number of nodes that opened but failed the driver check. A node that cannot be
// opened is not counted, so absent devices do not cause a repeat. Nodes already in use are
// skipped, which limits a second run to those not held.
int CBoardManager::OpenPass() {
  int failures = 0;
  for (int n = 0; n < kMaxDsps; ++n) {
    if (RecordInUse(n)) continue;
    char path[32];
    snprintf(path, sizeof path, "/dev/ketra%d", n);
    const int fd = open(path, O_RDWR);
    if (fd < 0) {
      char text[48];
      snprintf(text, sizeof text, "Open device %d error", n);
      perror(text);
      continue;
    }
    const uint32_t version[4] = {kSdkVersionWord, 0, kSdkCapabilities, 0};
    // One buffer serves all nodes, so whatever a node's record needs from the reply has to be
    // copied out before the loop moves on.
    memset(m_driverInfo, 0, sizeof m_driverInfo);
    uint32_t returned = 0;
    if (SendDriverRequest(fd, IOCTL_GET_WDM_VER, version, sizeof version, m_driverInfo, sizeof m_driverInfo,
                          &returned) == -1 ||
        returned == 0) {
      WriteSdkLog("get driver version error!\r\n", SDKLOG_FILE);
      close(fd);
      ++failures;
      continue;
    }
    // A reply too short to carry the feature word comes from a driver without this interface.
    if (returned < sizeof(WDM_VERSION_INFO) || (DriverInfoWord(7) & WDM_FEATURE_INTERFACE) == 0) {
      WriteSdkLog("driver version too old!\r\n", SDKLOG_FILE);
      close(fd);
      ++failures;
      continue;
    }
    // The record is filled only after both checks have passed; until then a failure has just the
    // descriptor to release.
    DspRecord& record = m_records[n];
    record.fd = fd;
    record.chipType = DriverInfoWord(2);
    record.pciBus = DriverInfoWord(4);
    record.pciSlot = DriverInfoWord(5);
    const uint32_t stop = 0xFFFFFFFF;
    uint32_t state = 0;
    // The result is not looked at: a node that refuses this request still goes on to LoadPass.
    SendDriverRequest(fd, IOCTL_SET_DMA_CLOSE, &stop, sizeof stop, &state, sizeof state, nullptr);
  }
  return failures;
}

// Each DSP is reset, loaded and then interrupted, with a pause of 10 ms after the reset and after
// the download. A node that fails to load or to take the interrupt is closed and its record freed,
// so that a repeated OpenPass can open it anew.
int CBoardManager::LoadPass() {
  int failures = 0;
  for (int n = 0; n < kMaxDsps; ++n) {
    if (!RecordInUse(n)) continue;
    ResetDSP(n);
    SleepMs(10);
    if (LoadDspCode(n) != 0) {
      WriteSdkLogF(SDKLOG_FILE, "device%d: DownLoadDspCode error at line%d\r\n", n, 1190);
    } else {
      SleepMs(10);
      // InterruptDSP returns nonzero on success, the reverse of LoadDspCode, so this continue is
      // the good path; both failures fall through to the clean-up below.
      if (InterruptDSP(n) != 0) continue;
      WriteSdkLogF(SDKLOG_FILE, "device%d: InterruptDSP error at line%d\r\n", n, 1201);
    }
    // The descriptor is read from the record, so it must be closed before the record is freed.
    close(m_records[n].fd);
    FreeRecord(n);
    ++failures;
  }
  return failures;
}

int CBoardManager::StartPass() {
  int failures = 0;
  for (int n = 0; n < kMaxDsps; ++n) {
    if (!RecordInUse(n)) continue;
    if (WaitDspRunning(m_records[n].fd, m_records[n].chipType) == 0) continue;
    WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR, "W: %08x S: %08x device%d DSP not Run!\r\n", DriverInfoWord(0),
                 kSdkVersionWord, n);
    close(m_records[n].fd);
    FreeRecord(n);
    ++failures;
  }
  return failures;
}

// Returns the number of DSPs that stay usable. It runs after the repeat loop of OpenDevice, so a
// node dropped here is not tried again.
int CBoardManager::InfoPass() {
  int count = 0;
  for (int n = 0; n < kMaxDsps; ++n) {
    if (!RecordInUse(n)) continue;
    DspRecord& record = m_records[n];
    const int fd = record.fd;
    bool keep = false;
    // The loop body runs once; it exists so that a break from any step reaches the shared clean-up
    // with keep still false.
    do {
      uint8_t info[kBoardInfoReply] = {};
      uint32_t returned = 0;
      memset(record.boardInfo, 0, sizeof record.boardInfo);
      if (SendDriverRequest(fd, IOCTL_GET_DSP_VER, nullptr, 0, info, sizeof info, &returned) == -1 ||
          returned < kBoardInfoMinimum) {
        WriteSdkLogF(SDKLOG_FILE, "device%d: IOCTL_GET_DSP_VER error at line%d\r\n", n, 1309);
        break;
      }
      // Only the words the reply carried are kept; the rest of the area stays 0.
      memcpy(record.boardInfo, info, returned < kBoardInfoKept ? returned : kBoardInfoKept);
      record.pictureFormats[0] = Word(info, 2);
      record.pictureFormats[1] = Word(info, 3);
      record.channelCount = Word(info, 4);
      record.subChannelCount = Word(info, 5);
      record.displayCount = Word(info, 7);
      // A DSP with too many channels is dropped as a whole; the count is not cut down to the
      // limit.
      if (record.channelCount > static_cast<uint32_t>(kMaxEncodeChannelsPerDsp)) {
        WriteSdkLogF(SDKLOG_FILE, "device%d: channel count %u out of range\r\n", n, record.channelCount);
        break;
      }

      DSP_VERSION_INFO version{};
      uint8_t versionReply[kVersionExReply] = {};
      // This reply is optional: if the request fails or the answer is short, the version and
      // serial fields are left as they were and the DSP is still kept.
      if (SendDriverRequest(fd, IOCTL_GET_DSP_VER_EX, nullptr, 0, versionReply, sizeof versionReply,
                            &returned) != -1 &&
          returned >= sizeof version) {
        memcpy(&version, versionReply, sizeof version);
        record.hardwareVersion = version.HwVersion;
        record.programVersion = version.DspVersion;
        memcpy(record.serial, version.DSPSerial, sizeof record.serial);
      }

      if (SendDriverRequest(fd, IOCTL_SET_DMA_VADDR, nullptr, 0, nullptr, 0, nullptr) == -1) {
        WriteSdkLogF(SDKLOG_FILE, "device%d: IOCTL_SET_DMA_VADDR error at line%d\r\n", n, 1393);
        break;
      }
      if (SendDriverRequest(fd, IOCTL_SET_DMA_OADDR, nullptr, 0, nullptr, 0, nullptr) == -1) {
        WriteSdkLogF(SDKLOG_FILE, "device%d: IOCTL_SET_DMA_OADDR error at line%d\r\n", n, 1402);
        break;
      }
      // The results of these two steps are ignored, so a DSP whose clock or parameters could not
      // be set still counts.
      SetDspClock(n);
      SendDspInitCommand(n);
      keep = true;
    } while (false);

    if (keep) {
      ++count;
    } else {
      close(fd);
      FreeRecord(n);
    }
  }
  return count;
}

// The failures of all three passes are added up. If one DSP does not start, StartPass frees its
// record and the sum is 1, so m_bRepeated is set and the passes run again; after that round the
// loop ends whatever the sum is. InfoPass comes last because it questions DSPs that are already
// running, and its count is the result.
int CBoardManager::OpenDevice() {
  for (;;) {
    int failures = OpenPass();
    SleepMs(100);
    failures += LoadPass();
    failures += StartPass();
    // Once in the life of the process a failure runs the passes again: the failed nodes are
    // opened anew and every DSP is reset, loaded and started a second time.
    if (failures == 0 || m_bRepeated) break;
    m_bRepeated = true;
  }
  return InfoPass();
}
