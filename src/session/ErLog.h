// The session prefix of log lines: "(sid 0x" and the session's address in
// hexadecimal. printf's %p writes its own "0x", which would double it, so the
// address goes through an integer conversion instead. Use the two together:
//   LogCx_Printf(me->plcx, 2, ER_SID_FMT "session end\n", ER_SID(me));
#pragma once
#include <cinttypes>
#include <cstdint>

#define ER_SID_FMT "(sid 0x%" PRIxPTR ") "
#define ER_SID(me) (reinterpret_cast<uintptr_t>(static_cast<const void*>(me)))
