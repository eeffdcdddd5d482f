// The values of the constants table (ProxyStrings.h). Constant data: read
// from any thread.
#include "session/ProxyStrings.h"

// Holds the fixed ports, names, word lists and reply texts of the module, as data only. Including
// ProxyStrings.h matters: a const object at namespace scope has internal linkage in C++ unless an
// earlier extern declaration gives it external linkage, so a constant missing there would not link
// elsewhere.
const unsigned short gusDefProtocolPort = 25;
const unsigned short gusDefSSLProtocolPort = 465;
const char gpszDaemonName[] = "smtp";
const char gpszSSLDaemonName[] = "smtps";
const char gpszDefConfigFile[] = "SmtpProxyAService.cfg";
const char gpszLogFileName[] = "SmtpProxy";
const char hextab[] = "0123456789abcdef";
// The null ends the list: the header declares the array without a size, so other files cannot use
// sizeof on it.
const char* const def_authlist[] = {"PLAIN", "LOGIN", "CRAM-MD5", nullptr};
// SMTPUTF8 and CHUNKING too: without SMTPUTF8 a client converts or bounces
// a UTF-8 address that the relay would take as it is.
const char* const def_ehlolist[] = {"8BITMIME", "PIPELINING", "DSN",      "ENHANCEDSTATUSCODES", "EXPN", "HELP",
                                    "XLOOP",    "ETRN",       "SIZE",     "SMTPUTF8",            "CHUNKING", nullptr};
const char gpszOKStartingTLS[] = "220 2.5.0 Go ahead with TLS negotiation.\r\n";
const char gpszNOCantStartTLS[] = "454 4.7.1 TLS library initialization failure.\r\n";
const char gpszNOAuthFailed[] = "-ERR Authentication failed\r\n";
const char gpszTempAuthFail[] = "-ERR Service Temporarily Unavailable\r\n";
const char gpszPermAuthFail[] = "-ERR Service Not Available\r\n";
const char gpszBYEAccessDenied[] = "550 5.7.1 Access denied\r\n";
const char gpszNODomainInactive[] = "550 5.7.1 inetDomain inactive or deleted\r\n";
const char gpszBYEConnLimit[] = "421 Connection limit reached for your IP address\r\n";
const char gpszBYEConnRate[] = "421 4.7.0 Too many connections from your address, try again later\r\n";
const char gpszBYESessionTimeout[] = "421 4.4.2 Session timeout, closing connection\r\n";
const char gpszBYEShuttingDown[] = "421 4.3.2 Service shutting down\r\n";
const char gpszRefreshing[] = "SmtpProxy(%s): refreshing config\n";
const char gpszDoneRefreshing[] = "SmtpProxy(%s): done refreshing config\n";
const char gpszExiting[] = "SmtpProxy(%s): exiting\n";
const char gpszGreeting[] = "220 ESMTP %s\r\n";
// Takes an int length, then a pointer, because the word is a slice of the line buffer with no
// terminator of its own: "QUIT now" gives "501 5.5.4 QUIT does not accept parameters".
const char gpszNOParameters[] = "501 5.5.4 %.*s does not accept parameters\r\n";
const char gpszBYEQuit[] = "221 2.3.0 Bye received. Goodbye.\r\n";
// smtp_templine compares the whole line with "quit", so "QUIT now" gets this reply again.
const char gpszTempFailure[] = "421 4.3.0 Service not available now.\r\n";
const char gpszNOCommandNotPermitted[] = "550 5.7.0 Command not permitted\r\n";
const char gpszNOLineTooLong[] = "500 Line length limit exceeded\r\n";
const char gpszEhloStartTLS[] = "250 STARTTLS\r\n";
// A blank line gets this too, its empty word being neither NOOP nor RSET.
const char gpszNOMustStartTLS[] = "530 5.7.0 Must issue a STARTTLS command first\r\n";
const char gpszOKCommand[] = "250 2.0.0 OK\r\n";
const char gpszHelloReply[] = "250 %s\r\n";
// The hyphen promises another line, so Er_GreetLocally picks this form only when gpszEhloStartTLS
// will close the reply.
const char gpszHelloReplyMore[] = "250-%s\r\n";
const char gpszXpehloVerb[] = "XPEHLO ";
const char gpszCRLF[] = "\r\n";
