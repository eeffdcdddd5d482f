// The decisions of the relay's EHLO filter, apart from the socket steps that
// smtpproxy.h declares, so that they can be checked on a line alone.
#pragma once
#include "Er.h"

// Nonzero when the extension keyword at pszKeyword is pszWord: the text
// begins with the word (case ignored) and the next character is not a letter
// or a digit (the end of the text included).
int smtp_ehlomatch(const char* pszKeyword, const char* pszWord);

// Decides whether the relay's EHLO reply line in me->pszLine reaches the
// client: nonzero keeps it. An AUTH line is filtered in place first
// (smtp_authfilter). Reads me->pszLine and me->ehlokeywords only.
int smtp_ehlokeep(Er* me);

// The name the backend goes by in log lines: the relay from the relay list,
// else the mail host being used on the certificate path, else "backend".
const char* smtp_backend_name(Er* me);
