#include "callback.h"

void CCallback::SetFileRefCallBack(FileRefCallBack fn) {
  m_pFileRef.store(fn, std::memory_order_release);
  m_nEnable[CB_FILEREF].store(fn != nullptr, std::memory_order_release);
}

void CCallback::SetFileEndCallBack(FileEndCallBack fn) {
  m_pFileEnd.store(fn, std::memory_order_release);
  m_nEnable[CB_FILEEND].store(fn != nullptr, std::memory_order_release);
}

int CCallback::ProcessFileRef() {
  const FileRefCallBack fn = m_pFileRef.load(std::memory_order_acquire);
  if (!fn) return 0;
  fn(m_nPort);
  return 1;
}

int CCallback::ProcessFileEnd() {
  const FileEndCallBack fn = m_pFileEnd.load(std::memory_order_acquire);
  if (!fn) return 0;
  fn(m_nPort);
  return 1;
}
