// The service object's internal steps, shared by the entry points.
//
// Rules the service (this folder) keeps, for the host that calls its entry
// points and the sessions that run on it:
// - AService_Init and AService_Exit run on the host's main thread while no
//   continuation runs; AService_Refresh and AService_Drain on the host's own
//   executor, beside running sessions; AService_Spawn on the accepting
//   handler. Exit ends every session still listed before it frees anything
//   a session uses.
// - A spawn holds the read side of prlConfig while Er_Spawn runs, so a
//   session starts with one configuration and one shared set, of which it
//   holds references of its own.
// - A refresh reads the new configuration beside the running one under the
//   write side of prlConfig; a fatal finding keeps the running one. The new
//   shared set is swapped in under the lock and the old one released after
//   it is dropped; each old object lives on while a session holds it.
// - Lock order: prlConfig (read side) -> pmtList -> the shared objects' own
//   locks; no guard is held across a continuation (ConfigLock.h).
// - The drain sets bDraining (atomic) once and posts Er_Drain to every
//   listed session under pmtList; the sessions end themselves.
#pragma once
#include "service/ProxyAService.h"

struct CField;
struct ConfigCheck;
struct ProxyConfig;

// Reads the map file into pcfConfig and cfg; what is wrong with it goes into
// pcc, to be reported with ProxyAService_ReportConfig once the log exists.
void ProxyAService_GetConfig(ProxyAService* me, ConfigCheck* pcc);
// As ProxyAService_GetConfig, into pcf and pcfg (a refresh reads beside the
// running configuration).
void ProxyAService_ReadConfig(ProxyAService* me, CField* pcf, ProxyConfig* pcfg, ConfigCheck* pcc);
// Each finding as a level-1 line on the host's log and in the module log.
void ProxyAService_ReportConfig(ProxyAService* me, const ConfigCheck* pcc);
void ProxyAService_StatUpdate(void* p);
void ProxyAService_WarnCallback(void* p, char* psz);
void debug_routine(void* cx, char* fmt, ...);
// With pcc, TLS that is on but cannot serve clients is a finding there.
void ProxyAService_InitSSL(ProxyAService* me, ConfigCheck* pcc = nullptr);
// SSLRequiredPorts with TLS that cannot be offered (SSLEnable off in pcfg,
// or bSSLOK not set): every client there would be refused, a fatal finding.
void ProxyAService_CheckSSLRequired(const ProxyConfig* pcfg, int bSSLOK, ConfigCheck* pcc);
// TLS is set up but no server certificate serves: names the nicknames tried.
void ProxyAService_WarnNoServerCert(ProxyAService* me);
// Sessions need SmtpProxyPassword to key XPEHLO; without it they are refused.
// Only said while a relay of the list speaks XPEHLO.
void ProxyAService_WarnNoRelayPassword(ProxyAService* me);
// Gives the relay list its dialect from SmtpRelayDialect. An unknown name
// keeps XPEHLO: a relay that does not speak it refuses every session rather
// than taking mail under a misunderstood identity.
void ProxyAService_SetRelayDialect(ProxyAService* me);
// At a refresh (write side of prlConfig held): the new SmtpRelays and
// SmtpRelayDialect for sessions that start afterwards, and the metrics series
// of the relays that are new. A new list without a usable relay leaves the
// running one in place, with a level-1 line.
void ProxyAService_ReloadRelays(ProxyAService* me);
// After a refresh applied cfg: the remembered relay keywords (RelayKeywords.h)
// are forgotten when SmtpRelays, RelayDialect or EhloKeywords changed from
// cfgOld (write side of prlConfig held).
void ProxyAService_ForgetRelayKeywords(ProxyAService* me, const ProxyConfig& cfgOld);
// Gives the relay checks the relays now listed and the RelayCheck settings
// (write side of prlConfig held, or before any session).
void ProxyAService_FollowRelayChecks(ProxyAService* me);
// One line per relay spoken to over TLS when TLS is not usable: such a relay
// fails every connect, and the connect's own line cannot say why.
void ProxyAService_WarnTlsRelays(ProxyAService* me);
void ProxyAService_CleanupSSL(ProxyAService* me);
// At a refresh, without prlConfig held: the server certificates are read
// again from the database when TLS is on and up (ASockSSL_ReloadServerCerts).
void ProxyAService_ReloadCerts(ProxyAService* me);

// Shared resources: built at start (before any session), rebuilt and swapped
// by a refresh, released at exit. The findings of the files read on the way
// (the virtual-domain file) go into pcc.
int ProxyAService_BuildSharedResources(ProxyAService* me, ConfigCheck* pcc);
void ProxyAService_Refresh(ProxyAService* me);
void ProxyAService_ReleaseSharedResources(ProxyAService* me);

// Splits a comma list into its non-empty pieces (blanks belong to the pieces);
// strchop turns every character of pszChopChars into a terminator and returns
// the number of non-empty pieces.
int strchop(char* pszToChop, const char* pszChopChars);
char** ProxyAService_CommaList(MemCx* pmcx, const char* pszText);
