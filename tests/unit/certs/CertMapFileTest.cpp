// The certificate map file: every message, the tokeniser, and what each line
// leaves in the maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certs/CertMapper.h"
#include "ConfigTestUtil.h"

namespace {

using configtest::CaptureLog;
using configtest::LogLine;
using configtest::ScratchDir;
using configtest::WriteFile;

// A null array gives "-", while an array with nothing before its terminator gives "", so a dump
// tells an unset list from an empty one.
std::string Join(char** apsz) {
  if (apsz == nullptr) return "-";
  std::string s;
  for (; *apsz != nullptr; ++apsz) s += (s.empty() ? "" : " ") + std::string(*apsz);
  return s;
}

// The maps, newest first: name|issuer|DNComps|FilterComps|CmapLdapAttr|verify
std::vector<std::string> Dump(CertMapper* pcm) {
  // Follows pNext from the list head, so the expected maps of a case stand in reverse order of
  // their definition lines.
  std::vector<std::string> v;
  for (CertMap* p = pcm->pcmList; p != nullptr; p = p->pNext) {
    v.push_back(std::string(p->pszName) + "|" + p->pszIssuerDN + "|" + Join(p->apszDNComps) + "|" +
                Join(p->apszFilterComps) + "|" + (p->pszCmapLdapAttr ? p->pszCmapLdapAttr : "-") + "|" +
                (p->bVerifyCert ? "on" : "off"));
  }
  return v;
}

// The count takes in the keyword itself: "certmap ca" reports 2, and the one accepted count is 3.
LogLine FieldCount(int n) { return {1, "certmap syntax error near certmap,too many fields " + std::to_string(n) + "\n"}; }
// f is the first field as the tokeniser cut it, so "ca: on" is reported as "ca:", with its colon.
LogLine Expected(const std::string& f) {
  return {1, "certmap syntax error near " + f + ", expected 'certmap <name> <dn>' or '<name>:<key> <val>'\n"};
}
LogLine NoMap(const std::string& n) { return {1, "certmap syntax error, no certmap named " + n + "\n"}; }

// Both vectors are compared whole: an empty log demands silence, and an empty maps demands that no
// map was made, so a new message or a stray map fails the case.
struct FileCase {
  const char* pszName;
  const char* pszFile;
  std::vector<LogLine> log;
  std::vector<std::string> maps;
};

class CertMapFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(CertMapFile, MessagesAndMaps) {
  const FileCase& c = GetParam();
  ScratchDir dir;
  CaptureLog log;
  std::string path = dir.Path("certmap.conf");
  WriteFile(path, c.pszFile);
  // A syntax error in a line does not fail the load: the mapper comes back non-null for each case
  // here, with the bad lines logged and the other lines applied.
  CertMapper* pcm = CertMapper_New(path.c_str(), log.Lcx());
  ASSERT_NE(pcm, nullptr);
  EXPECT_EQ(log.Entries(), c.log);
  EXPECT_EQ(Dump(pcm), c.maps);
  // The new mapper belongs to the caller with one reference, which the release below gives back.
  EXPECT_EQ(pcm->nRefs, 1);
  CertMapper_Release(pcm);
}

// The quotes keep blanks and commas inside one field. Without them "certmap ca CN=Test CA,
// O=Example" falls into five: certmap, ca, CN=Test, CA and O=Example.
const char kIssuer[] = "certmap ca \"CN=Test CA, O=Example, C=US\"\n";

// List values are upper-cased and split at blanks, tabs and commas: "cn,mail=uid" becomes CN and
// MAIL=UID, while the CmapLdapAttr value keeps its case and loses what follows its first field. A
// setting goes to the newest map of its name, so after a second "certmap ca" the older map keeps
// CN and the newer one gets UID. A list key without a value clears the list, and verifycert
// without a value turns the check off.
INSTANTIATE_TEST_SUITE_P(
    Lines, CertMapFile,
    ::testing::Values(
        FileCase{"Empty", "", {}, {}},
        FileCase{"CommentsAndBlanks", "# certmap x y\n\n \t,\n", {}, {}},
        FileCase{"QuotedIssuer", kIssuer, {}, {"ca|CN=Test CA, O=Example, C=US|-|-|-|off"}},
        FileCase{"UnquotedIssuerSplits", "certmap ca CN=Test CA, O=Example\n", {FieldCount(5)}, {}},
        FileCase{"TwoFields", "certmap ca\n", {FieldCount(2)}, {}},
        FileCase{"FourFields", "certmap ca a b\n", {FieldCount(4)}, {}},
        FileCase{"CertmapAlone", "certmap\n", {FieldCount(1)}, {}},
        FileCase{"NoColon", "ca\n", {Expected("ca")}, {}},
        FileCase{"NothingAfterColon", "ca: on\n", {Expected("ca:")}, {}},
        FileCase{"CaseSensitiveKeyword", "CertMap ca x\n", {Expected("CertMap")}, {}},
        FileCase{"SettingBeforeDefinition", "ca:verifycert on\ncertmap ca x\n", {NoMap("ca")}, {"ca|x|-|-|-|off"}},
        FileCase{"SettingUnknownMap", "certmap ca x\nother:DNComps cn\n", {NoMap("other")}, {"ca|x|-|-|-|off"}},
        FileCase{"UnterminatedQuoteSilent", "certmap ca \"CN=x\ncertmap \"b\n", {}, {}},
        FileCase{"Settings",
                 "certmap ca x\n"
                 "ca:DNComps cn,mail=uid\n"
                 "ca:FilterComps\tuid e=Mail\n"
                 "ca:CmapLdapAttr certSubjectDN extra\n"
                 "ca:verifycert on\n"
                 "ca:unknown whatever\n",
                 {},
                 {"ca|x|CN MAIL=UID|UID E=MAIL|certSubjectDN|on"}},
        FileCase{"VerifyOnlyExactOn", "certmap a x\na:verifycert On\ncertmap b x\nb:verifycert on\nb:verifycert\n",
                 {}, {"b|x|-|-|-|off", "a|x|-|-|-|off"}},
        FileCase{"NoValueClears",
                 "certmap ca x\nca:DNComps cn\nca:FilterComps uid\nca:CmapLdapAttr a\n"
                 "ca:DNComps\nca:FilterComps\nca:CmapLdapAttr\n",
                 {}, {"ca|x|-|-|-|off"}},
        FileCase{"LaterListReplaces", "certmap ca x\nca:DNComps cn ou\nca:DNComps uid\n", {}, {"ca|x|UID|-|-|off"}},
        FileCase{"KeysCaseSensitive", "certmap ca x\nca:dncomps cn\nca:VerifyCert on\n", {}, {"ca|x|-|-|-|off"}},
        FileCase{"RedefinitionGetsLaterSettings",
                 "certmap ca x\nca:DNComps cn\ncertmap ca y\nca:DNComps uid\n", {},
                 {"ca|y|UID|-|-|off", "ca|x|CN|-|-|off"}},
        FileCase{"CrLfLines", "certmap ca x\r\nca:DNComps cn\r\n", {}, {"ca|x|CN|-|-|off"}}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.pszName); });

struct ChopCase {
  const char* pszLine;
  std::vector<std::string> fields;  // empty: rejected (or no field)
};

// Separators in a row count as one, and a quote opens or closes a field even without a blank
// beside it: a"b c"d gives a, b c and d. A backslash keeps a quote from closing the field and
// stays in the text. An unclosed quote rejects the whole line, which looks the same as a line
// without fields: count 0.
TEST(CertMapTokeniser, Fields) {
  const ChopCase cases[] = {
      {"a b", {"a", "b"}},
      {"a,,b\t ,c", {"a", "b", "c"}},
      {",  a  ,", {"a"}},
      {"\"CN=x, O=y\" z", {"CN=x, O=y", "z"}},
      {"\"\" x", {"", "x"}},
      {R"("a\"b" c)", {R"(a\"b)", "c"}},
      {R"(a"b c"d)", {"a", "b c", "d"}},
      {"it's", {"it's"}},
      {"\"open", {}},
      {R"("a\")", {}},
      {" \t, ", {}},
  };
  for (const ChopCase& c : cases) {
    // The tokeniser takes writable characters, so it gets a copy of the literal, which stays in
    // scope while the fields are read.
    std::string line = c.pszLine;
    std::vector<char*> v;
    int n = cmstrchop(line.data(), &v);
    // Fatal, as is the size check after it, because the loop below indexes v by the expected
    // fields.
    ASSERT_EQ(n, static_cast<int>(c.fields.size())) << c.pszLine;
    // One more than the fields: the vector ends with a null pointer, the form in which Join walks
    // a list.
    ASSERT_EQ(v.size(), c.fields.size() + 1) << c.pszLine;
    EXPECT_EQ(v.back(), nullptr);
    for (size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(v[i], c.fields[i]) << c.pszLine;
  }
}

TEST(CertMapperLoad, NullFileGivesEmptyMapperAndMissingFileNone) {
  CaptureLog log;
  CertMapper* pcm = CertMapper_New(nullptr, log.Lcx());
  ASSERT_NE(pcm, nullptr);
  EXPECT_EQ(pcm->pcmList, nullptr);
  // The count goes from 1 to 2 and back, so the mapper can still be read after the first release.
  // The second release gives up the last reference, and pcm is not touched again.
  CertMapper_AddRef(pcm);
  CertMapper_Release(pcm);
  EXPECT_EQ(pcm->nRefs, 1);
  CertMapper_Release(pcm);
  ScratchDir dir;
  EXPECT_EQ(CertMapper_New(dir.Path("absent").c_str(), log.Lcx()), nullptr);
  EXPECT_EQ(CertMapper_New(dir.Path("").c_str(), log.Lcx()), nullptr);  // a directory
  // Failed loads are told by the null result alone; nothing is logged for them.
  EXPECT_TRUE(log.Entries().empty());
}

}  // namespace
