// What a new session starts with. It owns nothing: texts and lists point into
// the configuration table or the spawn's temporary arena, objects are the
// service's or a virtual domain's; all of it is valid only during the spawn.
// Filled and read on the spawning thread while the service holds the read
// side of prlConfig; no lock of its own.
#pragma once
#include "platform/ASock.h"

// What the session reads of the service object (session/ErOwner.h) and the
// authenticated-client cache, which the spawn only passes on.
struct ErOwner;
struct AuthCache;

struct lpool_ctx;
struct dmap_domain_map;
struct CertMapper;
struct AuthList;
struct BadGuysList;
struct ConnCounter;
struct ConnRate;

struct ErSpawnInfo {
  ASock* pas;
  int bSecure;
  char* pszClientPort;
  char* pszServerPort;
  ErOwner* ppasOwner;
  char* pszVDomain;
  lpool_ctx* lpool;
  dmap_domain_map* dmap;
  char* pszBaseDN;
  char* pszSearchFormat;
  char** apszMailHostAttrs;
  char* pszReplayFormat;
  char* pszTCPAccessAttr;
  int clientlookup;
  CertMapper* pcm;
  char* pszStoreAdmin;
  char* pszStoreAdminPass;
  int bPreAuth;
  int bCRAMs;
  int bRestrictPlain;
  AuthCache* pac;
  char* pszTCPAccess;
  // Where pszTCPAccess was set, for the session's log lines ("virtual domain
  // dom2 key TCPAccess"); null for the configuration's own key.
  char* pszTCPAccessFrom;
  AuthList* pal;
  int bAuthService;
  BadGuysList* pbgl;
  ConnCounter* pcc;
  int bHostedDomains;
  char* ugbasedn;
  char* popb4smtpchan;
  char** ehlokeywords;
  unsigned int failoversec;
  char* authserv;
  char** authattrs;
  // Beside the historical fields: the client is a balancer listed in
  // ProxyProtocolFrom, so the connection begins with a PROXY header.
  int bProxyHeader;
  // The listening port is in SSLRequiredPorts: nothing but EHLO, HELO,
  // STARTTLS, NOOP, RSET and QUIT is taken before TLS.
  int bSSLRequired;
  // The connection's two ends as the host accepted it (sockaddr_in or
  // sockaddr_in6 behind the pointers), so that the session need not ask the
  // socket for them again.
  const struct sockaddr* psaClient;
  const struct sockaddr* psaServer;
  // The service's connection rate table.
  ConnRate* pcr;
};
