// The module's SMTP constants and reply texts, sent byte for byte as written.
// Every reply and line the module sends of its own is here, but for what
// is built of pieces: the XPEHLO line (Xpehlo.cpp, each piece a format for
// xpehlo_printf) and the other dialects' commands (RelayDialect.cpp, built as
// strings). A format (the greeting, the 501 reply, the proxy's own EHLO or
// HELO reply) goes through ASock_Printf, every other text through
// SmtpText_Queue (SmtpText where it is copied), so that no sender counts a
// length by hand.
//
// Constant data: read from any thread without a lock.
#pragma once
#include <cstring>
#include <string_view>

#include "platform/ASock.h"

extern const unsigned short gusDefProtocolPort;
extern const unsigned short gusDefSSLProtocolPort;
extern const char gpszDaemonName[];
extern const char gpszSSLDaemonName[];
extern const char gpszDefConfigFile[];
extern const char gpszLogFileName[];
extern const char hextab[];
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
extern const char gpszBYEConnRate[];        // the client connects faster than its ConnRateLimits rate
extern const char gpszBYESessionTimeout[];  // the session timer ran out in the command phase
extern const char gpszBYEShuttingDown[];    // the host drains: a command-phase session is closed
extern const char gpszRefreshing[];
extern const char gpszDoneRefreshing[];
extern const char gpszExiting[];

// The front end's own replies and pieces of its lines.
extern const char gpszGreeting[];       // format: the configured banner
extern const char gpszNOParameters[];   // format: the command word, as %.*s
extern const char gpszBYEQuit[];        // the reply to QUIT
extern const char gpszTempFailure[];    // the temporary-failure mode, once per client line
extern const char gpszNOCommandNotPermitted[];  // a client's own XCLIENT, XFORWARD or XPEHLO
extern const char gpszNOLineTooLong[];  // after an over-long client line has been drained
extern const char gpszEhloStartTLS[];   // the last line of an EHLO reply that offers STARTTLS
extern const char gpszNOMustStartTLS[];  // a command other than the few allowed before TLS, where TLS is required
extern const char gpszOKCommand[];       // NOOP or RSET answered by the proxy itself (no relay yet)
extern const char gpszHelloReply[];      // format: the proxy's host name; the last line of its own EHLO or HELO reply
extern const char gpszHelloReplyMore[];  // format: as gpszHelloReply, with more lines to follow
extern const char gpszXpehloVerb[];     // the XPEHLO line up to its first field
extern const char gpszCRLF[];           // the end of a line

// What a relay check says after the relay's greeting.
inline constexpr char gpszRelayCheckQuit[] = "QUIT\r\n";

// A text of this table, its length counted once here.
inline std::string_view SmtpText(const char* pszText) { return std::string_view(pszText); }

// Queues a text of this table on pas, whole.
inline int SmtpText_Queue(ASock* pas, const char* pszText) {
  return ASock_Buffer(pas, pszText, static_cast<int>(strlen(pszText)));
}
