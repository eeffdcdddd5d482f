// A scoped hold of a pthread mutex that lives in a zero-filled arena record
// (where std::mutex, which needs its constructor, cannot).
#pragma once
#include <pthread.h>

class PthreadGuard {
 public:
  explicit PthreadGuard(pthread_mutex_t* pmt) : m_pmt(pmt) { pthread_mutex_lock(m_pmt); }
  ~PthreadGuard() { pthread_mutex_unlock(m_pmt); }
  PthreadGuard(const PthreadGuard&) = delete;
  PthreadGuard& operator=(const PthreadGuard&) = delete;

 private:
  pthread_mutex_t* m_pmt;
};
