// The module's configuration record, every key of the map file section as a
// field, commented with its key and default. It is read from the
// configuration table in service/ProxyConfig.cpp (ProxyConfig_ReferenceCField)
// and embedded in the part of the service object that sessions read
// (session/ErOwner.h).
//
// Texts and lists point into the table (or at built-in defaults) and stay
// valid until the table is read again; whoever keeps a value longer copies it.
// Filled at start before any session exists and again at each refresh under
// the write side of the service's configuration lock (prlConfig); text and
// list fields are read under the read side, integer and flag fields without it.
#pragma once

struct ProxyConfig {
  char* pszBaseDN;              // from LdapUrl; "" when it does not parse
  char* pszBindDN;              // BindDN
  char* pszBindPass;            // BindPass
  char* pszLdapHost;            // from LdapUrl; "" when it does not parse
  char* pszLogDir;              // LogDir
  int nLogLevel;                // LogLevel, 1
  // Not historical keys: where the log goes, a FileLogTarget ("file",
  // "stderr" or "syslog"), and how many days of files are kept. Both read
  // at start only, with LogDir and LogLevel.
  int nLogTarget;               // LogTarget, kFileLogFile
  int nLogKeepDays;             // LogKeepDays, 0 (keep all)
  unsigned short usBacksidePort;  // BacksidePort, 25 (1 to 65535)
  int nTimeout;                 // Timeout, 1800 seconds
  char* pszCapability;          // Capability (no effect)
  char* pszBanner;              // Banner, the built-in banner text
  char* pszSearchFormat;        // SearchFormat, "(uid=%s)"
  int bSecure;                 // SSLEnable
  char** apszSecurePorts;       // SSLPorts
  // Not a historical key: ports (or address:port) where a client must start
  // TLS before the proxy takes anything but EHLO, HELO, STARTTLS, NOOP, RSET
  // and QUIT.
  char** apszSSLRequiredPorts;  // SSLRequiredPorts
  char* pszSecmodFile;          // SSLSecmodFile, its file name only
  char* pszCertFile;            // SSLCertPrefix
  char* pszKeyFile;             // SSLKeyPrefix
  char* pszKeyPasswdFile;       // SSLKeyPasswdFile
  char* pszCipherSpecs;         // SSLCipherSpecs (no effect)
  char** apszCertNicknames;     // SSLCertNicknames
  char* pszSSLCacheDir;         // SSLCacheDir
  unsigned short usSSLBacksidePort;  // SSLBacksidePort, 0
  // Not historical keys: the TLS policy (TlsPolicyConfig.h), read at start.
  char* pszSSLMinVersion;       // SSLMinVersion, TLSv1.2
  char** apszSSLCiphers;        // SSLCiphers, the TLS engine's defaults
  char** apszSSLGroups;         // SSLGroups, X25519 P-256 P-384 P-521
  int bSSLSessionTickets;      // SSLSessionTickets, true
  int nSSLTicketKeyLifetime;    // SSLTicketKeyLifetime, 43200 (seconds; OpenSSL engine)
  char* pszVDFile;              // VirtualDomainFile
  char* pszVDDelim;             // VirtualDomainDelim, "@"
  char cCanonVDDelim;           // first character of CanonicalVirtualDomainDelim, '@'
  char* pszSpoofMessageFile;    // SpoofMessageFile
  int bSecureLdap;             // from LdapUrl
  char* pszServerDownAlert;     // ServerDownAlert (no effect)
  char** apszMailHostAttrs;     // MailHostAttrs, gapszDefaultMailHostAttrs when absent or empty
  char* pszCMFile;              // CertMapFile
  char* pszStoreAdmin;          // StoreAdmin
  char* pszStoreAdminPass;      // StoreAdminPass
  int bPreAuth;                // PreAuth
  char* pszReplayFormat;        // ReplayFormat
  int nLDAPTimeout;             // LDAPTimeout, 0 (the pool's own)
  int nLDAPRefresh;             // LDAPRefreshInterval, 2100
  int bCRAMs;                  // CRAMs (no effect)
  int bRestrictPlain;          // RestrictPlainPasswords (no effect)
  int nACSize;                  // AuthCacheSize, 10000 (no effect)
  int nACTTL;                   // AuthCacheTTL, 900 (no effect)
  int nLCSize;                  // LdapCacheSize, 10000
  int nLCTTL;                   // LdapCacheTTL, 900
  char* pszTCPAccess;           // TCPAccess
  char* pszTCPAccessAttr;       // TCPAccessAttr, "mailAllowedServiceAccess"
  int clientlookup;            // ClientLookup
  int bHostedDomains;          // HostedDomains, true
  char* pszDefaultDomain;       // DefaultDomain, only with HostedDomains
  int nAuthListTTL;             // AuthServiceTTL, -1 (no list)
  int bAuthService;            // AuthService (no effect)
  unsigned int uBGMax;          // BGMax, 10000
  unsigned int uBGPenalty;      // BGPenalty, 2
  unsigned int uBGMaxBadness;   // BGMaxBadness, 60
  unsigned int uBGDecay;        // BGDecay, 900
  int bBGLinear;               // BGLinear
  char* pszBGExcluded;          // BGExcluded, comma-separated
  char* pszConnLimits;          // ConnLimits, comma-separated
  // Not a historical key: the IPv6 prefix length connections are counted
  // by for ConnLimits, 1 to 128 (another value gives the default).
  int nConnLimitV6Prefix;       // ConnLimitIPv6Prefix, 64
  char* pszLangList;            // LangList, "i-default en" (no effect)
  char* ugbasedn;               // UserGroupDN, else CertmapDN
  char* popb4smtpchan;          // PopBeforeSmtpKludgeChannel
  char* smtpproxypass;          // SmtpProxyPassword
  char** smtprelays;            // SmtpRelays
  char** ehlokeywords;          // EhloKeywords
  unsigned int failoversec;     // FailoverTimeout, 10
  char* authserv;               // AuthenticationServer
  char** authattrs;             // AuthenticationLdapAttributes
  char** debugkeys;             // DebugKeys
  // Not one of the historical keys: relays' and mail hosts' certificates are
  // verified unless this is set (it restores logging and accepting them).
  int bAcceptBadRelayCerts;    // SSLAcceptBadRelayCerts, false
  // Not a historical key either: how relays listed without a dialect scheme
  // learn who the client is ("xpehlo", "xclient" or "proxy"). Read at start, with
  // the relay list.
  char* pszRelayDialect;        // SmtpRelayDialect, "xpehlo"
  // Not one of the historical keys: the balancers whose connections begin
  // with a PROXY protocol header (ConnLimits patterns, comma-separated).
  char* pszProxyProtocolFrom;   // ProxyProtocolFrom
  // Not a historical key: while relaying, the client's command lines are
  // read so that its own XCLIENT, XFORWARD, XPEHLO or STARTTLS never reaches
  // the relay. Off only for an operator who measures the cost and trusts
  // every client.
  int bClientCommandGuard;     // ClientCommandGuard, true
  // Not historical keys: the relays' active checks (RelayCheck.h). Without
  // an interval only sessions mark relays down.
  unsigned int uRelayCheckInterval;  // RelayCheckInterval, 0 (no checks)
  unsigned int uRelayCheckTimeout;   // RelayCheckTimeout, 5
  unsigned int uRelayCheckRise;      // RelayCheckRise, 2
  unsigned int uRelayCheckFall;      // RelayCheckFall, 3
  // Not a historical key: the connections one client may open per minute,
  // in the form of ConnLimits; clients are counted as ConnLimits counts them
  // (ConnLimitIPv6Prefix).
  char* pszConnRateLimits;      // ConnRateLimits, comma-separated
  // Not a historical key: the library that runs clients' TLS handshakes and
  // records, an ASOCKSSL_ENGINE_* ("nss" or "openssl"); the certificates,
  // keys and trust stay in the NSS database. Read at start, with the TLS set-up.
  int nSSLEngine;               // SSLEngine, ASOCKSSL_ENGINE_NSS
};
