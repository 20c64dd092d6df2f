/*
 * Keeps a per-thread flag that each scope saves and restores, so leaving a nested callback keeps
 * it set.
 */
#include "AppCallback.h"

namespace hoxen {
namespace {
thread_local bool t_inAppCallback = false;
}

AppCallbackScope::AppCallbackScope() : outer_(t_inAppCallback) { t_inAppCallback = true; }
AppCallbackScope::~AppCallbackScope() { t_inAppCallback = outer_; }
bool InAppCallback() { return t_inAppCallback; }

}  // namespace hoxen
