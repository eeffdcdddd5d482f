// Scoped holds of the service's configuration lock (prlConfig, a
// pthread_rwlock_t; the relay list holds the same lock as lb->lock): taken
// where the guard is declared, released at the end of its scope on every way
// out. The lock order stays the caller's concern: no guard may be held while
// a continuation runs (a GDisp_Leave or a completion called in the scope).
#pragma once
#include <pthread.h>

class ConfigRead {
 public:
  explicit ConfigRead(pthread_rwlock_t* prl) : m_prl(prl) { pthread_rwlock_rdlock(m_prl); }
  ~ConfigRead() { pthread_rwlock_unlock(m_prl); }
  ConfigRead(const ConfigRead&) = delete;
  ConfigRead& operator=(const ConfigRead&) = delete;

 private:
  pthread_rwlock_t* m_prl;
};

class ConfigWrite {
 public:
  explicit ConfigWrite(pthread_rwlock_t* prl) : m_prl(prl) { pthread_rwlock_wrlock(m_prl); }
  ~ConfigWrite() { pthread_rwlock_unlock(m_prl); }
  ConfigWrite(const ConfigWrite&) = delete;
  ConfigWrite& operator=(const ConfigWrite&) = delete;

 private:
  pthread_rwlock_t* m_prl;
};
