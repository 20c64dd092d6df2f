/* Diagnostic monitor library: the shared block, as every process of one working directory sees it.
 *
 * One System V shared-memory segment (key: ftok(".", PELMOR_FTOK_PROJ)) holds a ShareData with 16
 * module slots. The outside monitoring tool reads slot snapshots (pelmor_GetMonitorInfo) in this
 * layout. It is an interface between processes: packed, little-endian, byte for byte as below.
 * The thread and callback words hold informational values only (a thread id, the low 32 bits of
 * a code address); the library never calls or dereferences anything it reads from the block. */
#ifndef PELMOR_BLOCK_H
#define PELMOR_BLOCK_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "pelmor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PELMOR_FTOK_PROJ 255 /* project id of the block's key; the path is "." */

#define PELMOR_NAME_LEN 16      /* cItemName; a 16-character name has no terminating zero */
#define PELMOR_FUNC_NAME_LEN 32 /* cFuncName: at most 31 characters and a zero */
#define PELMOR_CALL_STATES 4    /* FUNC_STATE_ENTRY .. FUNC_STATE_FAIL */
#define PELMOR_RING_CALLS 1024u /* fCallListItem */
#define PELMOR_RING_TEXTS 256u  /* dbgString */
#define PELMOR_TEXT_LEN 60      /* cDebugString: at most 59 characters and a zero */
#define PELMOR_STATUS_LEN 64u   /* answer of the status query: the first 64 bytes of the slot */

#define PELMOR_CALL_EMPTY 0xFFFFFFFFu /* dwFuncIndex of a recent-call entry never written */

/* dwFsn, the slot's request word. A requester takes an idle slot with a compare-and-swap to
 * FSN_POSTING, writes its request, then stores FSN_PENDING; the module's debug thread answers and
 * stores FSN_IDLE. A free slot holds 0. */
#define FSN_IDLE 0xDDDDDDDDu    /* no request pending, answer ready */
#define FSN_PENDING 0xA5A55A5Au /* a request waits for the module */
#define FSN_POSTING 0x5A5AA5A5u /* a requester owns the slot and is writing its request */

/* dwThreadRunning */
#define PELMOR_THREAD_STOP 0u    /* stop requested */
#define PELMOR_THREAD_RUNNING 1u /* debug thread running */
#define PELMOR_THREAD_ENDED 2u   /* debug thread has ended */

/* The process that registered a slot, in the 24 bytes of the slot's hMutex field (the real lock
 * lives in the registering process). The start time, in clock ticks after boot as the system
 * reports it for the process, tells the registering process from a later one that was given the
 * same process id. A process id of 0 means the owner is not recorded. */
typedef struct __attribute__((packed)) SlotOwner {
  uint32_t dwProcessId;
  uint64_t qwStartTime;
  uint8_t reserved[12]; /* zero */
} SlotOwner;

/* One record per API function index of a module. */
typedef struct __attribute__((packed)) FuncCallTable {
  char cFuncName[PELMOR_FUNC_NAME_LEN];
  uint8_t uCallTimes[PELMOR_CALL_STATES]; /* one wrapping 8-bit counter per call state */
  uint8_t bShouldShow;                    /* entries of this function go to the recent-call ring */
  uint8_t uReserved0;
  uint8_t uReserved1;
} FuncCallTable;

/* One entry of the ring of recent calls. */
typedef struct __attribute__((packed, aligned(4))) FuncCallListItem {
  uint32_t dwFuncIndex; /* PELMOR_CALL_EMPTY for an entry never written */
  uint32_t dwThreadID;  /* the caller's thread id when the slot records it, else 0 */
  uint32_t dwCallTime;  /* always 0 */
} FuncCallListItem;

typedef struct __attribute__((packed)) DebugString {
  char cDebugString[PELMOR_TEXT_LEN];
} DebugString;

/* One module slot. */
typedef struct __attribute__((packed, aligned(4))) DllItem {
  uint32_t dwFsn;           /* request word, FSN_* */
  uint32_t dwBsn;           /* requests the debug thread has answered */
  uint32_t hDebugThread;    /* thread id of the slot's debug thread (informational) */
  uint32_t dwThreadRunning; /* PELMOR_THREAD_* */
  uint32_t pFuncCB;         /* low 32 bits of the debug callback's address, 0 = none (informational) */
  DebugInfo dDebugInfo;     /* request and answer of the request channel */
  uint32_t dwInitiated;     /* 1 slot in use, 0 free */
  char cItemName[PELMOR_NAME_LEN];
  uint32_t dwFuncNumber;    /* highest function index named so far + 1 */
  uint32_t dwVaribleNumber; /* always 0 */
  int32_t bUseMutex;        /* lock around the recent-call write and the slot snapshot */
  int32_t bUseThreadID;     /* record the calling thread in recent-call entries */
  union {
    uint8_t hMutex[24]; /* the slot's lock lives in the registering process, so the field holds: */
    SlotOwner owner;    /* the process that registered the slot */
  };
  uint32_t dwShowPos;       /* recent-call entry written last */
  uint32_t dwShowPos1;      /* debug-text entry to be written next */
  DebugString dbgString[PELMOR_RING_TEXTS];
  FuncCallTable fCallTable[PELMOR_FUNCS];
  FuncCallListItem fCallListItem[PELMOR_RING_CALLS];
} DllItem;

/* The whole block. */
typedef struct __attribute__((packed, aligned(4))) ShareData {
  uint32_t dwDllInitiated; /* zero from creation; not used otherwise */
  DllItem dllItem[PELMOR_SLOTS];
} ShareData;

#define PELMOR_SLOT_SIZE 39780u
#define PELMOR_BLOCK_SIZE 636484u

static_assert(offsetof(DebugInfo, dwInLen) == 0, "DebugInfo layout");
static_assert(offsetof(DebugInfo, dwOutLen) == 4, "DebugInfo layout");
static_assert(offsetof(DebugInfo, dwRetNum) == 8, "DebugInfo layout");
static_assert(offsetof(DebugInfo, pcInBuf) == 12, "DebugInfo layout");
static_assert(offsetof(DebugInfo, pcOutBuf) == 1036, "DebugInfo layout");
static_assert(sizeof(DebugInfo) == 2060, "DebugInfo layout");

static_assert(offsetof(FuncCallTable, cFuncName) == 0, "FuncCallTable layout");
static_assert(offsetof(FuncCallTable, uCallTimes) == 32, "FuncCallTable layout");
static_assert(offsetof(FuncCallTable, bShouldShow) == 36, "FuncCallTable layout");
static_assert(offsetof(FuncCallTable, uReserved0) == 37, "FuncCallTable layout");
static_assert(offsetof(FuncCallTable, uReserved1) == 38, "FuncCallTable layout");
static_assert(sizeof(FuncCallTable) == 39, "FuncCallTable layout");

static_assert(offsetof(FuncCallListItem, dwFuncIndex) == 0, "FuncCallListItem layout");
static_assert(offsetof(FuncCallListItem, dwThreadID) == 4, "FuncCallListItem layout");
static_assert(offsetof(FuncCallListItem, dwCallTime) == 8, "FuncCallListItem layout");
static_assert(sizeof(FuncCallListItem) == 12, "FuncCallListItem layout");

static_assert(sizeof(DebugString) == 60, "DebugString layout");

static_assert(offsetof(SlotOwner, dwProcessId) == 0, "SlotOwner layout");
static_assert(offsetof(SlotOwner, qwStartTime) == 4, "SlotOwner layout");
static_assert(sizeof(SlotOwner) == 24, "SlotOwner layout");

static_assert(offsetof(DllItem, dwFsn) == 0, "DllItem layout");
static_assert(offsetof(DllItem, dwBsn) == 4, "DllItem layout");
static_assert(offsetof(DllItem, hDebugThread) == 8, "DllItem layout");
static_assert(offsetof(DllItem, dwThreadRunning) == 12, "DllItem layout");
static_assert(offsetof(DllItem, pFuncCB) == 16, "DllItem layout");
static_assert(offsetof(DllItem, dDebugInfo) == 20, "DllItem layout");
static_assert(offsetof(DllItem, dwInitiated) == 2080, "DllItem layout");
static_assert(offsetof(DllItem, cItemName) == 2084, "DllItem layout");
static_assert(offsetof(DllItem, dwFuncNumber) == 2100, "DllItem layout");
static_assert(offsetof(DllItem, dwVaribleNumber) == 2104, "DllItem layout");
static_assert(offsetof(DllItem, bUseMutex) == 2108, "DllItem layout");
static_assert(offsetof(DllItem, bUseThreadID) == 2112, "DllItem layout");
static_assert(offsetof(DllItem, hMutex) == 2116, "DllItem layout");
static_assert(offsetof(DllItem, owner) == 2116, "DllItem layout");
static_assert(offsetof(DllItem, dwShowPos) == 2140, "DllItem layout");
static_assert(offsetof(DllItem, dwShowPos1) == 2144, "DllItem layout");
static_assert(offsetof(DllItem, dbgString) == 2148, "DllItem layout");
static_assert(offsetof(DllItem, fCallTable) == 17508, "DllItem layout");
static_assert(offsetof(DllItem, fCallListItem) == 27492, "DllItem layout");
static_assert(sizeof(DllItem) == PELMOR_SLOT_SIZE, "DllItem layout");

static_assert(offsetof(ShareData, dwDllInitiated) == 0, "ShareData layout");
static_assert(offsetof(ShareData, dllItem) == 4, "ShareData layout");
static_assert(sizeof(ShareData) == PELMOR_BLOCK_SIZE, "ShareData layout");

#ifdef __cplusplus
}
#endif

#endif
