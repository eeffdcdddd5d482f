/*
 * Checks the log contexts that FileLogCx_New and FileLogCx_NewSystem create by comparing what
 * reaches a file, standard error or syslog with the exact text expected. The tests that write
 * files work in a temporary directory made anew for each test, under a fake clock, so that stamps,
 * file names and day changes are under the test's control. A test creates a context, sends lines
 * through LogCx_Printf, compares the output and releases the context through its own Delete
 * pointer. The clock, the syslog hooks, descriptor 2, the umask and the working directory belong
 * to the whole process, so each is put back after use and the tests cannot share a process in
 * parallel.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transport/FileLogCx.h"
#include "platform/LogCx.h"

namespace fs = std::filesystem;

namespace {

// Atomic because the context may ask for the time on whichever thread is logging, as in the
// concurrent writers test.
std::atomic<time_t> g_tFake{0};
time_t FakeNow() { return g_tFake.load(); }

// Takes calendar values as people write them: month 3 is March and becomes tm_mon 2, year 2024
// becomes tm_year 124. The log prints local time, so going through mktime makes the expected
// digits the same in whatever time zone the test runs.
time_t LocalTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec) {
  tm t{};
  t.tm_year = nYear - 1900;
  t.tm_mon = nMonth - 1;
  t.tm_mday = nDay;
  t.tm_hour = nHour;
  t.tm_min = nMin;
  t.tm_sec = nSec;
  // A negative value lets mktime find out whether daylight saving time applies; a fixed 0 could
  // shift the hour by one in summer.
  t.tm_isdst = -1;
  return mktime(&t);
}

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison rather than as an exception.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Descriptors of this process that refer to path.
int OpenDescriptors(const fs::path& path) {
  int n = 0;
  std::error_code ec;
  // The links under /proc/self/fd hold resolved absolute paths, so a temporary directory reached
  // through a symbolic link would not match without this step.
  fs::path want = fs::weakly_canonical(path, ec);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    fs::path target = fs::read_symlink(entry.path(), ec);
    // An entry whose link can no longer be read, for example a descriptor closed during the walk,
    // is skipped.
    if (!ec && target == want) {
      ++n;
    }
  }
  return n;
}

// Sends fd 2 to a temporary file until Finish() returns what was written.
class StderrCapture {
 public:
  // Text still buffered in stderr is flushed first, or it would end up in the capture. The
  // temporary file has no name left to open, so the duplicate descriptor is what keeps it alive
  // after fclose.
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    FILE* tmp = tmpfile();
    fd_ = dup(fileno(tmp));
    fclose(tmp);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    Restore();
    close(fd_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Descriptor 2 goes back before the file is read, because it shares its offset with fd_: a write
  // after the lseek would land at the start of the captured text. Output written after this call
  // is not captured.
  std::string Finish() {
    Restore();
    std::string text;
    lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  // Runs from both Finish() and the destructor; saved_ at -1 turns the second run into a no-op.
  // The flush has to come before dup2, while descriptor 2 still leads to the temporary file.
  void Restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }
  int saved_ = -1;
  int fd_ = -1;
};

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "filelog.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The time is set before the hook goes in, so a context never sees the value 0 or the time
    // left by the test before.
    SetClock(2024, 3, 15, 10, 11, 12);
    FileLogCx_SetClock(FakeNow);
  }
  void TearDown() override {
    // The hook is not tied to one context and would otherwise stay in force for later tests.
    FileLogCx_SetClock(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static void SetClock(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec) {
    g_tFake = LocalTime(nYear, nMonth, nDay, nHour, nMin, nSec);
  }
  // The base name has to agree with the one NewLog passes: "20240315" gives
  // SmtpProxy_20240315.log.
  fs::path LogFile(const char* pszDate) const { return dir_ / (std::string("SmtpProxy_") + pszDate + ".log"); }
  // Leaves out the last argument, the number of days to keep, so these logs delete no old files.
  LogCx* NewLog(const char* pszName, int nLevel, const char* pszUser = nullptr) const {
    return FileLogCx_New(pszName, pszUser, dir_.c_str(), "SmtpProxy", nLevel);
  }

  fs::path dir_;
};

TEST_F(FileLogTest, LineIsDateTimeNameMessageInTheDaysFile) {
  LogCx* plcx = NewLog("SmtpProxyAService.cfg|relay2", 2);
  ASSERT_NE(plcx, nullptr);
  void* pvSession = reinterpret_cast<void*>(0xabc0);
  LogCx_Printf(plcx, 2, "(sid 0x%p) session end\n", pvSession);
  LogCx_Printf(plcx, 1, "%d current connections, %s\n", 3, "text");
  LogCx_Printf(plcx, 1, "no line end;");
  LogCx_Printf(plcx, 1, " next\n");

  // How %p looks is up to the C library, so the expected text is made with the same conversion
  // instead of being written out.
  char achSid[64];
  snprintf(achSid, sizeof achSid, "(sid 0x%p) session end\n", pvSession);
  // Every call gets its own stamp and name, and the file target adds no line end. The third call
  // therefore runs straight into the stamp of the fourth, whose message starts with a space and so
  // shows two after the name.
  std::string expected = std::string("20240315 101112 SmtpProxyAService.cfg|relay2 ") + achSid +
                         "20240315 101112 SmtpProxyAService.cfg|relay2 3 current connections, text\n" +
                         "20240315 101112 SmtpProxyAService.cfg|relay2 no line end;" +
                         "20240315 101112 SmtpProxyAService.cfg|relay2  next\n";
  // Read before Delete: lines must be in the file once LogCx_Printf returns, not only when the
  // context closes.
  EXPECT_EQ(ReadFile(LogFile("20240315")), expected);
  plcx->lcxa.Delete(plcx);
}

TEST_F(FileLogTest, LevelAboveTheContextsIsDropped) {
  LogCx* plcx = NewLog("inst", 1);
  ASSERT_NE(plcx, nullptr);
  // The limit is inclusive: with a context of level 1, levels 0 and 1 are written and 2, 3 and 9
  // are not.
  for (int nLevel : {0, 1, 2, 3, 9}) {
    LogCx_Printf(plcx, nLevel, "level %d\n", nLevel);
  }
  EXPECT_EQ(ReadFile(LogFile("20240315")),
            "20240315 101112 inst level 0\n"
            "20240315 101112 inst level 1\n");
  plcx->lcxa.Delete(plcx);
}

TEST_F(FileLogTest, FirstLineAfterMidnightOpensTheNextDaysFile) {
  SetClock(2024, 12, 31, 23, 59, 59);
  LogCx* plcx = NewLog("inst", 2);
  ASSERT_NE(plcx, nullptr);
  LogCx_Printf(plcx, 1, "old year\n");
  fs::path old = LogFile("20241231");
  // Counting descriptors shows what the file's text cannot: the day change must close the old
  // file, and Delete the new one, or a long-running process would gain one open descriptor a day.
  EXPECT_EQ(OpenDescriptors(old), 1);

  SetClock(2025, 1, 1, 0, 0, 0);
  LogCx_Printf(plcx, 2, "new year %d\n", 1);
  // A second line on the same day must go on in the file just opened, not replace it.
  LogCx_Printf(plcx, 2, "new year %d\n", 2);
  fs::path next = LogFile("20250101");

  EXPECT_EQ(ReadFile(old), "20241231 235959 inst old year\n");
  EXPECT_EQ(ReadFile(next),
            "20250101 000000 inst new year 1\n"
            "20250101 000000 inst new year 2\n");
  EXPECT_EQ(OpenDescriptors(old), 0);
  EXPECT_EQ(OpenDescriptors(next), 1);

  plcx->lcxa.Delete(plcx);
  EXPECT_EQ(OpenDescriptors(next), 0);
}

TEST_F(FileLogTest, MissingDirectorySendsLinesToStandardErrorUntilTheNextDay) {
  fs::path missing = dir_ / "absent";
  // Capturing starts before the context exists, so a message printed during creation would also
  // show up in the exact comparison below.
  StderrCapture capture;
  LogCx* plcx = FileLogCx_New("inst", nullptr, missing.c_str(), "SmtpProxy", 2);
  ASSERT_NE(plcx, nullptr);
  LogCx_Printf(plcx, 1, "first %d\n", 1);
  LogCx_Printf(plcx, 2, "second\n");
  std::string text = capture.Finish();
  EXPECT_EQ(text,
            "20240315 101112 inst first 1\n"
            "20240315 101112 inst second\n");
  EXPECT_FALSE(fs::exists(missing));

  // The next change of day tries the file again.
  fs::create_directory(missing);
  SetClock(2024, 3, 16, 0, 0, 1);
  LogCx_Printf(plcx, 1, "third\n");
  EXPECT_EQ(ReadFile(missing / "SmtpProxy_20240316.log"), "20240316 000001 inst third\n");
  plcx->lcxa.Delete(plcx);
}

TEST_F(FileLogTest, NoDirectoryWritesNoFileAndSendsLinesToStandardError) {
  // Run from inside the test's own directory: a file made in the working
  // directory shows up there.
  fs::path cwd = fs::current_path();
  // The working directory is process-wide; it is set back before TearDown removes dir_, which
  // would otherwise leave the process in a deleted directory.
  fs::current_path(dir_);
  StderrCapture capture;
  LogCx* plcx = FileLogCx_New("inst", nullptr, nullptr, "SmtpProxy", 1);
  ASSERT_NE(plcx, nullptr);
  EXPECT_TRUE(FileLogCx_ToStderr(plcx));
  LogCx_Printf(plcx, 1, "kept %d\n", 1);
  LogCx_Printf(plcx, 2, "dropped\n");
  // A change of day does not open a file either.
  SetClock(2024, 3, 16, 0, 0, 1);
  LogCx_Printf(plcx, 1, "next day\n");
  plcx->lcxa.Delete(plcx);
  EXPECT_EQ(capture.Finish(),
            "20240315 101112 inst kept 1\n"
            "20240316 000001 inst next day\n");
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(FileLogTest, LongFormatGrowsTheLineBufferAndTheLineIsComplete) {
  LogCx* plcx = NewLog("inst", 1);
  ASSERT_NE(plcx, nullptr);
  std::string expected;
  // 255 and 256 sit at the edge of the buffer made at creation; the others
  // grow it, then reuse it for a shorter line.
  for (size_t uLen : {254u, 255u, 256u, 1000u, 10u, 5000u}) {
    // Two characters of "%s", uLen - 3 of filler and the line end make exactly uLen. The filler
    // letter differs for each length (254 gives 'u', 255 'v'), so remains of an earlier, longer
    // line would be noticed.
    std::string format = "%s" + std::string(uLen - 3, static_cast<char>('a' + uLen % 26)) + "\n";
    ASSERT_EQ(format.size(), uLen);
    LogCx_Printf(plcx, 1, format.c_str(), "ARG");
    // substr(2) drops the "%s" that "ARG" replaces, so each message is one character longer than
    // its format.
    expected += "20240315 101112 inst ARG" + format.substr(2);
  }
  EXPECT_EQ(ReadFile(LogFile("20240315")), expected);
  plcx->lcxa.Delete(plcx);
}

TEST_F(FileLogTest, FileModeIs0640ForNewAndExistingFiles) {
  fs::path path = LogFile("20240315");
  for (bool bExisting : {false, true}) {
    SCOPED_TRACE(bExisting ? "existing file" : "new file");
    fs::remove(path);
    if (bExisting) {
      std::ofstream(path) << "kept\n";
      // Set by chmod because the mode given at creation passes through the umask. The log has to
      // narrow 0666 to 0640 and still keep the text already there.
      chmod(path.c_str(), 0666);
    }
    // With no umask bits, the 0640 found below must come from the log itself. The old mask returns
    // right after creation, as it affects every file the process makes.
    mode_t old = umask(0);
    LogCx* plcx = NewLog("inst", 1);
    umask(old);
    ASSERT_NE(plcx, nullptr);
    LogCx_Printf(plcx, 1, "line\n");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(path), std::string(bExisting ? "kept\n" : "") + "20240315 101112 inst line\n");
    plcx->lcxa.Delete(plcx);
  }
}

TEST_F(FileLogTest, FileIsGivenToTheNamedUserWhenKnown) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "changing a file's owner needs root";
  }
  passwd* ppw = getpwnam("nobody");
  if (ppw == nullptr) {
    GTEST_SKIP() << "no user nobody";
  }
  // Copied out because getpwnam returns static storage that a later lookup, such as one for the
  // log's own user, may overwrite.
  uid_t uidNobody = ppw->pw_uid;
  gid_t gidNobody = ppw->pw_gid;
  fs::path path = LogFile("20240315");
  struct Case {
    const char* pszUser;
    uid_t uid;
    gid_t gid;
  };
  // An unknown user is not an error: the context is still created and the file stays with the
  // process's effective user and group.
  for (const Case& c : {Case{"nobody", uidNobody, gidNobody}, Case{"no-such-user-here", geteuid(), getegid()}}) {
    SCOPED_TRACE(c.pszUser);
    fs::remove(path);
    LogCx* plcx = NewLog("inst", 1, c.pszUser);
    ASSERT_NE(plcx, nullptr);
    LogCx_Printf(plcx, 1, "line\n");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(ReadFile(path), "20240315 101112 inst line\n");
    plcx->lcxa.Delete(plcx);
  }
}

TEST_F(FileLogTest, PercentInTheNameIsPrintedAsItself) {
  // The name must never be taken as part of a format: its %s or %d would otherwise use up the 7
  // meant for the message.
  LogCx* plcx = NewLog("in%s%d%%st", 1);
  ASSERT_NE(plcx, nullptr);
  LogCx_Printf(plcx, 1, "msg %d\n", 7);
  EXPECT_EQ(ReadFile(LogFile("20240315")), "20240315 101112 in%s%d%%st msg 7\n");
  plcx->lcxa.Delete(plcx);
}

TEST_F(FileLogTest, ConcurrentWritersNeverInterleaveWithinALine) {
  LogCx* plcx = NewLog("inst", 2);
  ASSERT_NE(plcx, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own letter and length, from 100 characters for thread 0 to 520 for
    // thread 7, so a piece of another thread's line is recognisable.
    threads.emplace_back([plcx, t] {
      // Long enough to outgrow the buffer made at creation now and then.
      std::string payload(static_cast<size_t>(100 + 60 * t), static_cast<char>('A' + t));
      for (int i = 0; i < kLines; ++i) {
        LogCx_Printf(plcx, 2, "T%d %d %s\n", t, i, payload.c_str());
      }
    });
  }
  for (auto& th : threads) {
    // All writers must have finished before Delete, since they use the same context.
    th.join();
  }
  plcx->lcxa.Delete(plcx);

  std::istringstream in(ReadFile(LogFile("20240315")));
  std::map<int, int> next;  // thread -> next line number expected from it
  std::string line;
  int nLines = 0;
  while (std::getline(in, line)) {
    ++nLines;
    int t = -1;
    int i = -1;
    int nPrefix = 0;
    // %n stores how many characters were read so far and does not count in the result, hence 2. It
    // gives the position where the payload starts.
    ASSERT_EQ(sscanf(line.c_str(), "20240315 101112 inst T%d %d %n", &t, &i, &nPrefix), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Each thread's numbers must come as 0, 1, 2 and so on, which catches lost, repeated and
    // reordered lines. The order between threads is left open.
    EXPECT_EQ(i, next[t]++) << line;
    std::string payload(static_cast<size_t>(100 + 60 * t), static_cast<char>('A' + t));
    EXPECT_EQ(line.substr(static_cast<size_t>(nPrefix)), payload);
  }
  EXPECT_EQ(nLines, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[t], kLines);
  }
}

TEST_F(FileLogTest, StderrTargetWritesOneLinePerEventWithTheLevelsPriority) {
  // The journal reads "<N>" at the head of each line as the syslog priority.
  struct Case {
    int nLevel;
    const char* pszPrefix;
  };
  const Case cases[] = {{0, "<3>"}, {1, "<3>"}, {2, "<6>"}, {3, "<7>"}, {4, "<7>"}, {9, "<7>"}};
  StderrCapture capture;
  // At level 9 the highest case still passes, while the 10 below is dropped. This target writes no
  // date or time, only the priority, the name and the message.
  LogCx* plcx = FileLogCx_NewSystem(kFileLogStderr, "cfg|in%st", 9);
  ASSERT_NE(plcx, nullptr);
  EXPECT_TRUE(FileLogCx_ToStderr(plcx));
  std::string expected;
  for (const Case& c : cases) {
    LogCx_Printf(plcx, c.nLevel, "level %d %s\n", c.nLevel, "text");
    expected += std::string(c.pszPrefix) + "cfg|in%st level " + std::to_string(c.nLevel) + " text\n";
  }
  LogCx_Printf(plcx, 10, "above the log's level\n");
  // An event without its line end is still a line of its own.
  LogCx_Printf(plcx, 1, "no line end;");
  expected += "<3>cfg|in%st no line end;\n";
  // Around the edge of the line buffer on the stack, and far beyond it.
  for (size_t uLen : {1007u, 1008u, 1009u, 1010u, 3000u}) {
    // The head "<6>cfg|in%st " is 13 characters, so with the line end these lines are 1021, 1022,
    // 1023, 1024 and 3014 bytes long.
    LogCx_Printf(plcx, 2, "%s\n", std::string(uLen, 'x').c_str());
    expected += "<6>cfg|in%st " + std::string(uLen, 'x') + "\n";
  }
  // A change of day opens no file.
  SetClock(2024, 3, 16, 0, 0, 1);
  LogCx_Printf(plcx, 1, "next day\n");
  expected += "<3>cfg|in%st next day\n";
  plcx->lcxa.Delete(plcx);
  EXPECT_EQ(capture.Finish(), expected);
  EXPECT_TRUE(fs::is_empty(dir_));
}

struct SyslogCall {
  int nPriority;
  std::string strMessage;
};
// The hooks are plain functions without a context argument, so what they receive is kept in
// globals for the test to read.
std::vector<SyslogCall> g_vSyslog;
std::string g_strIdent;
int g_nOption = -1;
int g_nFacility = -1;

void FakeOpenLog(const char* pszIdent, int nOption, int nFacility) {
  g_strIdent = pszIdent;
  g_nOption = nOption;
  g_nFacility = nFacility;
}

// Expands the format as the real syslog would, so a message wrongly handed over as the format
// would come out changed. Text beyond 8191 characters is cut.
void FakeSyslog(int nPriority, const char* pszFormat, ...) {
  char ach[8192];
  va_list args;
  va_start(args, pszFormat);
  vsnprintf(ach, sizeof ach, pszFormat, args);
  va_end(args);
  g_vSyslog.push_back({nPriority, ach});
}

TEST_F(FileLogTest, SyslogTargetSendsEachEventWithTheMailFacilityAndTheLevelsPriority) {
  // Calls recorded by an earlier run in the same process would upset the count below.
  g_vSyslog.clear();
  // Must come before the context is created: the ident, option and facility are checked right
  // after creation, before any line is logged.
  FileLogCx_SetSyslog(FakeOpenLog, FakeSyslog);
  StderrCapture capture;
  LogCx* plcx = FileLogCx_NewSystem(kFileLogSyslog, "cfg|inst", 3);
  ASSERT_NE(plcx, nullptr);
  EXPECT_EQ(g_strIdent, "aservice-smtpproxy");
  EXPECT_EQ(g_nFacility, LOG_MAIL);
  EXPECT_NE(g_nOption & LOG_PID, 0);
  // The module log is not the host's standard error: findings go to both.
  EXPECT_FALSE(FileLogCx_ToStderr(plcx));

  struct Case {
    int nLevel;
    int nPriority;
  };
  const Case cases[] = {{1, LOG_ERR}, {2, LOG_INFO}, {3, LOG_DEBUG}};
  for (const Case& c : cases) {
    // A '%' in the message's arguments reaches syslog as text, not as a format.
    LogCx_Printf(plcx, c.nLevel, "level %d %s\n", c.nLevel, "100%s");
  }
  LogCx_Printf(plcx, 4, "above the log's level\n");
  plcx->lcxa.Delete(plcx);
  // Withdrawn only after Delete, so the context has the fakes for its whole life.
  FileLogCx_SetSyslog(nullptr, nullptr);

  // Stops the test before the loop could index past the end, and shows that the level 4 line was
  // dropped.
  ASSERT_EQ(g_vSyslog.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].nLevel);
    // Syslog packs both values into one number: for level 2, LOG_MAIL (16) and LOG_INFO (6) give
    // 22.
    EXPECT_EQ(g_vSyslog[i].nPriority, LOG_MAIL | cases[i].nPriority);
    // Without the line end: syslog makes one record per call.
    EXPECT_EQ(g_vSyslog[i].strMessage, "cfg|inst level " + std::to_string(cases[i].nLevel) + " 100%s");
  }
  EXPECT_EQ(capture.Finish(), "");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(FileLogTest, KeepDaysDeletesOnlyTheLogsOwnFilesOlderThanThatAtEachNewDay) {
  // Today is 20240315; LogKeepDays 3 keeps the files of 20240312 and later.
  struct Case {
    const char* pszName;
    bool bKeptToday;
    bool bKeptTomorrow;
  };
  // On the 16th the limit moves to 20240313, so the file of the 12th goes and that of the 13th
  // stays. The names to be left alone include seven and nine digits, a letter O in place of a
  // zero, and 31 February-style dates that no calendar has.
  const Case cases[] = {
      {"SmtpProxy_20240315.log", true, true},
      {"SmtpProxy_20240313.log", true, true},
      {"SmtpProxy_20240312.log", true, false},
      {"SmtpProxy_20240311.log", false, false},
      {"SmtpProxy_20231231.log", false, false},
      {"SmtpProxy_20240401.log", true, true},  // a clock set back: not old
      // Not the log's names: never touched, whatever their date.
      {"SmtpProxy_20200101.log.gz", true, true},
      {"SmtpProxy_20200101.logx", true, true},
      {"SmtpProxy_2020010.log", true, true},
      {"SmtpProxy_202001011.log", true, true},
      {"SmtpProxy_2020O101.log", true, true},
      {"SmtpProxy_20200231.log", true, true},
      {"Other_20200101.log", true, true},
      {"XSmtpProxy_20200101.log", true, true},
      {"smtpproxy_20200101.log", true, true},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_ / c.pszName) << "old\n";
  }
  // A directory whose name fits the pattern and whose date is old must survive as well.
  fs::create_directory(dir_ / "SmtpProxy_20200102.log");

  LogCx* plcx = FileLogCx_New("inst", nullptr, dir_.c_str(), "SmtpProxy", 1, 3);
  ASSERT_NE(plcx, nullptr);
  // Checked before any line is logged: the first sweep belongs to creation.
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir_ / c.pszName), c.bKeptToday) << "at start: " << c.pszName;
  }
  SetClock(2024, 3, 16, 0, 0, 1);
  // Moving the clock does nothing by itself; the first line of the new day brings the change of
  // file and the second sweep.
  LogCx_Printf(plcx, 1, "next day\n");
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir_ / c.pszName), c.bKeptTomorrow) << "next day: " << c.pszName;
  }
  EXPECT_EQ(ReadFile(LogFile("20240316")), "20240316 000001 inst next day\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "SmtpProxy_20200102.log"));
  plcx->lcxa.Delete(plcx);

  // 0, the default, keeps every file.
  std::ofstream(dir_ / "SmtpProxy_20000101.log") << "old\n";
  plcx = NewLog("inst", 1);
  ASSERT_NE(plcx, nullptr);
  EXPECT_TRUE(fs::exists(dir_ / "SmtpProxy_20000101.log"));
  plcx->lcxa.Delete(plcx);
}

TEST(LogCxPrintf, NullContextPrintsToStandardErrorWithoutStampOrName) {
  StderrCapture capture;
  // Without a context there is no level to compare with, so even level 9 is printed.
  LogCx_Printf(nullptr, 9, "plain %d %s\n", 5, "words");
  std::string text = capture.Finish();
  EXPECT_EQ(text, "plain 5 words\n");
}

}  // namespace
