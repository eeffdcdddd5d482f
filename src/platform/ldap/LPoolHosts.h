// The directory host list: names with optional ports, and the down marks of
// hosts that could not be connected. Not thread-safe: the pool holds its
// mutex around the marks.
#pragma once
#include <string>
#include <vector>

#include "platform/ldap/LPoolCache.h"  // Clock

namespace lpool {

struct Host {
  std::string sName;
  int nPort = 0;                    // 0: the configured default
  Clock::time_point tDownUntil{};   // marked down until then
};

// Hosts separated by blanks or commas, each "name" or "name:port". False for
// a port that is not a number from 1 to 65535 or an empty name.
bool Hosts_Parse(const char* pszText, std::vector<Host>* pvHosts);

// The order in which a new connection tries the hosts: those not marked down
// in list order, then the marked ones, soonest back first.
std::vector<size_t> Hosts_Order(const std::vector<Host>& vHosts, Clock::time_point now);

int Hosts_CountDown(const std::vector<Host>& vHosts, Clock::time_point now);

}  // namespace lpool
