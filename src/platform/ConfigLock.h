// The service's configuration lock (prlConfig, a std::shared_mutex; the relay
// list holds the same lock as lb->lock) is held with the standard scoped
// guards: std::shared_lock for the read side, std::lock_guard (or a
// std::unique_lock released early) for the write side, so it is released on
// every way out. The lock order stays the caller's concern: no guard may be
// held while a continuation runs (a GDisp_Leave or a completion called in
// the scope).
#pragma once
#include <mutex>
#include <shared_mutex>
