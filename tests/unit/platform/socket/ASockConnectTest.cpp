// Outgoing connections, by address and by name.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "SockTestUtil.h"
#include "platform/socket/ASockTransport.h"

using namespace socktest;

namespace {

class ConnectTest : public SockTest {};

// Port and address go in network byte order. The cast keeps only the low 16 bits, so nPort must
// lie in 0 to 65535.
sockaddr_in Loopback(int nPort) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(nPort));
  return sin;
}

// Gives exactly 1 or 0, whatever nonzero value the kernel reports. If getsockopt fails, nOn stays
// 0 and the option reads as off.
int NoDelay(int fd) {
  int nOn = 0;
  socklen_t nLen = sizeof nOn;
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, &nLen);
  return nOn != 0;
}

TEST_F(ConnectTest, ConnectsAndCarriesData) {
  int nPort = 0;
  int fdL = Listener(&nPort);
  ASock* pas = ASock_New();
  sockaddr_in sin = Loopback(nPort);
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] { ASock_Connect(pas, reinterpret_cast<sockaddr*>(&sin), sizeof sin, pgd, Outcome::Fn, &o); });
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(o.nErr, 0);
  EXPECT_FALSE(ASock_IsAccepted(pas));
  EXPECT_EQ(ASock_HostName(pas), nullptr);
  EXPECT_GE(ASock_GetSocket(pas), 0);
  EXPECT_EQ(NoDelay(ASock_GetSocket(pas)), 1);
  int fdPeer = ::accept(fdL, nullptr, nullptr);
  // An accepted socket gets the same: both sides of the proxy send at once.
  int fdAccepted = ::dup(fdPeer);
  // This socket takes over the duplicate, so deleting it leaves fdPeer open for the round trip
  // below.
  ASock* pasAccepted = ASock_SockNew(fdAccepted);
  EXPECT_EQ(NoDelay(fdAccepted), 1);
  OnDisp([&] { ASock_Delete(pasAccepted, 0); });
  Outcome oRt;
  oRt.pgd = pgd;
  // OnDisp only starts the round trip, which leaves this thread free to play the peer: it reads
  // the 8 bytes sent, then answers. The line comes back without its CR LF.
  OnDisp([&] { ASock_LineModeRoundTrip(pas, "EHLO x\r\n", 8, &oRt.pszLine, &oRt.nRv, pgd, Outcome::Fn, &oRt); });
  EXPECT_EQ(ReadAll(fdPeer, 8), "EHLO x\r\n");
  SendAll(fdPeer, "250 ok\r\n");
  ASSERT_TRUE(oRt.Wait());
  EXPECT_EQ(oRt.sLine, "250 ok");
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(fdPeer);
  ::close(fdL);
}

TEST_F(ConnectTest, ClosedPortIsRefused) {
  ASock* pas = ASock_New();
  sockaddr_in sin = Loopback(ClosedPort());
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] { ASock_Connect(pas, reinterpret_cast<sockaddr*>(&sin), sizeof sin, pgd, Outcome::Fn, &o); });
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(o.nErr, ECONNREFUSED);
  OnDisp([&] { ASock_Delete(pas, 0); });
}

// One row of the table: nStatus is the status expected, and pszName becomes part of the test's
// name, so it must be unique and hold only characters gtest accepts there.
struct ByNameCase {
  const char* pszName;
  const char* pszHost;
  bool bListening;
  int nStatus;
};

class ConnectByNameTest : public SockTest, public ::testing::WithParamInterface<ByNameCase> {};

TEST_P(ConnectByNameTest, GivesItsStatus) {
  const ByNameCase& c = GetParam();
  int nPort = 0;
  // -1 marks that there is no listener, and the close at the end checks for it.
  int fdL = c.bListening ? Listener(&nPort) : -1;
  if (!c.bListening) nPort = ClosedPort();
  ASock* pas = ASock_New();
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] { ASock_ConnectByName(pas, c.pszHost, -1, nPort, &o.nStatus, pgd, Outcome::Fn, &o); });
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(o.nStatusSeen, c.nStatus);
  EXPECT_STREQ(ASock_HostName(pas), c.pszHost);  // for the TLS client's name check
  if (c.nStatus == ASOCK_CONNECTED) {
    EXPECT_EQ(o.nErr, 0);
  } else if (c.nStatus == ASOCK_CONNECT_FAILED) {
    EXPECT_EQ(o.nErr, ECONNREFUSED);
  } else {
    // A failed lookup has to leave some error, but which one is left open.
    EXPECT_NE(o.nErr, 0);
  }
  OnDisp([&] { ASock_Delete(pas, 0); });
  if (fdL >= 0) ::close(fdL);
}

// NoName has a listener on its port, so a refused connection can't be what makes it fail.
INSTANTIATE_TEST_SUITE_P(Cases, ConnectByNameTest,
                         ::testing::Values(ByNameCase{"Connected", "127.0.0.1", true, ASOCK_CONNECTED},
                                           ByNameCase{"Refused", "127.0.0.1", false, ASOCK_CONNECT_FAILED},
                                           ByNameCase{"NoName", "", true, ASOCK_NAME_FAILED}),
                         [](const ::testing::TestParamInfo<ByNameCase>& i) { return std::string(i.param.pszName); });

// Deleting the socket while the name is being looked up drops the whole
// operation; the dispatcher is free at once.
TEST_F(ConnectTest, DeleteDuringLookup) {
  ASock* pas = ASock_New();
  Outcome o, oNext;
  o.pgd = pgd;
  oNext.pgd = pgd;
  // All three calls run in one step on the dispatcher, so no continuation of the lookup can run
  // there before the delete.
  OnDisp([&] {
    ASock_ConnectByName(pas, "127.0.0.1", -1, 25, &o.nStatus, pgd, Outcome::Fn, &o);
    ASock_Delete(pas, 0);
    GDisp_Resume(pgd, Outcome::Fn, &oNext);
  });
  ASSERT_TRUE(oNext.Wait());
  // One more pass through the dispatcher gives a continuation queued by mistake its chance to run
  // before the calls are counted.
  OnDisp([] {});
  EXPECT_EQ(o.Calls(), 0);
}

}  // namespace
