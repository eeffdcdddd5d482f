// Resolver queries on c-ares. Every query has a channel of its own, copied
// from a process-wide template, so that one slow lookup holds up nothing but
// its caller and a query can be dropped at any moment by destroying its
// channel. The caller drives the channel (ASRes_GetResult) whenever
// WaitingFor_AsyncWait says one of its sockets is ready or its timer is due.
// The template is under gTemplateMutex; a query's channel is its caller's
// alone and needs no lock.
#include "platform/ASRes.h"

#include <arpa/inet.h>
#include <ares.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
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

constexpr char kSystemHosts[] = "/etc/hosts";

// Guards everything below: gTemplate is made on first use, replaced by
// ASRes_SetServers and ASRes_SetSystemFiles, and read by ares_dup for each
// new query; it is never used for a query itself.
std::mutex gTemplateMutex;
ares_channel gTemplate = nullptr;
std::string gServers;      // as last set; empty: the system's configuration
std::string gHostsPath = kSystemHosts;
std::string gResolvConf;   // empty: c-ares's own default, /etc/resolv.conf

// c-ares asks DNS only: the hosts file is read here (FileAnswer), where its
// path can be set, as c-ares 1.18 cannot for reverse lookups.
int MakeTemplate(const std::string& sServers, const std::string& sResolvConf, ares_channel* pch) {
  std::call_once(gLibraryOnce, [] { gLibraryStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (gLibraryStatus != ARES_SUCCESS) return gLibraryStatus;
  const bool bServers = !sServers.empty();
  ares_options opts{};
  int mask = ARES_OPT_LOOKUPS;
  char szDnsOnly[] = "b";
  opts.lookups = szDnsOnly;
  std::string sConf = sResolvConf;
  if (!bServers && !sConf.empty()) {
    opts.resolvconf_path = sConf.data();
    mask |= ARES_OPT_RESOLVCONF;
  }
  if (bServers) {
    opts.timeout = kServersTimeoutMs;
    opts.tries = kServersTries;
    mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  }
  ares_channel ch = nullptr;
  int st = ares_init_options(&ch, &opts, mask);
  if (st != ARES_SUCCESS) return st;
  if (bServers) {
    st = ares_set_servers_ports_csv(ch, sServers.c_str());
    if (st != ARES_SUCCESS) {
      ares_destroy(ch);
      return st;
    }
  }
  *pch = ch;
  return ARES_SUCCESS;
}

// Makes the template from the settings, replacing the old one only on success.
int ReplaceTemplate(const std::string& sServers, const std::string& sHosts, const std::string& sResolvConf) {
  ares_channel ch = nullptr;
  int st = MakeTemplate(sServers, sResolvConf, &ch);
  if (st != ARES_SUCCESS) return st;
  ares_channel old;
  {
    std::lock_guard<std::mutex> lock(gTemplateMutex);
    old = gTemplate;
    gTemplate = ch;
    gServers = sServers;
    gHostsPath = sHosts;
    gResolvConf = sResolvConf;
  }
  if (old) ares_destroy(old);
  return ARES_SUCCESS;
}

// A new query's channel, and the hosts file it reads first (empty: none:
// with servers of its own the resolver asks only them).
int NewChannel(ares_channel* pch, std::string* psHosts) {
  std::lock_guard<std::mutex> lock(gTemplateMutex);
  if (!gTemplate) {
    int st = MakeTemplate(gServers, gResolvConf, &gTemplate);
    if (st != ARES_SUCCESS) return st;
  }
  *psHosts = gServers.empty() ? gHostsPath : std::string();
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

ASRes* NewQuery(std::string* psHosts) {
  auto* par = new ASRes;
  int st = NewChannel(&par->ch, psHosts);
  if (st != ARES_SUCCESS) {
    par->ch = nullptr;
    Finish(par, st);
  }
  return par;
}

// The words of one hosts-file line: address, canonical name, aliases; '#'
// starts a comment.
std::vector<std::string> HostsWords(const std::string& sLine) {
  std::vector<std::string> v;
  size_t i = 0;
  const size_t nEnd = std::min(sLine.find('#'), sLine.size());
  while (i < nEnd) {
    while (i < nEnd && (sLine[i] == ' ' || sLine[i] == '\t' || sLine[i] == '\r')) ++i;
    size_t j = i;
    while (j < nEnd && sLine[j] != ' ' && sLine[j] != '\t' && sLine[j] != '\r') ++j;
    if (j > i) v.emplace_back(sLine, i, j - i);
    i = j;
  }
  return v;
}

// The hosts file's answer, as the C library's files lookup gives it: by
// address the first line with that address, its name and aliases; by name
// the canonical name of the first line naming it, and the addresses of all
// such lines. False when the file has none (or cannot be read): DNS is
// asked then.
bool FileAnswer(ASRes* par, const std::string& sPath, const Addr* pAddr, const std::string& sName) {
  if (sPath.empty()) return false;
  std::ifstream in(sPath);
  if (!in) return false;
  const size_t nLen = AddrLen(par->nFamily);
  std::string sLine, sCanon;
  std::vector<std::string> vAliases;
  std::vector<Addr> vAddrs;
  while (std::getline(in, sLine)) {
    std::vector<std::string> v = HostsWords(sLine);
    Addr a{};
    if (v.size() < 2 || inet_pton(par->nFamily, v[0].c_str(), a.data()) != 1) continue;
    if (pAddr != nullptr) {
      if (std::memcmp(a.data(), pAddr->data(), nLen) != 0) continue;
      SetAnswer(par, v[1], std::vector<std::string>(v.begin() + 2, v.end()), {a});
      return true;
    }
    bool bNamed = false;
    for (size_t i = 1; i < v.size() && !bNamed; ++i) bNamed = strcasecmp(v[i].c_str(), sName.c_str()) == 0;
    if (!bNamed) continue;
    if (sCanon.empty()) {
      sCanon = v[1];
      vAliases.assign(v.begin() + 2, v.end());
    }
    vAddrs.push_back(a);
  }
  if (vAddrs.empty()) return false;
  SetAnswer(par, sCanon, std::move(vAliases), std::move(vAddrs));
  return true;
}

// A reverse query: the hosts file, then PTR.
ASRes* ByAddr(const void* pAddr, int nFamily) {
  std::string sHosts;
  ASRes* par = NewQuery(&sHosts);
  par->nFamily = nFamily;
  if (par->bDone) return par;
  Addr a{};
  std::memcpy(a.data(), pAddr, AddrLen(nFamily));
  if (FileAnswer(par, sHosts, &a, std::string())) {
    Finish(par, ARES_SUCCESS);
    return par;
  }
  ares_gethostbyaddr(par->ch, pAddr, static_cast<int>(AddrLen(nFamily)), nFamily, OnHost, par);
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
  std::string sHosts, sResolvConf;
  {
    std::lock_guard<std::mutex> lock(gTemplateMutex);
    sHosts = gHostsPath;
    sResolvConf = gResolvConf;
  }
  return ReplaceTemplate(pszServers ? pszServers : "", sHosts, sResolvConf);
}

int ASRes_SetSystemFiles(const char* pszHosts, const char* pszResolvConf) {
  std::string sServers;
  {
    std::lock_guard<std::mutex> lock(gTemplateMutex);
    sServers = gServers;
  }
  return ReplaceTemplate(sServers, pszHosts ? pszHosts : kSystemHosts, pszResolvConf ? pszResolvConf : "");
}

ASRes* ASRes_GetHostByAddr(const struct in_addr* pina) { return ByAddr(pina, AF_INET); }

// c-ares asks for the PTR record under ip6.arpa.
ASRes* ASRes_GetHostByAddr6(const struct in6_addr* pin6a) { return ByAddr(pin6a, AF_INET6); }

ASRes* ASRes_GetHostByName(const char* pszName) { return ASRes_GetHostByNameFamily(pszName, AF_INET); }

ASRes* ASRes_GetHostByNameFamily(const char* pszName, int nFamily) {
  std::string sHosts;
  ASRes* par = NewQuery(&sHosts);
  par->nFamily = nFamily == AF_INET6 ? AF_INET6 : AF_INET;
  if (!par->bDone) {
    par->sQuery = pszName ? pszName : "";
    if (FileAnswer(par, sHosts, nullptr, par->sQuery)) {
      Finish(par, ARES_SUCCESS);
      return par;
    }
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
  if (!par->bDone) return ASRES_PENDING;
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
