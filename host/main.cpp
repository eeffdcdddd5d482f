// aservice-host: loads service modules, listens on their addresses, hands
// every accepted connection to its module and runs everything on one
// dispatcher context.
#include <fcntl.h>
#include <pthread.h>
#include <systemd/sd-daemon.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ASRes.h"
#include "HostLog.h"
#include "HostOptions.h"
#include "HostSession.h"
#include "KeyStore.h"
#include "Listener.h"
#include "MetricsServer.h"
#include "platform/OptFile.h"
#include "ServiceModule.h"
#include "platform/GDispAsio.h"

namespace {

struct Host {
  HostOptions opts;
  std::vector<ServiceModule> vModules;  // fixed once loaded; listeners point into it
  GDispCx* pgdc = nullptr;
  // The host's own handlers (accepting, signals) run on the first thread's context.
  std::optional<gdisp::GroupExecutor> ex;
  // SIGHUP, SIGTERM and SIGINT are blocked in every thread and read from a
  // signalfd by the reactor: no handler runs asynchronously, so none can be
  // held back while a thread sleeps (as a sanitizer's runtime may do).
  std::unique_ptr<asio::posix::stream_descriptor> pSignals;
  signalfd_siginfo sigInfo{};
  std::vector<std::unique_ptr<Listener>> vpListeners;
  std::unique_ptr<MetricsServer> pMetrics;  // with --metrics
  // After SIGTERM: watches for the last session's end and the drain time.
  // Only touched on the host's executor, as the signal handlers are.
  std::unique_ptr<asio::steady_timer> pDrainTimer;
  std::chrono::steady_clock::time_point tDrainEnd;
  SessionCounters counters;
  bool bPidFileWritten = false;
  bool bRan = false;  // GDispCx_Run has run; shutdown reports the sessions
};

void Host_WaitSignal(Host& h);

// How often a drain looks whether the last session has ended.
constexpr auto kDrainPoll = std::chrono::milliseconds(50);

// The immediate stop: the remaining sessions are ended by AService_Exit on
// the main thread once no continuation runs any more.
void Host_Stop(Host& h) {
  for (auto& pl : h.vpListeners) Listener_Close(*pl);
  if (h.pMetrics) MetricsServer_Close(*h.pMetrics);
  GDispCx_Stop(h.pgdc);
}

void Host_DrainWait(Host& h) {
  h.pDrainTimer->expires_after(kDrainPoll);
  h.pDrainTimer->async_wait(asio::bind_executor(*h.ex, [&h](const asio::error_code& ec) {
    if (ec) return;  // cancelled at shutdown
    unsigned long long nLeft = h.counters.nStarted.load() - h.counters.nEnded.load();
    if (nLeft == 0) {
      HostLog_Printf(LOG_FAILURE, "drained: the last session has ended\n");
      GDispCx_Stop(h.pgdc);
      return;
    }
    if (std::chrono::steady_clock::now() >= h.tDrainEnd) {
      HostLog_Printf(LOG_FAILURE, "drain time over, ending %llu sessions\n", nLeft);
      GDispCx_Stop(h.pgdc);
      return;
    }
    Host_DrainWait(h);
  }));
}

// SIGTERM: no more accepting; each module ends its sessions as they reach a
// point where they can stop; the host stops when none is left or the drain
// time is over, whichever comes first.
void Host_Drain(Host& h) {
  for (auto& pl : h.vpListeners) Listener_Close(*pl);
  HostLog_Printf(LOG_FAILURE, "SIGTERM received, draining %llu sessions for up to %d seconds\n",
                 h.counters.nStarted.load() - h.counters.nEnded.load(), h.opts.nDrainTimeout);
  for (ServiceModule& sm : h.vModules) ServiceModule_Drain(sm);
  h.tDrainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(h.opts.nDrainTimeout);
  h.pDrainTimer = std::make_unique<asio::steady_timer>(h.ex->context());
  Host_DrainWait(h);
}

// Tells systemd the host's state (sd_notify: nothing without NOTIFY_SOCKET).
void Host_Notify(const char* pszState) {
  int nRv = sd_notify(0, pszState);
  if (nRv < 0) HostLog_Printf(LOG_FAILURE, "cannot notify systemd: %s\n", strerror(-nRv));
}

void Host_OnSignal(Host& h, int nSignal) {
  if (nSignal == SIGHUP) {
    HostLog_Printf(LOG_FAILURE, "SIGHUP received, refreshing %zu services\n", h.vModules.size());
    // RELOADING=1 carries the time it was sent, as systemd 253's notify-reload wants.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::string strReloading = "RELOADING=1\nMONOTONIC_USEC=" +
                               std::to_string(static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL +
                                              static_cast<unsigned long long>(ts.tv_nsec) / 1000ULL);
    Host_Notify(strReloading.c_str());
    for (ServiceModule& sm : h.vModules) {
      if (sm.bRunning) sm.pfnRefresh(sm.pService);
    }
    Host_Notify("READY=1");
    Host_WaitSignal(h);
    return;
  }
  if (nSignal == SIGTERM) {
    // A second SIGTERM changes nothing; SIGINT still stops at once.
    if (!h.pDrainTimer) {
      Host_Notify("STOPPING=1");
      Host_Drain(h);
    }
    Host_WaitSignal(h);
    return;
  }
  HostLog_Printf(LOG_FAILURE, "SIGINT received, stopping\n");
  Host_Notify("STOPPING=1");
  Host_Stop(h);
}

// The signals the host acts on; blocked for the whole process before its
// first thread starts.
sigset_t Host_Signals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int nSignal : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&sigs, nSignal);
  return sigs;
}

// Refresh and stop run on a dispatcher thread, never inside a signal handler.
void Host_WaitSignal(Host& h) {
  h.pSignals->async_read_some(
      asio::buffer(&h.sigInfo, sizeof h.sigInfo),
      asio::bind_executor(*h.ex, [&h](const asio::error_code& ec, size_t n) {
        if (ec) return;  // cancelled at shutdown
        if (n == sizeof h.sigInfo) {
          Host_OnSignal(h, static_cast<int>(h.sigInfo.ssi_signo));
        } else {
          Host_WaitSignal(h);
        }
      }));
}

// The directory of the first instance's map file (the instance name up to
// its first '|').
std::string Host_DefaultConfigRoot(const Host& h) {
  std::string strMap = h.opts.vServices.front().strInstance;
  strMap = strMap.substr(0, strMap.find('|'));
  size_t nSlash = strMap.rfind('/');
  if (nSlash == std::string::npos) return ".";
  if (nSlash == 0) return "/";
  return strMap.substr(0, nSlash);
}

bool Host_WritePidFile(Host& h) {
  const std::string& strPath = h.opts.strPidFile;
  int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot write pid file %s: %s\n", strPath.c_str(), strerror(errno));
    return false;
  }
  std::string strPid = std::to_string(getpid()) + "\n";
  bool bOk = write(fd, strPid.data(), strPid.size()) == static_cast<ssize_t>(strPid.size());
  int nErr = errno;
  if (close(fd) != 0 && bOk) {
    bOk = false;
    nErr = errno;
  }
  h.bPidFileWritten = true;  // also when incomplete: it is removed again
  if (!bOk) HostLog_Printf(HOSTLOG_ALWAYS, "cannot write pid file %s: %s\n", strPath.c_str(), strerror(nErr));
  return bOk;
}

// A listening socket systemd passed, with the address it is bound to; fd -1
// once a listener has it.
struct PassedSocket {
  int fd = -1;
  sockaddr_storage sa{};
};

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& b6 = reinterpret_cast<const sockaddr_in6&>(b);
    return a6.sin6_port == b6.sin6_port && memcmp(&a6.sin6_addr, &b6.sin6_addr, sizeof a6.sin6_addr) == 0;
  }
  const auto& a4 = reinterpret_cast<const sockaddr_in&>(a);
  const auto& b4 = reinterpret_cast<const sockaddr_in&>(b);
  return a4.sin_port == b4.sin_port && a4.sin_addr.s_addr == b4.sin_addr.s_addr;
}

// The sockets sd_listen_fds counted in main: every one must be a listening
// TCP socket.
bool Host_TakePassedSockets(const Host& h, std::vector<PassedSocket>& vPassed) {
  for (int i = 0; i < h.opts.nPassedSockets; ++i) {
    PassedSocket ps;
    ps.fd = SD_LISTEN_FDS_START + i;
    socklen_t nLen = sizeof ps.sa;
    if (sd_is_socket(ps.fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0 ||
        getsockname(ps.fd, reinterpret_cast<sockaddr*>(&ps.sa), &nLen) != 0 ||
        (ps.sa.ss_family != AF_INET && ps.sa.ss_family != AF_INET6)) {
      HostLog_Printf(HOSTLOG_ALWAYS, "systemd passed descriptor %d, which is not a listening TCP socket\n", ps.fd);
      return false;
    }
    vPassed.push_back(ps);
  }
  return true;
}

// Everything up to running: any failure has logged its one line.
bool Host_Start(Host& h) {
  // Modules first: nothing else is worth setting up without them.
  h.vModules.reserve(h.opts.vServices.size());
  for (const ServiceOptions& so : h.opts.vServices) {
    ServiceModule& sm = h.vModules.emplace_back();
    sm.strPath = so.strModule;
    sm.strInstance = so.strInstance;
    if (!ServiceModule_Load(sm)) return false;
  }
  if (!h.opts.strDnsServers.empty() && ASRes_SetServers(h.opts.strDnsServers.c_str()) != 0) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot use the name servers %s\n", h.opts.strDnsServers.c_str());
    return false;
  }
  setpath_configroot(h.opts.strConfigRoot.empty() ? Host_DefaultConfigRoot(h).c_str() : h.opts.strConfigRoot.c_str());

  // Every thread's descriptors are taken now, so that a limit too low for
  // them stops the host here and not a session later.
  h.pgdc = GDispCx_New(h.opts.nThreads);
  if (h.pgdc == nullptr) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot start the dispatcher threads: %s\n", strerror(errno));
    return false;
  }
  GDispCx_SetLog(h.pgdc, &HostLog_Get()->lcx);
  asio::io_context& io = gdisp::IoContext(h.pgdc);
  h.ex.emplace(io.get_executor());

  // Signals are caught from before the first address listens: whoever sees
  // the host listen may signal it.
  sigset_t sigs = Host_Signals();
  int fdSignals = signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fdSignals < 0) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot catch signals: %s\n", strerror(errno));
    return false;
  }
  h.pSignals = std::make_unique<asio::posix::stream_descriptor>(io);
  asio::error_code ec;
  h.pSignals->assign(fdSignals, ec);
  if (ec) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot catch signals: %s\n", ec.message().c_str());
    close(fdSignals);
    return false;
  }
  Host_WaitSignal(h);

  // Bind every address before any instance starts, so that an address in use
  // stops the host before a module has done anything. A socket systemd
  // passed for an address is taken instead of binding it.
  std::vector<PassedSocket> vPassed;
  if (!Host_TakePassedSockets(h, vPassed)) return false;
  bool bAnyListen = false;
  for (const ServiceOptions& so : h.opts.vServices) bAnyListen = bAnyListen || !so.vListen.empty();
  // Once any group names its addresses, every group must.
  for (const ServiceOptions& so : h.opts.vServices) {
    if (bAnyListen && so.vListen.empty()) {
      HostLog_Printf(HOSTLOG_ALWAYS, "module %s has no --listen to tell which of systemd's sockets are its\n",
                     so.strModule.c_str());
      return false;
    }
  }
  for (size_t i = 0; i < h.vModules.size(); ++i) {
    for (const sockaddr_storage& sa : h.opts.vServices[i].vListen) {
      auto pl = std::make_unique<Listener>(h.pgdc, *h.ex, &h.vModules[i], &h.counters, sa);
      auto it = std::find_if(vPassed.begin(), vPassed.end(),
                             [&sa](const PassedSocket& ps) { return ps.fd >= 0 && SameAddress(ps.sa, sa); });
      bool bBound = false;
      if (it != vPassed.end()) {
        bBound = Listener_Adopt(*pl, it->fd);
        it->fd = -1;
      } else {
        bBound = Listener_Bind(*pl);
      }
      h.vpListeners.push_back(std::move(pl));
      if (!bBound) return false;
    }
  }
  // With no --listen at all, one module takes every socket passed.
  if (!bAnyListen && h.vModules.size() == 1) {
    for (PassedSocket& ps : vPassed) {
      auto pl = std::make_unique<Listener>(h.pgdc, *h.ex, &h.vModules[0], &h.counters, ps.sa);
      bool bTaken = Listener_Adopt(*pl, ps.fd);
      ps.fd = -1;
      h.vpListeners.push_back(std::move(pl));
      if (!bTaken) return false;
    }
  }
  if (!bAnyListen && h.vModules.size() > 1) {
    HostLog_Printf(HOSTLOG_ALWAYS, "with %zu modules, each needs --listen to tell which of systemd's sockets are its\n",
                   h.vModules.size());
    return false;
  }
  for (PassedSocket& ps : vPassed) {
    if (ps.fd < 0) continue;
    char szAddr[64];
    HostOptions_FormatAddress(szAddr, sizeof szAddr, ps.sa);
    HostLog_Printf(HOSTLOG_ALWAYS, "systemd passed a socket on %s, which no --listen names\n", szAddr);
    return false;
  }
  if (h.opts.bMetrics) {
    h.pMetrics = std::make_unique<MetricsServer>(h.pgdc, *h.ex, h.opts.saMetrics);
    if (!MetricsServer_Bind(*h.pMetrics)) return false;
  }

  for (ServiceModule& sm : h.vModules) {
    if (!ServiceModule_Init(sm, h.pgdc, &HostLog_Get()->lcx, KeyStore_Callbacks())) return false;
  }
  // The pid file exists before the first connection is accepted, so that
  // whoever sees the host answer also finds its pid.
  if (!h.opts.strPidFile.empty() && !Host_WritePidFile(h)) return false;
  for (auto& pl : h.vpListeners) {
    if (!Listener_Listen(*pl)) return false;
  }
  if (h.pMetrics && !MetricsServer_Listen(*h.pMetrics)) return false;

  HostLog_Printf(LOG_FAILURE, "running %zu services on %d threads\n", h.vModules.size(), GDispCx_ThreadCount(h.pgdc));
  return true;
}

// Undoes whatever Host_Start got to, in the order the runtime needs: no more
// accepting, the instances' exits (which end their sessions synchronously),
// the continuations those posted, then the context, the modules' code and
// the key store.
void Host_Shutdown(Host& h) {
  for (auto& pl : h.vpListeners) Listener_Close(*pl);
  if (h.pMetrics) MetricsServer_Close(*h.pMetrics);
  if (h.pSignals) {
    asio::error_code ec;
    h.pSignals->cancel(ec);
  }
  if (h.pDrainTimer) h.pDrainTimer->cancel();
  for (auto it = h.vModules.rbegin(); it != h.vModules.rend(); ++it) ServiceModule_Exit(*it);
  if (h.pgdc != nullptr) GDispCx_RunReady(h.pgdc);

  if (h.bRan) {
    unsigned long long nStarted = h.counters.nStarted.load();
    unsigned long long nEnded = h.counters.nEnded.load();
    HostLog_Printf(LOG_FAILURE, "stopped: %llu sessions started, %llu ended\n", nStarted, nEnded);
    if (nEnded != nStarted) HostLog_Printf(LOG_FAILURE, "%llu sessions did not end\n", nStarted - nEnded);
  }

  // The asio objects go before the context that owns their services.
  h.vpListeners.clear();
  h.pMetrics.reset();
  h.pSignals.reset();
  h.pDrainTimer.reset();
  h.ex.reset();
  if (h.pgdc != nullptr) {
    GDispCx_Delete(h.pgdc);
    h.pgdc = nullptr;
  }
  // Nothing of the modules' code can run any more.
  for (ServiceModule& sm : h.vModules) ServiceModule_Unload(sm);
  KeyStore_Free();
  if (h.bPidFileWritten) unlink(h.opts.strPidFile.c_str());
}

// The host's log as the instances see it during a check: every line goes on
// to the host's log, and lines at level 1 or below (failures, configuration
// faults) are counted.
struct CheckLog {
  LogCx lcx;  // first: the LogCx* the module gets is the CheckLog*
  std::atomic<int> nFailures{0};
};

void CheckLog_VPrintf(LogCx* plcx, int nLevel, const char* pszFormat, va_list args) {
  auto* me = reinterpret_cast<CheckLog*>(plcx);
  if (nLevel <= LOG_FAILURE) me->nFailures.fetch_add(1);
  LogCx* plcxHost = &HostLog_Get()->lcx;
  plcxHost->lcxa.VPrintf(plcxHost, nLevel, pszFormat, args);
}

void CheckLog_Delete(LogCx*) {}

// --check-config: every module loaded, every instance started and stopped
// again without binding an address; 0 when no instance reported a fault.
int Host_CheckConfig(Host& h) {
  // The findings are level-1 lines: always shown by a check.
  if (h.opts.nLogLevel < LOG_FAILURE) HostLog_SetLevel(LOG_FAILURE);
  h.vModules.reserve(h.opts.vServices.size());
  for (const ServiceOptions& so : h.opts.vServices) {
    ServiceModule& sm = h.vModules.emplace_back();
    sm.strPath = so.strModule;
    sm.strInstance = so.strInstance;
    if (!ServiceModule_Load(sm)) {
      Host_Shutdown(h);
      return 1;
    }
  }
  setpath_configroot(h.opts.strConfigRoot.empty() ? Host_DefaultConfigRoot(h).c_str() : h.opts.strConfigRoot.c_str());
  h.pgdc = GDispCx_New(1);
  if (h.pgdc == nullptr) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot start a dispatcher thread: %s\n", strerror(errno));
    Host_Shutdown(h);
    return 1;
  }

  int nFailures = 0;
  for (ServiceModule& sm : h.vModules) {
    CheckLog log;
    log.lcx.lcxa = {CheckLog_VPrintf, CheckLog_Delete};
    // Only what Init reports counts; Exit's own lines are not findings. A
    // failed Init is one more problem only when it told none (a configuration
    // refused for its findings is those findings).
    const bool bStarted = ServiceModule_Init(sm, h.pgdc, &log.lcx, KeyStore_Callbacks());
    const int nTold = log.nFailures.load();
    nFailures += nTold;
    if (!bStarted && nTold == 0) ++nFailures;
    // Exit before the next instance: the module keeps this log no longer.
    ServiceModule_Exit(sm);
  }
  Host_Shutdown(h);
  printf("configuration check: %d %s\n", nFailures, nFailures == 1 ? "problem" : "problems");
  return nFailures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a socket whose peer has gone must fail with EPIPE, not kill
  // the host.
  signal(SIGPIPE, SIG_IGN);

  Host h;
  HostInfoRequest info = HostInfoRequest::kNone;
  std::string strError;
  // Socket activation: LISTEN_FDS is unset, so that nothing the host starts
  // takes the sockets for its own; they are close-on-exec from here on.
  int nPassed = sd_listen_fds(1);
  if (nPassed < 0) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot take the sockets systemd passed: %s\n", strerror(-nPassed));
    return 1;
  }
  h.opts.nPassedSockets = nPassed;
  if (!HostOptions_Parse(argc, argv, h.opts, info, strError)) {
    HostLog_Printf(HOSTLOG_ALWAYS, "%s (see aservice-host --help)\n", strError.c_str());
    return 2;
  }
  if (info == HostInfoRequest::kHelp) {
    fputs(HostOptions_Help().c_str(), stdout);
    return 0;
  }
  if (info == HostInfoRequest::kVersion) {
    printf("aservice-host %s\n", ASERVICE_HOST_VERSION);
    return 0;
  }
  HostLog_SetLevel(h.opts.nLogLevel);
  if (h.opts.bCheckConfig) return Host_CheckConfig(h);

  // Before any thread exists, so that every thread inherits the mask; a
  // signal that comes before the signalfd does waits for it.
  sigset_t sigs = Host_Signals();
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  int nExit = 1;
  if (Host_Start(h)) {
    // Every listener accepts (the kernel queues connections from listen on).
    Host_Notify("READY=1");
    if (GDispCx_Run(h.pgdc)) {
      h.bRan = true;
      nExit = 0;
    } else {
      HostLog_Printf(HOSTLOG_ALWAYS, "cannot start the dispatcher threads: %s\n", strerror(errno));
    }
  }
  Host_Shutdown(h);
  return nExit;
}
