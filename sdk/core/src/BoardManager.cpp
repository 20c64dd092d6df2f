// Life of the board manager: library load and unload, Card_InitDSPs and Card_DeInitDSPs.
#include "marvane/BoardManager.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "marvane/ApiMonitor.h"
#include "marvane/DeviceManager.h"
#include "marvane/DriverRequest.h"
#include "marvane/SdkLog.h"
#include "marvane/SdkMsgQueue.h"
#include "marvane/SdkState.h"
#include "marvane/SleepMs.h"
#include "pelmor.h"

CBoardManager::CBoardManager() {
  for (DspRecord& record : m_records) record.fd = -1;
}

CBoardManager::~CBoardManager() {
  for (CBoard*& board : m_pBoards) {
    delete board;
    board = nullptr;
  }
}

void CBoardManager::ChangeToExeDir() {
  char path[4097];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  if (char* slash = strrchr(path, '/')) slash[1] = '\0';
  if (chdir(path) != 0) {
    // The SDK then works relative to the directory the program was started in.
  }
}

namespace {

// The monitor slot and the event queue are keyed by the program's folder: left behind, they
// would read as a running SDK to the monitoring tool and take a slot from later programs there.
void ReleaseFolderObjects() {
  pelmor_DeInit(g_hMonitor);
  g_hMonitor = PELMOR_FAIL;
  RemoveMsgQueue();
}

}  // namespace

void CBoardManager::OnLibraryLoad() {
  ChangeToExeDir();
  CreateMsgQueue();
  g_hMonitor = pelmor_Init(kMarvaneMonitorModule);
  InitApiMonitorNames();
  RegisterApiDebugCallback();
  // A program that ends at once with quick_exit unloads nothing, so the folder's objects are
  // given back then too (unloading the library drops the handler again).
  static const bool releasedAtQuickExit = at_quick_exit(ReleaseFolderObjects) == 0;
  (void)releasedAtQuickExit;
}

void CBoardManager::OnLibraryUnload() {
  ReleaseFolderObjects();
  for (CBoard*& board : m_pBoards) {
    delete board;
    board = nullptr;
  }
}

uint32_t CBoardManager::DriverInfoWord(int i) const {
  if (i < 0 || i >= static_cast<int>(kDriverInfoSize / 4)) return 0;
  uint32_t word;
  memcpy(&word, m_driverInfo + 4 * i, sizeof word);
  return word;
}

void CBoardManager::FreeRecord(int index) {
  m_records[index] = DspRecord{};
  m_records[index].fd = -1;
}

uint32_t CBoardManager::InitDSPs() {
  OpenSdkLog();
  m_iTotalDSPs = OpenDevice();
  if (m_iTotalDSPs == 0) {
    WriteSdkLogF(SDKLOG_FILE, "OpenDevice error m_iTotalDSPs=%d\r\n", m_iTotalDSPs);
    return CARD_ERR_INIT;
  }
  GroupBoards();

  WriteSdkLogF(SDKLOG_FILE, "Video Card ID : 0x%08x !\r\n", DriverInfoWord(3));
  WriteSdkLogF(SDKLOG_FILE, "Ver Info: WDM: 0x%08x SDK: 0x%08x \r\n", DriverInfoWord(1), kSdkVersionWord);
  for (int i = 0; i < m_iTotalDSPs; ++i) {
    if (!RecordInUse(i)) continue;
    char serial[17];
    memcpy(serial, m_records[i].serial, 16);
    serial[16] = '\0';
    WriteSdkLogF(SDKLOG_FILE, "device%d: HDV: 0x%08x DSP: 0x%08x SN: %s\r\n", i, m_records[i].hardwareVersion,
                 m_records[i].DspVersion(), serial);
  }

  m_pDeviceManager =
      new CDeviceManager(m_iTotalDSPs, m_nTotalEncodeChannels, DriverInfoWord(3), m_dwLibraryVersion);
  g_pDeviceManager = m_pDeviceManager;

  const int boards = CreateBoard();
  if (boards <= 0) {
    WriteSdkLogF(SDKLOG_FILE, "CreateBoard error iBoards=%d\r\n", boards);
    return CARD_ERR_INIT;
  }
  m_pDeviceManager->StartTimers();
  ApplyDefaultVideoStandard();
  return static_cast<uint32_t>(m_nBoardCount);
}

int CBoardManager::CreateBoard() {
  struct BoardSpan {
    int first = -1;
    int last = -1;
  } spans[kMaxBoards];
  int boards = 0;
  int current = -1;  // board number of the board being filled
  for (int i = 0; i < kMaxDsps; ++i) {
    if (!RecordInUse(i)) continue;
    SendNoSignalPicture(i);
    if (m_pDeviceManager->AddDevice(i, &m_records[i]) != 0) {
      // Left out of its board; the other DSPs keep their indexes. Its record stays as an empty
      // place in the board's range.
      WriteSdkLogF(SDKLOG_FILE, "device%d: device start failed\r\n", i);
      close(m_records[i].fd);
      FreeRecord(i);
      continue;
    }
    const int number = static_cast<int>(m_records[i].boardNumber);
    if (number != current) {
      if (boards == kMaxBoards) {
        m_pDeviceManager->RemoveDevice(i);
        break;
      }
      current = number;
      spans[boards].first = spans[boards].last = i;
      ++boards;
    } else if (spans[boards - 1].last - spans[boards - 1].first + 1 < kMaxDspsPerBoardInTree) {
      // A fifth and later DSP of a board keeps its device but belongs to no CBoard.
      spans[boards - 1].last = i;
    }
  }
  m_nBoardCount = boards;
  CShowMotor* showMotor = m_pDeviceManager->GetShowMotor();
  for (int b = 0; b < boards; ++b) {
    m_pBoards[b] = new CBoard(b, spans[b].last - spans[b].first + 1, spans[b].first, m_records, showMotor);
  }
  // The boards bind their channels to display slots, which the device threads read: the threads
  // start only now.
  m_pDeviceManager->StartDevices();
  return m_nBoardCount;
}

int CBoardManager::DeInitDSPs() {
  for (CBoard*& board : m_pBoards) {
    delete board;
    board = nullptr;
  }
  m_nBoardCount = 0;
  ResetChannelNumbering();

  if (m_pDeviceManager != nullptr) {
    m_pDeviceManager->StopTimers();
    for (int i = 0; i < kMaxDsps; ++i) {
      if (RecordInUse(i)) m_pDeviceManager->RemoveDevice(i);
    }
    delete m_pDeviceManager;
    m_pDeviceManager = nullptr;
    g_pDeviceManager = nullptr;
  }

  // One node that answers closes the DMA of the DSPs that share the driver's buffers.
  SleepMs(100);
  for (int i = 0; i < kMaxDsps; ++i) {
    if (!RecordInUse(i)) continue;
    const uint32_t stop = 0xFFFFFFFF;
    uint32_t state = 0xFFFFFFFF;
    uint32_t returned = 0;
    if (SendDriverRequest(m_records[i].fd, IOCTL_SET_DMA_CLOSE, &stop, sizeof stop, &state, sizeof state,
                          &returned) != -1 &&
        returned >= sizeof state && (state & 0xFF) < 255) {
      SleepMs(200);
      break;
    }
  }

  for (int i = 0; i < kMaxDsps; ++i) {
    if (!RecordInUse(i)) continue;
    ResetDSP(i);
    close(m_records[i].fd);
    FreeRecord(i);
  }
  m_iTotalDSPs = 0;
  m_nTotalEncodeChannels = 0;
  m_nTotalDisplayChannels = 0;
  CloseSdkLog();
  return 0;
}
