// Resolver queries on c-ares. Every query has a channel of its own, copied
// from a process-wide template, so that one slow lookup holds up nothing but
// its caller and a query can be dropped at any moment by destroying its
// channel. The caller drives the channel (ASRes_GetResult) whenever
// WaitingFor_AsyncWait says one of its sockets is ready or its timer is due.
#include "ASRes.h"

#include <ares.h>
#include <poll.h>
#include <strings.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// With servers set (tests, or a site that names its own), a query gives up
// quickly: 500 ms for the first try, and c-ares doubles it for the second, so
// an unanswered lookup fails after about 1.5 s per server.
constexpr int kServersTimeoutMs = 500;
constexpr int kServersTries = 2;

std::once_flag gLibraryOnce;
int gLibraryStatus = ARES_SUCCESS;

// Guards gTemplate: made on first use, replaced by ASRes_SetServers, read by
// ares_dup for each new query. Never used for a query itself.
std::mutex gTemplateMutex;
ares_channel gTemplate = nullptr;

int MakeTemplate(const char* pszServers, ares_channel* pch) {
  std::call_once(gLibraryOnce, [] { gLibraryStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (gLibraryStatus != ARES_SUCCESS) return gLibraryStatus;
  const bool bServers = pszServers && *pszServers;
  ares_options opts{};
  int mask = ARES_OPT_LOOKUPS;
  // "fb": /etc/hosts first, then DNS; with our own servers, DNS only.
  char szFileThenDns[] = "fb";
  char szDnsOnly[] = "b";
  opts.lookups = bServers ? szDnsOnly : szFileThenDns;
  if (bServers) {
    opts.timeout = kServersTimeoutMs;
    opts.tries = kServersTries;
    mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  }
  ares_channel ch = nullptr;
  int st = ares_init_options(&ch, &opts, mask);
  if (st != ARES_SUCCESS) return st;
  if (bServers) {
    st = ares_set_servers_ports_csv(ch, pszServers);
    if (st != ARES_SUCCESS) {
      ares_destroy(ch);
      return st;
    }
  }
  *pch = ch;
  return ARES_SUCCESS;
}

int NewChannel(ares_channel* pch) {
  std::lock_guard<std::mutex> lock(gTemplateMutex);
  if (!gTemplate) {
    int st = MakeTemplate(nullptr, &gTemplate);
    if (st != ARES_SUCCESS) return st;
  }
  return ares_dup(pch, gTemplate);
}

}  // namespace

using Addr = std::array<unsigned char, 16>;

struct ASRes {
  ares_channel ch = nullptr;
  bool bDone = false;  // the callback has fired (or the query never started)
  int nStatus = ARES_SUCCESS;
  std::string sQuery;  // the name asked for (forward lookups)

  // The answer, owned here; he points into the members below.
  std::string sName;
  std::vector<std::string> vAliases;
  int nFamily = AF_INET;  // of the query, and so of vAddrs
  std::vector<Addr> vAddrs;  // the first 4 (AF_INET) or 16 (AF_INET6) bytes of each
  std::vector<char*> vAliasPtrs;
  std::vector<char*> vAddrPtrs;
  hostent he{};

  WaitingFor wf{};
};

namespace {

void Finish(ASRes* par, int nStatus) {
  par->bDone = true;
  par->nStatus = nStatus;
}

size_t AddrLen(int nFamily) { return nFamily == AF_INET6 ? sizeof(in6_addr) : sizeof(in_addr); }

void SetAnswer(ASRes* par, std::string sName, std::vector<std::string> vAliases, std::vector<Addr> vAddrs) {
  par->sName = std::move(sName);
  par->vAliases = std::move(vAliases);
  par->vAddrs = std::move(vAddrs);
  par->vAliasPtrs.clear();
  for (auto& s : par->vAliases) par->vAliasPtrs.push_back(s.data());
  par->vAliasPtrs.push_back(nullptr);
  par->vAddrPtrs.clear();
  for (auto& a : par->vAddrs) par->vAddrPtrs.push_back(reinterpret_cast<char*>(&a));
  par->vAddrPtrs.push_back(nullptr);
  par->he = hostent{};
  par->he.h_name = par->sName.data();
  par->he.h_aliases = par->vAliasPtrs.data();
  par->he.h_addrtype = par->nFamily;
  par->he.h_length = static_cast<int>(AddrLen(par->nFamily));
  par->he.h_addr_list = par->vAddrPtrs.data();
}

// Reverse lookups: c-ares frees its hostent when this returns, so it is copied.
void OnHost(void* arg, int status, int /*timeouts*/, hostent* phe) {
  auto* par = static_cast<ASRes*>(arg);
  if (status == ARES_SUCCESS && (!phe || !phe->h_name)) status = ARES_ENODATA;
  if (status == ARES_SUCCESS) {
    std::vector<std::string> vAliases;
    for (char** pp = phe->h_aliases; pp && *pp; ++pp) vAliases.emplace_back(*pp);
    std::vector<Addr> vAddrs;
    const size_t nLen = AddrLen(par->nFamily);
    if (phe->h_addrtype == par->nFamily && phe->h_length == static_cast<int>(nLen)) {
      for (char** pp = phe->h_addr_list; pp && *pp; ++pp) {
        Addr a{};
        std::memcpy(a.data(), *pp, nLen);
        vAddrs.push_back(a);
      }
    }
    SetAnswer(par, phe->h_name, std::move(vAliases), std::move(vAddrs));
  }
  Finish(par, status);  // ARES_EDESTRUCTION from ASRes_Delete lands here too
}

// The canonical name: c-ares records it as a CNAME entry without alias, or
// as the end of the alias chain starting at the name asked for.
std::string CanonicalName(const ares_addrinfo* pai, const std::string& sQuery) {
  for (auto* c = pai->cnames; c; c = c->next)
    if (!c->alias && c->name) return c->name;
  std::string sName = pai->name ? pai->name : sQuery;
  for (int nHops = 0; nHops < 16; ++nHops) {
    const ares_addrinfo_cname* next = nullptr;
    for (auto* c = pai->cnames; c && !next; c = c->next)
      if (c->alias && c->name && strcasecmp(c->alias, sName.c_str()) == 0) next = c;
    if (!next) break;
    sName = next->name;
  }
  return sName;
}

// Forward lookups go through ares_getaddrinfo without its address sorting, so
// that the addresses stay in the order of the answer.
void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* pai) {
  auto* par = static_cast<ASRes*>(arg);
  if (status == ARES_SUCCESS && pai) {
    std::vector<Addr> vAddrs;
    for (auto* n = pai->nodes; n; n = n->ai_next) {
      if (n->ai_family != par->nFamily || !n->ai_addr) continue;
      Addr a{};
      if (n->ai_family == AF_INET)
        std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, sizeof(in_addr));
      else
        std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, sizeof(in6_addr));
      vAddrs.push_back(a);
    }
    if (vAddrs.empty()) {
      status = ARES_ENODATA;
    } else {
      std::vector<std::string> vAliases;
      for (auto* c = pai->cnames; c; c = c->next)
        if (c->alias) vAliases.emplace_back(c->alias);
      SetAnswer(par, CanonicalName(pai, par->sQuery), std::move(vAliases), std::move(vAddrs));
    }
  } else if (status == ARES_SUCCESS) {
    status = ARES_ENODATA;
  }
  if (pai) ares_freeaddrinfo(pai);
  Finish(par, status);
}

ASRes* NewQuery() {
  auto* par = new ASRes;
  int st = NewChannel(&par->ch);
  if (st != ARES_SUCCESS) {
    par->ch = nullptr;
    Finish(par, st);
  }
  return par;
}

// Lets the channel read what has arrived and run its timers, without blocking.
void Drive(ASRes* par) {
  ares_socket_t aSocks[ARES_GETSOCK_MAXNUM];
  int nBits = ares_getsock(par->ch, aSocks, ARES_GETSOCK_MAXNUM);
  pollfd aPoll[ARES_GETSOCK_MAXNUM];
  nfds_t n = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short ev = 0;
    if (ARES_GETSOCK_READABLE(nBits, i)) ev |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(nBits, i)) ev |= POLLOUT;
    if (!ev) continue;
    aPoll[n].fd = aSocks[i];
    aPoll[n].events = ev;
    aPoll[n].revents = 0;
    ++n;
  }
  if (n > 0 && poll(aPoll, n, 0) > 0) {
    for (nfds_t i = 0; i < n && !par->bDone; ++i) {
      const short re = aPoll[i].revents;
      if (!re || (re & POLLNVAL)) continue;
      const bool bRead = re & (POLLIN | POLLERR | POLLHUP);
      const bool bWrite = re & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(par->ch, bRead && (aPoll[i].events & POLLIN) ? aPoll[i].fd : ARES_SOCKET_BAD,
                      bWrite && (aPoll[i].events & POLLOUT) ? aPoll[i].fd : ARES_SOCKET_BAD);
    }
  }
  // Timeouts and retries.
  if (!par->bDone) ares_process_fd(par->ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

}  // namespace

int ASRes_SetServers(const char* pszServers) {
  ares_channel ch = nullptr;
  int st = MakeTemplate(pszServers, &ch);
  if (st != ARES_SUCCESS) return st;
  ares_channel old;
  {
    std::lock_guard<std::mutex> lock(gTemplateMutex);
    old = gTemplate;
    gTemplate = ch;
  }
  if (old) ares_destroy(old);
  return ARES_SUCCESS;
}

ASRes* ASRes_GetHostByAddr(const struct in_addr* pina) {
  ASRes* par = NewQuery();
  if (!par->bDone) ares_gethostbyaddr(par->ch, pina, sizeof *pina, AF_INET, OnHost, par);
  return par;
}

ASRes* ASRes_GetHostByAddr6(const struct in6_addr* pin6a) {
  ASRes* par = NewQuery();
  par->nFamily = AF_INET6;
  // c-ares asks for the PTR record under ip6.arpa.
  if (!par->bDone) ares_gethostbyaddr(par->ch, pin6a, sizeof *pin6a, AF_INET6, OnHost, par);
  return par;
}

ASRes* ASRes_GetHostByName(const char* pszName) { return ASRes_GetHostByNameFamily(pszName, AF_INET); }

ASRes* ASRes_GetHostByNameFamily(const char* pszName, int nFamily) {
  ASRes* par = NewQuery();
  par->nFamily = nFamily == AF_INET6 ? AF_INET6 : AF_INET;
  if (!par->bDone) {
    par->sQuery = pszName ? pszName : "";
    ares_addrinfo_hints hints{};
    hints.ai_flags = ARES_AI_CANONNAME | ARES_AI_NOSORT;
    hints.ai_family = par->nFamily;
    ares_getaddrinfo(par->ch, par->sQuery.c_str(), nullptr, &hints, OnAddrInfo, par);
  }
  return par;
}

const WaitingFor* ASRes_WaitingFor(ASRes* par) {
  WaitingFor& wf = par->wf;
  wf = WaitingFor{};
  if (par->bDone) {
    wf.nMsecs = 0;
    return &wf;
  }
  ares_socket_t aSocks[ARES_GETSOCK_MAXNUM];
  int nBits = ares_getsock(par->ch, aSocks, ARES_GETSOCK_MAXNUM);
  // A channel has one socket per server in use; past four, the timer still
  // makes the query progress.
  for (int i = 0; i < ARES_GETSOCK_MAXNUM && wf.nFds < 4; ++i) {
    int nEvents = 0;
    if (ARES_GETSOCK_READABLE(nBits, i)) nEvents |= WF_READ;
    if (ARES_GETSOCK_WRITABLE(nBits, i)) nEvents |= WF_WRITE;
    if (!nEvents) continue;
    wf.aFds[wf.nFds].fd = aSocks[i];
    wf.aFds[wf.nFds].nEvents = nEvents;
    ++wf.nFds;
  }
  timeval tv;
  if (ares_timeout(par->ch, nullptr, &tv)) {
    // Rounded up: waking before c-ares's timer is due would only spin.
    long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    wf.nMsecs = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
  } else {
    // Nothing in flight yet the callback has not fired: look again soon
    // rather than wait for nothing.
    wf.nMsecs = 100;
  }
  return &wf;
}

int ASRes_GetResult(ASRes* par, struct hostent** pphe) {
  if (!par->bDone) Drive(par);
  if (!par->bDone) return -1;
  if (par->nStatus != ARES_SUCCESS) {
    if (pphe) *pphe = nullptr;
    return par->nStatus > 0 ? par->nStatus : ARES_EBADRESP;
  }
  if (pphe) *pphe = &par->he;
  return 0;
}

void ASRes_Delete(ASRes* par) {
  if (!par) return;
  // Fires the callback of a query still pending (ARES_EDESTRUCTION) and
  // closes the channel's sockets.
  if (par->ch) ares_destroy(par->ch);
  delete par;
}
