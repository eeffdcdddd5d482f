// What the TLS tests share: the certificate fixture, a running dispatcher
// context, child processes with their output read line by line, and loopback
// TCP connections.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ASock.h"
#include "platform/GDisp.h"

#include "TestRuntime.h"

extern char** environ;

namespace tlstest {

// Every wait of these tests is for an event; this only bounds a hang.
constexpr int kWaitMsecs = 20000;

inline std::string SourceDir() {
  const char* psz = std::getenv("SMTPPROXY_SOURCE_DIR");
  return psz ? psz : SMTPPROXY_TEST_SOURCE_DIR;
}

// A child process whose standard output is read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int afd[2];
    if (pipe2(afd, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, afd[1], 1);
    std::vector<char*> av;
    for (const auto& s : argv) av.push_back(const_cast<char*>(s.c_str()));
    av.push_back(nullptr);
    if (posix_spawn(&m_pid, av[0], &fa, nullptr, av.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(afd[1]);
    m_fd = afd[0];
  }
  ~Child() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0) close(m_fd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return m_pid > 0; }

  // The next line of output, or nothing at end of output or after the wait.
  std::optional<std::string> ReadLine(int nMsecs = kWaitMsecs) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMsecs);
    for (;;) {
      if (auto n = m_sBuf.find('\n'); n != std::string::npos) {
        std::string s = m_sBuf.substr(0, n);
        m_sBuf.erase(0, n + 1);
        return s;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
      if (left.count() <= 0 || m_fd < 0) return std::nullopt;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char a[512];
      ssize_t n = read(m_fd, a, sizeof a);
      if (n <= 0) return std::nullopt;
      m_sBuf.append(a, static_cast<size_t>(n));
    }
  }
  // The next line that starts with sPrefix (others skipped), without it.
  std::optional<std::string> Expect(const std::string& sPrefix) {
    while (auto s = ReadLine()) {
      if (s->rfind(sPrefix, 0) == 0) return s->substr(sPrefix.size());
      m_vSkipped.push_back(*s);
      if (s->rfind("FAILED", 0) == 0) return std::nullopt;
    }
    return std::nullopt;
  }
  // Output lines Expect passed over (for failure messages).
  std::string Skipped() const {
    std::string s;
    for (const auto& l : m_vSkipped) s += l + "\n";
    return s;
  }
  // The exit status (-1 when it did not exit normally).
  int Wait() {
    if (m_pid <= 0) return -1;
    int st = 0;
    waitpid(m_pid, &st, 0);
    m_pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  std::string m_sBuf;
  std::vector<std::string> m_vSkipped;
};

// The certificates and databases of tests/fixtures/make-nss-db.sh, made once
// per process in a temporary directory.
class Certs {
 public:
  static Certs& Get() {
    static Certs c;
    return c;
  }
  bool Ok() const { return m_bOk; }
  std::string Path(const std::string& sName) const { return m_sDir + "/" + sName; }
  ~Certs() {
    if (!m_sDir.empty()) std::filesystem::remove_all(m_sDir);
  }

 private:
  Certs() {
    char szTmpl[] = "/tmp/tls-test-XXXXXX";
    if (!mkdtemp(szTmpl)) return;
    m_sDir = szTmpl;
    Child c({"/bin/bash", SourceDir() + "/tests/fixtures/make-nss-db.sh", m_sDir});
    m_bOk = c.Started() && c.Wait() == 0;
  }
  std::string m_sDir;
  bool m_bOk = false;
};

// The Python TLS peer (tls_peer.py) with these arguments.
inline std::vector<std::string> PeerArgs(std::vector<std::string> v) {
  v.insert(v.begin(), {"/usr/bin/python3", SourceDir() + "/tests/unit/platform/tls/tls_peer.py"});
  return v;
}

using testsupport::Runtime;

// The continuation of one asynchronous operation, awaited by the test.
class Done {
 public:
  static void Fn(void* p) {
    auto* d = static_cast<Done*>(p);
    std::lock_guard lk(d->m_m);
    d->m_bDone = true;
    d->m_cv.notify_all();
  }
  bool Wait(int nMsecs = kWaitMsecs) {
    std::unique_lock lk(m_m);
    return m_cv.wait_for(lk, std::chrono::milliseconds(nMsecs), [&] { return m_bDone; });
  }

 private:
  std::mutex m_m;
  std::condition_variable m_cv;
  bool m_bDone = false;
};

// A loopback listener on a port of the system's choice.
class Listener {
 public:
  Listener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(m_fd, 4) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      close(m_fd);
      m_fd = -1;
      return;
    }
    m_nPort = ntohs(a.sin_port);
  }
  ~Listener() {
    if (m_fd >= 0) close(m_fd);
  }
  int Port() const { return m_nPort; }
  sockaddr_in Addr() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(m_nPort));
    return a;
  }
  // An accepted connection, or -1 when none came in time.
  int Accept(int nMsecs = kWaitMsecs) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, nMsecs) != 1) return -1;
    return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // A blocking connection to this listener from the test itself.
  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr();
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

 private:
  int m_fd = -1;
  int m_nPort = 0;
};

// All the bytes until the peer closes (blocking, bounded by the wait).
inline std::string ReadAll(int fd) {
  std::string s;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kWaitMsecs) != 1) return s;
    char a[1024];
    ssize_t n = read(fd, a, sizeof a);
    if (n <= 0) return s;
    s.append(a, static_cast<size_t>(n));
  }
}

}  // namespace tlstest
