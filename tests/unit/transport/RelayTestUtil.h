// A relay list over a test arena and lock, and session-like callers of
// loadbalance_connect, shared by the relay-list tests.
#pragma once
#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/GDisp.h"
#include "platform/MemCx.h"
#include "PumpTestUtil.h"
#include "transport/loadbalance.h"

namespace pumptest {

// What a session keeps of one connect attempt.
struct RelaySession {
  GDisp* pgd = nullptr;
  MemCx* pmcx = DbllMemCx_New(nullptr, 1);
  int nRv = 99;
  ASock* pasS = nullptr;
  char* curhost = nullptr;
  std::string sHost;  // copy of curhost taken when the attempt ended
  Event done;

  RelaySession() = default;
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;
  ~RelaySession() { pmcx->Delete(pmcx); }

  static void Fn(void* p) {
    auto* s = static_cast<RelaySession*>(p);
    s->sHost = s->curhost ? s->curhost : "";
    s->done.Set();
  }
};

class RelayList : public ::testing::Test {
 protected:
  void TearDown() override {
    loadbalance_cleanup(&m_lb);
    m_pmcx->Delete(m_pmcx);
  }

  int Init(const std::vector<std::string>& v) {
    std::vector<std::string> vCopy = v;
    std::vector<char*> a;
    for (auto& s : vCopy) a.push_back(s.data());
    a.push_back(nullptr);
    return loadbalance_init(&m_lb, a.data(), "smtp", "smtps", 25, 465, &m_rwl, m_log.Lcx(), m_pmcx);
  }

  std::vector<lbhost*> Entries() {
    std::vector<lbhost*> v;
    for (lbhost* h = m_lb.head.__dbllNext; h != &m_lb.head; h = h->__dbllNext) v.push_back(h);
    return v;
  }

  // Starts an attempt as a session does (on the session's dispatcher).
  void Start(RelaySession& s, unsigned long ulFailover) {
    if (!s.pgd) s.pgd = m_rt.NewDisp();
    m_rt.Call(s.pgd, [&] { StartHere(s, ulFailover); });
  }

 public:
  // The same, from a continuation already running on s.pgd.
  void StartHere(RelaySession& s, unsigned long ulFailover) {
    loadbalance_connect(&m_lb, 1, &s.nRv, &s.pasS, m_log.Lcx(), s.pmcx, &s.curhost, ulFailover, s.pgd,
                        RelaySession::Fn, &s);
  }

 protected:
  // Starts an attempt and waits for its end: the status.
  int Connect(RelaySession& s, unsigned long ulFailover = 5) {
    Start(s, ulFailover);
    return s.done.Wait() ? s.nRv : 98;
  }
  // Starts n attempts at once, each from a dispatcher of its own and none
  // waited for, so that they race for the list's cursor.
  std::vector<std::unique_ptr<RelaySession>> StartConcurrently(int n, unsigned long ulFailover) {
    std::vector<std::unique_ptr<RelaySession>> v;
    for (int i = 0; i < n; ++i) {
      v.push_back(std::make_unique<RelaySession>());
      v.back()->pgd = m_rt.NewDisp();
    }
    m_vStartCx.clear();
    m_vStartCx.reserve(v.size());  // the continuations hold pointers into it
    for (auto& s : v) m_vStartCx.push_back({this, s.get(), ulFailover});
    for (StartCx& cx : m_vStartCx) {
      GDisp_Resume(
          cx.s->pgd,
          [](void* p) {
            auto* c = static_cast<StartCx*>(p);
            c->t->StartHere(*c->s, c->ulFailover);
          },
          &cx);
    }
    return v;
  }
  void Disconnect(RelaySession& s) {
    if (s.pasS) m_rt.Call(s.pgd, [&] { loadbalance_disconnect(&m_lb, &s.pasS); });
  }

  Runtime m_rt;  // first: goes last
  std::shared_mutex m_rwl;
  MemCx* m_pmcx = DbllMemCx_New(nullptr, 1);
  CaptureLog m_log;
  loadbalance m_lb{};

 private:
  struct StartCx {
    RelayList* t;
    RelaySession* s;
    unsigned long ulFailover;
  };
  std::vector<StartCx> m_vStartCx;  // StartConcurrently's, read by its continuations
};

}  // namespace pumptest
