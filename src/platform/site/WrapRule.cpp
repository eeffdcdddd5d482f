// Parsing a rule text and matching one rule against the facts of a request.
// Pure: works on the caller's data, no lock.
#include "platform/site/WrapRule.h"

#include <cstring>

#include "platform/SiteUtil.h"

namespace site {

namespace {

// Longest pattern word; longer words are refused as syntax errors (a DNS
// name has at most 253 characters, and a user@host pattern a few more).
constexpr size_t kMaxWord = 512;

// A newline is not a blank here because WrapRules_Parse has already split the text at it. '\r' is
// one, so a text with CRLF line ends leaves no stray character on its rules.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
// ASCII only and independent of the locale, so a comparison gives the same answer whatever locale
// the process runs in.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The length test comes first and also keeps b[i] in range.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The size test must stay in front: with a shorter s the subtraction would wrap and substr would
// throw.
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// Host names as the request holds them. Client-controlled texts: only ever
// compared.
enum class NameState { Missing, Unknown, Spoofed, Known };

// Null means nobody has looked the name up yet, which makes the caller ask for it. An empty text
// or "UNKNOWN" is an answer already, so it must not count as missing or the same fact would be
// asked for again. These markers are compared with case, unlike the keywords in a rule.
NameState StateOf(const char* pszName) {
  if (pszName == nullptr) return NameState::Missing;
  if (*pszName == '\0' || strcmp(pszName, "UNKNOWN") == 0) return NameState::Unknown;
  if (strcmp(pszName, "DNSSPOOFER") == 0) return NameState::Spoofed;
  return NameState::Known;
}

// Applied to patterns and to the request's names alike, so "mx.example.org." and "mx.example.org"
// compare equal. A lone "." is left as it is.
std::string_view WithoutTrailingDot(std::string_view sv) {
  if (sv.size() > 1 && sv.back() == '.') sv.remove_suffix(1);
  return sv;
}

// Three-valued "a and not b" and "a and b"; the need reported is the first
// one (in argument order) that can still change the outcome.
WrapMatch And(WrapMatch a, WrapMatch b) {
  // A No on either side settles the answer even if the other side is still open, so no fact is
  // fetched that could not change it.
  if (a.eKind == WrapMatch::No || b.eKind == WrapMatch::No) return WrapMatch::Of(false);
  if (a.eKind == WrapMatch::Yes && b.eKind == WrapMatch::Yes) return WrapMatch::Of(true);
  // Neither side is No here and at least one is Need, so a Yes is passed over and the open side is
  // returned.
  return a.eKind == WrapMatch::Need ? a : b;
}

// An open answer stays open when negated; turning it into Yes or No would decide without the fact.
WrapMatch Not(WrapMatch a) {
  if (a.eKind == WrapMatch::Need) return a;
  return WrapMatch::Of(a.eKind == WrapMatch::No);
}

// ---- parsing ----

bool IsKeyword(std::string_view sv, const char* psz) { return EqualsNoCase(sv, psz); }

// A name pattern that no host can have is a mistyped address or a stray
// sign ("10.0.0.1-10.0.0.9", "1O.0.0.1", "-mx.example.org"): read as a name
// it would never match, and a denying rule would quietly deny nothing.
// Labels do not begin with '-', and the last one is never all digits.
bool IsHostName(std::string_view sv) {
  if (sv.empty() || sv.front() == '-' || sv.find(".-") != std::string_view::npos) return false;
  // Only the last label is examined: for "1O.0.0.1" it is "1", the loop finds no other character
  // than digits, and the word is refused. An empty last label is refused the same way.
  std::string_view svLast = sv.substr(sv.rfind('.') == std::string_view::npos ? 0 : sv.rfind('.') + 1);
  for (char c : svLast) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

// The order of the tests matters: brackets, then keywords, then numeric words, then names. A
// keyword therefore wins over a host of the same name, in any letter case. *ph is written only
// when the word is accepted.
bool ParseHost(std::string_view sv, HostPattern* ph) {
  if (sv.empty() || sv.size() > kMaxWord) return false;
  // IPv6 in brackets ("[2001:db8::]/32"), whose colons the rule's own
  // separator would otherwise take.
  if (sv.front() == '[') {
    std::optional<IpNet> onet = IpNet_Parse(sv, false);
    // Brackets are for IPv6 alone; an IPv4 network inside them is a syntax error.
    if (!onet || !onet->bV6) return false;
    ph->eKind = HostPattern::Net;
    ph->net = *onet;
    return true;
  }
  // '/' is let through for the prefix of a network; names that contain it are refused further
  // down.
  for (char c : sv) {
    if (!IsNameChar(c) && c != '/') return false;
  }
  if (IsKeyword(sv, "ALL")) {
    ph->eKind = HostPattern::All;
    return true;
  }
  if (IsKeyword(sv, "LOCAL")) {
    ph->eKind = HostPattern::Local;
    return true;
  }
  if (IsKeyword(sv, "KNOWN")) {
    ph->eKind = HostPattern::Known;
    return true;
  }
  if (IsKeyword(sv, "UNKNOWN")) {
    ph->eKind = HostPattern::Unknown;
    return true;
  }
  if (IsKeyword(sv, "PARANOID")) {
    ph->eKind = HostPattern::Paranoid;
    return true;
  }
  bool bNumeric = true;
  for (char c : sv) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '/')) bNumeric = false;
  }
  // A word of digits, dots and slashes is an address or an error. It never falls through to the
  // name branch, where a mistyped address would become a pattern that matches no host.
  if (bNumeric) {
    std::optional<IpNet> onet = IpNet_Parse(sv, true);
    if (!onet) return false;
    ph->eKind = HostPattern::Net;
    ph->net = *onet;
    return true;
  }
  if (sv.find('/') != std::string_view::npos) return false;
  if (sv.front() == '.') {
    std::string_view svDomain = WithoutTrailingDot(sv.substr(1));
    if (svDomain.empty() || svDomain.front() == '.' || svDomain == ".") return false;
    if (!IsHostName(svDomain)) return false;
    ph->eKind = HostPattern::Suffix;
    // The leading dot is stored with the domain, so the suffix comparison can only match at a
    // label boundary. ".example.org." is stored as ".example.org".
    ph->sText = "." + std::string(svDomain);
    return true;
  }
  sv = WithoutTrailingDot(sv);
  if (sv.find("..") != std::string_view::npos) return false;
  if (!IsHostName(sv)) return false;
  ph->eKind = HostPattern::Name;
  ph->sText = std::string(sv);
  return true;
}

bool ParseUser(std::string_view sv, UserPattern* pu) {
  if (sv.empty() || sv.size() > kMaxWord) return false;
  for (char c : sv) {
    if (!IsNameChar(c)) return false;
  }
  if (IsKeyword(sv, "ALL")) {
    pu->eKind = UserPattern::All;
  } else if (IsKeyword(sv, "KNOWN")) {
    pu->eKind = UserPattern::Known;
  } else if (IsKeyword(sv, "UNKNOWN")) {
    pu->eKind = UserPattern::Unknown;
  } else {
    pu->eKind = UserPattern::Name;
    // The name keeps its letter case, since UserPattern::Match compares it exactly.
    pu->sName = std::string(sv);
  }
  return true;
}

// Splits "daemon@server" or "user@host" at its single '@'. An empty part on either side of it is
// refused, here or by ParseUser and ParseHost.
bool ParseItem(std::string_view sv, bool bDaemon, WrapItem* pi) {
  pi->bDaemon = bDaemon;
  size_t nAt = sv.find('@');
  if (nAt != std::string_view::npos && sv.find('@', nAt + 1) != std::string_view::npos) return false;
  std::string_view svLeft = nAt == std::string_view::npos ? sv : sv.substr(0, nAt);
  if (bDaemon) {
    // A leading '-' is a sign typed twice ("--ALL: ..."), no daemon's name.
    if (svLeft.empty() || svLeft.size() > kMaxWord || svLeft.front() == '-') return false;
    for (char c : svLeft) {
      if (!IsNameChar(c)) return false;
    }
    pi->bAllDaemons = IsKeyword(svLeft, "ALL");
    pi->sDaemon = std::string(svLeft);
    // Without "@server" bHasHost stays false and the host pattern is never consulted, so the rule
    // holds for every server address.
    if (nAt == std::string_view::npos) return true;
    pi->bHasHost = true;
    return ParseHost(sv.substr(nAt + 1), &pi->host);
  }
  pi->bHasHost = true;
  if (nAt == std::string_view::npos) return ParseHost(sv, &pi->host);
  pi->bHasUser = true;
  return ParseUser(svLeft, &pi->user) && ParseHost(sv.substr(nAt + 1), &pi->host);
}

// Words of one side of a rule: split at blanks and commas.
std::vector<std::string_view> Words(std::string_view sv) {
  // The words are views into sv and live only as long as its text. Runs of separators yield no
  // empty words: ", a,, b" gives "a" and "b".
  std::vector<std::string_view> v;
  size_t i = 0;
  while (i < sv.size()) {
    while (i < sv.size() && (IsBlank(sv[i]) || sv[i] == ',')) ++i;
    size_t nStart = i;
    while (i < sv.size() && !IsBlank(sv[i]) && sv[i] != ',') ++i;
    if (i > nStart) v.push_back(sv.substr(nStart, i - nStart));
  }
  return v;
}

// EXCEPT nests to the right: "a EXCEPT b EXCEPT c" reads as a and not (b and not c), so c matches
// again if it is in a.
bool ParseList(const std::vector<std::string_view>& vWords, size_t nFrom, bool bDaemon, WrapList* pl) {
  size_t i = nFrom;
  for (; i < vWords.size() && !IsKeyword(vWords[i], "EXCEPT"); ++i) {
    WrapItem item;
    if (!ParseItem(vWords[i], bDaemon, &item)) return false;
    pl->vItems.push_back(std::move(item));
  }
  // Refuses a side without items. It also catches a trailing EXCEPT, whose recursive call starts
  // past the last word and finds nothing.
  if (pl->vItems.empty()) return false;
  if (i == vWords.size()) return true;
  pl->pExcept = std::make_unique<WrapList>();
  return ParseList(vWords, i + 1, bDaemon, pl->pExcept.get());
}

// sv must not be empty, as front() is read at once; WrapRules_Parse skips empty rules before it
// calls. Without a sign the rule keeps its default and allows.
bool ParseRule(std::string_view sv, WrapRule* pr) {
  if (sv.front() == '+' || sv.front() == '-') {
    pr->bAllow = sv.front() == '+';
    sv.remove_prefix(1);
  }
  // The one colon outside brackets separates daemons and clients.
  size_t nColon = std::string_view::npos;
  // In "ALL: [2001:db8::]/32" only the colon after ALL is recorded. Nested or unpaired brackets
  // and a second outer colon make the rule a syntax error.
  bool bInBrackets = false;
  for (size_t i = 0; i < sv.size(); ++i) {
    if (sv[i] == '[') {
      if (bInBrackets) return false;
      bInBrackets = true;
    } else if (sv[i] == ']') {
      if (!bInBrackets) return false;
      bInBrackets = false;
    } else if (sv[i] == ':' && !bInBrackets) {
      if (nColon != std::string_view::npos) return false;
      nColon = i;
    }
  }
  if (nColon == std::string_view::npos || bInBrackets) return false;
  return ParseList(Words(sv.substr(0, nColon)), 0, true, &pr->daemons) &&
         ParseList(Words(sv.substr(nColon + 1)), 0, false, &pr->clients);
}

}  // namespace

// ---- matching ----

WrapMatch HostPattern::Match(const WrapFacts& facts, bool bServerSide) const {
  // ALL and networks are answered before the name is looked at, so rules made only of these never
  // ask for a name lookup.
  if (eKind == All) return WrapMatch::Of(true);
  if (eKind == Net) {
    if (net.bV6) {
      bool bHave6 = bServerSide ? facts.bServerAddr6 : facts.bClientAddr6;
      // An address that is absent or of the other family is a No, not a Need: an IPv6 network
      // simply does not match an IPv4 client.
      return WrapMatch::Of(bHave6 && net.Contains(bServerSide ? facts.abServer6 : facts.abClient6));
    }
    bool bHave = bServerSide ? facts.bServerAddr : facts.bClientAddr;
    uint32_t uAddr = bServerSide ? facts.uServerAddr : facts.uClientAddr;
    return WrapMatch::Of(bHave && net.Contains(uAddr));
  }
  const HostInfo& hi = bServerSide ? facts.pwr->hiServer : facts.pwr->hiClient;
  NameState state = StateOf(hi.pszName);
  // Every kind left depends on the name, so a missing one leaves the answer open, and the need
  // says which side's name to fetch.
  if (state == NameState::Missing) {
    return WrapMatch::Needs(bServerSide ? WRAP_NEED_SERVER_NAME : WRAP_NEED_CLIENT_NAME);
  }
  std::string_view svName = state == NameState::Known ? WithoutTrailingDot(hi.pszName) : std::string_view();
  switch (eKind) {
    case Unknown:
      // A spoofed name counts as unknown too, so UNKNOWN covers whatever PARANOID matches.
      return WrapMatch::Of(state != NameState::Known);
    case Paranoid:
      return WrapMatch::Of(state == NameState::Spoofed);
    case Known:
      return WrapMatch::Of(state == NameState::Known);
    case Local:
      return WrapMatch::Of(state == NameState::Known && svName.find('.') == std::string_view::npos);
    case Name:
      return WrapMatch::Of(state == NameState::Known && EqualsNoCase(svName, sText));
    case Suffix:
      // ".example.org" matches "mx.example.org", not "badexample.org" and
      // not "example.org" itself.
      return WrapMatch::Of(state == NameState::Known && svName.size() > sText.size() &&
                           EndsWithNoCase(svName, sText));
    default:
      return WrapMatch::Of(false);
  }
}

WrapMatch UserPattern::Match(const WrapFacts& facts) const {
  if (eKind == All) return WrapMatch::Of(true);
  const char* pszIdent = facts.pwr->pszIdent;
  // Null means ident has not been asked. An empty or "UNKNOWN" reply is an answer without a user
  // name: UNKNOWN matches it and a named user does not.
  if (pszIdent == nullptr) return WrapMatch::Needs(WRAP_NEED_IDENT);
  bool bKnown = *pszIdent != '\0' && strcmp(pszIdent, "UNKNOWN") != 0;
  switch (eKind) {
    case Known:
      return WrapMatch::Of(bKnown);
    case Unknown:
      return WrapMatch::Of(!bKnown);
    default:
      // Ident user names are case-sensitive.
      return WrapMatch::Of(bKnown && sName == pszIdent);
  }
}

WrapMatch WrapItem::Match(const WrapFacts& facts) const {
  if (bDaemon) {
    // A request without a daemon name matches only ALL, because ParseItem never stores an empty
    // daemon.
    const char* pszDaemon = facts.pwr->pszDaemon != nullptr ? facts.pwr->pszDaemon : "";
    WrapMatch daemon = WrapMatch::Of(bAllDaemons || EqualsNoCase(pszDaemon, sDaemon));
    if (!bHasHost) return daemon;
    // A different daemon settles this as No, even while the server's name is missing.
    return And(daemon, host.Match(facts, true));
  }
  // The host before the user: no ident query for a host that does not match.
  WrapMatch match = host.Match(facts, false);
  if (!bHasUser) return match;
  // For "bob@.example.org" with both facts missing, the client's name is reported first; ident is
  // asked for only if the host then matches.
  return And(match, user.Match(facts));
}

// One Yes settles the items, even after open ones; otherwise the first open item is reported, and
// No only if all items say No.
WrapMatch WrapList::Match(const WrapFacts& facts) const {
  WrapMatch any = WrapMatch::Of(false);
  for (const WrapItem& item : vItems) {
    WrapMatch m = item.Match(facts);
    if (m.eKind == WrapMatch::Yes) {
      any = m;
      break;
    }
    if (m.eKind == WrapMatch::Need && any.eKind == WrapMatch::No) any = m;
  }
  if (!pExcept) return any;
  // For "ALL EXCEPT .example.org" with the client's name missing, Yes and an open exception give a
  // Need. Once the name is mx.example.org the exception is Yes, its negation No, and the list does
  // not match.
  return And(any, Not(pExcept->Match(facts)));
}

// Daemons go first, so a rule for another daemon is a No and never causes a lookup about the
// client.
WrapMatch WrapRule::Match(const WrapFacts& facts) const { return And(daemons.Match(facts), clients.Match(facts)); }

bool WrapRules_Parse(std::string_view svText, std::vector<WrapRule>* pvRules, std::string_view* psvBad) {
  // Rules gather here and reach *pvRules only after the whole text has parsed, so a late syntax
  // error leaves the caller's vector untouched.
  std::vector<WrapRule> vNew;
  size_t nLine = 0;
  // The last line ends at size() and moves nLine to size() + 1, which ends the loop. An empty text
  // makes one pass, yields no rules and succeeds. The inner loop over ';' works the same way.
  while (nLine <= svText.size()) {
    size_t nLineEnd = svText.find('\n', nLine);
    if (nLineEnd == std::string_view::npos) nLineEnd = svText.size();
    std::string_view svLine = svText.substr(nLine, nLineEnd - nLine);
    nLine = nLineEnd + 1;
    // A comment runs to the end of its line, across ';'.
    svLine = svLine.substr(0, svLine.find('#'));
    size_t nRule = 0;
    while (nRule <= svLine.size()) {
      size_t nRuleEnd = svLine.find(';', nRule);
      if (nRuleEnd == std::string_view::npos) nRuleEnd = svLine.size();
      std::string_view svRule = svLine.substr(nRule, nRuleEnd - nRule);
      nRule = nRuleEnd + 1;
      while (!svRule.empty() && IsBlank(svRule.front())) svRule.remove_prefix(1);
      while (!svRule.empty() && IsBlank(svRule.back())) svRule.remove_suffix(1);
      // Also keeps ParseRule's precondition that its text is not empty.
      if (svRule.empty()) continue;
      WrapRule rule;
      if (!ParseRule(svRule, &rule)) {
        // A view into the caller's text, so it must be used while that text still exists.
        if (psvBad != nullptr) *psvBad = svRule;
        return false;
      }
      // A copy, since the rule outlives the text it was parsed from; the sign is included because
      // ParseRule strips only its own view.
      rule.sText = std::string(svRule);
      vNew.push_back(std::move(rule));
    }
  }
  // Appended in the order written, which must be kept: Wrap_CheckRequest lets the first matching
  // rule decide.
  for (WrapRule& rule : vNew) pvRules->push_back(std::move(rule));
  return true;
}

}  // namespace site
