// What a new session starts with. It owns nothing: the settings and the
// objects are the service's or a virtual domain's, and the texts point into
// the spawn's own memory; all of it is valid only during the spawn, which
// holds the read side of prlConfig. The session takes references of its own.
#pragma once
#include "platform/ASock.h"

// What the session reads of the service object (session/ErOwner.h), which
// the spawn only passes on.
struct ErOwner;

struct ErSettings;
struct lpool_ctx;
struct dmap_domain_map;
struct CertMapper;
struct AuthList;
struct BadGuysList;
struct ConnCounter;
struct ConnRate;

struct ErSpawnInfo {
  // The connection.
  ASock* pas;                 // the accepted socket; the session's from Er_Spawn on
  int bSecure;                // the listening port is an SMTPS port with TLS ready
  char* pszClientPort;        // the client's "address:port"
  char* pszServerPort;        // the listening "address:port"
  // The connection's two ends as the host accepted it (sockaddr_in or
  // sockaddr_in6 behind the pointers), so that the session need not ask the
  // socket for them again.
  const struct sockaddr* psaClient;
  const struct sockaddr* psaServer;
  // The client is a balancer listed in ProxyProtocolFrom, so the connection
  // begins with a PROXY header.
  int bProxyHeader;
  // The listening port is in SSLRequiredPorts (or its virtual domain says
  // SSLRequired): nothing but EHLO, HELO, STARTTLS, NOOP, RSET and QUIT is
  // taken before TLS.
  int bSSLRequired;

  // What the service shares with the session.
  ErOwner* ppasOwner;         // the service object, as the session sees it
  ErSettings* pst;            // the configuration's or the virtual domain's settings
  lpool_ctx* lpool;           // the directory pool
  dmap_domain_map* dmap;      // the hosted-domain map
  CertMapper* pcm;            // the service's or the virtual domain's certificate mapper, or null
  AuthList* pal;              // the authenticated-client list, or null
  BadGuysList* pbgl;          // misbehaving clients
  ConnCounter* pcc;           // connections per address
  ConnRate* pcr;              // the connection rate table
};
