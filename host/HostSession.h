// The host's side of one session: the dispatcher it was spawned on and the
// continuation the module calls when the session is over.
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
// started; null when no dispatcher could be made. The dispatcher's group
// lives on thread iThread (the accepting one), or, with -1, on the thread
// with the fewest live groups.
HostSession* HostSession_New(SessionCounters* pCounters, GDispCx* pgdc, int iThread, const sockaddr_storage& saClient);

// The continuation handed to AService_Spawn: deletes the dispatcher, counts
// the session as ended and frees the record. Runs on the session's dispatcher.
void HostSession_Ended(void* pcx);
