// Which threads are the SDK's own: the device threads, the timer thread, and the monitor's debug
// thread while it runs the SDK's debug callback. An application's callbacks run on them, so a call
// made there that tears down or brings up the boards would free what the calling thread is still
// using, or wait for itself; Card_InitDSPs and Card_DeInitDSPs refuse such calls.
#pragma once

// Marks the calling thread as the SDK's own while the object lives (nested marks keep the mark).
class CSdkThreadMark {
 public:
  CSdkThreadMark();
  ~CSdkThreadMark();
  CSdkThreadMark(const CSdkThreadMark&) = delete;
  CSdkThreadMark& operator=(const CSdkThreadMark&) = delete;

 private:
  const bool m_wasMarked;
};

// True on a thread the SDK runs (inside a CSdkThreadMark).
bool OnSdkThread();
