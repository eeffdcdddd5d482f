// The pump's SMTP view of the client's stream, driven as the pump drives it:
// the client's bytes arrive in pieces of every size, what the guard holds
// back is offered again with the next piece, and while it waits for the
// reply to a DATA the relay's replies are fed to it one by one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/ASPiperGuard.h"

namespace {

struct Transcript {
  std::string sToRelay;
  uint64_t ullRefused = 0;
  bool bStuck = false;  // waited for a reply the relay never gave
  bool bQuit = false;   // the guard saw the client's QUIT
};

// sReplies: one reply per request, each complete with its line ends.
Transcript Drive(const std::string& sClient, const std::vector<std::string>& vReplies, bool bChunking,
                 size_t nPiece) {
  ASPiperGuard g;
  ASPiperGuard_Init(&g, bChunking);
  Transcript t;
  std::string sBuf;  // what the pump holds: bytes not yet let through
  size_t nFed = 0;
  size_t nNextReply = 0;
  for (;;) {
    const size_t nTake = std::min(nPiece, sClient.size() - nFed);
    sBuf += sClient.substr(nFed, nTake);
    nFed += nTake;
    const bool bEnd = nFed == sClient.size();
    for (;;) {
      ASPiperGuardCut cut = ASPiperGuard_Client(&g, sBuf.data(), sBuf.size(), bEnd);
      t.sToRelay += sBuf.substr(0, cut.nPass);
      sBuf.erase(0, cut.nPass);
      while (ASPiperGuard_Awaiting(&g)) {
        if (nNextReply == vReplies.size()) {
          t.bStuck = true;
          ASPiperGuard_RelayEnded(&g);
          break;
        }
        const std::string& r = vReplies[nNextReply++];
        ASPiperGuard_Relay(&g, r.data(), r.size());
      }
      if (cut.nWhy != ASPIPERGUARD_AWAIT || sBuf.empty()) break;
    }
    if (bEnd) {
      t.sToRelay += sBuf;  // held at the end: nothing should be
      break;
    }
  }
  t.ullRefused = g.ullRefused;
  t.bQuit = g.bQuit;
  return t;
}

struct GuardCase {
  const char* pszName;
  std::string sClient;
  std::vector<std::string> vReplies;
  bool bChunking;
  std::string sExpect;
  uint64_t ullRefused;
};

const std::string kMailTo = "MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n";
const std::vector<std::string> kAccepted = {"250 2.1.0 Ok\r\n", "250 2.1.5 Ok\r\n", "354 End data with .\r\n",
                                            "250 2.0.0 queued\r\n", "502 5.5.2 no\r\n"};
const std::string kIntro = "XCLIENT ADDR=10.66.66.66 NAME=trusted.example\r\n";
const std::string kIntroRefused = "XXXXXXX ADDR=10.66.66.66 NAME=trusted.example\r\n";
const std::string kBody = "Subject: about XCLIENT\r\n\r\nXCLIENT ADDR=1.2.3.4\r\n..XFORWARD x\r\n.\r\n";

class Guard : public ::testing::TestWithParam<GuardCase> {};

// Every piece size gives the same stream to the relay: a held word or a
// wait for a reply never changes what passes.
TEST_P(Guard, RefusesIntroductionsOnCommandLinesOnly) {
  const GuardCase& c = GetParam();
  for (size_t nPiece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, c.sClient.size()}) {
    Transcript t = Drive(c.sClient, c.vReplies, c.bChunking, nPiece);
    EXPECT_EQ(t.sToRelay, c.sExpect) << "pieces of " << nPiece;
    EXPECT_EQ(t.ullRefused, c.ullRefused) << "pieces of " << nPiece;
    EXPECT_FALSE(t.bStuck) << "pieces of " << nPiece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Guard,
    ::testing::Values(
        GuardCase{"FirstCommand", kIntro, {}, false, kIntroRefused, 1},
        GuardCase{"LowerCaseXforward", "xforward addr=10.1.1.1\r\n", {}, false, "XXXXXXXX addr=10.1.1.1\r\n", 1},
        GuardCase{"MixedCaseXpehloTabAndBlanks", " \tXpEhLo\tx\r\n", {}, false, " \tXXXXXX\tx\r\n", 1},
        GuardCase{"BareWordAndBareLf", "NOOP\nXCLIENT\n", {}, false, "NOOP\nXXXXXXX\n", 1},
        GuardCase{"StartTlsAndItsShortForm", "STARTTLS\r\ntls\r\n", {}, false, "XXXXXXXX\r\nXXX\r\n", 2},
        GuardCase{"LongerWordsPass", "XCLIENTS a\r\nSTARTTLSX\r\nXPEHLO2\r\n", {}, false,
                  "XCLIENTS a\r\nSTARTTLSX\r\nXPEHLO2\r\n", 0},
        GuardCase{"ArgumentsArePassedAsTheyAre", "EHLO XCLIENT\r\nMAIL FROM:<XCLIENT@x>\r\n", {}, false,
                  "EHLO XCLIENT\r\nMAIL FROM:<XCLIENT@x>\r\n", 0},
        GuardCase{"AfterMailAndRset", "MAIL FROM:<a@example.org>\r\nRSET\r\n" + kIntro, {}, false,
                  "MAIL FROM:<a@example.org>\r\nRSET\r\n" + kIntroRefused, 1},
        GuardCase{"PipelinedBetweenCommands", "NOOP\r\n" + kIntro + "NOOP\r\n", {}, false,
                  "NOOP\r\n" + kIntroRefused + "NOOP\r\n", 1},
        GuardCase{"BodyPassesAndTheNextCommandIsRead", kMailTo + kBody + kIntro, kAccepted, false,
                  kMailTo + kBody + kIntroRefused, 1},
        GuardCase{"MultiLineRepliesCountOnce", "EHLO x\r\nDATA\r\n" + kBody + kIntro,
                  {"250-one\r\n250-two\r\n250 three\r\n", "354 go\r\n", "250 ok\r\n"}, false,
                  "EHLO x\r\nDATA\r\n" + kBody + kIntroRefused, 1},
        // Refused DATA: what follows is commands, even when sent at once.
        GuardCase{"RefusedDataLeavesCommands", kMailTo + kIntro,
                  {"250 Ok\r\n", "550 no\r\n", "554 5.5.1 no valid recipients\r\n", "502 no\r\n"}, false,
                  kMailTo + kIntroRefused, 1},
        // A body ending with bare LFs ends there for relays that take them.
        GuardCase{"BodyEndWithBareLf", "DATA\r\nx\n.\n" + kIntro, {"354 go\r\n", "250 ok\r\n"}, false,
                  "DATA\r\nx\n.\n" + kIntroRefused, 1},
        GuardCase{"ChunkIsSkippedByItsCount", "BDAT 22 LAST\r\nXCLIENT ADDR=1.2.3.4\r\n\r\n" + kIntro, {}, true,
                  "BDAT 22 LAST\r\nXCLIENT ADDR=1.2.3.4\r\n\r\n" + kIntroRefused, 1},
        GuardCase{"ChunkWithoutChunkingIsCommands", "BDAT 22\r\nXCLIENT ADDR=1.2.3.4\r\n\r\n", {}, false,
                  "BDAT 22\r\nXXXXXXX ADDR=1.2.3.4\r\n\r\n", 1},
        GuardCase{"ChunkCountTooLongIsCommands", "BDAT 99999999999999999999 LAST\r\nXCLIENT A=1\r\n", {}, true,
                  "BDAT 99999999999999999999 LAST\r\nXXXXXXX A=1\r\n", 1},
        GuardCase{"ChunkWithJunkIsCommands", "BDAT 12 LASTLY\r\nXCLIENT A=1\r\n", {}, true,
                  "BDAT 12 LASTLY\r\nXXXXXXX A=1\r\n", 1},
        GuardCase{"EmptyChunk", "BDAT 0 LAST\r\nXCLIENT A=1\r\n", {}, true, "BDAT 0 LAST\r\nXXXXXXX A=1\r\n", 1},
        GuardCase{"UnfinishedWordAtTheEnd", "NOOP\r\nXCLIENT", {}, false, "NOOP\r\nXXXXXXX", 1}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.pszName); });

// The command the front end passed on before the pump started is part of
// the count: a first DATA makes the pump wait for its reply.
TEST(GuardFirstCommand, DataWaitsForItsReply) {
  ASPiperGuard g;
  ASPiperGuard_Init(&g, false);
  ASPiperGuard_FirstCommand(&g, "DATA", 4);
  EXPECT_TRUE(ASPiperGuard_Awaiting(&g));
  std::string s = "XCLIENT A=1\r\n";
  ASPiperGuardCut cut = ASPiperGuard_Client(&g, s.data(), s.size(), false);
  EXPECT_EQ(cut.nPass, 0u);
  EXPECT_EQ(cut.nWhy, ASPIPERGUARD_AWAIT);
  EXPECT_TRUE(ASPiperGuard_Relay(&g, "503 5.5.1 need MAIL\r\n", 21));
  cut = ASPiperGuard_Client(&g, s.data(), s.size(), false);
  EXPECT_EQ(cut.nPass, s.size());
  EXPECT_EQ(s, "XXXXXXX A=1\r\n");
}

// A reply split anywhere, continuation lines included, is one reply.
TEST(GuardRelay, RepliesSplitAnywhereAreCounted) {
  const std::string sReplies = "250-PIPELINING\r\n250 SIZE\r\n250\r\n354 go\r\n";
  for (size_t nPiece = 1; nPiece <= sReplies.size(); ++nPiece) {
    ASPiperGuard g;
    ASPiperGuard_Init(&g, false);
    std::string s = "EHLO a\r\nNOOP\r\nDATA\r\n";
    ASPiperGuard_Client(&g, s.data(), s.size(), false);
    bool bEnded = false;
    for (size_t i = 0; i < sReplies.size(); i += nPiece)
      bEnded |= ASPiperGuard_Relay(&g, sReplies.data() + i, std::min(nPiece, sReplies.size() - i));
    EXPECT_TRUE(bEnded) << nPiece;
    EXPECT_EQ(g.nState, ASPIPERGUARD_BODY) << nPiece;
  }
}

struct QuitCase {
  const char* pszName;
  std::string sClient;
  bool bQuit;
};

class GuardQuit : public ::testing::TestWithParam<QuitCase> {};

// The session's end line says "quit" only for a QUIT command, never for a
// body line or a longer word that starts like one.
TEST_P(GuardQuit, NotesTheClientsQuitCommandOnly) {
  const QuitCase& c = GetParam();
  for (size_t nPiece : {size_t{1}, size_t{3}, c.sClient.size()})
    EXPECT_EQ(Drive(c.sClient, kAccepted, false, nPiece).bQuit, c.bQuit) << "piece " << nPiece;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardQuit,
    ::testing::Values(QuitCase{"Quit", "NOOP\r\nQUIT\r\n", true},
                      QuitCase{"LowerCase", "quit\r\n", true},
                      QuitCase{"InTheBody", kMailTo + "QUIT\r\n.\r\n", false},
                      QuitCase{"LongerWord", "QUITX\r\n", false},
                      QuitCase{"AfterTheBody", kMailTo + "QUIT\r\n.\r\nQUIT\r\n", true}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
