// Feeds the input as an access rule text (up to a NUL, as the texts come from
// the configuration) to Wrap_AddFilter and checks requests against it, as a
// session does: filling in a fact only when the check asks for it. The
// first byte picks the request (client address, host name, ident user,
// service). Checks: a check ends in grant or deny after asking for each fact
// at most once; a rejected text leaves the rule set unable to answer, even
// after a text that grants everything; the same text added twice decides as
// once.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzUtil.h"
#include "platform/Wrap.h"

namespace {

const char* const kAddrs[] = {"127.0.0.1", "10.1.2.3", "192.0.2.7", "198.51.100.200"};
const char* const kNames[] = {"host.example.com", "UNKNOWN", "DNSSPOOFER", ""};
const char* const kIdents[] = {"alice", "UNKNOWN"};
const char* const kDaemons[] = {"smtp", "smtps"};

void SetAddr(HostInfo* phi, const char* pszAddr, int nPort) {
  phi->sinAddr.sin_family = AF_INET;
  phi->sinAddr.sin_port = htons(static_cast<uint16_t>(nPort));
  inet_pton(AF_INET, pszAddr, &phi->sinAddr.sin_addr);
}

// Checks until an answer, giving each asked-for fact once.
int Decide(Wrap* pw, uint8_t uPick) {
  WrapRequest wr{};
  wr.s = -1;
  wr.pszDaemon = kDaemons[(uPick >> 5) & 1];
  SetAddr(&wr.hiClient, kAddrs[uPick & 3], 40312);
  SetAddr(&wr.hiServer, "192.0.2.10", 25);
  bool abAsked[4] = {false, false, false, false};
  for (;;) {
    int nRv = Wrap_CheckRequest(pw, &wr);
    if (nRv == 0 || nRv == WRAP_DENY || nRv == WRAP_UNREADABLE) return nRv;
    FUZZ_CHECK(nRv == WRAP_NEED_CLIENT_NAME || nRv == WRAP_NEED_SERVER_NAME || nRv == WRAP_NEED_IDENT);
    FUZZ_CHECK(!abAsked[nRv]);  // a fact given is not asked for again
    abAsked[nRv] = true;
    if (nRv == WRAP_NEED_CLIENT_NAME) wr.hiClient.pszName = kNames[(uPick >> 2) & 3];
    if (nRv == WRAP_NEED_SERVER_NAME) wr.hiServer.pszName = "mail.example.net";
    if (nRv == WRAP_NEED_IDENT) wr.pszIdent = kIdents[(uPick >> 4) & 1];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t uPick = data[0];
  const std::string sText(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));

  Wrap* pw = Wrap_New();
  const bool bValid = Wrap_AddFilter(pw, -1, sText.c_str()) == 0;
  FUZZ_CHECK(bValid == (Wrap_CheckText(sText.c_str(), nullptr, 0) == 0));
  const int nOnce = Decide(pw, uPick);
  FUZZ_CHECK((nOnce == WRAP_UNREADABLE) == !bValid);
  if (!bValid) {
    FUZZ_CHECK(Wrap_AddFilter(pw, 0, "+ALL: ALL") == 0);
    FUZZ_CHECK(Decide(pw, uPick) == WRAP_UNREADABLE);
  } else {
    FUZZ_CHECK(Wrap_AddFilter(pw, 0, sText.c_str()) == 0);
    FUZZ_CHECK(Decide(pw, uPick) == nOnce);
  }
  Wrap_Release(pw);
  return 0;
}
