// Recorders for the TLS layer's callbacks and the socket steps the TLS tests
// repeat.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ASock.h"
#include "platform/ASockSSL.h"
#include "TlsTestSupport.h"

namespace tlstest {

// The warnings ASockSSL_Init gives.
struct Warnings {
  std::vector<std::string> v;
  static void Fn(void* cx, char* psz) { static_cast<Warnings*>(cx)->v.emplace_back(psz); }
  bool Has(const std::string& s) const {
    for (const auto& w : v)
      if (w.find(s) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::string s;
    for (const auto& w : v) s += w + "\n";
    return s;
  }
};

// A bad-certificate hook that counts its calls and answers nAnswer.
struct BadCert {
  std::atomic<int> nCalls{0};
  int nAnswer = 1;
  static int Fn(void* cx) {
    auto* p = static_cast<BadCert*>(cx);
    ++p->nCalls;
    return p->nAnswer;
  }
};

// One asynchronous socket operation's results, taken in its continuation.
struct Op {
  GDisp* pgd;
  int nRv = 99;
  int nStatus = 99;
  char* pszLine = nullptr;
  std::string sLine;
  int nErr = -1;
  Done done;
  explicit Op(GDisp* p) : pgd(p) {}
  static void Fn(void* cx) {
    auto* op = static_cast<Op*>(cx);
    op->nErr = GDisp_GetAsyncError(op->pgd);
    if (op->pszLine && op->nRv > 0) op->sLine = op->pszLine;
    Done::Fn(&op->done);
  }
  bool Wait() { return done.Wait(); }
};

// Writes the queue plus psz on the dispatcher and waits: the write's result.
inline int Write(Runtime& rt, ASock* pas, const char* psz, int* pnErr = nullptr, GDisp* pgd = nullptr) {
  if (!pgd) pgd = rt.Disp();
  Op op(pgd);
  rt.Call(pgd, [&] {
    ASock_AsyncWrite(pas, psz, psz ? static_cast<int>(std::char_traits<char>::length(psz)) : 0, &op.nRv, pgd, Op::Fn,
                     &op);
  });
  if (!op.Wait()) return 98;
  if (pnErr) *pnErr = op.nErr;
  return op.nRv;
}

// Reads one line: the line, or "<rv N>" when the read gave no line.
inline std::string GetLine(Runtime& rt, ASock* pas, GDisp* pgd = nullptr) {
  if (!pgd) pgd = rt.Disp();
  Op op(pgd);
  rt.Call(pgd, [&] { ASock_AsyncGetLine(pas, &op.pszLine, &op.nRv, pgd, Op::Fn, &op); });
  if (!op.Wait()) return "<timeout>";
  if (op.nRv <= 0) return "<rv " + std::to_string(op.nRv) + ">";
  return op.sLine;
}

// Puts the server side of TLS on an accepted socket as a session does and
// drives the handshake with an empty write: the write's result.
// The TLS layer set up from the certificate fixture to serve with the
// certificate pszNick: ASockSSL_Init's result (0 is a failure).
inline int InitServer(Warnings* pw, const char* pszNick = "server") {
  const Certs& c = Certs::Get();
  char* apsz[] = {const_cast<char*>(pszNick), nullptr};
  return ASockSSL_Init(c.Path("db").c_str(), nullptr, nullptr, nullptr, nullptr, apsz, c.Path("").c_str(),
                       Warnings::Fn, pw);
}

// The Python peer as a TLS client of the listener, trusting the fixture's CA,
// with these extra arguments.
inline std::unique_ptr<Child> StartPeerClient(const Listener& l, const std::vector<std::string>& vArgs = {}) {
  std::vector<std::string> v = {"client", "--port", std::to_string(l.Port()), "--ca", Certs::Get().Path("ca.pem")};
  v.insert(v.end(), vArgs.begin(), vArgs.end());
  return std::make_unique<Child>(PeerArgs(v));
}

// Puts an accepted connection's socket on TLS as the server, on pgd (the
// runtime's first dispatcher when null); the handshake runs with the first
// write.
inline void StartServerTls(Runtime& rt, ASock* pas, GDisp* pgd = nullptr, BadCert* pbc = nullptr,
                           int* pnEnable = nullptr) {
  rt.Call(pgd, [&] {
    int n = ASockSSL_Enable(pas, 0);
    if (pnEnable) *pnEnable = n;
    if (pbc) ASockSSL_SetBadCertHook(pas, BadCert::Fn, pbc);
    ASockSSL_ResetHandshake(pas, 1);
  });
}

inline int ServerHandshake(Runtime& rt, ASock* pas, BadCert* pbc, int* pnEnable = nullptr, int* pnErr = nullptr) {
  StartServerTls(rt, pas, nullptr, pbc, pnEnable);
  return Write(rt, pas, nullptr, pnErr);
}

inline void Delete(Runtime& rt, ASock*& pas, GDisp* pgd = nullptr) {
  if (!pas) return;
  rt.Call(pgd, [&] { ASock_Delete(pas, 0); });
  pas = nullptr;
}

}  // namespace tlstest
