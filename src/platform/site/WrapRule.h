// Parsed access rules and their three-valued matching (matches, does not
// match, cannot tell without a fact the request lacks).
// Pure: a parsed rule is a value; matching reads it and the facts only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/site/IpNet.h"
#include "platform/Wrap.h"

namespace site {

// What a request knows, with the addresses already read from it.
struct WrapFacts {
  const WrapRequest* pwr = nullptr;
  bool bClientAddr = false;
  uint32_t uClientAddr = 0;  // host order
  bool bServerAddr = false;
  uint32_t uServerAddr = 0;
  bool bClientAddr6 = false;  // an IPv6 client with a known address
  Ipv6Addr abClient6{};
  bool bServerAddr6 = false;
  Ipv6Addr abServer6{};
};

struct WrapMatch {
  enum Kind { No, Yes, Need } eKind = No;
  int nNeed = 0;  // WRAP_NEED_* when eKind is Need

  static WrapMatch Of(bool b) { return {b ? Yes : No, 0}; }
  static WrapMatch Needs(int n) { return {Need, n}; }
};

struct HostPattern {
  enum Kind { All, Local, Known, Unknown, Paranoid, Name, Suffix, Net } eKind = All;
  std::string sText;  // Name: the name without a trailing dot; Suffix: ".domain"
  IpNet net;

  WrapMatch Match(const WrapFacts& facts, bool bServerSide) const;
};

struct UserPattern {
  enum Kind { All, Known, Unknown, Name } eKind = All;
  std::string sName;

  WrapMatch Match(const WrapFacts& facts) const;
};

// A client pattern, or a daemon pattern with its optional server part.
struct WrapItem {
  bool bDaemon = false;
  bool bAllDaemons = false;
  std::string sDaemon;
  bool bHasHost = false;  // daemon: "@server" given; client: always
  HostPattern host;
  bool bHasUser = false;  // client: "user@" given
  UserPattern user;

  WrapMatch Match(const WrapFacts& facts) const;
};

// "items [EXCEPT list]".
struct WrapList {
  std::vector<WrapItem> vItems;
  std::unique_ptr<WrapList> pExcept;

  WrapMatch Match(const WrapFacts& facts) const;
};

struct WrapRule {
  bool bAllow = true;
  WrapList daemons;
  WrapList clients;
  std::string sText;  // as written, for a log line that names the rule that decided

  WrapMatch Match(const WrapFacts& facts) const;
};

// Parses one rule text (rules separated by ';' or line ends, '#' comments to
// the end of the line). False on bad syntax; *pvRules then holds nothing new,
// and *psvBad (when given) is the first rule that could not be read, a part
// of svText without its comment and surrounding blanks.
bool WrapRules_Parse(std::string_view svText, std::vector<WrapRule>* pvRules, std::string_view* psvBad = nullptr);

}  // namespace site
