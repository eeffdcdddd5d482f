// The session prefix of log lines: "(sid 0x" and the session's id in
// hexadecimal. The id (Er::ullSid) is drawn from a per-process counter when
// the session is spawned, so it names one session over the process's life;
// the record's address would be reused by a later session. Use the two
// together:
//   LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "session end\n", ER_SID(me));
// Constant text and a macro: no state.
#pragma once
#include <cinttypes>
#include <cstdint>

#define ER_SID_FMT "(sid 0x%" PRIx64 ") "
#define ER_SID(me) (static_cast<uint64_t>((me)->ullSid))
