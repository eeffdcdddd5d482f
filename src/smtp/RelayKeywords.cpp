// RelayKeywords: see RelayKeywords.h. Every access takes the record's mutex,
// a leaf lock held only for a pointer copy or swap.
#include "RelayKeywords.h"

#include <new>
#include <utility>

RelayKeywords* RelayKeywords_New() {
  auto* me = new (std::nothrow) RelayKeywords();
  if (me == nullptr) return nullptr;
  pthread_mutex_init(&me->mutex, nullptr);
  return me;
}

void RelayKeywords_Delete(RelayKeywords* me) {
  if (me == nullptr) return;
  pthread_mutex_destroy(&me->mutex);
  delete me;
}

uint64_t RelayKeywords_Generation(RelayKeywords* me) {
  if (me == nullptr) return 0;
  pthread_mutex_lock(&me->mutex);
  const uint64_t u = me->uGeneration;
  pthread_mutex_unlock(&me->mutex);
  return u;
}

std::shared_ptr<const std::string> RelayKeywords_Get(RelayKeywords* me) {
  if (me == nullptr) return nullptr;
  pthread_mutex_lock(&me->mutex);
  std::shared_ptr<const std::string> p = me->pLines;
  pthread_mutex_unlock(&me->mutex);
  return p;
}

void RelayKeywords_Remember(RelayKeywords* me, uint64_t uGeneration, std::string lines) {
  if (me == nullptr) return;
  // Built before the lock; the old lines are released after it, by whoever
  // holds the last reference.
  std::shared_ptr<const std::string> p = std::make_shared<const std::string>(std::move(lines));
  pthread_mutex_lock(&me->mutex);
  if (uGeneration == me->uGeneration) me->pLines.swap(p);
  pthread_mutex_unlock(&me->mutex);
}

void RelayKeywords_Forget(RelayKeywords* me) {
  if (me == nullptr) return;
  std::shared_ptr<const std::string> pOld;
  pthread_mutex_lock(&me->mutex);
  me->pLines.swap(pOld);
  ++me->uGeneration;
  pthread_mutex_unlock(&me->mutex);
}
