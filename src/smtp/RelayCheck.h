// Active checks of the relay list, shared by all sessions of a service.
//
// Each listed relay is probed on a schedule of its own, as a session would
// meet it: connect (and the TLS handshake of a relay spoken to over TLS), a
// PROXY v2 LOCAL header first for a relay of the proxy dialect, the
// greeting, then QUIT and its reply. A probe succeeds when the greeting is a
// 2xx reply. After RelayCheckFall failed probes in a row an up relay is
// marked down (LB_DOWN_CHECKED, counted in its downmarks), after
// RelayCheckRise good ones in a row a down relay is up again; each change is
// one log line with the relay's name and the probe's result.
//
// A relay that is up is probed every RelayCheckInterval seconds; one that is
// down every fifth of that, at least every second and never more often
// (RelayCheck_DownIntervalSecs). A session that fails on a relay still marks
// it down at once (loadbalance_markdown); while checks run that mark has no
// end of its own either, and the relay comes back after RelayCheckRise good
// probes, not after the down time. A probe that fails for a lack of the
// proxy's own (descriptors, memory: loadbalance_localfailure) is no verdict.
//
// Threads: every probe runs on two grouped dispatchers of its own (the socket
// steps, and a timer for the schedule and the probe's time limit), so one
// relay's probe never runs beside itself and nothing of it blocks. The
// record's mutex guards the settings, the stop flag, the list of probes and
// each probe's listed and idle flags; it is a leaf, taken under prlConfig
// (lb->lock) by RelayCheck_Follow and by a probe that ends, and never held
// while taking lb->lock. A probe's own counters and socket are touched only
// on its dispatcher group.
#pragma once
#include <string_view>

#include "platform/GDisp.h"
#include "platform/LogCx.h"
#include "transport/loadbalance.h"

struct RelayCheckSettings {
  unsigned uInterval;        // RelayCheckInterval: seconds between probes of an up relay; 0: no checks
  unsigned uTimeout;         // RelayCheckTimeout: seconds a probe may take, from the connect to QUIT's reply
  unsigned uRise;            // RelayCheckRise: good probes in a row that bring a down relay up
  unsigned uFall;            // RelayCheckFall: failed probes in a row that mark an up relay down
  unsigned long ulFailover;  // FailoverTimeout: the down time of the checks' marks when they are turned off
};

// Seconds between probes of a relay that is down: a fifth of uInterval, at
// least 1, at most uInterval.
unsigned RelayCheck_DownIntervalSecs(unsigned uInterval);

// ---- a relay's run of results (pure, for the probes and their tests) ----

enum { RELAYCHECK_SAME = 0, RELAYCHECK_UP = 1, RELAYCHECK_DOWN = 2 };

struct RelayCheckCount {
  bool bUp;        // as the checks see the relay
  unsigned nGood;  // good probes in a row while down
  unsigned nBad;   // failed probes in a row while up
};

// One probe's result. bMarkedDown is the relay's mark in the list now: a mark
// the checks did not make (a session's) or lost (the checks were off) makes
// the count start again from the list's view. Returns the change to make to
// the list's mark, if any.
int RelayCheckCount_Add(RelayCheckCount* pc, bool bMarkedDown, bool bOk, unsigned uRise, unsigned uFall);

// ---- one greeting line ----

enum { GREETING_MORE = 0, GREETING_OK = 1, GREETING_REFUSED = 2 };
// A line of the relay's greeting: a continuation ("220-..."), the last line
// of a 2xx greeting, or anything else (another code, not a reply).
int RelayCheck_GreetingLine(std::string_view svLine);

// ---- the service's checks ----

struct RelayCheck;

// Checks for lb's relays, logging to plcx; none run until RelayCheck_Follow
// gives settings with an interval. Null when memory ran out.
RelayCheck* RelayCheck_New(GDispCx* pgdc, loadbalance* lb, LogCx* plcx);
// Takes the settings and the relays now on lb's ring: relays new to the
// checks get a probe at once, relays no longer listed stop being probed (a
// probe under way ends first), relays listed again start anew. With an
// interval of 0 nothing is probed and the checks' marks get the down time.
// Caller holds the write side of lb->lock, or runs before any session.
void RelayCheck_Follow(RelayCheck* prc, const RelayCheckSettings& s);
// No probe starts after this (the service drains); one under way ends
// within its time limit. Safe from any thread.
void RelayCheck_Stop(RelayCheck* prc);
// Frees everything. Only once no continuation can run any more (the host's
// dispatcher threads have stopped, or never ran).
void RelayCheck_Delete(RelayCheck* prc);
