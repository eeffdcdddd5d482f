// The map-file reader: line syntax, sections, section listing and the default
// copy of a missing file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/CField.h"
#include "ConfigTestUtil.h"

namespace {

using configtest::CaptureLog;
using configtest::LogLine;
using configtest::ScratchDir;
using configtest::WriteFile;
using Strings = std::vector<std::string>;

// The level passed into each read. The tests expect it back in the captured LogLine, so a warning
// logged at another level fails the comparison.
constexpr int kLevel = 3;

// An absent entry and a stored empty array both come out as an empty vector here. Tests that must
// see an entry missing ask CField_Get for null instead.
Strings Values(CField* pcf, const char* pszName) {
  Strings v;
  char** apsz = CField_Get(pcf, pszName);
  for (; apsz != nullptr && *apsz != nullptr; ++apsz) v.emplace_back(*apsz);
  return v;
}

// Warning() compares this by pointer, not by text, so callers have to pass this very constant to
// get the syntax-error form.
constexpr const char* kSyntax = "syntax error";

// The warning for a line of the file at path: a syntax error, or a line that
// cannot be split for the reason given.
std::string Warning(const std::string& line, const std::string& path, int nLine, const char* pszWhy = kSyntax) {
  std::string where = " (" + path + " line " + std::to_string(nLine) + ")";
  // Only the other form, for lines that cannot be split, ends in ", line skipped"; both have to
  // match the reader's text to the character.
  if (pszWhy == kSyntax) return "CField warning: MapFile syntax error on line \"" + line + "\"" + where + "\n";
  return std::string("CField warning: MapFile ") + pszWhy + " on line \"" + line + "\"" + where + ", line skipped\n";
}

std::string OpenError(const std::string& path, int nErr) {
  return "CField error: couldn't open MapFile file " + path + ": " + strerror(nErr) + "\n";
}

struct MapFileTest : ::testing::Test {
  ScratchDir dir;
  CaptureLog log;
  CField* pcf = CField_New(1);
  ~MapFileTest() override { CField_Delete(pcf); }

  int Read(const std::string& content, const char* pszSection) {
    std::string path = dir.Path("map.cfg");
    WriteFile(path, content);
    return CField_FromMapFile(pcf, path.c_str(), pszSection, log.Lcx(), kLevel);
  }
};

// One line read for the section "proxy"; the entry "K" is looked at.
struct LineCase {
  // Without its line end, which the loop adds; the warning quotes the line in this form.
  const char* pszLine;
  bool bStored;
  Strings values;  // when stored
  const char* pszWhy;  // the warning: null for none, kSyntax or why the line is unusable
};

TEST_F(MapFileTest, LineSyntax) {
  const LineCase cases[] = {
      // fields and quoting
      {"proxy:K a b", true, {"a", "b"}, nullptr},
      {"proxy:K XADR \"X FOO\"", true, {"XADR", "X FOO"}, nullptr},
      {"proxy:K 'a b' \"c'd\" 'e\"f'", true, {"a b", "c'd", "e\"f"}, nullptr},
      {R"(proxy:K "say \"hi\"")", true, {"say \"hi\""}, nullptr},
      {R"(proxy:K 'it\'s')", true, {"it's"}, nullptr},
      {R"(proxy:K "a\b" c\d "\n")", true, {"a\\b", "c\\d", "\\n"}, nullptr},
      {R"(proxy:K "a\'b")", true, {"a\\'b"}, nullptr},
      {R"(proxy:K "" '' x)", true, {"", "", "x"}, nullptr},
      {"proxy:K\ta \t b\t", true, {"a", "b"}, nullptr},
      {"  \tproxy:K a", true, {"a"}, nullptr},
      {"proxy:K a#b #c", true, {"a#b", "#c"}, nullptr},
      {"\"proxy:K\" 'v'", true, {"v"}, nullptr},
      {"proxy:k lower", true, {"lower"}, nullptr},  // entry names are the table's (case-insensitive)
      // unusable lines, skipped with what is wrong
      {"proxy:K \"abc", false, {}, "unterminated quote"},
      {"proxy:K 'abc\"", false, {}, "unterminated quote"},
      {R"(proxy:K "abc\")", false, {}, "unterminated quote"},
      {"proxy:K ab\"c\"", false, {}, "quote inside a field"},
      {"proxy:K it's", false, {}, "quote inside a field"},
      {"proxy:K \"ab\"c", false, {}, "text right after a closing quote"},
      {"proxy:K 'ab'\"c\"", false, {}, "text right after a closing quote"},
      {"pro\"xy\":K a", false, {}, "quote inside a field"},
      // syntax errors, skipped with the warning
      {"proxyK a", false, {}, kSyntax},
      {"proxy: a", false, {}, kSyntax},
      {": a", false, {}, kSyntax},
      {"proxy:K", false, {}, kSyntax},
      {"proxy:K \t", false, {}, kSyntax},
      // not for this section, or not a line at all
      {"#proxy:K a", false, {}, nullptr},
      {" #proxy:K a", false, {}, nullptr},  // a '#' that is not first starts an ordinary field
      {"Proxy:K a", false, {}, nullptr},
      {"other:K a", false, {}, nullptr},
      {"proxy2:K a", false, {}, nullptr},
      {"", false, {}, nullptr},
      {" \t ", false, {}, nullptr},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.pszLine);
    CField_Reset(pcf);
    log.Clear();
    ASSERT_EQ(Read(std::string(c.pszLine) + "\n", "proxy"), 0);
    if (c.bStored) {
      EXPECT_EQ(Values(pcf, "K"), c.values);
    } else {
      EXPECT_EQ(CField_Get(pcf, "K"), nullptr);
    }
    std::vector<LogLine> expected;
    if (c.pszWhy != nullptr) expected.push_back({kLevel, Warning(c.pszLine, dir.Path("map.cfg"), 1, c.pszWhy)});
    EXPECT_EQ(log.Entries(), expected);
  }
}

TEST_F(MapFileTest, EntriesOfTheWholeFileAndCrLfLines) {
  ASSERT_EQ(Read("# settings\r\n"
                 "proxy:Banner hello world\r\n"
                 "other:Banner no\r\n"
                 "proxy:Port 25\r\n"
                 "\r\n"
                 "bad line\r\n"
                 "proxy:Last 'no newline'",
                 "proxy"),
            0);
  EXPECT_EQ(Values(pcf, "Banner"), (Strings{"hello", "world"}));
  EXPECT_EQ(Values(pcf, "Port"), (Strings{"25"}));
  EXPECT_EQ(Values(pcf, "Last"), (Strings{"no newline"}));
  EXPECT_EQ(log.Entries(), (std::vector<LogLine>{{kLevel, Warning("bad line", dir.Path("map.cfg"), 6)}}));
}

TEST_F(MapFileTest, LineNumbersOfTheEntriesSet) {
  std::string path = dir.Path("map.cfg");
  WriteFile(path, "# head\n\nproxy:A 1\nother:B 2\nproxy:C 3\nproxy:a 4\n");
  CField* pcfLines = CField_New(1);
  ASSERT_EQ(CField_FromMapFileLines(pcf, path.c_str(), "proxy", log.Lcx(), kLevel, pcfLines), 0);
  EXPECT_EQ(Values(pcfLines, "A"), (Strings{"6"}));  // the line that set it last
  EXPECT_EQ(Values(pcfLines, "C"), (Strings{"5"}));
  EXPECT_EQ(CField_Get(pcfLines, "B"), nullptr);
  CField_Delete(pcfLines);
}

// A later line replaces the whole array: Name goes from {"a", "b"} to {"c"}, with nothing
// appended, and "NAME" meets the same entry because the table ignores case.
TEST_F(MapFileTest, LastLineWinsAndUnmentionedEntriesStay) {
  const char* apszOld[] = {"old", nullptr};
  CField_Set(pcf, "Kept", apszOld);
  CField_Set(pcf, "Replaced", apszOld);
  ASSERT_EQ(Read("proxy:Name a b\n"
                 "proxy:Replaced new\n"
                 "proxy:NAME c\n",
                 "proxy"),
            0);
  EXPECT_EQ(Values(pcf, "Name"), (Strings{"c"}));
  EXPECT_EQ(Values(pcf, "Kept"), (Strings{"old"}));
  EXPECT_EQ(Values(pcf, "Replaced"), (Strings{"new"}));
}

TEST_F(MapFileTest, ListingGivesEachSectionOnceInNameOrder) {
  const char* apszOld[] = {"stale", nullptr};
  const char* apszOther[] = {"v", nullptr};
  CField_Set(pcf, "MapFileSections", apszOld);
  CField_Set(pcf, "Other", apszOther);
  ASSERT_EQ(Read("b:x 1\n"
                 "A:x 1\n"
                 "a:y 1\n"
                 "b:z 1\n"
                 "C:x 1\n"
                 "unclosed:x \"1\n"  // unusable: not listed
                 "nocolon 1\n"      // syntax error: not listed
                 "novalue:x\n",
                 nullptr),
            0);
  EXPECT_EQ(Values(pcf, "MapFileSections"), (Strings{"A", "b", "C"}));  // A as first met; case-insensitive order
  EXPECT_EQ(Values(pcf, "Other"), (Strings{"v"}));
  EXPECT_EQ(CField_Get(pcf, "x"), nullptr);
  EXPECT_EQ(log.Entries().size(), 3u);  // the unusable line and the two syntax errors
}

// A successful listing that finds no section removes the entry altogether rather than storing an
// empty array.
TEST_F(MapFileTest, ListingAFileWithoutSectionsRemovesTheOldList) {
  const char* apszOld[] = {"stale", nullptr};
  CField_Set(pcf, "MapFileSections", apszOld);
  ASSERT_EQ(Read("# nothing here\n", nullptr), 0);
  EXPECT_EQ(CField_Get(pcf, "MapFileSections"), nullptr);
}

TEST_F(MapFileTest, NullFileNameFailsWithoutALogLine) {
  EXPECT_EQ(CField_FromMapFile(pcf, nullptr, "proxy", log.Lcx(), kLevel), -1);
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(MapFileTest, MissingCfgIsCreatedFromTheDefaultCopy) {
  std::string path = dir.Path("SmtpProxyAService.cfg");
  std::string content = "proxy:Banner from-defaults\n";
  WriteFile(dir.Path("SmtpProxyAService-def.cfg"), content);
  ASSERT_EQ(CField_FromMapFile(pcf, path.c_str(), "proxy", log.Lcx(), kLevel), 0);
  EXPECT_EQ(Values(pcf, "Banner"), (Strings{"from-defaults"}));
  EXPECT_EQ(configtest::ReadFile(path), content);
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_EQ(dir.List(), (Strings{"SmtpProxyAService-def.cfg", "SmtpProxyAService.cfg"}));
}

TEST_F(MapFileTest, ExistingCfgIsNotReplacedByTheDefaults) {
  std::string path = dir.Path("svc.cfg");
  WriteFile(path, "proxy:Banner own\n");
  WriteFile(dir.Path("svc-def.cfg"), "proxy:Banner default\n");
  ASSERT_EQ(CField_FromMapFile(pcf, path.c_str(), "proxy", log.Lcx(), kLevel), 0);
  EXPECT_EQ(Values(pcf, "Banner"), (Strings{"own"}));
  EXPECT_EQ(configtest::ReadFile(path), "proxy:Banner own\n");
}

TEST_F(MapFileTest, OpenFailuresLogAndLeaveTheTableAlone) {
  const char* apszOld[] = {"old", nullptr};
  CField_Set(pcf, "Banner", apszOld);
  WriteFile(dir.Path("svc-def.cfg"), "proxy:Banner default\n");
  ASSERT_EQ(mkdir(dir.Path("isdir.cfg").c_str(), 0700), 0);
  WriteFile(dir.Path("isdir-def.cfg"), "proxy:Banner default\n");
  struct Case {
    std::string name;
    int nErr;
  };
  const Case cases[] = {
      {"svc", ENOENT},         // no ".cfg": no default copy
      {"svc.conf", ENOENT},
      {"nodef.cfg", ENOENT},   // the copy fails: no default file
      {"isdir.cfg", EISDIR},   // not missing, so no copy either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    std::string path = dir.Path(c.name);
    EXPECT_EQ(CField_FromMapFile(pcf, path.c_str(), "proxy", log.Lcx(), kLevel), -1);
    EXPECT_EQ(log.Entries(), (std::vector<LogLine>{{kLevel, OpenError(path, c.nErr)}}));
    EXPECT_EQ(Values(pcf, "Banner"), (Strings{"old"}));
  }
  EXPECT_EQ(dir.List(), (Strings{"isdir-def.cfg", "isdir.cfg", "svc-def.cfg"}));
}

TEST_F(MapFileTest, FailedListingLeavesTheOldList) {
  const char* apszOld[] = {"old", nullptr};
  CField_Set(pcf, "MapFileSections", apszOld);
  std::string path = dir.Path("missing.map");
  EXPECT_EQ(CField_FromMapFile(pcf, path.c_str(), nullptr, log.Lcx(), kLevel), -1);
  EXPECT_EQ(Values(pcf, "MapFileSections"), (Strings{"old"}));
}

}  // namespace
