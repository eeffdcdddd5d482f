// Inside the resolver layer: WaitingFor_AsyncWait for callers that own heap
// state which must be freed when the wait is cancelled instead of completed.
// fn runs on pgd; onDropped may run on any thread (below).
#pragma once
#include <functional>

#include "platform/GDisp.h"

namespace resolver {

// As WaitingFor_AsyncWait. onDropped runs exactly once when fn(cx) will not
// run (the wait was cancelled, or the dispatcher context went away with it
// pending), after every listed descriptor has been let go; it may run on any
// thread, also the cancelling one, and must not call back into pgd.
void AsyncWait(GDisp* pgd, const WaitingFor* pwf, GDispCallbackFn fn, void* cx, std::function<void()> onDropped);

}  // namespace resolver
