// The socket layer handed to the pool. The pool waits on the runtime of its
// callers' dispatchers directly, so the glue is only a token that names it.
#include "platform/LPool.h"

namespace {

struct AsyncGlue {
  const char* pszName;
};

const AsyncGlue gGlue{"runtime"};

}  // namespace

void* ASock_AsyncGlue(void) { return const_cast<AsyncGlue*>(&gGlue); }
