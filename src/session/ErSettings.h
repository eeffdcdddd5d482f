// The settings a session starts with: the configuration's values, or those of
// the virtual domain of the listening address in place of some of them.
//
// One record serves every session of a configuration (the service holds it,
// ProxyAService::pst) or of one virtual domain under that configuration (the
// domain's association store holds it). It is complete when it is handed out
// and never changed afterwards, so sessions read it without a lock. Each
// session holds a reference of its own from its spawn to its end: a refresh
// makes new records for the sessions that start after it and leaves the
// running ones with what they started with.
//
// Lock: none; nRefs is atomic. A record goes, with its arena, at its last
// release.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/MemCx.h"

struct ErSettings {
  MemCx* pmcx;                // the record's own arena: the record and every text and list below
  std::atomic<int> nRefs;     // 1 at creation, held by whoever made it
  // Every record made has its own number: a domain's record remembers the
  // configuration's it was made over, so that one made before a refresh is
  // not taken for the new configuration.
  uint64_t uGen;
  uint64_t uBaseGen;          // a domain's record: uGen of the configuration's record; else 0

  char* pszVDomain;           // the virtual domain (VDomain, DefaultDomain), or null
  char* pszBaseDN;            // BaseDN
  char* pszSearchFormat;      // SearchFormat
  char** apszMailHostAttrs;   // MailHostAttrs
  char* pszReplayFormat;      // ReplayFormat
  char* pszTCPAccessAttr;     // TCPAccessAttr
  char* pszStoreAdmin;        // StoreAdmin
  char* pszStoreAdminPass;    // StoreAdminPass
  int bPreAuth;               // PreAuth
  int bCRAMs;                 // CRAMs
  int bRestrictPlain;         // RestrictPlainPasswords
  int bAuthService;           // AuthService
  int clientlookup;           // ClientLookup
  char* pszTCPAccess;         // TCPAccess
  char* pszTCPAccessFrom;     // where pszTCPAccess was set; null: the configuration key
  int bHostedDomains;         // HostedDomains
  char* ugbasedn;             // UserGroupDN
  char* popb4smtpchan;        // PopBeforeSmtpKludgeChannel
  char** ehlokeywords;        // EhloKeywords
  unsigned int failoversec;   // FailoverTimeout
  char* authserv;             // AuthenticationServer, only tested for presence
  char** authattrs;           // AuthenticationLdapAttributes
};

// An empty record (texts and lists null, flags 0) with a count of 1, or null
// without memory.
ErSettings* ErSettings_New();
// A new record with copies of pst's values, made over it (uBaseGen), count 1.
ErSettings* ErSettings_Copy(const ErSettings* pst);
void ErSettings_AddRef(ErSettings* me);
void ErSettings_Release(ErSettings* me);
