// One listening address of a service: the acceptor and its accept loop.
// Its handlers run on the host's executor only (below).
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include "HostSession.h"
#include "ServiceModule.h"
#include "platform/GDispAsio.h"

struct Listener {
  Listener(GDispCx* pgdc, const gdisp::GroupExecutor& ex, ServiceModule* psm, SessionCounters* pCounters,
           const sockaddr_storage& sa);

  GDispCx* pgdc;
  // Every handler of the listener runs on this executor (the host's thread), as do
  // the signal handlers that close it; the fields below are touched only
  // there, or from the main thread once the dispatcher threads have stopped.
  gdisp::GroupExecutor ex;
  ServiceModule* psm;
  SessionCounters* pCounters;
  sockaddr_storage saListen;  // AF_INET or AF_INET6
  char szAddr[64];
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer timerBackoff;  // pause after an accept failure
  bool bPassed = false;  // the socket came from systemd already listening
  bool bClosed = false;
  bool bFailing = false;  // the last accept failed; logged once per run of failures
};

// Opens and binds; on failure logs one line and returns false.
bool Listener_Bind(Listener& l);
// Takes a socket systemd passed, bound and listening at saListen; on
// failure logs one line, closes fd and returns false.
bool Listener_Adopt(Listener& l, int fd);
// Starts listening and accepting; on failure logs one line and returns false.
bool Listener_Listen(Listener& l);
// Stops accepting and closes the socket; waits in flight end as aborted.
void Listener_Close(Listener& l);
