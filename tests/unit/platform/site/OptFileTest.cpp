/*
 * Writes small option files into a fresh temporary directory, reads them back with optfile_read
 * and checks the answers of optfile_get and optfile_int, fallbacks included. The fixture owns the
 * directory and its one file, and resets the config root after each test because that root
 * outlives a single test. A failed read yields a null handle, which the getters and
 * optfile_dispose accept, so callers can use it like an empty file.
 */
#include "platform/OptFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "CaptureLog.h"

namespace {

class OptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template must be a writable array; afterwards it
    // holds the real path.
    char acTemplate[] = "/tmp/optfile-XXXXXX";
    ASSERT_NE(mkdtemp(acTemplate), nullptr);
    sDir_ = acTemplate;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file has to go first.
    unlink((sDir_ + "/option.dat").c_str());
    rmdir(sDir_.c_str());
    setpath_configroot(nullptr);
  }
  std::string Write(const std::string& sText) {
    std::string sPath = sDir_ + "/option.dat";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned; binary mode keeps line ends as given.
    std::ofstream(sPath, std::ios::binary) << sText;
    return sPath;
  }
  std::string sDir_;
};

TEST_F(OptFileTest, Format) {
  std::string sPath = Write(
      "# site options\r\n"
      "; also a comment\n"
      "LDAP_SCHEMALEVEL 2\r\n"
      "LDAP_DOMAIN_FILTER_SCHEMA1=(&(objectClass=domain)(dc=%s))\n"
      "   Spaced   =   a value with blanks   \n"
      "EMPTY=\n"
      "DUP=1\n"
      "dup=2\n"
      "NUM=  42\n"
      "BAD=12x\n"
      "NEG=-7\n"
      "PLUS=+5\n"
      "PLUSMINUS=+-5\n"
      "HUGE=99999999999\n"
      "=orphan\n"
      "\n"
      "LAST no newline");
  OptFile* pOpt = optfile_read(sPath.c_str(), nullptr, 0, 0);
  ASSERT_NE(pOpt, nullptr);
  EXPECT_STREQ(optfile_get(pOpt, "ldap_schemalevel", nullptr), "2");
  EXPECT_EQ(optfile_int(pOpt, "LDAP_SCHEMALEVEL", 1), 2);
  // The first separator ends the name, so later '=' signs stay in the value.
  EXPECT_STREQ(optfile_get(pOpt, "LDAP_DOMAIN_FILTER_SCHEMA1", nullptr), "(&(objectClass=domain)(dc=%s))");
  EXPECT_STREQ(optfile_get(pOpt, "SPACED", nullptr), "a value with blanks");
  EXPECT_STREQ(optfile_get(pOpt, "EMPTY", "def"), "");
  EXPECT_EQ(optfile_int(pOpt, "EMPTY", 9), 9);
  // Names match in either case and the later line wins: dup=2 replaces DUP=1.
  EXPECT_STREQ(optfile_get(pOpt, "DUP", nullptr), "2");
  EXPECT_EQ(optfile_int(pOpt, "NUM", 0), 42);
  // A number must fill the whole value and fit the result: 12x, +-5 and 99999999999 give the
  // caller's default, not a partial or clamped number.
  EXPECT_EQ(optfile_int(pOpt, "BAD", 5), 5);
  EXPECT_EQ(optfile_int(pOpt, "NEG", 0), -7);
  EXPECT_EQ(optfile_int(pOpt, "PLUS", 0), 5);
  EXPECT_EQ(optfile_int(pOpt, "PLUSMINUS", 3), 3);
  EXPECT_EQ(optfile_int(pOpt, "HUGE", 3), 3);
  EXPECT_STREQ(optfile_get(pOpt, "LAST", nullptr), "no newline");
  EXPECT_EQ(optfile_get(pOpt, "MISSING", nullptr), nullptr);
  EXPECT_STREQ(optfile_get(pOpt, "MISSING", "fallback"), "fallback");
  EXPECT_EQ(optfile_get(pOpt, "", nullptr), nullptr);
  optfile_dispose(pOpt);
}

TEST_F(OptFileTest, LineEndsAtNul) {
  // Callers see names and values as C texts; both readers of a value must
  // agree on where it ends.
  std::string sPath = Write(std::string("LEVEL=2\0x\nBLANK=a \0b\nNAME\0X=3\n", 30));
  OptFile* pOpt = optfile_read(sPath.c_str(), nullptr, 0, 0);
  ASSERT_NE(pOpt, nullptr);
  EXPECT_STREQ(optfile_get(pOpt, "LEVEL", nullptr), "2");
  EXPECT_EQ(optfile_int(pOpt, "LEVEL", 1), 2);
  EXPECT_STREQ(optfile_get(pOpt, "BLANK", nullptr), "a");
  EXPECT_STREQ(optfile_get(pOpt, "NAME", nullptr), "");
  optfile_dispose(pOpt);
}

TEST_F(OptFileTest, MissingFileGivesDefaults) {
  testsupport::CaptureLog log;
  std::string sPath = sDir_ + "/option.dat";
  OptFile* pOpt = optfile_read(sPath.c_str(), log.Lcx(), 0, 0);
  EXPECT_EQ(pOpt, nullptr);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(sPath), std::string::npos);
  // Only a detailed log shows a file that is simply not there.
  EXPECT_EQ(log.Entries()[0].nLevel, 3);
  EXPECT_EQ(optfile_int(pOpt, "LDAP_SCHEMALEVEL", 1), 1);
  EXPECT_EQ(optfile_get(pOpt, "LDAP_DOMAIN_ATTR_ALIAS", nullptr), nullptr);
  optfile_dispose(pOpt);
  EXPECT_EQ(optfile_read(nullptr, nullptr, 0, 0), nullptr);
}

// A file that is there but cannot be opened is still worth a line at level 2:
// here a path that runs through a plain file (ENOTDIR).
TEST_F(OptFileTest, UnreadablePathIsLoggedAtLevelTwo) {
  testsupport::CaptureLog log;
  std::string sPath = Write("LDAP_SCHEMALEVEL=2\n") + "/option.dat";
  EXPECT_EQ(optfile_read(sPath.c_str(), log.Lcx(), 0, 0), nullptr);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(sPath), std::string::npos);
  EXPECT_EQ(log.Entries()[0].nLevel, 2);
}

TEST_F(OptFileTest, ConfigRoot) {
  EXPECT_STREQ(getpath_configroot(0, 1), "./");
  setpath_configroot(sDir_.c_str());
  const char* pszRoot = getpath_configroot(0, 1);
  EXPECT_EQ(std::string(pszRoot), sDir_ + "/");
  // A root given with its slash must not gain a second one.
  setpath_configroot((sDir_ + "/").c_str());
  EXPECT_EQ(std::string(getpath_configroot(0, 1)), sDir_ + "/");
  EXPECT_EQ(std::string(pszRoot), sDir_ + "/");  // an earlier answer stays valid

  Write("LDAP_SCHEMALEVEL=2\n");
  std::string sPath = std::string(getpath_configroot(0, 1)) + "option.dat";
  OptFile* pOpt = optfile_read(sPath.c_str(), nullptr, 0, 0);
  EXPECT_EQ(optfile_int(pOpt, "LDAP_SCHEMALEVEL", 1), 2);
  optfile_dispose(pOpt);

  setpath_configroot("");
  EXPECT_STREQ(getpath_configroot(0, 1), "./");
}

}  // namespace
