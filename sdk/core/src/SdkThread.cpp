/*
 * Flags a thread as the SDK's for a CSdkThreadMark's lifetime; nested marks restore the earlier
 * value.
 */
#include "marvane/SdkThread.h"

namespace {
thread_local bool t_sdkThread = false;
}  // namespace

CSdkThreadMark::CSdkThreadMark() : m_wasMarked(t_sdkThread) { t_sdkThread = true; }

CSdkThreadMark::~CSdkThreadMark() { t_sdkThread = m_wasMarked; }

bool OnSdkThread() { return t_sdkThread; }
