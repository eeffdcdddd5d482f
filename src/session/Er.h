// The session record: the block of the session's dispatcher frame, so the
// frame and the record live and die together. Its fields are grouped by
// what owns them: the session itself, the client side, admission, the relay
// side, the certificate login, the settings it started with, the pump.
// Settings shared by many sessions are in ErSettings (ErSettings.h).
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <ctime>

#include "transport/ASPiperGuard.h"  // the record is embedded
#include "platform/ASock.h"
#include "platform/GDisp.h"
#include "platform/LogCx.h"
#include "platform/MemCx.h"
#include "clients/SessStat.h"
#include "platform/Wrap.h"
#include "session/ErGreeting.h"
#include "session/ErSettings.h"  // every step reads them

// What the session reads of the service object (session/ErOwner.h).
struct ErOwner;

struct ASPiper;
struct CertMapper;
struct AuthList;
struct BadGuysList;
struct ConnCounter;
struct ConnRate;
struct lpool_ctx;
struct lpool_result;
struct dmap_domain_map;
struct dmap_domain;
struct CERTCertificateStr;

enum { AUTHNONE = 0, AUTHSSL = 3 };
// How the backend of a certificate login is reached (nServerTLS).
enum { ER_SERVER_PLAIN = 0, ER_SERVER_TLS_WANTED = 1, ER_SERVER_TLS_STARTED = 2 };

struct Er {
  // The session itself: its place in the service's list, its arena and
  // dispatchers, and how it ends.
  Er* __dbllNext;                    // next in the service's erList; a removed session points to itself
  Er* __dbllPrev;                    // previous in erList
  MemCx* pmcx;                       // the session's arena: every text and list it owns; deleted last
  GDisp* pgd;                        // the host's dispatcher; every step runs here
  GDisp* pgdTimeout;                 // the session timer, grouped with pgd; a start-up resource
  // The service's drain (AService_Drain) reaches the session's thread through
  // this one, grouped with pgd and used for nothing else; made at the spawn,
  // deleted under pmtList when the session joins the pump (a relaying
  // session ignores the drain) or at its end, whichever comes first, so a
  // drain that finds it set on a listed session posts to a live dispatcher.
  GDisp* pgdDrain;
  int nExceptionProxyAserviceStop;   // the frame's own exception, raised to end the session
  unsigned long ulLastIO;            // GetNowMsecs() at the start (or the PROXY header): the timer's base
  time_t tStart;                     // second of the spawn, for the end line
  uint64_t ullStartUs;               // Metrics_NowUs() at the start, for the duration histogram
  uint64_t ullSid;                   // the id in its log lines (ErLog.h): unique in the process, from 1
  ErOwner* ppasOwner;                // the service object, as the session sees it
  LogCx* plcx;                       // the service's log
  int nRv;                           // result slot of the socket operations and of the pump
  char* pszLine;                     // the line last read from either socket
  int nEndHow;                       // ErEndHow (ProxyMetrics.h), set where the end is decided
  int nRefusedBy;                    // ErRefusedBy: what refused the session, for the end line
  // The client was greeted and no TLS handshake runs: a reply written now is
  // read as one, so the session timer sends its 421 before it closes.
  int bCommandPhase;
  // The session waits for the client's next command line (Er_AwaitCommand),
  // nothing else pending: a drain may answer it at once.
  int bAwaitingCommand;

  // The client side: its socket, addresses, TLS and greeting.
  ASock* pasC;                       // the client socket, owned
  char* pszClientPort;               // the client's "address:port" (copy)
  char* pszServerPort;               // the listening "address:port" the client reached (copy)
  char* pszClientIP;                 // pszClientPort without its port
  char* pszServerIP;                 // pszServerPort without its port
  int bSecurePort;                   // the client connected to an SMTPS port
  // The listening port requires TLS (SSLRequiredPorts): before it, only
  // EHLO, HELO, STARTTLS, NOOP, RSET and QUIT are taken, and no relay is
  // connected.
  int bSSLRequired;
  int nSecure;                       // the client socket's TLS state; nonzero once TLS is on
  struct CERTCertificateStr* pccClientCert;  // the client's certificate, or null
  int bBadClientCert;                // the certificate failed verification: never a login
  char* pszCipher;                   // the client's TLS cipher once its handshake is done (copy)
  uint64_t ullTlsStartUs;            // Metrics_NowUs() when the client's handshake began
  int nEhlo;                         // ErGreeting: the client's EHLO or HELO
  char* heloHost;                    // the name the client greeted with; may hold any byte
  int nHeloHostLen;                  // bytes of heloHost
  // The proxy answered the client's EHLO or HELO itself (ErGreeting), with no
  // relay connected (TLS required, or a PROXY header that STARTTLS would
  // make stale); ER_GREETING_NONE once a relay has heard that greeting.
  // heloHost keeps its name for the relay.
  int nLocalGreeting;
  // The client's first command for the relay, held while the relay is
  // connected and greeted on the client's behalf; its EHLO reply is not shown.
  char* pszHeldCommand;
  int nHeldCommandLen;               // bytes of pszHeldCommand

  // Admission: the access check and the client tables.
  Wrap* pw;                          // the access rules, made by the first check; a start-up resource
  WrapRequest wr;                    // the facts of the access check: socket, names, ident answer
  char* pszAccessFrom;               // where the rules of the last check came from (arena copy)
  BadGuysList* pbgl;                 // misbehaving clients, one reference; a start-up resource
  ConnCounter* pcc;                  // connections per address, one reference until the end
  // The connection rate table, one reference held until the start-up
  // resources go (the check is made once, in Er_Start).
  ConnRate* pcr;
  AuthList* pal;                     // the authenticated-client list (XPEHLO), one reference, or null

  // The relay side: the connection, the reply being read, the dialect.
  ASock* pasS;                       // the backend socket (relay or mail host), owned; null until connected
  char* curhost;                     // the relay in use, from the relay list
  char* lastLine;                    // the relay reply line last read; may hold any byte
  int nLastLineLen;                  // bytes of lastLine
  // The client's EHLO reply is built up while the relay's is read and sent
  // only once that is complete.
  char* pszEhloReply;                // kept relay lines, each with its CR LF, not yet sent
  int nEhloReplyLen;                 // bytes of pszEhloReply
  int nEhloReplyRoom;                // bytes allocated for pszEhloReply (grown by doubling)
  int nRelayReplyLines;              // lines of the reply being read, bounded
  int nRelayReplyBytes;              // its bytes so far, bounded
  // The relay's greeting and its XPEHLO reply are each bounded by
  // FailoverTimeout, as the connect is; a relay that fails there is marked
  // down, and one that stays silent is passed over for the next.
  GDisp* pgdRelayTimer;              // grouped with pgd; made when first armed
  const char* pszRelayWait;          // the context of the relay reply it bounds
  // One timer serves the waits of a handshake: a wait that begins while it
  // is pending moves the deadline, and the timer sets itself again for the
  // rest when it fires before it.
  uint32_t uRelayWaitDeadline;       // GetNowMsecs() at which the current wait ends
  int bRelayWaiting;                 // a wait is on (smtp_relaywait, not yet ended)
  int bRelayTimerArmed;              // pgdRelayTimer's timer is pending
  int nRelaysGivenUp;                // relays this session left for staying silent or closing
  int nRelayDialect;                 // RELAY_DIALECT_*: how this relay learns who the client is
  int bRelayIntroduced;              // XCLIENT accepted: a later EHLO goes alone
  int bXclientOffered;               // the relay's EHLO reply named XCLIENT
  unsigned uXclientOffered;          // XCLIENT_* attributes it named
  char* pszXclient;                  // XCLIENT commands still to send, each with CR LF
  int nXclientLen;                   // bytes of pszXclient
  int bHeaderTls;                    // the PROXY header sent on this connection said TLS
  int bClientRefused;                // this connection's relay refused the client's EHLO or HELO
  int bRelayChunking;                // the relay's EHLO reply offered CHUNKING
  // The generation of the service's remembered relay keywords
  // (RelayKeywords.h) when the session began: what it learns from a relay
  // is recorded only while no refresh has forgotten them since.
  uint64_t uRelayKeywordsGen;

  // The certificate login: the mapped user, its directory entries and its
  // mail hosts.
  int nAuthType;                     // AUTHNONE, or AUTHSSL for a certificate login
  char* pszWireUser;                 // the user mapped from the client's certificate, or null
  char* pszUser;                     // the user for the directory, then the replay user id
  CertMapper* pcm;                   // the certificate mapper, one reference, or null; a start-up resource
  lpool_ctx* lpool;                  // the directory pool, one reference; a start-up resource
  dmap_domain_map* dmap;             // the hosted-domain map, one reference, or null
  dmap_domain* dentry;               // the user's hosted domain; a start-up resource
  lpool_result* lp_result;           // the current directory result; a start-up resource
  MemCx* pmcxResults;                // the arena of directory results; a start-up resource
  char* pszDomain;                   // the domain part looked up in the hosted-domain map
  char** apszSearchAttrs;            // the attributes the user search asks for
  char* pszSearchFilter;             // the user search filter
  int bHDFound;                      // a hosted-domain entry was found for the user
  char* pszHDBaseDN;                 // its search base
  char* pszHDSearchFormat;           // its search format
  char* pszHDReplayFormat;           // its replay format
  char** apszServers;                // the user's mail hosts, in the order found
  char** ppszCurServer;              // the entry of apszServers being tried, or null
  struct sockaddr_storage ssServer;  // the current mail host's address: AF_INET or AF_INET6, port 0
  int nServerTLS;                    // ER_SERVER_*: the handshake that follows the mail host's connect

  // The settings the session started with (the configuration's, or its
  // virtual domain's): shared with the other sessions that started with
  // them, one reference held from the spawn to the end.
  ErSettings* pst;

  // The pump.
  ASPiper* pasp;                     // the service's pump, not counted
  SessStat ss;                       // the pump's byte counts and last I/O
  int bGuarded;                      // ClientCommandGuard when the pump started
  ASPiperGuard guard;                // the pump's view of the client's commands
  int nPumpEnd;                      // ErPumpEnd: how the pump ended, for the end line
};

// The certificate user's mail host being tried (or last tried), or null.
inline const char* Er_CurServer(const Er* me) {
  return me->ppszCurServer != nullptr && *me->ppszCurServer != nullptr ? *me->ppszCurServer : nullptr;
}

// The backend the session is on or last used, for its log lines: a relay of
// the list, or a certificate user's mail host; null when it never got one.
inline const char* Er_BackendName(const Er* me) { return me->curhost != nullptr ? me->curhost : Er_CurServer(me); }

// How the pump ended, for the end line; the metrics count all of them as
// ER_END_RELAYED.
enum ErPumpEnd { ER_PUMP_CLIENT_CLOSED = 0, ER_PUMP_RELAY_CLOSED, ER_PUMP_QUIT, ER_PUMP_IDLE };
