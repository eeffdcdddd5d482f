// The directory lookup of a certificate user: the user id with its virtual
// domain, the user search's filter and attribute list, and the replay user id
// made from the user's entry. Everything runs on the session's dispatcher;
// texts are made in the session arena.
//
// LDAP filters: every value that comes from outside (the user id, its parts,
// the certificate's subject) enters a filter only as an RFC 4515 assertion
// value, with '*', '(', ')', '\' and NUL written as \2a, \28, \29, \5c and
// \00; it can never add filter text of its own.
#pragma once
#include <string>
#include <string_view>

#include "session/Er.h"

// The last position in pszToSearch of any character of cList; null when
// either is null or none of the characters occurs.
char* strrchrs(char* pszToSearch, char* cList);
// *quote_len = the length of the first in_len bytes of str once quoted as a
// filter value (3 for each byte that ldapquote escapes, 1 for any other).
// 0, or -1 with *quote_len 0 for a null text or a negative length.
int ldapquotelen(const char* str, int in_len, int* quote_len);
// Appends sv to out quoted as a filter value.
void ldapquote(std::string& out, std::string_view sv);

// A user id split at its last canonical delimiter: the user part before it
// and the domain part after it; without a delimiter, the whole id and the
// session's virtual domain (null when the session has none).
struct ErUserParts {
  std::string_view svUser;
  const char* pszDomain;
  bool bDelimited;
};
ErUserParts Er_SplitUser(const Er* me, const char* pszUser);

// The replay format in force: the hosted domain's when one was found and it
// has one, else the service's; null for none.
const char* Er_ReplayFormat(const Er* me);
// Calls fn with each attribute name of a replay format: the text between
// "A[" and the first ']' of each token, the tokens being the format split at
// every '%'.
template <typename Fn>
void Er_ReplayFormatAttrs(const char* pszFormat, Fn fn) {
  if (pszFormat == nullptr) return;
  std::string_view sv(pszFormat);
  while (!sv.empty()) {
    size_t nEnd = sv.find('%');
    std::string_view svToken = sv.substr(0, nEnd);
    sv = nEnd == std::string_view::npos ? std::string_view() : sv.substr(nEnd + 1);
    if (svToken.size() < 2 || svToken[0] != 'A' || svToken[1] != '[') continue;
    size_t nClose = svToken.find(']', 2);
    if (nClose != std::string_view::npos) fn(svToken.substr(2, nClose - 2));
  }
}

void Er_MakeUserVDomain(Er* me);
void Er_MakeUserSearchFilter(Er* me);
void Er_MakeUserSearchAttrs(Er* me);
void Er_MakeReplayUserid(Er* me);
