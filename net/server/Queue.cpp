/*
 * Passes complete frame records from pushing to popping threads through one heap-allocated ring
 * per stream, each under its own lock. QueueInit has to come first: push and pop return 0 while a
 * stream has no buffer. An overflow raises the stream's g_bReset flag, and pushes are refused as
 * long as it stands, while records already queued can still be popped.
 */
#include "Queue.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "Monitor.h"
#include "NetWire.h"
#include "ServerState.h"

namespace hoxen {
namespace {

struct QUEUEINFO {
  uint8_t* buffer = nullptr;  // null: no queue
  uint32_t write = 0;
  uint32_t read = 0;
  uint32_t size = 0;
  // The queue lock lives as long as the library: the application's pushes and the threads that
  // destroy a queue may meet on it at any time, so it is never destroyed with the buffer.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

QUEUEINFO queueinfo[kStreams];

constexpr uint8_t kWrapMark = 0x11;

class QueueLock {
 public:
  explicit QueueLock(QUEUEINFO& q) : q_(q) { pthread_mutex_lock(&q_.lock); }
  ~QueueLock() { pthread_mutex_unlock(&q_.lock); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  QUEUEINFO& q_;
};

// The stored length leaves out kFrameOverhead, which is added here. It is read with memcpy because
// a record may start at any byte offset in the ring.
uint32_t RecordLength(const uint8_t* record) {
  uint32_t n;
  memcpy(&n, record + offsetof(AVFRAMEHEAD, length), sizeof n);
  return n + kFrameOverhead;
}

// The record finds no room: it is dropped, and the stream drops what follows up to a key frame.
int Overflow(int stream, bool* overflow) {
  g_bReset[stream] = 1;
  CountQueueDrop(stream, DROP_OVERFLOW);
  if (overflow) *overflow = true;
  return 0;
}

}  // namespace

int QueueInit(int stream, int units) {
  if (!ValidStream(stream)) return 0;
  QUEUEINFO& q = queueinfo[stream];
  QueueLock lock(q);
  // An existing queue keeps its size and contents, whatever units asks for.
  if (q.buffer) return 1;
  // The limit keeps the product within 32 bits: 245760 units of 8192 bytes are 2013265920.
  if (units < 0 || static_cast<uint32_t>(units) > kQueueMaxUnits) return 0;
  const uint32_t size = units ? static_cast<uint32_t>(units) * kQueueUnit : kQueueDefaultBytes;
  auto* buffer = static_cast<uint8_t*>(malloc(size));
  if (!buffer) return 0;
  q.buffer = buffer;
  q.write = q.read = 0;
  q.size = size;
  return 1;
}

int QueuePush(int stream, const char* record, int len, bool* overflow) {
  if (overflow) *overflow = false;
  if (!ValidStream(stream) || !record || len <= 0) return 0;
  QUEUEINFO& q = queueinfo[stream];
  QueueLock lock(q);
  if (!q.buffer) return 0;
  if (g_bReset[stream]) {
    CountQueueDrop(stream, DROP_REFUSED);
    return 0;
  }
  const uint32_t n = static_cast<uint32_t>(len);
  uint32_t at;
  if (q.write >= q.read) {
    const uint32_t behind = q.size - q.write;
    if (behind >= n) {
      at = q.write;
    } else {
      // With 16 bytes or fewer left no marker is needed, since QueuePop skips such a tail by
      // itself.
      if (behind > kQueueWrapSlack) memset(q.buffer + q.write, kWrapMark, 2);
      // The record must end short of the read position: 500 bytes put at 0 with read at 500 would
      // make both positions equal, and the full ring would count as empty.
      if (n >= q.read) return Overflow(stream, overflow);
      at = 0;
    }
  } else if (n < q.read - q.write) {
    at = q.write;
  } else {
    return Overflow(stream, overflow);
  }
  memcpy(q.buffer + at, record, n);
  q.write = at + n;
  return 1;
}

// dst needs room for the whole record, as its size is not passed in. len must be valid, while type
// may be null.
int QueuePop(int stream, char* dst, int* len, uint16_t* type) {
  if (!ValidStream(stream) || !dst) return 0;
  QUEUEINFO& q = queueinfo[stream];
  QueueLock lock(q);
  if (!q.buffer || q.write == q.read) return 0;
  if (q.size - q.read <= kQueueWrapSlack ||
      (q.buffer[q.read] == kWrapMark && q.buffer[q.read + 1] == kWrapMark)) {
    q.read = 0;
    if (q.write == 0) return 0;
  }
  const uint8_t* record = q.buffer + q.read;
  const uint32_t n = RecordLength(record);
  if (n > q.size - q.read) {  // cannot happen for records this queue took; never copy past it
    q.write = q.read = 0;
    return 0;
  }
  memcpy(dst, record, n);
  q.read += n;
  *len = static_cast<int>(n);
  if (type) memcpy(type, record + offsetof(AVFRAMEHEAD, frameType), sizeof *type);
  return 1;
}

int QueueReset(int stream) {
  if (!ValidStream(stream)) return 0;
  QUEUEINFO& q = queueinfo[stream];
  QueueLock lock(q);
  // A requested stream has no queue until its next non-P frame, so a reset counts as done there.
  if (!q.buffer) return g_nChannelOpen[stream] == CHANOPEN_REQUESTED ? 1 : 0;
  // Besides emptying the ring, this makes QueuePush refuse records until the flag is cleared.
  g_bReset[stream] = 1;
  q.write = q.read = 0;
  return 1;
}

int QueueDestroy(int stream) {
  if (!ValidStream(stream)) return 0;
  QUEUEINFO& q = queueinfo[stream];
  QueueLock lock(q);
  free(q.buffer);
  q.buffer = nullptr;
  q.write = q.read = q.size = 0;
  return 1;
}

int QueueGetScale(int stream) {
  if (!ValidStream(stream)) return 0;
  QUEUEINFO& q = queueinfo[stream];
  QueueLock lock(q);
  if (!q.buffer) return 0;
  // Adding the size first keeps the difference from going negative after a wrap: size 8192, write
  // 1000 and read 7000 give 2192 bytes, or 26 percent.
  const uint64_t used = (static_cast<uint64_t>(q.write) + q.size - q.read) % q.size;
  return static_cast<int>(used * 100 / q.size);
}

}  // namespace hoxen
