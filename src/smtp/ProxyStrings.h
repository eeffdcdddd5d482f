// The module's SMTP constants and reply texts, sent byte for byte as written.
#pragma once

// Declares shared ports, names and texts that are defined elsewhere; the defining source must see
// these externs, because a namespace-scope const otherwise gets internal linkage.
extern const unsigned short gusDefProtocolPort;
extern const unsigned short gusDefSSLProtocolPort;
extern const char gpszDaemonName[];
extern const char gpszSSLDaemonName[];
extern const char gpszDefConfigFile[];
extern const char gpszLogFileName[];
extern const char hextab[];
// The bound is not part of this type, so sizeof will not compile and a loop needs its own end
// condition.
extern const char* const def_authlist[];
extern const char* const def_ehlolist[];
extern const char gpszOKStartingTLS[];
extern const char gpszNOCantStartTLS[];
extern const char gpszNOAuthFailed[];
extern const char gpszTempAuthFail[];
extern const char gpszPermAuthFail[];
extern const char gpszBYEAccessDenied[];
extern const char gpszNODomainInactive[];
extern const char gpszBYEConnLimit[];
extern const char gpszRefreshing[];
extern const char gpszDoneRefreshing[];
extern const char gpszExiting[];
