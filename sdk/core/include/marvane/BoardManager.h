// The SDK's one global object, g_cBoardManager: the per-DSP information records, bring-up of
// every DSP of the machine, grouping into boards, the object tree and the device runtime,
// tear-down, and the lookups by global channel, DSP and display-output number.
#pragma once

#include <cstdint>

#include "marvane/BoardModel.h"
#include "marvane/CardTypes.h"
#include "marvane/DspRecord.h"

class CDeviceManager;

constexpr uint32_t kSdkVersionWord = 0x02110920;  // build date "Sep 20 2011": 0x0211, month, day
constexpr uint32_t kSdkVersion = 0x00010001;
constexpr uint32_t kSdkCapabilities = 3;  // SDKCAPS_EV_FULL | SDKCAPS_DSPCAPS
constexpr uint32_t kDriverInfoSize = 128;
constexpr uint32_t CUSTOM_CMD_FRAME_CHANNEL = 135;
constexpr int kMaxDspsPerBoardInTree = 4;  // DSPs of a board that its CBoard holds

class CBoardManager {
 public:
  CBoardManager();
  ~CBoardManager();
  CBoardManager(const CBoardManager&) = delete;
  CBoardManager& operator=(const CBoardManager&) = delete;

  // What loading libmarvane.so does after the tables are cleared: working directory, message
  // queue, monitor registration, API checker. Programs that link the SDK's objects directly
  // call it themselves; OnLibraryUnload undoes it.
  void OnLibraryLoad();
  void OnLibraryUnload();
  static void ChangeToExeDir();

  // Bring-up and tear-down.
  uint32_t InitDSPs();
  int OpenDevice();
  void GroupBoards();
  int CreateBoard();
  int DeInitDSPs();
  int RestartDSP(int index);
  int ResetDSP(int index);
  int InterruptDSP(int index);
  // DownLoadDspCode for the record; the library version is kept. 0, or -1.
  int LoadDspCode(int index);
  int SetDspClock(int index);
  int SendDspInitCommand(int index);
  int SendNoSignalPicture(int index);
  int ApplyDefaultVideoStandard();

  // Lookups, versions, custom command.
  CBoard* GetBoard(int index) const;
  int GetBoardCount() const { return m_nBoardCount; }
  int GetTotalDSPs() const { return m_iTotalDSPs; }
  DspRecord* GetDspRecord(int index);
  int CopyDspRecord(int index, DspRecord* out) const;
  int GetEncodeChannelCount() const;
  CDeviceManager* GetDeviceManager() const { return m_pDeviceManager; }
  CEncodeChannel* GetEncodeChannel(int number) const;
  CChannelControl* GetChannelControl(int number) const;
  CPictureControl* GetPictureControl(int number) const;
  CDisplayChannel* GetDisplayChannel(int number) const;
  CDsp* GetDsp(int index) const;
  int GetSDKVersion(VERSION_INFO* info) const;
  // Memory view of the board, DSP, channel or channel part that a monitor object id names.
  int GetChannelDebugInfo(uint32_t objectId, void** address, uint32_t* size) const;
  int DoCustomCmd(uint32_t command, void* inBuffer, uint32_t inSize, void* outBuffer, uint32_t outSize);

  // Driver information word i (the IOCTL_GET_WDM_VER reply of the node opened last).
  uint32_t DriverInfoWord(int i) const;

 private:
  bool RecordInUse(int index) const { return index >= 0 && index < kMaxDsps && m_records[index].fd >= 0; }
  void FreeRecord(int index);
  int OpenPass();
  int LoadPass();
  int StartPass();
  int InfoPass();

  CBoard* m_pBoards[kMaxBoards] = {};
  DspRecord m_records[kMaxDsps] = {};
  int m_nBoardCount = 0;
  int m_iTotalDSPs = 0;
  int m_nTotalEncodeChannels = 0;
  int m_nTotalDisplayChannels = 0;
  CDeviceManager* m_pDeviceManager = nullptr;
  uint32_t m_dwLibraryVersion = 0xFFFFFFFF;
  uint8_t m_driverInfo[kDriverInfoSize] = {};
  bool m_bRepeated = false;  // the one repeat of the start passes in the life of the process
};

extern CBoardManager g_cBoardManager;

// Groups the used records of a table of kMaxDsps into boards (equal PCI bus and equal serial),
// rewrites the table board by board with the board numbers set, closes the nodes of boards
// beyond the eighth and frees every entry behind the placed records. Returns the records placed
// and their encode-channel and display-output totals.
int GroupDspRecords(DspRecord* records, int* totalEncodeChannels, int* totalDisplayChannels);

// Global channel numbers 0..255 by their encode channel and display objects; total counts.
int GetTotalChannels();
int GetTotalDisplayChannels();
