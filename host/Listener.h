// One listening address of a service: its sockets and their accept loops.
//
// With more than one dispatcher thread, an address the host binds itself gets
// one socket per thread, all bound with SO_REUSEPORT: the kernel spreads the
// connections over them, each socket waits on its own thread's context, and
// the sessions it accepts live on that thread from the accept to their end.
// A socket systemd passed cannot be cloned that way (nor can an address where
// SO_REUSEPORT is refused): it is one socket on the host's thread, whose
// sessions go to the thread with the fewest live groups.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <vector>

#include "HostSession.h"
#include "ServiceModule.h"
#include "platform/GDispAsio.h"

struct Listener;

// One listening socket of an address and its accept loop.
struct ListenerSocket {
  ListenerSocket(Listener* pl, int iThread);

  Listener* pl;
  // The context the socket waits on, and where the sessions it accepts live;
  // -1: the host's thread waits, and sessions are placed by the fewest live
  // groups.
  int iThread;
  // Every handler of the socket runs on this executor, as do the closes while
  // the threads run (Listener_Stop); the fields below are touched only
  // there, or from the main thread once the dispatcher threads have stopped.
  gdisp::GroupExecutor ex;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer timerBackoff;  // pause after an accept failure
  bool bClosed = false;
  // In a run of accept failures: from the first failure until an accept
  // succeeds or finds nothing queued.
  bool bPaused = false;
};

struct Listener {
  Listener(GDispCx* pgdc, const gdisp::GroupExecutor& ex, ServiceModule* psm, SessionCounters* pCounters,
           const sockaddr_storage& sa);

  GDispCx* pgdc;
  gdisp::GroupExecutor ex;  // the host's thread: a single socket waits there
  ServiceModule* psm;
  SessionCounters* pCounters;
  sockaddr_storage saListen;  // AF_INET or AF_INET6
  char szAddr[64];
  // Made by Listener_Bind or Listener_Adopt on the main thread before the
  // threads run; fixed from then on.
  std::vector<std::unique_ptr<ListenerSocket>> vpSockets;
  bool bPassed = false;  // the socket came from systemd already listening
  // How many of the sockets are paused (bPaused): a run of failures is
  // logged once for the address, from the first socket that pauses to the
  // last that accepts again, not once per socket. mtPaused guards nPaused and
  // is held while those two lines are written, so that they come in order.
  std::mutex mtPaused;
  int nPaused = 0;
};

// Opens and binds (one socket per thread where it can); on failure logs one
// line and returns false.
bool Listener_Bind(Listener& l);
// Takes a socket systemd passed, bound and listening at saListen; on
// failure logs one line, closes fd and returns false.
bool Listener_Adopt(Listener& l, int fd);
// Starts listening and accepting; on failure logs one line and returns false.
bool Listener_Listen(Listener& l);
// While the dispatcher threads run, from the host's thread: every socket
// stops accepting and is closed on its own thread (at once where that is
// the caller's).
void Listener_Stop(Listener& l);
// Once the dispatcher threads have stopped (or before they run): stops
// accepting and closes every socket; waits in flight end as aborted.
void Listener_Close(Listener& l);
