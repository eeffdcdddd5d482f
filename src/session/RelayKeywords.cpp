// RelayKeywords: see RelayKeywords.h. Every access takes the record's mutex,
// a leaf lock held only for a pointer copy or swap.
#include "session/RelayKeywords.h"

#include <new>
#include <utility>

RelayKeywords* RelayKeywords_New() {
  auto* me = new (std::nothrow) RelayKeywords();
  return me;
}

void RelayKeywords_Delete(RelayKeywords* me) {
  if (me == nullptr) return;
  delete me;
}

uint64_t RelayKeywords_Generation(RelayKeywords* me) {
  if (me == nullptr) return 0;
  std::lock_guard lock(me->mutex);
  return me->uGeneration;
}

std::shared_ptr<const std::string> RelayKeywords_Get(RelayKeywords* me) {
  if (me == nullptr) return nullptr;
  std::lock_guard lock(me->mutex);
  return me->pLines;
}

void RelayKeywords_Remember(RelayKeywords* me, uint64_t uGeneration, std::string lines) {
  if (me == nullptr) return;
  // Built before the lock; the old lines are released after it, by whoever
  // holds the last reference.
  std::shared_ptr<const std::string> p = std::make_shared<const std::string>(std::move(lines));
  std::lock_guard lock(me->mutex);
  if (uGeneration == me->uGeneration) me->pLines.swap(p);
}

void RelayKeywords_Forget(RelayKeywords* me) {
  if (me == nullptr) return;
  std::shared_ptr<const std::string> pOld;
  std::lock_guard lock(me->mutex);
  me->pLines.swap(pOld);
  ++me->uGeneration;
}
