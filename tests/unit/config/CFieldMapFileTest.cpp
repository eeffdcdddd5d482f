// The map-file reader: line syntax, sections, section listing and the default
// copy of a missing file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "CField.h"
#include "ConfigTestUtil.h"

namespace {

using configtest::CaptureLog;
using configtest::LogLine;
using configtest::ScratchDir;
using configtest::WriteFile;
using Strings = std::vector<std::string>;

constexpr int kLevel = 3;

Strings Values(CField* pcf, const char* pszName) {
  Strings v;
  char** apsz = CField_Get(pcf, pszName);
  for (; apsz != nullptr && *apsz != nullptr; ++apsz) v.emplace_back(*apsz);
  return v;
}

std::string Warning(const std::string& line) { return "CField warning: MapFile sytax error on line \"" + line + "\"\n"; }

std::string OpenError(const std::string& path, int nErr) {
  return "CField error: couldn't open MapFile file " + path + " error " + std::to_string(nErr) + "\n";
}

struct MapFileTest : ::testing::Test {
  ScratchDir dir;
  CaptureLog log;
  CField* pcf = CField_New(1);
  ~MapFileTest() override { CField_Delete(pcf); }

  int Read(const std::string& content, const char* pszSection) {
    std::string path = dir.Path("map.cfg");
    WriteFile(path, content);
    return CField_FromMapFile(pcf, path.c_str(), pszSection, log.Get(), kLevel);
  }
};

// One line read for the section "proxy"; the entry "K" is looked at.
struct LineCase {
  const char* pszLine;
  bool bStored;
  Strings values;  // when stored
  bool bWarned;
};

TEST_F(MapFileTest, LineSyntax) {
  const LineCase cases[] = {
      // fields and quoting
      {"proxy:K a b", true, {"a", "b"}, false},
      {"proxy:K XADR \"X FOO\"", true, {"XADR", "X FOO"}, false},
      {"proxy:K 'a b' \"c'd\" 'e\"f'", true, {"a b", "c'd", "e\"f"}, false},
      {R"(proxy:K "say \"hi\"")", true, {"say \"hi\""}, false},
      {R"(proxy:K 'it\'s')", true, {"it's"}, false},
      {R"(proxy:K "a\b" c\d "\n")", true, {"a\\b", "c\\d", "\\n"}, false},
      {R"(proxy:K "a\'b")", true, {"a\\'b"}, false},
      {R"(proxy:K "" '' x)", true, {"", "", "x"}, false},
      {"proxy:K\ta \t b\t", true, {"a", "b"}, false},
      {"  \tproxy:K a", true, {"a"}, false},
      {"proxy:K a#b #c", true, {"a#b", "#c"}, false},
      {"\"proxy:K\" 'v'", true, {"v"}, false},
      {"proxy:k lower", true, {"lower"}, false},  // entry names are the table's (case-insensitive)
      // unusable lines, skipped silently
      {"proxy:K \"abc", false, {}, false},
      {"proxy:K 'abc\"", false, {}, false},
      {R"(proxy:K "abc\")", false, {}, false},
      {"proxy:K ab\"c\"", false, {}, false},
      {"proxy:K it's", false, {}, false},
      {"proxy:K \"ab\"c", false, {}, false},
      {"proxy:K 'ab'\"c\"", false, {}, false},
      {"pro\"xy\":K a", false, {}, false},
      // syntax errors, skipped with the warning
      {"proxyK a", false, {}, true},
      {"proxy: a", false, {}, true},
      {": a", false, {}, true},
      {"proxy:K", false, {}, true},
      {"proxy:K \t", false, {}, true},
      // not for this section, or not a line at all
      {"#proxy:K a", false, {}, false},
      {" #proxy:K a", false, {}, false},  // a '#' that is not first starts an ordinary field
      {"Proxy:K a", false, {}, false},
      {"other:K a", false, {}, false},
      {"proxy2:K a", false, {}, false},
      {"", false, {}, false},
      {" \t ", false, {}, false},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.pszLine);
    CField_Reset(pcf);
    log.lines.clear();
    ASSERT_EQ(Read(std::string(c.pszLine) + "\n", "proxy"), 0);
    if (c.bStored) {
      EXPECT_EQ(Values(pcf, "K"), c.values);
    } else {
      EXPECT_EQ(CField_Get(pcf, "K"), nullptr);
    }
    std::vector<LogLine> expected;
    if (c.bWarned) expected.push_back({kLevel, Warning(c.pszLine)});
    EXPECT_EQ(log.lines, expected);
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
  EXPECT_EQ(log.lines, (std::vector<LogLine>{{kLevel, Warning("bad line")}}));
}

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
  EXPECT_EQ(log.lines.size(), 2u);
}

TEST_F(MapFileTest, ListingAFileWithoutSectionsRemovesTheOldList) {
  const char* apszOld[] = {"stale", nullptr};
  CField_Set(pcf, "MapFileSections", apszOld);
  ASSERT_EQ(Read("# nothing here\n", nullptr), 0);
  EXPECT_EQ(CField_Get(pcf, "MapFileSections"), nullptr);
}

TEST_F(MapFileTest, NullFileNameFailsWithoutALogLine) {
  EXPECT_EQ(CField_FromMapFile(pcf, nullptr, "proxy", log.Get(), kLevel), -1);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(MapFileTest, MissingCfgIsCreatedFromTheDefaultCopy) {
  std::string path = dir.Path("SmtpProxyAService.cfg");
  std::string content = "proxy:Banner from-defaults\n";
  WriteFile(dir.Path("SmtpProxyAService-def.cfg"), content);
  ASSERT_EQ(CField_FromMapFile(pcf, path.c_str(), "proxy", log.Get(), kLevel), 0);
  EXPECT_EQ(Values(pcf, "Banner"), (Strings{"from-defaults"}));
  EXPECT_EQ(configtest::ReadFile(path), content);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(dir.List(), (Strings{"SmtpProxyAService-def.cfg", "SmtpProxyAService.cfg"}));
}

TEST_F(MapFileTest, ExistingCfgIsNotReplacedByTheDefaults) {
  std::string path = dir.Path("svc.cfg");
  WriteFile(path, "proxy:Banner own\n");
  WriteFile(dir.Path("svc-def.cfg"), "proxy:Banner default\n");
  ASSERT_EQ(CField_FromMapFile(pcf, path.c_str(), "proxy", log.Get(), kLevel), 0);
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
    log.lines.clear();
    std::string path = dir.Path(c.name);
    EXPECT_EQ(CField_FromMapFile(pcf, path.c_str(), "proxy", log.Get(), kLevel), -1);
    EXPECT_EQ(log.lines, (std::vector<LogLine>{{kLevel, OpenError(path, c.nErr)}}));
    EXPECT_EQ(Values(pcf, "Banner"), (Strings{"old"}));
  }
  EXPECT_EQ(dir.List(), (Strings{"isdir-def.cfg", "isdir.cfg", "svc-def.cfg"}));
}

TEST_F(MapFileTest, FailedListingLeavesTheOldList) {
  const char* apszOld[] = {"old", nullptr};
  CField_Set(pcf, "MapFileSections", apszOld);
  std::string path = dir.Path("missing.map");
  EXPECT_EQ(CField_FromMapFile(pcf, path.c_str(), nullptr, log.Get(), kLevel), -1);
  EXPECT_EQ(Values(pcf, "MapFileSections"), (Strings{"old"}));
}

}  // namespace
