// The player's answers to the monitoring tool's debug requests (db_plcallback, on the
// monitor's debug thread) and the per-port debug tables those requests read and switch.
#pragma once

#include <pelmor.h>

#include <atomic>
#include <cstdint>

constexpr int kDebugPorts = 128;

extern std::atomic<int> g_bRecord[kDebugPorts];
// [0] cleared when the port's media source closes, [1] rounds of the play loop, [2] calls of
// the decoder callback.
extern std::atomic<uint32_t> g_dwThreadIndex[kDebugPorts][3];
extern std::atomic<int> g_bDecCBR[kDebugPorts];  // drop the port's decoded frames
extern std::atomic<int> g_bDecPDR[kDebugPorts];  // stored for the tool, read by nothing

void db_plcallback(DebugInfo* info);
// Zeroes the tables (Strell_Init); closes every debug record file (Strell_DeInit).
void ResetDebugTables();
void CloseRecordFiles();
// Closes the port's debug record file when one is open; g_bRecord stays.
void CloseRecordFile(int port);
