// Access to the shared block. Other processes (the modules' debug threads, the monitoring tool,
// any local user) read and write it at any time, so every access is an atomic one: word fields
// as whole words, texts and buffers byte by byte. Relaxed order is enough for counters and
// texts; the request word hands data over with release and acquire.
#ifndef PELMOR_SHARED_ACCESS_H
#define PELMOR_SHARED_ACCESS_H

#include <errno.h>
#include <linux/futex.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "pelmor_block.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block is little-endian");

namespace pelmor {

template <class T>
inline T load(const T* field) {
  return __atomic_load_n(field, __ATOMIC_RELAXED);
}
template <class T>
inline T load_acquire(const T* field) {
  return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
template <class T>
inline void store(T* field, T value) {
  __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
template <class T>
inline void store_release(T* field, T value) {
  __atomic_store_n(field, value, __ATOMIC_RELEASE);
}
template <class T>
inline T fetch_add(T* field, T value) {
  return __atomic_fetch_add(field, value, __ATOMIC_RELAXED);
}
// Replaces expected with desired; false (and expected updated) when the field held another value.
template <class T>
inline bool compare_exchange(T* field, T* expected, T desired) {
  return __atomic_compare_exchange_n(field, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

inline void copy_to_shared(void* shared, const void* local, size_t n) {
  auto* d = static_cast<uint8_t*>(shared);
  auto* s = static_cast<const uint8_t*>(local);
  for (size_t i = 0; i < n; ++i) __atomic_store_n(d + i, s[i], __ATOMIC_RELAXED);
}
// Acquire order (free on this platform) keeps every later load after the copy: a requester
// checks the slot's state after copying an answer, to learn whether it was overwritten meanwhile.
inline void copy_from_shared(void* local, const void* shared, size_t n) {
  auto* d = static_cast<uint8_t*>(local);
  auto* s = static_cast<const uint8_t*>(shared);
  for (size_t i = 0; i < n; ++i) d[i] = __atomic_load_n(s + i, __ATOMIC_ACQUIRE);
}
// A word of the block that one side sleeps on and the other wakes, in any process that maps the
// block (a shared futex). The debug thread sleeps on its slot's dwThreadRunning, which every
// pelmor_DeInit changes and then wakes.
static_assert(PELMOR_SLOT_SIZE % 4 == 0 && (offsetof(ShareData, dllItem) + offsetof(DllItem, dwThreadRunning)) % 4 == 0,
              "a word slept on is aligned");
// Sleeps until the word no longer holds expected, a waker comes or ms pass.
inline void sleep_on_word(uint32_t* word, uint32_t expected, int ms) {
  timespec span = {ms / 1000, (ms % 1000) * 1000000L};
  if (syscall(SYS_futex, word, FUTEX_WAIT, expected, &span, nullptr, 0) == -1 &&
      (errno == ENOSYS || errno == EINVAL))
    nanosleep(&span, nullptr);  // no futex here: a plain pause of the same length
}
inline void wake_sleepers_on(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

inline void zero_shared(void* shared, size_t n) {
  auto* d = static_cast<uint8_t*>(shared);
  for (size_t i = 0; i < n; ++i) __atomic_store_n(d + i, uint8_t{0}, __ATOMIC_RELAXED);
}
// Writes text into a fixed field of size bytes: at most max_chars characters, then zeros to the
// field's end (no terminating zero when max_chars equals size and the text fills the field).
inline void put_text(char* field, size_t size, size_t max_chars, const char* text) {
  size_t i = 0;
  for (; i < max_chars && text[i] != '\0'; ++i) __atomic_store_n(field + i, text[i], __ATOMIC_RELAXED);
  for (; i < size; ++i) __atomic_store_n(field + i, '\0', __ATOMIC_RELAXED);
}

}  // namespace pelmor

#endif
