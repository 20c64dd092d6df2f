/* Diagnostic monitor library: the public API every library of the system registers with.
 *
 * A module registers once (pelmor_Init), names its API functions by index, reports each call's
 * state, may copy short texts into its debug-string ring and answers requests of the outside
 * monitoring tool through its debug callback, which runs on the module's own debug thread.
 * All functions return 0 for success and PELMOR_FAIL (0xFFFFFFFF) for failure unless noted. */
#ifndef PELMOR_H
#define PELMOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PELMOR_BUILD)
#define PELMOR_API __attribute__((visibility("default")))
#else
#define PELMOR_API
#endif

#define PELMOR_FAIL 0xFFFFFFFFu
#define PELMOR_SLOTS 16u
#define PELMOR_FUNCS 256u
#define PELMOR_BUF 1024u

/* Call states reported with pelmor_SetFuncTime. */
enum {
  FUNC_STATE_ENTRY = 0,  /* the API function was entered */
  FUNC_STATE_OK = 1,     /* it returned success */
  FUNC_STATE_BADARG = 2, /* it rejected an argument */
  FUNC_STATE_FAIL = 3    /* it failed */
};

/* The request and answer of a slot's request channel (2,060 bytes, no padding). The first four
 * bytes of pcInBuf are the command word: byte 3 command, byte 2 index, byte 1 sub-index,
 * byte 0 value. A zero word is the monitor's own status query. */
typedef struct DebugInfo {
  uint32_t dwInLen;  /* request bytes in pcInBuf */
  uint32_t dwOutLen; /* room in pcOutBuf offered to the answerer, or wanted by the requester */
  uint32_t dwRetNum; /* answer bytes written to pcOutBuf */
  char pcInBuf[PELMOR_BUF];
  char pcOutBuf[PELMOR_BUF];
} DebugInfo;

/* A module's answerer: writes at most dwOutLen bytes to pcOutBuf and sets dwRetNum. */
typedef void (*DEBUG_CALLBACK)(DebugInfo* info);

/* Joins (or creates) the block of the current working directory, takes the first free slot for
 * the module (the name's first 16 bytes) and starts the slot's debug thread. A slot the module
 * has not left by the time its process ends normally (returns from main, exit, quick_exit) is
 * given back then, and the process's later calls are refused; a killed process leaves its slots
 * in use until an administrator removes the block. */
PELMOR_API uint32_t pelmor_Init(const char* name); /* slot 0..15 or PELMOR_FAIL */
/* Stops the slot's debug thread (waiting for a callback that is running: none is called after
 * it), frees the slot and removes the block when no slot is left in use. 0 for a free slot;
 * refused from the slot's own debug callback, and for a slot another process registered (a
 * forked child's clean-up leaves its parent's slots alone). */
PELMOR_API uint32_t pelmor_DeInit(uint32_t handle);
PELMOR_API uint32_t pelmor_SetFuncName(uint32_t handle, uint32_t index, const char* name);
PELMOR_API uint32_t pelmor_SetFuncTime(uint32_t handle, uint32_t index, uint32_t state);
PELMOR_API uint32_t pelmor_OutputDebugString(uint32_t handle, const char* text);
PELMOR_API uint32_t pelmor_RegisterDebugCB(uint32_t handle, DEBUG_CALLBACK callback);
PELMOR_API uint32_t pelmor_SetShowSwitch(uint32_t handle, int32_t show);
PELMOR_API uint32_t pelmor_SetFuncShowSwitch(uint32_t handle, uint32_t index, int32_t show);
PELMOR_API uint32_t pelmor_SetMutexSwitch(uint32_t handle, int32_t useMutex);
PELMOR_API uint32_t pelmor_SetThreadSwitch(uint32_t handle, int32_t useThreadId);
/* Sends one request to the slot's module and waits about a second for the answer; at most
 * info->dwOutLen (and 1,024) answer bytes come back in pcOutBuf, their number in dwRetNum. Fails
 * at once while another request owns the slot; an unanswered request stays pending. */
PELMOR_API uint32_t pelmor_DebugIOCtl(uint32_t handle, DebugInfo* info);
/* Copies the whole slot (a DllItem, see pelmor_block.h) into buffer. */
PELMOR_API uint32_t pelmor_GetMonitorInfo(uint32_t handle, void* buffer, uint32_t length);
/* Sleeps for the given milliseconds; exported for the modules' convenience. */
PELMOR_API void Sleep(int32_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif
