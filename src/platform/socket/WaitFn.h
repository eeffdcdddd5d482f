// A readiness waiter's callback, kept inside up to 40 bytes (a socket's wait
// captures its record, its operation and a number), so that a wait costs no
// allocation; larger ones go to the heap.
// A value type: one owner at a time, no lock.
#pragma once
#include <asio.hpp>

#include "platform/runtime/InlineFn.h"

using WaitFn = InlineFn<void(const asio::error_code&), 40, true>;
