// The searches built from a certificate: map choice, entry names, filters,
// the CmapLdapAttr filter, escapes and the refusals.
#include <cert.h>
#include <gtest/gtest.h>
#include <nss.h>

#include <string>
#include <vector>

#include "certs/CertMapper.h"

namespace {

// NSS runs without a database here: the tests need its name parsing and formatting, not stored
// certificates.
class NssEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(NSS_NoDB_Init(nullptr), SECSuccess); }
  void TearDown() override { NSS_Shutdown(); }
};
// Registered during static initialisation, so NSS is up before the first test runs. Googletest
// takes ownership of the object, and nothing here deletes it.
const auto* const g_pEnv = ::testing::AddGlobalTestEnvironment(new NssEnv);

// A certificate with just the names the search is built from.
class TestCert {
 public:
  // Zeroing cert_ first means that an empty subject leaves a name without any components, which is
  // what the EmptySubject case hands to the search.
  TestCert(const std::string& subject, const std::string& issuer) : cert_{} {
    subject_ = subject.empty() ? nullptr : CERT_AsciiToName(subject.c_str());
    issuer_ = CERT_AsciiToName(issuer.c_str());
    EXPECT_TRUE(subject.empty() || subject_ != nullptr) << subject;
    EXPECT_NE(issuer_, nullptr) << issuer;
    // A shallow copy: cert_ points into the memory that subject_ owns. The certificate from Get is
    // therefore good only while this object lives, and cert_ itself must not be destroyed through
    // NSS.
    if (subject_) cert_.subject = *subject_;
    if (issuer_) cert_.issuer = *issuer_;
  }
  ~TestCert() {
    if (subject_) CERT_DestroyName(subject_);
    if (issuer_) CERT_DestroyName(issuer_);
  }
  CERTCertificate* Get() { return &cert_; }

 private:
  CERTCertificate cert_;
  CERTName* subject_;
  CERTName* issuer_;
};

// The mapper from map-file lines, without a file.
CertMapper* MapperFrom(const std::vector<std::string>& lines) {
  // A null file name gives an empty mapper, and the null log context goes with cases that check no
  // messages.
  CertMapper* pcm = CertMapper_New(nullptr, nullptr);
  // The loop variable is a copy on purpose: the line parser takes a writable buffer, and the
  // expected strings must not change under it. The length leaves out the NUL.
  for (std::string line : lines) CertMapper_ConfigLineInternal(pcm, line.data(), static_cast<int>(line.size()));
  return pcm;
}

const char kIssuer[] = "CN=Test CA,O=Example,C=US";
// The issuer has to be quoted, or its commas and blank would split it into more than the three
// fields a definition takes.
const std::string kMap = std::string("certmap ca \"") + kIssuer + "\"";

// The codes seen in the table are 0 for a search built, -1 for no map, -2 when no DNComps entry is
// in the subject, -3 when no FilterComps entry is, and -4 for a missing, empty or overlong
// subject. The issuer stands last with a default, so a case names it only to miss the map.
struct SearchCase {
  const char* pszName;
  std::vector<std::string> lines;  // after the map's definition line
  std::string subject;
  int nRv;
  const char* pszDN;  // null: no output
  const char* pszFilter;
  const char* pszAttr;
  int bVerify;
  std::string issuer = kIssuer;
};

class MakeLDAPSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(MakeLDAPSearch, Builds) {
  const SearchCase& c = GetParam();
  // The definition comes first, because a setting for a map that does not exist yet is refused.
  std::vector<std::string> lines{kMap};
  lines.insert(lines.end(), c.lines.begin(), c.lines.end());
  CertMapper* pcm = MapperFrom(lines);
  TestCert cert(c.subject, c.issuer);
  MemCx* pmcx = DbllMemCx_New(nullptr, 0);
  // Each output starts with a value no case expects, so the checks below show that the call sets
  // all four, with null and 0 on a refusal too.
  char* pszDN = reinterpret_cast<char*>(1);
  char* pszFilter = reinterpret_cast<char*>(1);
  char* pszAttr = reinterpret_cast<char*>(1);
  int bVerify = 7;
  EXPECT_EQ(CertMapper_MakeLDAPSearch(pcm, cert.Get(), &pszDN, &pszFilter, &pszAttr, &bVerify, pmcx), c.nRv);
  // A std::string cannot be made from a null pointer, so null is turned into a text that can be
  // compared.
  auto Str = [](const char* psz) { return std::string(psz ? psz : "(null)"); };
  EXPECT_EQ(Str(pszDN), Str(c.pszDN));
  EXPECT_EQ(Str(pszFilter), Str(c.pszFilter));
  EXPECT_EQ(Str(pszAttr), Str(c.pszAttr));
  EXPECT_EQ(bVerify, c.bVerify);
  // The arena handed to the call goes only after the output strings have been compared.
  pmcx->Delete(pmcx);
  CertMapper_Release(pcm);
}

// It has no UID, so the cases that ask for one take the skipped or refused path.
const char kMailUser[] = "CN=Mail User,OU=Sales,O=Example";

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeLDAPSearch,
    ::testing::Values(
        SearchCase{"DNCompsCnOu", {"ca:DNComps cn ou"}, kMailUser, 0, "CN=Mail User,OU=Sales", nullptr, nullptr, 0},
        SearchCase{"DNCompsRenamed", {"ca:DNComps ou=dept"}, kMailUser, 0, "DEPT=Sales", nullptr, nullptr, 0},
        SearchCase{"NoDNCompsWholeSubject", {}, kMailUser, 0, kMailUser, nullptr, nullptr, 0},
        SearchCase{"ListOrderNotSubjectOrder", {"ca:DNComps o cn"}, kMailUser, 0, "O=Example,CN=Mail User", nullptr,
                   nullptr, 0},
        SearchCase{"AbsentComponentSkipped", {"ca:DNComps uid cn"}, kMailUser, 0, "CN=Mail User", nullptr, nullptr, 0},
        // O first occurs inside OU: the attribute O is still found.
        SearchCase{"OAfterOU", {"ca:DNComps o"}, "CN=Relay,OU=Sales,O=Example", 0, "O=Example", nullptr, nullptr, 0},
        SearchCase{"NoDNComp", {"ca:DNComps uid"}, kMailUser, -2, nullptr, nullptr, nullptr, 0},
        SearchCase{"FilterCompsUid", {"ca:FilterComps uid"}, "UID=muser,O=Example", 0, "UID=muser,O=Example",
                   "(&(UID=muser))", nullptr, 0},
        SearchCase{"FilterCompsTwo", {"ca:FilterComps uid mail=email", "ca:DNComps cn"},
                   "CN=M,MAIL=m@example.org,UID=muser", 0, "CN=M", "(&(UID=muser)(EMAIL=m@example.org))", nullptr, 0},
        SearchCase{"NoFilterComp", {"ca:FilterComps uid"}, kMailUser, -3, nullptr, nullptr, nullptr, 0},
        SearchCase{"DNCompsCheckedFirst", {"ca:FilterComps uid", "ca:DNComps uid"}, kMailUser, -2, nullptr, nullptr,
                   nullptr, 0},
        SearchCase{"CmapLdapAttr", {"ca:CmapLdapAttr certSubjectDN", "ca:verifycert on"}, kMailUser, 0, kMailUser,
                   nullptr, "certSubjectDN=CN=Mail User,OU=Sales,O=Example", 1},
        SearchCase{"CmapLdapAttrEscaped", {"ca:CmapLdapAttr certSubjectDN"}, "CN=a*b(c)\\\\d,O=x", 0,
                   "CN=a*b(c)\\\\d,O=x", nullptr, "certSubjectDN=CN=a\\2ab\\28c\\29\\5c\\5cd,O=x", 0},
        // Subject values reach a filter only as escaped values.
        SearchCase{"FilterValueEscaped", {"ca:FilterComps cn"}, "CN=\"*)(uid=*\",O=x", 0, "CN=\"*)(uid=*\",O=x",
                   "(&(CN=\\2a\\29\\28uid=\\2a))", nullptr, 0},
        SearchCase{"FilterValueBackslash", {"ca:FilterComps cn"}, "CN=a\\\\b", 0, "CN=a\\\\b", "(&(CN=a\\5cb))",
                   nullptr, 0},
        SearchCase{"FilterValueNul", {"ca:FilterComps cn", "ca:DNComps cn"}, "CN=a\\00b", 0, "CN=a\\00b",
                   "(&(CN=a\\00b))", nullptr, 0},
        // A value cannot pose as another attribute.
        SearchCase{"ValueIsNotAttribute", {"ca:FilterComps uid"}, "CN=\"x,UID=admin,y\",O=x", -3, nullptr, nullptr,
                   nullptr, 0},
        SearchCase{"QuotedValueInDN", {"ca:DNComps cn", "ca:FilterComps cn"}, "CN=\"Doe, John\",O=x", 0,
                   "CN=Doe\\, John", "(&(CN=Doe, John))", nullptr, 0},
        SearchCase{"MultiValuedRdn", {"ca:FilterComps uid cn"}, "UID=a+CN=b,O=x", 0, "UID=a+CN=b,O=x",
                   "(&(UID=a)(CN=b))", nullptr, 0},
        SearchCase{"MixedCaseTypeInSubject", {"ca:FilterComps givenname"}, "GIVENNAME=g,O=x", 0, "givenName=g,O=x",
                   "(&(GIVENNAME=g))", nullptr, 0},
        // Map choice: the issuer byte for byte, else "default", else -1.
        SearchCase{"IssuerBlanksDiffer", {}, kMailUser, -1, nullptr, nullptr, nullptr, 0, "CN=Test  CA,O=Example,C=US"},
        SearchCase{"IssuerCaseDiffers", {"certmap default x", "default:DNComps cn"}, kMailUser, 0, "CN=Mail User",
                   nullptr, nullptr, 0, "CN=test ca,O=Example,C=US"},
        SearchCase{"NewestDefinitionFirst", {"certmap ca2 \"CN=Test CA,O=Example,C=US\"", "ca2:DNComps ou"}, kMailUser,
                   0, "OU=Sales", nullptr, nullptr, 0},
        SearchCase{"EmptySubject", {}, "", -4, nullptr, nullptr, nullptr, 0}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.pszName); });

// Without a certificate the output that was passed is still set to null. Output pointers may
// themselves be null, and a search that can be built then still returns 0.
TEST(MakeLDAPSearchRefusals, NoCertificateAndNullOutputs) {
  CertMapper* pcm = MapperFrom({kMap, "ca:FilterComps cn"});
  MemCx* pmcx = DbllMemCx_New(nullptr, 0);
  char* pszDN = reinterpret_cast<char*>(1);
  EXPECT_EQ(CertMapper_MakeLDAPSearch(pcm, nullptr, &pszDN, nullptr, nullptr, nullptr, pmcx), -4);
  EXPECT_EQ(pszDN, nullptr);
  TestCert cert(kMailUser, kIssuer);
  EXPECT_EQ(CertMapper_MakeLDAPSearch(pcm, cert.Get(), nullptr, nullptr, nullptr, nullptr, pmcx), 0);
  pmcx->Delete(pmcx);
  CertMapper_Release(pcm);
}

// A subject that could not fit the canonicalisation buffer is refused; one
// that just fits is mapped.
TEST(MakeLDAPSearchRefusals, OverlongSubject) {
  CertMapper* pcm = MapperFrom({kMap});
  MemCx* pmcx = DbllMemCx_New(nullptr, 0);
  std::string sBase = "CN=x";
  // The limit is tested from both sides: a subject one character short of the buffer size is
  // mapped whole, one of exactly that size is refused.
  for (int nLen : {CERTMAPPER_DN_BUFFER - 1, CERTMAPPER_DN_BUFFER + 0}) {
    std::string subject = sBase;
    while (static_cast<int>(subject.size()) + 5 <= nLen) subject += ",OU=y";
    // The loop adds five characters at a time and stops up to four short. The gap is filled after
    // "CN=x", at offset 4. For a length of 17 it goes 4, 9, 14, and three more x make
    // "CN=xxxx,OU=y,OU=y".
    subject.insert(4, std::string(static_cast<size_t>(nLen) - subject.size(), 'x'));  // lengthen the CN
    ASSERT_EQ(static_cast<int>(subject.size()), nLen);
    TestCert cert(subject, kIssuer);
    char* pszDN = nullptr;
    int nRv = CertMapper_MakeLDAPSearch(pcm, cert.Get(), &pszDN, nullptr, nullptr, nullptr, pmcx);
    if (nLen < CERTMAPPER_DN_BUFFER) {
      EXPECT_EQ(nRv, 0);
      // No DNComps are set, so the whole subject must come back, without truncation.
      EXPECT_EQ(pszDN, subject);
    } else {
      EXPECT_EQ(nRv, -4);
      EXPECT_EQ(pszDN, nullptr);
    }
  }
  pmcx->Delete(pmcx);
  CertMapper_Release(pcm);
}

TEST(FilterValue, EveryEscapeWithLength) {
  MemCx* pmcx = DbllMemCx_New(nullptr, 0);
  // An array and not a string literal, so sizeof counts exactly seven bytes. The NUL sits inside
  // the value and must come out as \00 instead of ending it.
  const char aValue[] = {'a', '*', '(', ')', '\\', '\0', 'z'};
  // The value is appended to the text already in the arena. The prefix "cn=" stays as it is; only
  // the value is escaped.
  char* psz = CertMapper_AppendFilterValue(pmcx, MemCx_PszDup(pmcx, "cn="), aValue, sizeof aValue);
  EXPECT_STREQ(psz, "cn=a\\2a\\28\\29\\5c\\00z");
  pmcx->Delete(pmcx);
}

}  // namespace
