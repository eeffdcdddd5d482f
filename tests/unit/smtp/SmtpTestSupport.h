// Support for the relay-handshake tests: a log that keeps its lines, stand-ins
// for the session steps the handshake hands over to (temporary failure, the
// pump, the command loop, the relay list), and a fixture that runs a session
// record on a real dispatcher context between two raw peers: the client and
// the relay, both driven by the test thread.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/AServiceHost.h"
#include "session/Er.h"
#include "platform/GDisp.h"
#include "platform/LogCx.h"
#include "service/ProxyAService.h"

#include "CaptureLog.h"

struct AuthList;

namespace smtptest {

constexpr int kWaitMsecs = 20000;  // a lost continuation fails, it does not hang
// What the temporary-failure stand-in sends the client.
constexpr char kTempfailLine[] = "421 test tempfail\r\n";

using testsupport::CaptureLog;

// What the stand-ins saw, in order: "tempfail", "join", "getauth:<line>",
// "banner", "setup", "connect", "markdown:<relay>".
struct FakeWorld {
  std::mutex mt;  // guards everything below
  std::condition_variable cv;
  std::vector<std::string> vEvents;
  int nConnectStatus = 0;  // what the relay list reports
  int fdRelay = -1;        // the socket it "connects"; taken over on success
  int nRelays = 1;         // how many relays the list holds
  int nDialect = 0;        // the relay's dialect (RELAY_DIALECT_*)
  AuthList* pList = nullptr;  // published under "authlist" when set
  int nGetKeys = 0;
  // Runs once, inside the next lookup of "authlist" (after the value is
  // read, without mt): what another thread does in that moment.
  std::function<void()> fnInAuthListLookup;

  void Add(const std::string& s);
  // Waits until an event equal to s (or starting with s when bPrefix) exists.
  bool WaitFor(const std::string& s, bool bPrefix = false);
  std::vector<std::string> Events();
  int Count(const std::string& s);
};
extern FakeWorld* g_world;

// Blocking line and byte I/O on a raw peer, with a time limit.
class Peer {
 public:
  explicit Peer(int fd = -1) : m_fd(fd) {}
  void Reset(int fd) { m_fd = fd; m_sBuf.clear(); }
  int Fd() const { return m_fd; }
  // The next line without CR LF; false on end of stream or the time limit.
  bool ReadLine(std::string* ps);
  // Lines up to and including the first whose fourth character is not '-'.
  std::vector<std::string> ReadReply();
  void Send(const std::string& s);
  // True when the other side closed (after any unread bytes, which go in *ps).
  bool ReadToEnd(std::string* ps);
  // True when nothing has arrived within nMsecs.
  bool Quiet(int nMsecs);
  void Close();

 private:
  int m_fd;
  std::string m_sBuf;
};

// One XPEHLO line as the relay received it.
struct XpehloLine {
  std::string sCovered;  // fields 1 to 8 with their blanks
  std::vector<std::string> vFields;  // nine fields, split at single blanks
  std::string sDigest;
};
bool ParseXpehlo(const std::string& sLine, XpehloLine* px);
// The digest a relay keyed with sKey computes over sCovered, in hex.
std::string Digest(const std::string& sKey, const std::string& sCovered);

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs f on the session's dispatcher and waits until it has run.
  void OnDisp(const std::function<void()>& f);
  // The session's relay socket made from the relay peer's socket pair, with
  // the line limit the handshake uses (the state after a relay connect).
  void ConnectRelayNow();
  // Starts smtp_connect on the dispatcher as the command loop does.
  void Connect(const std::string& sArg, int nEhlo);
  // The relay side: reads an XPEHLO line and answers it with the lines.
  XpehloLine AnswerXpehlo(const std::vector<std::string>& vReply);

  CaptureLog log;
  GDispCx* pgdc = nullptr;
  GDisp* pgd = nullptr;
  ProxyAService* ppas = nullptr;
  AServiceCallback acb{};
  ErSettings st{};  // the session's settings
  Er* me = nullptr;
  Peer client;  // the client's end of a loopback TCP connection
  Peer relay;   // the relay's end of a socket pair
  std::string sPassword = "xp-secret";

 private:
  struct Runner;
  Runner* m_pRunner = nullptr;
};

}  // namespace smtptest
