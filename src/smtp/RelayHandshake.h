// The decisions of the relay's EHLO filter, apart from the socket steps that
// session/ErSteps.h declares, so that they can be checked on a line alone.
//
// Rules every part of the SMTP dialogue (this folder) keeps:
// - Its steps are session steps (session/ErSteps.h) and keep their rules:
//   the session's dispatcher group, no waiting, every end through Er_Return.
//   What goes to a relay is built apart where it can be, by pure functions
//   of their arguments (RelayDialect.h, the XPEHLO fields of Xpehlo.h, the
//   filter decisions here), so that tables test them.
// - Every reply the proxy sends of its own comes from the constants table
//   (session/ProxyStrings.h), queued whole or through its format. A relay's
//   reply reaches the client only through the EHLO filter, or flattened
//   when it refuses the client's EHLO or HELO.
// - Each reply of the relay handshake is bounded in time (FailoverTimeout)
//   and in lines and bytes; a relay past a bound has failed, as a silent
//   one has.
// - A client's own XCLIENT, XFORWARD and XPEHLO are refused in the command
//   phase; while relaying, the pump's guard (ClientCommandGuard, on unless
//   turned off) makes them a command the relay does not know.
// - The relay checks (RelayCheck.h) run on dispatchers of their own, beside
//   the sessions and touching none: what they share with sessions is the
//   relay list, under its locks.
#pragma once
#include "session/Er.h"
#include "platform/GDisp.h"

// Nonzero when the extension keyword at pszKeyword is pszWord: the text
// begins with the word (case ignored) and the next character is not a letter
// or a digit (the end of the text included).
int smtp_ehlomatch(const char* pszKeyword, const char* pszWord);

// Decides whether the relay's EHLO reply line in me->pszLine reaches the
// client: nonzero keeps it. An AUTH line is filtered in place first
// (smtp_authfilter). Reads me->pszLine and me->pst->ehlokeywords only.
int smtp_ehlokeep(Er* me);

// The name the backend goes by in log lines: the relay from the relay list,
// else the mail host being used on the certificate path, else "backend".
const char* smtp_backend_name(Er* me);

// The steps the dialects share with the XPEHLO handshake.

// Holds the current relay line back as the one to send next (lastLine).
// False when the arena cannot give the block.
bool Er_HoldLine(Er* me);
// Reads the relay's next line into pszLine/nRv, continuing at fn.
void Er_ReadRelayLine(Er* me, GDispCallbackFn fn);
// Counts the line just read against the bounds of one reply (lines and
// bytes, far above any real relay's); past them a level-1 line names the
// relay and the result is false: the relay has failed, as for a long line.
bool Er_RelayReplyWithinBounds(Er* me, const char* pszContext);
// The relay's reply came, or the handshake ended: its time limit is off.
void Er_RelayWaitEnd(Er* me);
// Marks a relay of the list down as a failed connect does; false for a
// backend that is not from the list.
bool Er_RelayDown(Er* me);
// The relay refused or failed the handshake: marked down, and the session
// goes into the temporary-failure mode.
void Er_RelayRefused(Er* me);
// A reply of the relay's failed smtp_backend_stat: a relay whose connection
// ended before it (end of stream, socket error) is marked down and the session
// goes on to the next relay, as after FailoverTimeout; any other failure is
// Er_RelayRefused.
void Er_RelayReplyFailed(Er* me);
// The handshake fails for a reason of the proxy's own.
void Er_HandshakeFailed(Er* me);
// Whether the client's connection is on TLS.
bool Er_ClientOnTls(Er* me);
// Whether STARTTLS is taken now: SSLEnable on, a usable server certificate,
// the client not on TLS already. The EHLO reply offers STARTTLS by the same
// check. Takes the read side of prlConfig.
bool Er_CanStartTLS(Er* me);
