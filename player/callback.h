// The user-callback table of a port: which kinds are enabled and the functions to call.
#pragma once

#include "strell.h"

#include <atomic>

enum CALLBACK_TYPE {
  CB_DEC = 0,
  CB_DISPLAY = 1,
  CB_FILEREF = 2,
  CB_FILEEND = 3,
  CB_SOURCEBUF = 4,
  CB_AUDIO = 5,
  CB_VERIFY = 6,
  CB_ENCCHANGE = 7
};

class CCallback {
 public:
  explicit CCallback(int port) : m_nPort(port) {}

  int GetCBStatus(CALLBACK_TYPE type) const {
    return type <= CB_ENCCHANGE ? m_nEnable[type].load(std::memory_order_acquire) : 0;
  }
  void SetFileRefCallBack(FileRefCallBack fn);
  void SetFileEndCallBack(FileEndCallBack fn);
  // Call the kind's function with the port: 1 called, 0 not installed.
  int ProcessFileRef();
  int ProcessFileEnd();

 private:
  const int m_nPort;
  std::atomic<int> m_nEnable[CB_ENCCHANGE + 1] = {};
  std::atomic<FileRefCallBack> m_pFileRef{nullptr};
  std::atomic<FileEndCallBack> m_pFileEnd{nullptr};
};
