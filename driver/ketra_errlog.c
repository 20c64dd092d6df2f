/* Statistics counters and the board's 2048-byte error-log ring, which the SDK reads once a
 * second. The request path, the timer and the bottom half update them alike, so both are kept
 * under HardwareSpinlock, the innermost lock: callers may hold either of the other two. */
#include "ketra_device.h"

#define ERRLOG_LINE_SIZE 160u
#define ERRLOG_TEXT_MAX 128u

static void AddText(ketra_device* device, const char* text, u32 max);
static void AddTimedText(ketra_device* device, const char* text);

void IncCount(ketra_device* device, u32 item, u32 code) {
  char line[40];

  if (item >= C_TNUM) return;
  my_spin_lock_bh(&device->HardwareSpinlock);
  device->Count[item]++;
  if (item >= C_LOSTPVERR && item <= C_DSPBUSY) device->Count[C_TOTALFLT]++;
  if (item >= C_DSPERR && item <= C_NOMEMERR) {
    device->Count[C_TOTALERR]++;
    device->Count[C_LASTERR] = code + (item << 16);
    KetraFormat(line, sizeof(line), "DRV Err=%d Code=%d !\r\n", (int)item, (int)code);
    AddTimedText(device, line);
  }
  my_spin_unlock_bh(&device->HardwareSpinlock);
}

u32 GetCount(ketra_device* device, u32 item) {
  u32 value;

  my_spin_lock_bh(&device->HardwareSpinlock);
  value = item < C_TNUM ? device->Count[item] : 0;
  my_spin_unlock_bh(&device->HardwareSpinlock);
  return value;
}

void ClearCounts(ketra_device* device) {
  my_spin_lock_bh(&device->HardwareSpinlock);
  ketra_memset(device->Count, 0, sizeof(device->Count));
  my_spin_unlock_bh(&device->HardwareSpinlock);
}

void AddErrorTimeInfo(ketra_device* device, const char* text, u32 size) {
  (void)size;
  my_spin_lock_bh(&device->HardwareSpinlock);
  AddTimedText(device, text);
  my_spin_unlock_bh(&device->HardwareSpinlock);
}

void AddErrorInfo(ketra_device* device, const char* text, u32 max) {
  my_spin_lock_bh(&device->HardwareSpinlock);
  AddText(device, text, max);
  my_spin_unlock_bh(&device->HardwareSpinlock);
}

/* The line with the board number and the line count in front; HardwareSpinlock held. */
static void AddTimedText(ketra_device* device, const char* text) {
  char line[ERRLOG_LINE_SIZE];
  ERRREC* rec = &device->ErrorRec;
  int n;

  rec->ErrTolNuM++;
  if (rec->ErrTolNuM <= 1) {
    KetraFormat(line, sizeof(line), "====WDM Version:%08X\r\n", WDM_VERSION);
    AddText(device, line, ERRLOG_LINE_SIZE);
  }
  if (ketra_strlen(text) > ERRLOG_TEXT_MAX) return;
  n = KetraFormat(line, sizeof(line), "%02d-%04d %s", (int)device->GlobleInfo.DeviceID,
                  (int)(rec->ErrTolNuM & 0x3FF), text);
  if (n > 0 && (u8)line[n - 1] > '\r') KetraFormat(line + n, sizeof(line) - (u32)n, "\r\n");
  AddText(device, line, ERRLOG_LINE_SIZE);
}

/* HardwareSpinlock held. */
static void AddText(ketra_device* device, const char* text, u32 max) {
  ERRREC* rec = &device->ErrorRec;
  u32 n = (u32)ketra_strlen(text);
  u32 pos = rec->ErrWrPos;
  u32 first;

  if (n > max) n = max;
  if (n > ERRLOG_RING_SIZE) n = ERRLOG_RING_SIZE;
  if (pos >= ERRLOG_RING_SIZE) pos = 0;
  first = ERRLOG_RING_SIZE - pos;
  if (first > n) first = n;
  ketra_memcpy(rec->ErrLog + pos, text, first);
  ketra_memcpy(rec->ErrLog, text + first, n - first);
  rec->ErrWrPos = n > first ? n - first : pos + n;
}
