// The client's greeting as Er's nEhlo keeps it: which client command starts
// (or restarts) the relay handshake. The builders that take a copy of the
// field (RelayDialect.h) read it by these names too.
// Plain names: no state.
#pragma once

enum ErGreeting : int {
  ER_GREETING_NONE = 0,  // any other command, or none yet
  ER_GREETING_HELO = 1,
  ER_GREETING_EHLO = 2,
};
