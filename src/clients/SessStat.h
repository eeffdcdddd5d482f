// A session's I/O statistics. Its layout is also part of the authenticated-
// client record that modules of one host share, so it must not change.
// Written by the one session's pump with atomic operations on the plain
// words (std::atomic_ref) and read the same way by others: no lock.
#pragma once
#include <ctime>

struct SessStat {
  time_t tLastIO;         // last I/O, wall-clock seconds
  unsigned long ulRecvd;  // bytes from the client
  unsigned long ulSent;   // bytes to the client
};
