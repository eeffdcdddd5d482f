// The line-by-line file reader.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ConfigTestUtil.h"
#include "platform/FileEater.h"

namespace {

using configtest::ScratchDir;
using configtest::WriteFile;
using Strings = std::vector<std::string>;

struct Collected {
  Strings lines;
  int nStopAfter = -1;  // stop (returning 7) once this many lines were seen
};

int Collect(void* pCx, char* pszLine, int nLen) {
  auto* pc = static_cast<Collected*>(pCx);
  // The length excludes the line end, and the line is terminated right after it.
  EXPECT_EQ(static_cast<size_t>(nLen), strlen(pszLine));
  pc->lines.emplace_back(pszLine, static_cast<size_t>(nLen));
  // The copy above has to come first, since this overwrites the line. The write also checks that
  // changing one line does not spoil those delivered after it.
  if (nLen > 0) pszLine[0] = '!';  // the line is the reader's writable buffer
  // The count is taken after the line was added, so the stopping line itself is kept. With -1 the
  // size can't match and reading runs to the end.
  return static_cast<int>(pc->lines.size()) == pc->nStopAfter ? 7 : 0;
}

struct FileEaterTest : ::testing::Test {
  ScratchDir dir;

  Strings Eat(const std::string& content) {
    std::string path = dir.Path("lines.txt");
    WriteFile(path, content);
    // Starting from -1 makes the check for 0 prove that a successful open stores the error code
    // too.
    int nErr = -1;
    FileEater* pfe = FileEater_New(path.c_str(), &nErr);
    EXPECT_NE(pfe, nullptr);
    EXPECT_EQ(nErr, 0);
    Collected c;
    // EXPECT_NE does not end the function, so a failed open must be kept away from the calls
    // below.
    if (pfe != nullptr) {
      EXPECT_EQ(FileEater_EatByLine(pfe, Collect, &c), 0);
      FileEater_Delete(pfe);
    }
    return c.lines;
  }
};

// A line end is LF or CR LF. From "a\r\r\n" just the second CR is dropped, and a CR at the end of
// the file stays because no LF follows it. An empty file gives no line, while a lone LF gives one
// empty line.
TEST_F(FileEaterTest, LineEnds) {
  struct Case {
    std::string content;
    Strings lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\r\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\n\r\n\nb", {"a", "", "", "b"}},  // empty lines, last line without a line end
      {"a\n\n", {"a", ""}},
      {"a\rb\n", {"a\rb"}},  // only a CR right before the LF belongs to the line end
      {"a\r\r\n", {"a\r"}},
      {"tail\r", {"tail\r"}},
      {" \t x \t\n", {" \t x \t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    EXPECT_EQ(Eat(c.content), c.lines);
  }
}

// The line has 102400 characters, to outgrow a fixed buffer. The single y makes lost, repeated or
// swapped pieces visible.
TEST_F(FileEaterTest, VeryLongLineIsDeliveredWhole) {
  std::string longLine(100 * 1024, 'x');
  longLine[50000] = 'y';
  EXPECT_EQ(Eat("short\n" + longLine + "\r\nafter"), (Strings{"short", longLine, "after"}));
}

// The callback's nonzero result is returned unchanged, and the line it stopped on counts as
// consumed: the second call begins with "3". The same Collected is used for both calls, so the
// lines add up.
TEST_F(FileEaterTest, NonzeroResultStopsAndTheNextCallGoesOn) {
  std::string path = dir.Path("lines.txt");
  WriteFile(path, "1\n2\n3\n4\n");
  int nErr = 0;
  FileEater* pfe = FileEater_New(path.c_str(), &nErr);
  ASSERT_NE(pfe, nullptr);
  Collected c;
  c.nStopAfter = 2;
  EXPECT_EQ(FileEater_EatByLine(pfe, Collect, &c), 7);
  EXPECT_EQ(c.lines, (Strings{"1", "2"}));
  c.nStopAfter = -1;
  EXPECT_EQ(FileEater_EatByLine(pfe, Collect, &c), 0);
  EXPECT_EQ(c.lines, (Strings{"1", "2", "3", "4"}));
  FileEater_Delete(pfe);
}

TEST_F(FileEaterTest, UnopenableFilesGiveNullAndTheError) {
  int nErr = 0;
  EXPECT_EQ(FileEater_New(dir.Path("missing").c_str(), &nErr), nullptr);
  EXPECT_EQ(nErr, ENOENT);
  nErr = 0;
  // A directory can be opened for reading on Linux and fails at the first read, so the reader has
  // to detect it while it is being created.
  EXPECT_EQ(FileEater_New(dir.Root().c_str(), &nErr), nullptr);
  EXPECT_EQ(nErr, EISDIR);
  EXPECT_EQ(FileEater_New(dir.Path("missing").c_str(), nullptr), nullptr);
  FileEater_Delete(nullptr);
}

}  // namespace
