// Shared pieces of the resolver tests: a dispatcher context on its own
// threads, a one-shot signal, the test DNS server process, socket addresses
// of either family, and whether the machine has an IPv6 loopback.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/GDisp.h"

extern char** environ;

namespace resolver_test {

// Generous: only reached when something that should happen never does.
constexpr auto kGuard = std::chrono::seconds(20);

// A context running on two threads of its own until destroyed.
class Context {
 public:
  Context() : pgdc_(GDispCx_New(2)), runner_([this] { GDispCx_Run(pgdc_); }) {}
  ~Context() {
    GDispCx_Stop(pgdc_);
    runner_.join();
    GDispCx_Delete(pgdc_);
  }
  GDispCx* get() const { return pgdc_; }

 private:
  GDispCx* pgdc_;
  std::thread runner_;
};

// Set once from a continuation, waited for by the test thread.
class Signal {
 public:
  void Set() { p_.set_value(); }
  bool Wait() { return f_.wait_for(kGuard) == std::future_status::ready; }

 private:
  std::promise<void> p_;
  std::future<void> f_ = p_.get_future();
};

// pszIp (IPv4 or IPv6 text) with nPort, in the family its text has.
inline sockaddr_storage Addr(const char* pszIp, int nPort) {
  sockaddr_storage ss{};
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  if (inet_pton(AF_INET6, pszIp, &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(nPort));
  } else {
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, pszIp, &sin.sin_addr);
    sin.sin_port = htons(static_cast<uint16_t>(nPort));
  }
  return ss;
}

inline socklen_t LenOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// True where ::1 can be bound; the IPv6 cases skip elsewhere.
inline bool HasIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  const bool b = bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
  close(fd);
  return b;
}

// Runs fn(cx) as a continuation of pgd.
inline void RunOn(GDisp* pgd, GDispCallbackFn fn, void* cx) { GDisp_Resume(pgd, fn, cx); }

// The DNS server of tests/fixtures/dnsserver.py, on 127.0.0.1. It exits when
// its stdin (held here) closes.
class DnsServer {
 public:
  explicit DnsServer(const std::vector<std::string>& vArgs) {
    const char* dir = std::getenv("SMTPPROXY_SOURCE_DIR");
    std::string script = std::string(dir ? dir : SMTPPROXY_SOURCE_DIR_FALLBACK) + "/tests/fixtures/dnsserver.py";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{"/usr/bin/python3", script};
    args.insert(args.end(), vArgs.begin(), vArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (pid_ > 0) {
      FILE* f = fdopen(out[0], "r");
      if (f && std::fscanf(f, "%d", &port_) != 1) port_ = 0;
      if (f) std::fclose(f);
    } else {
      close(out[0]);
    }
  }
  ~DnsServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  int port() const { return port_; }
  // For ASRes_SetServers.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The context's reactor opens descriptors of its own on first use; after
// this, counting descriptors sees only those of the code under test.
inline void WarmUp(GDisp* pgd) {
  Signal s;
  GDisp_Timer(pgd, 0, [](void* p) { static_cast<Signal*>(p)->Set(); }, &s);
  s.Wait();
}

inline int CountOpenFds() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

}  // namespace resolver_test
