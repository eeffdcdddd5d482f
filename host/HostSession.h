// The host's side of one session: the dispatcher it was spawned on and the
// continuation the module calls when the session is over.
//
// The rules of the host (this folder), which the module's side of them
// restates in platform/AServiceHost.h:
// - The main thread parses the command line, loads and starts the modules,
//   runs the dispatcher context (as one of its threads) and, once it has
//   stopped, ends the modules and unloads them. The host's own executor (one
//   thread's, serial) runs every handler of the host: the listeners' accepts
//   and spawns, the signals (refresh, drain, stop), the drain's timer and
//   the metrics endpoint. The modules' sessions run on every dispatcher
//   thread, and a session's end (HostSession_Ended) on its own dispatcher.
// - The host's records (listeners, the metrics endpoint, the drain state)
//   are touched only on its executor, or from the main thread once the
//   dispatcher threads have stopped: no lock. What threads share has one:
//   the session counters are atomic, the key store is under its mutex, and
//   the log writes each line under its own.
// - A signal is read from a signalfd by the executor, never handled inside a
//   signal handler.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "platform/GDisp.h"

struct SessionCounters {
  std::atomic<unsigned long long> nStarted{0};
  std::atomic<unsigned long long> nEnded{0};
};

struct HostSession {
  SessionCounters* pCounters;
  GDisp* pgd;
  char szClient[64];  // "a.b.c.d:port" or "[ipv6]:port", for the log
};

// Makes the record and the session's dispatcher and counts the session as
// started; null when no dispatcher could be made.
HostSession* HostSession_New(SessionCounters* pCounters, GDispCx* pgdc, const sockaddr_storage& saClient);

// The continuation handed to AService_Spawn: deletes the dispatcher, counts
// the session as ended and frees the record. Runs on the session's dispatcher.
void HostSession_Ended(void* pcx);
