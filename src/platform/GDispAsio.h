// The dispatcher context as Asio sees it, for a host that runs handlers of
// its own (listeners, signals, the metrics endpoint) beside the dispatchers.
// Modules need none of this: they run on dispatchers (GDisp.h).
#pragma once
#include <asio.hpp>

#include "platform/GDisp.h"

namespace gdisp {

// A group's serial executor: the executor of the one-thread io_context the
// group lives on. Handlers bound to one (asio::bind_executor) run serialised
// with the continuations of the groups that live there.
using GroupExecutor = asio::io_context::executor_type;

// The context of the host's own handlers (the first thread's).
asio::io_context& IoContext(GDispCx* pgdc);

}  // namespace gdisp
