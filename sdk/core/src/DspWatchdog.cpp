// The watchdog restart of a DSP: report, restart from scratch, replay of the cached settings.
#include <cstring>

#include "marvane/BoardManager.h"
#include "marvane/DspDevice.h"
#include "marvane/SdkLog.h"

int CDspDevice::CheckWatchDog() {
  std::lock_guard<std::recursive_mutex> lock(m_ringLock);
  return RestartLocked();
}

int CDspDevice::RestartLocked() {
  // Whoever asked, the heartbeat is watched anew: a full count of silent seconds before the
  // next restart (with the watchdog off, none comes).
  if (!m_bWatchdog) {
    ResetHeartbeatWatch();
    return 0;
  }
  VERSION_INFO version{};
  g_cBoardManager.GetSDKVersion(&version);
  WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR, "H: %08x D: %08x W: %08x S: %08x !\r\n",
               m_record.hardwareVersion, version.DspVersion, version.DriverVersion, version.SDKBuildNum);
  char serial[sizeof m_record.serial + 1];
  memcpy(serial, m_record.serial, sizeof m_record.serial);
  serial[sizeof m_record.serial] = '\0';
  WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR, "SN: %s device%u CheckWatchDog!\r\n", serial, m_dwDeviceIndex);

  // The restarted DSP writes its ring from the start with new sequence numbers; what was not
  // read of the ring is lost.
  WriteOffRing();
  m_parser.m_dwSavedPos = 0;
  m_parser.m_dwLastSequence = 0xFFFFFFFF;
  m_parser.m_dwSequenceAtZero = 0;
  m_parser.m_dwLastErrorPos = 0xFFFFFFFF;

  // The pauses read the ring; they end the restart as soon as the device stops, so that its stop
  // does not wait for a DSP that does not answer.
  const int result =
      m_commandCache.RestartDsp([this](unsigned milliseconds) { return PauseReadingRing(milliseconds); });
  ResetHeartbeatWatch();
  if (result < 0 && !m_bRunning) {
    WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR, "device%u: restart given up, the device stops\r\n",
                 m_dwDeviceIndex);
    return -1;
  }
  if (result < 0) {
    // The DSP stays due for a restart until one succeeds; its channels report no video until it
    // answers again.
    m_bRestartPending = 1;
    m_dwSignalAnswersDue = kSignalAwaitingDsp;
    WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR, "device%u: restart failed, the watchdog tries again\r\n",
                 m_dwDeviceIndex);
    return -1;
  }
  m_bRestartPending = 0;
  WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR, "device%u: restart done\r\n", m_dwDeviceIndex);
  return 1;
}
