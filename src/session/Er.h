// The session record: the block of the session's dispatcher frame, so the
// frame and the record live and die together. Field order is fixed.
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

// What the session reads of the service object (session/ErOwner.h), and the
// authenticated-client records that fields below point to but this module
// never reads through.
struct ErOwner;
struct AuthCache;
struct authconn;
struct AuthStat;

struct ASPiper;
struct CField;
struct CertMapper;
struct AuthList;
struct BadGuysList;
struct ConnCounter;
struct ConnRate;
struct lpool_ctx;
struct lpool_result;
struct dmap_domain_map;
struct dmap_domain;
struct SpoofMessage;
struct CERTCertificateStr;

enum { AUTHNONE = 0, AUTHSSL = 3 };
// How the backend of a certificate login is reached (nServerTLS).
enum { ER_SERVER_PLAIN = 0, ER_SERVER_TLS_WANTED = 1, ER_SERVER_TLS_STARTED = 2 };

struct Er {
  Er* __dbllNext;
  Er* __dbllPrev;
  MemCx* pmcx;
  GDisp* pgd;
  GDisp* pgdTimeout;
  int nExceptionProxyAserviceStop;
  unsigned long ulLastIO;
  SessStat ss;
  ErOwner* ppasOwner;
  ASPiper* pasp;
  LogCx* plcx;
  char* pszClientPort;
  char* pszServerPort;
  char* pszClientIP;
  char* pszServerIP;
  char* pszVDomain;
  unsigned int uRestartAuthBackoff;
  ASock* pasC;
  ASock* pasS;
  struct sockaddr_storage ssServer;  // the current mail host's address: AF_INET or AF_INET6, port 0
  char* pszLine;
  char* pszAuthExternalUser;
  char* pszWireUser;
  char* pszUser;
  char* pszUserDN;
  int nAuthType;
  char* pUserData;
  int nUserDataLen;
  char* pszPass;
  char* pPassData;
  int nPassDataLen;
  char* pszLoginTag;
  char* pszLanguage;
  CField* pcfReq;
  int nEhlo;  // ErGreeting
  char* heloHost;
  char** ehlokeywords;
  char* popb4smtpchan;
  char* lastLine;
  char* curhost;
  unsigned int failoversec;
  char* authserv;
  char** authattrs;
  authconn* aconn;
  char* adminuser;
  CField* avextra;
  int bConnectFailed;
  int nRv;
  char* pszSearchFormat;
  char** apszSearchAttrs;
  char** apszMailHostAttrs;
  char* pszReplayFormat;
  char* pszTCPAccessAttr;
  char* pszBaseDN;
  lpool_ctx* lpool;
  dmap_domain_map* dmap;
  dmap_domain* dentry;
  lpool_result* lp_result;
  const char* lp_firstdn;
  MemCx* pmcxResults;
  char* pszDomain;
  CertMapper* pcm;
  char* pszStoreAdmin;
  char* pszStoreAdminPass;
  int bPreAuth;
  char** apszServers;
  char** ppszCurServer;
  char* pszSearchFilter;
  time_t tStart;
  int nSecure;
  struct CERTCertificateStr* pccClientCert;
  int bBadClientCert;
  SpoofMessage* psm;
  int bCRAMs;
  int bRestrictPlain;
  char* pszCRAMChallenge;
  AuthCache* pac;
  char* pszTCPAccess;
  char* pszTCPAccessFrom;  // where pszTCPAccess was set; null: the configuration key
  int clientlookup;
  AuthList* pal;
  AuthStat* pas;
  int bAuthService;
  Wrap* pw;
  WrapRequest wr;
  BadGuysList* pbgl;
  ConnCounter* pcc;
  int bHostedDomains;
  int bHDFound;
  char* pszHDBaseDN;
  char* pszHDSearchFormat;
  char** apszHDAccess;
  int bHDPreAuth;
  char* pszHDReplayFormat;
  char* ugbasedn;
  // Appended to the fixed record. Texts from the network may hold any byte,
  // so they travel with their length, and the client's EHLO reply is built
  // up while the relay's is read and sent only once that is complete.
  int nHeloHostLen;    // bytes of heloHost
  int nLastLineLen;    // bytes of lastLine
  char* pszEhloReply;  // kept relay lines, each with its CR LF, not yet sent
  int nEhloReplyLen;   // bytes of pszEhloReply
  int nEhloReplyRoom;  // bytes allocated for pszEhloReply (grown by doubling)
  // The relay reply being read: its lines and bytes so far, bounded.
  int nRelayReplyLines;
  int nRelayReplyBytes;
  // The relay's greeting and its XPEHLO reply are each bounded by
  // FailoverTimeout, as the connect is; a relay that fails there is marked
  // down, and one that stays silent is passed over for the next.
  GDisp* pgdRelayTimer;      // grouped with pgd; made when first armed
  const char* pszRelayWait;  // the context of the relay reply it bounds
  // One timer serves the waits of a handshake: a wait that begins while it
  // is pending moves the deadline, and the timer sets itself again for the
  // rest when it fires before it.
  uint32_t uRelayWaitDeadline;  // GetNowMsecs() at which the current wait ends
  int bRelayWaiting;            // a wait is on (smtp_relaywait, not yet ended)
  int bRelayTimerArmed;         // pgdRelayTimer's timer is pending
  int nRelaysGivenUp;        // relays this session left for staying silent or closing
  // How the connected relay learns who the client is (RELAY_DIALECT_*, set
  // at each relay connect) and, for XCLIENT, how far that has gone on this
  // connection.
  int nRelayDialect;
  int bRelayIntroduced;      // XCLIENT accepted: a later EHLO goes alone
  int bXclientOffered;       // the relay's EHLO reply named XCLIENT
  unsigned uXclientOffered;   // XCLIENT_* attributes it named
  char* pszXclient;           // XCLIENT commands still to send, each with CR LF
  int nXclientLen;            // bytes of pszXclient
  int bHeaderTls;            // the PROXY header sent on this connection said TLS
  int bClientRefused;        // this connection's relay refused the client's EHLO or HELO
  // How the session ended (ErEndHow, ProxyMetrics.h), for the metrics; set
  // where the end is decided, ER_END_CLIENT_CLOSED until then.
  int nEndHow;
  int bSecurePort;  // the client connected to an SMTPS port
  char* pszCipher;   // the client's TLS cipher once its handshake is done (copy), for the end line
  // The user's mail host on the TLS backside port: the handshake follows
  // the connect (ER_SERVER_*).
  int nServerTLS;
  // The relay's EHLO reply offered CHUNKING; and the pump's view of the
  // client's commands, from the first one passed on.
  int bRelayChunking;
  int bGuarded;  // ClientCommandGuard when the pump started
  char* pszAccessFrom;  // where the rules of the last access check came from (arena copy)
  ASPiperGuard guard;
  // The session's id in its log lines (ErLog.h): unique in the process, from 1.
  uint64_t ullSid;
  // The details of nEndHow the end line gives: what refused the session
  // (ErRefusedBy) and how the pump ended (ErPumpEnd).
  int nRefusedBy;
  int nPumpEnd;
  // The client was greeted and no TLS handshake runs: a reply written now is
  // read as one, so the session timer sends its 421 before it closes.
  int bCommandPhase;
  // The service's drain (AService_Drain) reaches the session's thread through
  // this dispatcher, grouped with pgd and used for nothing else; made at the
  // spawn, deleted at the end under pmtList, so a drain that finds the
  // session on the list posts to a live dispatcher.
  GDisp* pgdDrain;
  // The session waits for the client's next command line (Er_AwaitCommand),
  // nothing else pending: a drain may answer it at once.
  int bAwaitingCommand;
  // The listening port requires TLS (SSLRequiredPorts): before it, only
  // EHLO, HELO, STARTTLS, NOOP, RSET and QUIT are taken, and no relay is
  // connected.
  int bSSLRequired;
  // The proxy answered the client's EHLO or HELO itself (ErGreeting), with no
  // relay connected (TLS required, or a PROXY header that STARTTLS would
  // make stale); ER_GREETING_NONE once a relay has heard that greeting.
  // heloHost keeps its name for the relay.
  int nLocalGreeting;
  // The client's first command for the relay, held while the relay is
  // connected and greeted on the client's behalf; its EHLO reply is not shown.
  char* pszHeldCommand;
  int nHeldCommandLen;
  // Metrics_NowUs() at the session's start and when its client's TLS
  // handshake began, for the duration histograms.
  uint64_t ullStartUs;
  uint64_t ullTlsStartUs;
  // The service's connection rate table, one reference held until the
  // start-up resources go (the check is made once, in Er_Start).
  ConnRate* pcr;
  // The generation of the service's remembered relay keywords
  // (RelayKeywords.h) when the session began: what it learns from a relay
  // is recorded only while no refresh has forgotten them since.
  uint64_t uRelayKeywordsGen;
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
