#pragma once

#include <pthread.h>
#include <semaphore.h>

// Scoped lock over a POSIX semaphore used as a mutex: waits on construction, posts on
// destruction. A null semaphore makes the guard do nothing.
class CSemGuard {
 public:
  explicit CSemGuard(sem_t* sem) : m_pSem(sem) {
    if (m_pSem != nullptr) {
      while (sem_wait(m_pSem) != 0) {
        // interrupted by a signal: wait again
      }
    }
  }
  ~CSemGuard() {
    if (m_pSem != nullptr) sem_post(m_pSem);
  }
  CSemGuard(const CSemGuard&) = delete;
  CSemGuard& operator=(const CSemGuard&) = delete;

 private:
  sem_t* m_pSem;
};

// Scoped lock over a pthread mutex.
class CMutexGuard {
 public:
  explicit CMutexGuard(pthread_mutex_t* mutex) : m_pMutex(mutex) { pthread_mutex_lock(m_pMutex); }
  ~CMutexGuard() { pthread_mutex_unlock(m_pMutex); }
  CMutexGuard(const CMutexGuard&) = delete;
  CMutexGuard& operator=(const CMutexGuard&) = delete;

 private:
  pthread_mutex_t* m_pMutex;
};
