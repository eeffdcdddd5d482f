// The pieces of the XPEHLO line that depend on nothing but their input (the
// xtext form of a user id, the client host name field), and the check of a
// relay's reply lines with the log line each failure leaves.
#include <gtest/gtest.h>

#include <string>

#include "session/Er.h"
#include "platform/GDisp.h"
#include "smtp/RelayHandshake.h"
#include "SmtpTestSupport.h"
#include "smtp/Xpehlo.h"
#include "session/ErSteps.h"

namespace {

struct XtextCase {
  std::string sIn;
  // The buffer size with room for the terminator. nResult is the length without it, or -1 when the
  // input did not fit, and sOut is what the buffer holds in both cases.
  int nOutMax;
  int nResult;
  std::string sOut;
};

class Xtext : public ::testing::TestWithParam<XtextCase> {};

TEST_P(Xtext, Encodes) {
  const XtextCase& c = GetParam();
  // Eight '#' bytes follow the nOutMax usable ones, so a write beyond the limit shows as a changed
  // character.
  std::string sBuf(static_cast<size_t>(c.nOutMax) + 8, '#');
  EXPECT_EQ(xtext_encode(sBuf.data(), c.nOutMax, c.sIn.c_str()), c.nResult);
  // Reading up to the terminator also proves that a result of -1 still leaves a terminated string.
  EXPECT_EQ(std::string(sBuf.c_str()), c.sOut);
  // Nothing is written past outmax bytes.
  EXPECT_EQ(sBuf.substr(static_cast<size_t>(c.nOutMax)), std::string(8, '#'));
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// The limits count the terminator. "a " in 5 bytes needs 1 + 3 + 1 and just fits; "ab " would need
// 2 + 3 + 1 = 6, so it stops after "ab". With one byte there is room for the terminator alone.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Xtext,
    ::testing::Values(XtextCase{"", 256, 0, ""}, XtextCase{"alice", 256, 5, "alice"},
                      XtextCase{"a b", 256, 5, "a+20b"}, XtextCase{"a+b=c", 256, 9, "a+2Bb+3Dc"},
                      XtextCase{"!~", 256, 2, "!~"},
                      XtextCase{std::string("\x01\x7f\xff\xe9", 4), 256, 12, "+01+7F+FF+E9"},
                      XtextCase{"tab\there", 256, 10, "tab+09here"},
                      // 85 encoded bytes are 255 characters: they fit in 256.
                      XtextCase{Repeat(" ", 85), 256, 255, Repeat("+20", 85)},
                      XtextCase{Repeat(" ", 86), 256, -1, Repeat("+20", 85)},
                      XtextCase{Repeat("u", 255), 256, 255, Repeat("u", 255)},
                      XtextCase{Repeat("u", 256), 256, -1, Repeat("u", 255)},
                      // An encoded byte goes in whole or not at all.
                      XtextCase{"ab ", 5, -1, "ab"}, XtextCase{"a ", 5, 4, "a+20"},
                      XtextCase{"x", 1, -1, ""}));

// With a size of 0 not even the terminator may be written, unlike the size 1 case above.
TEST(Xtext, NoRoomAtAll) {
  char c = '#';
  EXPECT_EQ(xtext_encode(&c, 0, "x"), -1);
  EXPECT_EQ(c, '#');
}

struct HostCase {
  const char* pszName;
  const char* pszField;
};

class ClientHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(ClientHost, Field) {
  // EXPECT_STREQ tells a null pointer from "", so a refused name, a null one included, has to give
  // an empty string.
  EXPECT_STREQ(xpehlo_clienthost(GetParam().pszName), GetParam().pszField);
}

// A blank is what separates the line's fields: "x.example 0 root chan" let through would add three
// fields after the host. Refused names become empty as a whole and are not trimmed to their good
// part.
INSTANTIATE_TEST_SUITE_P(
    Names, ClientHost,
    ::testing::Values(HostCase{nullptr, ""}, HostCase{"", ""}, HostCase{"UNKNOWN", ""},
                      HostCase{"unknown", ""}, HostCase{"DNSSPOOFER", ""},
                      HostCase{"mail.example.org", "mail.example.org"},
                      HostCase{"host-1_a.Example.", "host-1_a.Example."},
                      // Anything else would let a PTR record write the relay's fields.
                      HostCase{"evil host", ""}, HostCase{"a\tb", ""}, HostCase{"x.example 0 root chan", ""},
                      HostCase{"caf\xc3\xa9.example", ""}, HostCase{"a+b.example", ""}));

// 253 characters is the longest a DNS name can be in text form. One more empties the field; it is
// not cut short.
TEST(ClientHost, LengthLimit) {
  std::string s253(253, 'a');
  std::string s254(254, 'a');
  EXPECT_EQ(std::string(xpehlo_clienthost(s253.c_str())), s253);
  EXPECT_STREQ(xpehlo_clienthost(s254.c_str()), "");
}

// The check sets the int behind its first argument to 1 and returns 0, and it has to manage with
// null for the other four.
TEST(PopB4Smtp, CheckStopsAtFirstEntry) {
  int nFound = 0;
  EXPECT_EQ(popb4smtp_check(&nFound, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(nFound, 1);
}

// ---- smtp_backend_stat ----

struct StatCase {
  const char* pszLine;
  int nRv;  // 1000: the line's length
  int nResult;
  const char* pszLog;  // null: nothing logged
  int nLevel;
};

// The dispatcher context is never run; pgd is there to carry the async error that
// smtp_backend_stat reads.
class BackendStat : public ::testing::TestWithParam<StatCase> {
 protected:
  void SetUp() override {
    pgdc = GDispCx_New(1);
    pgd = GDisp_New(pgdc);
  }
  void TearDown() override {
    GDisp_Delete(pgd);
    GDispCx_Delete(pgdc);
  }
  GDispCx* pgdc = nullptr;
  GDisp* pgd = nullptr;
};

TEST_P(BackendStat, Classifies) {
  const StatCase& c = GetParam();
  smtptest::CaptureLog log;
  std::string sLine = c.pszLine;
  std::string sHost = "relay.a";
  Er er{};
  er.plcx = log.Lcx();
  er.pgd = pgd;
  er.curhost = sHost.data();
  er.pszLine = sLine.data();
  er.nRv = c.nRv == 1000 ? static_cast<int>(sLine.size()) : c.nRv;
  // Set for every row, though only the row with nRv -2 expects the number in its log line.
  GDisp_SetAsyncError(pgd, 104);
  EXPECT_EQ(smtp_backend_stat(&er, "XPEHLO filter"), c.nResult);
  auto vLines = log.Lines();
  if (c.pszLog == nullptr) {
    // The message is evaluated only when the check fails, so vLines[0] is not read from an empty
    // vector.
    EXPECT_TRUE(vLines.empty()) << vLines[0];
  } else {
    ASSERT_EQ(vLines.size(), 1u);
    // pszLog is a fragment of the line. Rows that start with ")" and end in "\n" pin everything
    // after the session id.
    EXPECT_EQ(log.Count(c.pszLog, c.nLevel), 1) << vLines[0];
    EXPECT_EQ(vLines[0].rfind("(sid 0x", 0), 0u) << vLines[0];
    // Guards against the hex prefix being printed twice.
    EXPECT_EQ(vLines[0].find("0x0x"), std::string::npos) << vLines[0];
  }
}

// Results are 0 for a 2xx status, the first digit for 3xx to 5xx, and -1 for what is no usable
// reply. "250" fails with three characters while "250 " passes with four. Only the 4xx row is
// logged at level 2.
INSTANTIATE_TEST_SUITE_P(
    Replies, BackendStat,
    ::testing::Values(
        StatCase{"", 0, -1, ") Zero read in response to XPEHLO filter from relay.a\n", 1},
        StatCase{"", -2, -1, ") Error 104 in response to XPEHLO filter from relay.a\n", 1},
        // A line over the limit carries no text of its own.
        StatCase{"stale", -4, -1, ") Long line in response to XPEHLO filter from relay.a\n", 1},
        StatCase{"250", 1000, -1, ") Short line in response to XPEHLO filter from relay.a: 250\n", 1},
        StatCase{"250 ", 1000, 0, nullptr, 0}, StatCase{"250-PIPELINING", 1000, 0, nullptr, 0},
        StatCase{"2x0 ok", 1000, -1, ") Invalid status in response to XPEHLO filter from relay.a: 2x0 ok\n", 1},
        StatCase{"25x ok", 1000, -1, "Invalid status", 1}, StatCase{"150 ok", 1000, -1, "Invalid status", 1},
        StatCase{"650 ok", 1000, -1, "Invalid status", 1}, StatCase{"ok 250", 1000, -1, "Invalid status", 1},
        StatCase{"354 go on", 1000, 3, ") error in response to XPEHLO filter from relay.a: 354 go on\n", 1},
        StatCase{"421 busy", 1000, 4, ") error in response to XPEHLO filter from relay.a: 421 busy\n", 2},
        StatCase{"554 no", 1000, 5, ") error in response to XPEHLO filter from relay.a: 554 no\n", 1}));

// The order is curhost, then the current server, then the word "backend". apsz + 1 is a valid
// pointer to the closing null entry, so both the pointer and what it points to have to be tested.
TEST(BackendName, FallsBackToTheMailHost) {
  std::string sServer = "mail.example";
  char* apsz[] = {sServer.data(), nullptr};
  Er er{};
  EXPECT_STREQ(smtp_backend_name(&er), "backend");
  er.ppszCurServer = apsz + 1;  // past the last server
  EXPECT_STREQ(smtp_backend_name(&er), "backend");
  er.ppszCurServer = apsz;
  EXPECT_STREQ(smtp_backend_name(&er), "mail.example");
  std::string sRelay = "relay.b";
  er.curhost = sRelay.data();
  EXPECT_STREQ(smtp_backend_name(&er), "relay.b");
}

}  // namespace
