// Line mode: where lines end, the line limit, and what happens to input that
// does not fit a line.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "SockTestUtil.h"

using namespace socktest;

namespace {

// Reads lines one after the other on its dispatcher, until nWant results or
// a result that is not a line.
struct LineReader {
  ASock* pas = nullptr;
  GDisp* pgd = nullptr;
  // Upper bound on results, not a promise: an end of stream or an error stops the chain sooner,
  // and the size check in the test then shows it.
  size_t nWant = 0;
  // Result slots that every read of the chain fills in turn, so Next has to copy them out before
  // it starts another read.
  char* pszLine = nullptr;
  int nRv = 0;

  std::mutex mt;  // guards what follows
  std::condition_variable cv;
  struct Got {
    int nRv;
    std::string sLine;
    // Tells an empty line from the end of the stream, as both come with nRv 0: the empty line has
    // a buffer, the end has none.
    bool bNull;
    bool operator==(const Got& o) const { return nRv == o.nRv && sLine == o.sLine && bNull == o.bNull; }
  };
  std::vector<Got> vGot;
  bool bDone = false;

  // Completion callback that keeps the chain going: it records one result, decides whether another
  // read is due, and passes itself to that read.
  static void Next(void* p) {
    auto* pr = static_cast<LineReader*>(p);
    bool bMore;
    {
      std::lock_guard<std::mutex> g(pr->mt);
      // The text is copied by length, so a lone CR or LF inside it survives. The nRv > 0 test also
      // keeps a negative result from being used as a string length.
      pr->vGot.push_back({pr->nRv, pr->pszLine && pr->nRv > 0 ? std::string(pr->pszLine, pr->nRv) : "",
                          pr->pszLine == nullptr});
      // Positive is a line, 0 with a buffer is an empty line; 0 without one, or a negative code,
      // ends the chain.
      bool bLine = pr->nRv > 0 || (pr->nRv == 0 && pr->pszLine);
      // The result just stored is counted already: with nWant 2 the first one gives 1 < 2 and
      // reads on, the second gives 2 < 2 and stops.
      bMore = bLine && pr->vGot.size() < pr->nWant;
      pr->bDone = !bMore;
      pr->cv.notify_all();
    }
    // Works from the local bMore, because once bDone is set and the lock released, Wait may return
    // and the reader go out of scope. pr is touched here only when the chain is still running.
    if (bMore) ASock_AsyncGetLine(pr->pas, &pr->pszLine, &pr->nRv, pr->pgd, Next, pr);
  }
  // Call on the dispatcher, after pas, pgd and nWant are set.
  void Start() { ASock_AsyncGetLine(pas, &pszLine, &nRv, pgd, Next, this); }
  bool Wait() {
    std::unique_lock<std::mutex> g(mt);
    // The predicate is tested before sleeping, so a chain that finished before Wait was called is
    // not missed. False means the time ran out.
    return cv.wait_for(g, std::chrono::milliseconds(kWaitMsecs), [&] { return bDone; });
  }
};

// Expected result for a line; the length leaves out the CR LF, so L("ABC") is {3, "ABC", false}.
LineReader::Got L(const std::string& s) { return {static_cast<int>(s.size()), s, false}; }
// Expected result for a read that gave a code and no buffer.
LineReader::Got R(int nRv) { return {nRv, "", true}; }

struct LineCase {
  const char* pszName;
  int nLimit;                       // 0: the default
  std::vector<std::string> vChunks;  // each one taken by the socket before the next is sent
  std::vector<LineReader::Got> vWant;
};

class LinesTest : public SockTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LinesTest, ReadsLinesAcrossReads) {
  const LineCase& c = GetParam();
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  // With 0 the call is skipped, so the case runs on the limit a new socket has.
  if (c.nLimit) ASock_SetLineMode(pas, 0, 0, c.nLimit);
  LineReader r;
  r.pas = pas;
  r.pgd = pgd;
  r.nWant = c.vWant.size();
  // Reading starts before anything is sent, so the reader meets each chunk as it arrives.
  OnDisp([&] { r.Start(); });
  for (const std::string& s : c.vChunks) {
    SendAll(afd[1], s);
    // Without this wait two chunks could be taken in one read, and the split cases would pass
    // without testing a split.
    ASSERT_TRUE(WaitDrained(afd[0]));
  }
  ASSERT_TRUE(r.Wait());
  {
    std::lock_guard<std::mutex> g(r.mt);
    // Fatal, since the loop below indexes vGot by the size of vWant.
    ASSERT_EQ(r.vGot.size(), c.vWant.size());
    for (size_t i = 0; i < c.vWant.size(); ++i) {
      EXPECT_EQ(r.vGot[i].nRv, c.vWant[i].nRv) << "result " << i;
      EXPECT_EQ(r.vGot[i].sLine, c.vWant[i].sLine) << "result " << i;
      EXPECT_EQ(r.vGot[i].bNull, c.vWant[i].bNull) << "result " << i;
    }
  }
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

// As long as a line may be by default. The CR LF does not count: 2050 bytes on the wire still make
// a line of 2048.
const std::string k2048(2048, 'a');
// One byte too many, refused with or without a CR LF behind it.
const std::string k2049(2049, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, LinesTest,
    ::testing::Values(
        LineCase{"LineSplitAcrossReads", 0, {"HEL", "LO WO", "RLD\r\n"}, {L("HELLO WORLD")}},
        LineCase{"CrLfSplitAcrossReads", 0, {"ABC\r", "\nDEF\r\n"}, {L("ABC"), L("DEF")}},
        LineCase{"LoneCrAndLfAreBytesOfTheLine", 0, {"A\rB\nC\r\n"}, {L("A\rB\nC")}},
        LineCase{"CrBeforeCrLf", 0, {"A\r\r\n"}, {L("A\r")}},
        LineCase{"PipelinedLinesInOneRead", 0, {"ONE\r\nTWO\r\nTH", "REE\r\n"}, {L("ONE"), L("TWO"), L("THREE")}},
        LineCase{"EmptyLineHasAnEmptyBuffer", 0, {"\r\nX\r\n"}, {{0, "", false}, L("X")}},
        LineCase{"ExactlyTheLimit", 0, {k2048 + "\r\nNEXT\r\n"}, {L(k2048), L("NEXT")}},
        LineCase{"ExactlyTheLimitWithCrLastInARead", 0, {k2048 + "\r", "\nNEXT\r\n"}, {L(k2048), L("NEXT")}},
        LineCase{"OneOverTheLimit", 0, {k2049 + "\r\n"}, {R(ASOCK_LINE_TOO_LONG)}},
        LineCase{"OverTheLimitKnownBeforeItsEnd", 0, {k2049}, {R(ASOCK_LINE_TOO_LONG)}},
        LineCase{"OwnLimit", 4, {"abcd\r\nabcde\r\n"}, {L("abcd"), R(ASOCK_LINE_TOO_LONG)}}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.pszName); });

class LineEndsTest : public SockTest {};

// An unfinished line is not handed out: the result is 0 with a null buffer and no error, not the
// four bytes of PART.
TEST_F(LineEndsTest, EndOfStreamGivesZeroAndNoLine) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] { ASock_AsyncGetLine(pas, &o.pszLine, &o.nRv, pgd, Outcome::Fn, &o); });
  SendAll(afd[1], "PART");  // a line never ended
  ::shutdown(afd[1], SHUT_WR);
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(o.nRvSeen, 0);
  EXPECT_TRUE(o.bLineNull);
  EXPECT_EQ(o.nErr, 0);
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

TEST_F(LineEndsTest, ResetGivesMinusTwoWithTheError) {
  int afd[2];
  TcpPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] { ASock_AsyncGetLine(pas, &o.pszLine, &o.nRv, pgd, Outcome::Fn, &o); });
  // Linger on with a time of zero makes close send a reset instead of an orderly end of stream.
  struct linger lg = {1, 0};
  ::setsockopt(afd[1], SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(afd[1]);
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(o.nRvSeen, ASOCK_ERROR);
  EXPECT_EQ(o.nErr, ECONNRESET);
  OnDisp([&] { ASock_Delete(pas, 0); });
}

// What the long-line skip does: after ASOCK_LINE_TOO_LONG it drains the line with raw reads,
// puts back what followed the CR LF, and reads on.
TEST_F(LineEndsTest, OverLongLineStaysInTheInputForRawReads) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  // 3000 bytes before the CR LF, well over the default limit of 2048.
  const std::string sLong = Pattern(3000) + "\r\n";
  SendAll(afd[1], sLong + "NEXT\r\n");
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] { ASock_AsyncGetLine(pas, &o.pszLine, &o.nRv, pgd, Outcome::Fn, &o); });
  ASSERT_TRUE(o.Wait());
  ASSERT_EQ(o.nRvSeen, ASOCK_LINE_TOO_LONG);

  Drainer d;
  d.pas = pas;
  d.pgd = pgd;
  // The 6 is the length of NEXT and its CR LF, so the drain covers all that was sent: 3002 + 6
  // bytes.
  d.nWant = sLong.size() + 6;
  OnDisp([&] { Drainer::Step(&d); });
  ASSERT_TRUE(d.Wait());
  ASSERT_EQ(d.nEnd, 2);
  // The refused line read took nothing: the raw reads see the input from its first byte.
  EXPECT_EQ(d.sGot, sLong + "NEXT\r\n");

  Outcome o2;
  o2.pgd = pgd;
  OnDisp([&] {
    // Given back first, so it ends up last: after both calls the input reads ONE, CR LF, NE.
    ASock_UnRecv(pas, "NE", 2);
    ASock_UnRecv(pas, "ONE\r\n", 5);  // in front of what was given back before
    ASock_AsyncGetLine(pas, &o2.pszLine, &o2.nRv, pgd, Outcome::Fn, &o2);
  });
  ASSERT_TRUE(o2.Wait());
  EXPECT_EQ(o2.sLine, "ONE");
  Outcome o3;
  o3.pgd = pgd;
  // Only NE is left at this point, so the line has to be joined from bytes given back and bytes
  // still to come from the peer.
  OnDisp([&] { ASock_AsyncGetLine(pas, &o3.pszLine, &o3.nRv, pgd, Outcome::Fn, &o3); });
  SendAll(afd[1], "XT\r\n");
  ASSERT_TRUE(o3.Wait());
  EXPECT_EQ(o3.sLine, "NEXT");
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

TEST_F(LineEndsTest, BufferedLineIsPostedNotDeliveredInline) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  Outcome o;
  o.pgd = pgd;
  // Starts at -1 so that the 0 expected below can only come from the sample taken in the lambda.
  int nCallsWhenStarted = -1;
  OnDisp([&] {
    // Puts a whole line in the input beforehand, so the read could be answered without waiting for
    // the peer.
    ASock_UnRecv(pas, "HELO x\r\n", 8);
    ASock_AsyncGetLine(pas, &o.pszLine, &o.nRv, pgd, Outcome::Fn, &o);
    // Sampled while still inside the dispatcher's call; a callback run inline would already count
    // as 1.
    nCallsWhenStarted = o.Calls();
    EXPECT_EQ(o.nRv, Outcome::kUnset);  // result slots untouched until delivery
  });
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(nCallsWhenStarted, 0);
  EXPECT_EQ(o.sLine, "HELO x");
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

// A line leaves the input only when its read is delivered: a read cancelled
// in between loses nothing.
TEST_F(LineEndsTest, CancelledReadLeavesTheLineForTheNext) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  Outcome o1, o2;
  o1.pgd = pgd;
  o2.pgd = pgd;
  OnDisp([&] {
    ASock_UnRecv(pas, "A\r\n", 3);
    ASock_AsyncGetLine(pas, &o1.pszLine, &o1.nRv, pgd, Outcome::Fn, &o1);
    // Falls between the start of the first read and its delivery, as both happen in one call on
    // the dispatcher.
    GDisp_Cancel(pgd);
    ASock_AsyncGetLine(pas, &o2.pszLine, &o2.nRv, pgd, Outcome::Fn, &o2);
  });
  ASSERT_TRUE(o2.Wait());
  EXPECT_EQ(o2.sLine, "A");
  // Checked after the second read is done, so a late first callback has had its chance to show up.
  EXPECT_EQ(o1.Calls(), 0);
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

// The line buffer is the caller's to write into (the command parser puts
// terminators into it) and is terminated.
TEST_F(LineEndsTest, LineIsWritableAndTerminated) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  Outcome o;
  o.pgd = pgd;
  SendAll(afd[1], "MAIL FROM:<a@b>\r\n");
  OnDisp([&] { ASock_AsyncGetLine(pas, &o.pszLine, &o.nRv, pgd, Outcome::Fn, &o); });
  ASSERT_TRUE(o.Wait());
  OnDisp([&] {
    // nRv is the length without the terminator, so this index is one past the last byte: 15 for
    // this line.
    ASSERT_EQ(o.pszLine[o.nRv], '\0');
    // Overwrites the space after the verb, cutting the line in place.
    o.pszLine[4] = '\0';
    EXPECT_STREQ(o.pszLine, "MAIL");
  });
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

}  // namespace
