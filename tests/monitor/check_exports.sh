#!/bin/sh
# Checks that the library exports exactly the monitor API: the twelve pelmor_* functions and Sleep.
set -eu
expected='Sleep
pelmor_DeInit
pelmor_DebugIOCtl
pelmor_GetMonitorInfo
pelmor_Init
pelmor_OutputDebugString
pelmor_RegisterDebugCB
pelmor_SetFuncName
pelmor_SetFuncShowSwitch
pelmor_SetFuncTime
pelmor_SetMutexSwitch
pelmor_SetShowSwitch
pelmor_SetThreadSwitch'
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  printf 'exports of %s differ from the monitor API.\nexported:\n%s\nexpected:\n%s\n' "$1" "$actual" "$expected"
  exit 1
fi
echo "exports ok"
