// Mapping client certificates to users against the test directory: the
// certificates are made by certutil and the entries added by
// certtouid-data.sh (the ctest fixture). Each case runs one mapping on a
// dispatcher and checks its code, its user id and the lines it logged.
#include <cert.h>
#include <gtest/gtest.h>
#include <nss.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "certs/CertMapper.h"
#include "certs/CertToUid.h"
#include "LdapTestSupport.h"

using namespace ldap_test;

namespace {

class NssEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(NSS_NoDB_Init(nullptr), SECSuccess); }
  // Fails while a certificate is still referenced: a mapping that kept its
  // duplicate shows here.
  void TearDown() override { EXPECT_EQ(NSS_Shutdown(), SECSuccess); }
};
// Set up before the first test and torn down after the last, when the tests have dropped their
// certificates and the shutdown can judge what is left.
const auto* const g_pEnv = ::testing::AddGlobalTestEnvironment(new NssEnv);

// An unset variable gives an empty string, which SetUp takes as a reason to skip. A null pointer
// could not be made into a std::string.
std::string DataDir() {
  const char* psz = getenv("SMTPPROXY_SLAPD_DIR");
  return psz != nullptr ? psz : "";
}

// A certificate made by the fixture (certs/<name>.der), as a temporary NSS
// certificate.
class TestCert {
 public:
  // A null name leaves the certificate null, for the case that maps without one. The checks here
  // are not fatal, so after a failed read or decode the object still exists, and Get may return
  // null.
  explicit TestCert(const char* pszName) {
    if (pszName == nullptr) return;
    std::ifstream in(DataDir() + "/certs/" + pszName + ".der", std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    std::string sDer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(sDer.empty()) << pszName;
    // The item only borrows the bytes of sDer, which is gone when the constructor returns.
    SECItem item{siDERCertBuffer, reinterpret_cast<unsigned char*>(sDer.data()), static_cast<unsigned>(sDer.size())};
    // The last argument has NSS copy the DER data, so the certificate does not depend on sDer.
    // PR_FALSE makes it temporary: it is not stored in a database.
    m_pcc = CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE);
    EXPECT_NE(m_pcc, nullptr) << pszName;
  }
  // Gives back the one reference taken in the constructor; a reference kept here would make the
  // NSS shutdown in NssEnv fail.
  ~TestCert() {
    if (m_pcc != nullptr) CERT_DestroyCertificate(m_pcc);
  }
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  CERTCertificate* Get() const { return m_pcc; }

 private:
  CERTCertificate* m_pcc = nullptr;
};

// The log context goes into the mapper, so what the mapping logs can be looked up afterwards in
// the same CaptureLog. Lines are copied because the parser takes a writable buffer.
CertMapper* MapperFrom(const std::vector<std::string>& vLines, LogCx* plcx) {
  CertMapper* pcm = CertMapper_New(nullptr, plcx);
  for (std::string sLine : vLines) CertMapper_ConfigLineInternal(pcm, sLine.data(), static_cast<int>(sLine.size()));
  return pcm;
}

// One mapping on a dispatcher of its own, into an arena of its own.
class Mapping {
 public:
  explicit Mapping(GDispCx* pgdc) : m_pgd(GDisp_New(pgdc)), m_pmcx(DbllMemCx_New(nullptr, 1)) {}
  ~Mapping() {
    GDisp_Delete(m_pgd);
    m_pmcx->Delete(m_pmcx);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Starts the mapping on the dispatcher and waits for its continuation;
  // false when it did not come.
  bool Run(CertMapper* pcm, CERTCertificate* pcc, lpool_ctx* pool, const char* pszDomainDN,
           const char* pszBaseDN) {
    // The inputs are stored before GDisp_Resume, as Start reads them on a dispatcher thread
    // without taking m_mu. An object serves for one run: m_bDone is not set back, so a second Run
    // would return at once with the old result.
    m_pcm = pcm;
    m_pcc = pcc;
    m_pool = pool;
    m_sDomainDN = pszDomainDN != nullptr ? pszDomainDN : "";
    // Kept apart from the string, because a null domain base means no hosted domains and an empty
    // string could not say that.
    m_bDomain = pszDomainDN != nullptr;
    m_sBaseDN = pszBaseDN;
    GDisp_Resume(m_pgd, &Mapping::Start, this);
    std::unique_lock<std::mutex> lock(m_mu);
    // The predicate is checked before waiting, so a continuation that ran before this point is not
    // missed. When kWait passes without one, the result is false.
    return m_cv.wait_for(lock, kWait, [&] { return m_bDone; });
  }

  int Code() const { return m_nCode; }
  // The user id, or "(null)".
  const std::string& Uid() const { return m_sUid; }

 private:
  // Runs on the dispatcher. The strings are members, so the pointers handed over here stay good
  // after Start has returned and while searches are pending.
  static void Start(void* p) {
    auto* me = static_cast<Mapping*>(p);
    CertMapper_CertToUid(me->m_pcm, me->m_pcc, me->m_pool, me->m_bDomain ? me->m_sDomainDN.data() : nullptr,
                         me->m_sBaseDN.data(), &me->m_pszUid, me->m_pmcx, me->m_pgd, &Mapping::Done, me);
  }
  // The mapping's continuation. The code is read here, on the dispatcher that carries it, and the
  // user id is copied out of the mapping's result. Both are written before m_bDone under the same
  // mutex, so Code and Uid need no lock once Run has returned true.
  static void Done(void* p) {
    auto* me = static_cast<Mapping*>(p);
    std::lock_guard<std::mutex> lock(me->m_mu);
    me->m_nCode = GDisp_GetAsyncError(me->m_pgd);
    me->m_sUid = me->m_pszUid != nullptr ? me->m_pszUid : "(null)";
    me->m_bDone = true;
    me->m_cv.notify_all();
  }

  GDisp* m_pgd;
  MemCx* m_pmcx;
  CertMapper* m_pcm = nullptr;
  CERTCertificate* m_pcc = nullptr;
  lpool_ctx* m_pool = nullptr;
  std::string m_sDomainDN;
  bool m_bDomain = false;
  std::string m_sBaseDN;
  char* m_pszUid = reinterpret_cast<char*>(1);  // the mapping must set it
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bDone = false;
  int m_nCode = 1;
  std::string m_sUid;
};

// Serves as the search base for users and, in hosted cases, as the base for domains as well.
constexpr char kBase[] = "o=internet";
// A certificate whose issuer has no map of its own falls to the map named "default". The word
// "any" is there because a definition needs a third field.
const std::string kDefault = "certmap default any";

// vWantLog need not be complete: a case passes with further lines in the log, but each one listed
// must be there in full and at its level. Code and user id are compared exactly.
struct MapCase {
  const char* pszName;
  std::vector<std::string> vSettings;  // lines after "certmap default any"
  const char* pszCert;                 // certs/<name>.der; null: no certificate
  bool bHosted;                        // domain search base o=internet
  int nWant;
  const char* pszWantUid;
  std::vector<std::pair<int, std::string>> vWantLog;  // lines the mapping must have logged
};

// The filter a domain search is expected to use, for the messages that quote it. sPart is the tail
// of the user's entry name, such as "dc=twice,o=internet", and appears both as a base DN and
// inside an LDAP URL.
std::string DomainFilter(const std::string& sPart) {
  // The literal is split between its question marks, because two of them followed by a closing
  // parenthesis form a trigraph.
  return "(&(objectclass=inetDomain)(|(inetDomainBaseDn=" + sPart + ")(inetLabeledUri=ldap:///" + sPart +
         "?sub?" "?)))";
}

// The logs show the order of searches: by CmapLdapAttr when set, then at the entry name from the
// certificate (BASED, misses at level 5), then by filter under the base. With DNComps UID the name
// is "UID=one", which is no entry, and the filter finds the user. Without a filter a based miss
// ends the mapping. In the wildcard case the filter holds \2a, and the log writes its backslash as
// \x5c. The 1260 bytes are 11 for "uid=longdn,", 6 times 205 with commas, and 19 for
// "ou=certs,o=internet".
const MapCase kCases[] = {
    {"based_search_whole_subject", {}, "one", false, CERTMAP_OK, "one", {}},
    {"based_miss_then_normal_search",
     {"default:DNComps UID", "default:FilterComps UID"},
     "one",
     false,
     CERTMAP_OK,
     "one",
     {{5, "no LDAP entry for (BASED)\"(&(UID=one))\" in \"UID=one\", certificate mapping failure\n"}}},
    {"no_match",
     {"default:FilterComps UID"},
     "nobody",
     false,
     CERTMAP_NO_USER,
     "(null)",
     {{5, "no LDAP entry for (BASED)\"(&(UID=nobody))\" in \"CN=Nobody,UID=nobody,O=Example\", certificate mapping "
          "failure\n"},
      {1, "no LDAP entry for \"(&(UID=nobody))\" in \"o=internet\", certificate mapping failure\n"}}},
    {"several_matches",
     {"default:FilterComps UID"},
     "twin",
     false,
     CERTMAP_NO_USER,
     "(null)",
     {{1, "multiple LDAP matches for \"(&(UID=twin))\" in \"o=internet\", certificate mapping failure\n"}}},
    // Unescaped, UID=o* would find uid=one.
    {"wildcard_in_subject_is_literal",
     {"default:FilterComps UID"},
     "star",
     false,
     CERTMAP_NO_USER,
     "(null)",
     {{1, "no LDAP entry for \"(&(UID=o\\x5c2a))\" in \"o=internet\", certificate mapping failure\n"}}},
    {"no_filter_after_based_miss",
     {},
     "nobody",
     false,
     CERTMAP_NO_USER,
     "(null)",
     {{5, "no LDAP entry for (BASED)\"{null}\" in \"CN=Nobody,UID=nobody,O=Example\", certificate mapping failure\n"},
      {1, "certificate could not be mapped\n"}}},
    {"entry_without_uid",
     {},
     "nouid",
     false,
     CERTMAP_NO_USER,
     "(null)",
     {{5, "1 LDAP matches for (BASED)\"{null}\" in \"CN=Nouid,OU=certs,O=internet\", but no uid attribute\n"},
      {1, "certificate could not be mapped\n"}}},
    {"attribute_search", {"default:CmapLdapAttr description"}, "attruser", false, CERTMAP_OK, "attruser", {}},
    {"attribute_miss_then_based",
     {"default:CmapLdapAttr description"},
     "one",
     false,
     CERTMAP_OK,
     "one",
     {{1, "no LDAP entry for \"description=UID=one,OU=certs,O=internet\" in \"o=internet\", certificate mapping "
          "failure\n"}}},
    {"hosted_domain", {}, "huser", true, CERTMAP_OK, "huser@hosted", {}},
    // The domain part goes into the domain filter escaped: raw, its
    // parentheses would break the filter.
    {"hosted_domain_base_with_parentheses", {"default:FilterComps UID"}, "sales", true, CERTMAP_OK, "sales@hosted2", {}},
    // The domain's status is the directory lookup's business, not the mapping's.
    {"hosted_domain_inactive", {}, "suser", true, CERTMAP_OK, "suser@asleep", {}},
    {"hosted_domain_twice",
     {},
     "tuser",
     true,
     CERTMAP_NO_USER,
     "(null)",
     {{1, "multiple LDAP matches for \"" + DomainFilter("dc=twice,o=internet") +
              "\" in \"o=internet\", certificate mapping failure\n"}}},
    {"hosted_domain_missing",
     {},
     "one",
     true,
     CERTMAP_NO_USER,
     "(null)",
     {{1, "no LDAP entry for \"" + DomainFilter("ou=certs,o=internet") +
              "\" in \"o=internet\", certificate mapping failure\n"}}},
    {"hosted_domain_without_dc",
     {},
     "puser",
     true,
     CERTMAP_NO_USER,
     "(null)",
     {{1, "1 LDAP matches for \"" + DomainFilter("o=plain,o=internet") +
              "\" in \"o=internet\", but inadequate DN 'o=plain,o=internet' found\n"}}},
    {"long_entry_name_without_hosted_domains", {"default:FilterComps UID"}, "longdn", false, CERTMAP_OK, "longdn", {}},
    {"long_entry_name_refused_for_its_domain",
     {"default:FilterComps UID"},
     "longdn",
     true,
     CERTMAP_NO_USER,
     "(null)",
     // uid=longdn, six 205-byte levels, ou=certs,o=internet
     {{1, "user entry name of 1260 bytes too long for its hosted domain, certificate mapping failure\n"}}},
    {"verifycert_same_certificate", {"default:verifycert on"}, "one", false, CERTMAP_OK, "one", {}},
    {"verifycert_other_certificate",
     {"default:verifycert on"},
     "imposter",
     false,
     CERTMAP_NOT_VERIFIED,
     "(null)",
     {{1, "certificate verification failed\n"}}},
    {"verifycert_off_other_certificate", {}, "imposter", false, CERTMAP_OK, "one", {}},
    // Checked against the user's entry, not the domain's.
    {"verifycert_hosted_domain", {"default:verifycert on"}, "huser", true, CERTMAP_OK, "huser@hosted", {}},
    {"dncomps_absent",
     {"default:DNComps CN"},
     "one",
     false,
     CERTMAP_NO_DNCOMPS,
     "(null)",
     {{1, "certificate mapping - no search made, error -2\n"}}},
    {"no_certificate",
     {},
     nullptr,
     false,
     CERTMAP_BAD_CERT,
     "(null)",
     {{1, "certificate mapping - no search made, error -4\n"}}},
};

class CertToUidTest : public ::testing::Test {
 protected:
  // The skip returns from SetUp with m_pool still null. TearDown runs all the same, which is why
  // it tests the pointer before the release.
  void SetUp() override {
    if (DataDir().empty() || Slapd::Fixture() == nullptr) GTEST_SKIP() << "no test directory (run through ctest)";
    m_pool = NewPool(Slapd::Fixture()->Host(), m_poolLog.Lcx());
    ASSERT_NE(m_pool, nullptr);
  }
  // The pool is released here, while its log and the runtime are still alive; as members they go
  // only after TearDown.
  void TearDown() override {
    if (m_pool != nullptr) lpool_release(m_pool);
  }

  Runtime m_rt;
  // The pool logs apart from the mapping, so its connection messages do not mix with the lines the
  // cases look for in m_log.
  CaptureLog m_poolLog;
  CaptureLog m_log;
  lpool_ctx* m_pool = nullptr;
};

class CertToUidCase : public CertToUidTest, public ::testing::WithParamInterface<MapCase> {};

// Builds the mapper from the default map and the settings of the case, runs one mapping and
// compares its code, user id and log lines. At the end the certificate must have as many
// references as before.
TEST_P(CertToUidCase, Maps) {
  const MapCase& c = GetParam();
  std::vector<std::string> vLines{kDefault};
  vLines.insert(vLines.end(), c.vSettings.begin(), c.vSettings.end());
  CertMapper* pcm = MapperFrom(vLines, m_log.Lcx());
  TestCert cert(c.pszCert);
  // Taken before the mapping starts, as the figure to come back to. Without a certificate there is
  // nothing to count.
  const int nRefs = cert.Get() != nullptr ? cert.Get()->referenceCount : 0;
  {
    // The inner block deletes the dispatcher and the arena before the log and the reference count
    // are looked at.
    Mapping m(m_rt.Cx());
    ASSERT_TRUE(m.Run(pcm, cert.Get(), m_pool, c.bHosted ? kBase : nullptr, kBase)) << "no continuation";
    EXPECT_EQ(m.Code(), c.nWant);
    EXPECT_EQ(m.Uid(), c.pszWantUid);
  }
  // On a failure the wanted line is printed with the whole log, so a difference in wording or
  // level can be seen at once.
  for (const auto& [nLevel, sLine] : c.vWantLog) EXPECT_TRUE(m_log.Holds(nLevel, sLine)) << sLine << m_log.WithLevels();
  // The duplicate is gone once the mapping has finished.
  if (cert.Get() != nullptr) {
    EXPECT_EQ(cert.Get()->referenceCount, nRefs);
  }
  CertMapper_Release(pcm);
}

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Directory, CertToUidCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MapCase>& info) { return info.param.pszName; });

// The single map names another issuer and there is no "default" to fall back on, so the choice of
// map fails with -1 before any search is made.
TEST_F(CertToUidTest, NoMapForTheIssuer) {
  CertMapper* pcm = MapperFrom({"certmap other \"CN=Nobody Here\""}, m_log.Lcx());
  TestCert cert("one");
  Mapping m(m_rt.Cx());
  ASSERT_TRUE(m.Run(pcm, cert.Get(), m_pool, nullptr, kBase));
  EXPECT_EQ(m.Code(), CERTMAP_NO_MAP);
  EXPECT_EQ(m.Uid(), "(null)");
  // The code of the refused search, -1, is quoted in the message, as -2 and -4 are in the table
  // cases.
  EXPECT_TRUE(m_log.Holds(1, "certificate mapping - no search made, error -1\n")) << m_log.WithLevels();
  CertMapper_Release(pcm);
}

// Every search fails (connection refused): the mapping finds nobody, it
// does not hang or pass.
TEST_F(CertToUidTest, DirectoryDown) {
  CaptureLog downLog;
  // A pool of its own, so the fixture's working connections cannot answer for the dead server.
  lpool_ctx* pDown = NewPool("127.0.0.1:" + std::to_string(RefusingPort()), downLog.Lcx());
  ASSERT_NE(pDown, nullptr);
  // With verifycert on, the expected code also shows that a failed search ends as no user found
  // and does not get as far as a failed verification.
  CertMapper* pcm = MapperFrom({kDefault, "default:FilterComps UID", "default:verifycert on"}, m_log.Lcx());
  TestCert cert("one");
  {
    Mapping m(m_rt.Cx());
    ASSERT_TRUE(m.Run(pcm, cert.Get(), pDown, kBase, kBase));
    EXPECT_EQ(m.Code(), CERTMAP_NO_USER);
    EXPECT_EQ(m.Uid(), "(null)");
  }
  // A search that fails is logged like one that finds nothing. Both lines are wanted, which shows
  // that the filter search is still tried after the based one has failed.
  EXPECT_TRUE(m_log.Holds(5, "no LDAP entry for (BASED)\"(&(UID=one))\" in \"UID=one,OU=certs,O=internet\", "
                             "certificate mapping failure\n"))
      << m_log.WithLevels();
  EXPECT_TRUE(m_log.Holds(1, "no LDAP entry for \"(&(UID=one))\" in \"o=internet\", certificate mapping failure\n"))
      << m_log.WithLevels();
  CertMapper_Release(pcm);
  // The pool goes before downLog, the log it was given, leaves scope.
  lpool_release(pDown);
}

// A session that ends while a search is pending: the exception unwinds the
// mapping's frame, which lets go of everything it holds, and the mapping's
// continuation never runs.
TEST_F(CertToUidTest, TornDownWhileSearching) {
  // The listener keeps the search waiting for an answer, so the mapping is still pending when the
  // timer fires.
  SilentListener silent;
  CaptureLog silentLog;
  lpool_ctx* pSilent = NewPool("127.0.0.1:" + std::to_string(silent.Port()), silentLog.Lcx());
  ASSERT_NE(pSilent, nullptr);
  CertMapper* pcm = MapperFrom({kDefault}, m_log.Lcx());
  TestCert cert("one");
  // Compared after the session has ended: the unwinding must give back the duplicate that the
  // mapping holds during its search.
  const int nRefs = cert.Get()->referenceCount;

  // What the test thread and the continuations share. mu guards bEnded, on which the test waits;
  // the other results are read after that wait. pszUid starts at 1 to show whether the mapping
  // wrote to it, and nMapped counts runs of the mapping's continuation.
  struct Session {
    GDisp* pgd;
    GDisp* pgdTimer;
    int nStop;
    CertMapper* pcm;
    CERTCertificate* pcc;
    lpool_ctx* pool;
    MemCx* pmcx;
    char* pszUid = reinterpret_cast<char*>(1);
    int nMapped = 0;
    bool bEnded = false;
    std::mutex mu;
    std::condition_variable cv;
  } s{};
  s.pgd = GDisp_New(m_rt.Cx());
  // The timer needs a second dispatcher, since the mapping is pending on the first. The two are
  // grouped because the timer's code acts on the session's dispatcher.
  s.pgdTimer = GDisp_New(m_rt.Cx());
  GDisp_Group(s.pgd, s.pgdTimer);
  s.pcm = pcm;
  s.pcc = cert.Get();
  s.pool = pSilent;
  s.pmcx = DbllMemCx_New(nullptr, 1);

  GDisp_Resume(
      s.pgd,
      [](void* p) {
        auto* ps = static_cast<Session*>(p);
        // The number is fetched on the session's dispatcher and kept for the timer, which raises
        // it later.
        ps->nStop = GDisp_GetException(ps->pgd);
        // The session's own frame takes its exception, as Er_Cleanup does.
        GDisp_Enter(
            ps->pgd, sizeof(Session*),
            [](void* p2) {
              // The session frame's continuation: it runs once the frame has been left, and so
              // tells the test that the unwinding is over.
              auto* ps2 = static_cast<Session*>(p2);
              std::lock_guard<std::mutex> lock(ps2->mu);
              ps2->bEnded = true;
              ps2->cv.notify_all();
            },
            ps, [](void*, int nWhy) { return nWhy != 0 ? 1 : 0; });
        // Static, because the mapping goes on after this function has returned and may still read
        // the base through the pointer it was given.
        static char acBase[] = "o=internet";
        // Started after the session's frame was entered, so its own frame lies above it and is
        // unwound first. Its continuation only counts, and the count has to stay 0.
        CertMapper_CertToUid(ps->pcm, ps->pcc, ps->pool, nullptr, acBase, &ps->pszUid, ps->pmcx, ps->pgd,
                             [](void* p2) { ++static_cast<Session*>(p2)->nMapped; }, ps);
        // Raises the exception on the session's dispatcher and leaves its current frame, which is
        // the pending mapping's. The exception passes down to the session's frame, whose handler
        // returns 1 for a nonzero reason and so ends it there.
        GDisp_Timer(ps->pgdTimer, 200, [](void* p2) {
          auto* ps2 = static_cast<Session*>(p2);
          GDisp_Exception(ps2->pgd, ps2->nStop);
          GDisp_Leave(ps2->pgd);
        }, ps);
      },
      &s);
  {
    std::unique_lock<std::mutex> lock(s.mu);
    ASSERT_TRUE(s.cv.wait_for(lock, kWait, [&] { return s.bEnded; })) << "the session never ended";
  }
  // These hold only after bEnded has been seen. A pszUid still at 1 shows that the torn-down
  // mapping did not write a result.
  EXPECT_EQ(s.nMapped, 0);
  EXPECT_EQ(s.pszUid, reinterpret_cast<char*>(1));
  EXPECT_EQ(cert.Get()->referenceCount, nRefs);
  // The dispatchers are deleted first; the arena, mapper and pool that the mapping was working
  // with follow.
  GDisp_Delete(s.pgdTimer);
  GDisp_Delete(s.pgd);
  s.pmcx->Delete(s.pmcx);
  CertMapper_Release(pcm);
  lpool_release(pSilent);
}

// The text steps of the hosted-domain part, on the examples worth having.
struct DomainPartCase {
  const char* pszCanonDN;
  const char* pszWant;
};

// A leading uid component is dropped, then an ou component, and the rest is the domain part:
// "uid=muser,ou=people,o=siteone,o=isp" leaves "o=siteone,o=isp". Other attributes stop the
// dropping, so a name that begins with cn is returned whole. When there is no comma to cut at, the
// result is the whole name, not what was left so far.
TEST(CertToUidDomainPart, Table) {
  const DomainPartCase kParts[] = {
      {"uid=muser,ou=people,o=siteone,o=isp", "o=siteone,o=isp"},
      {"cn=muser,o=siteone", "cn=muser,o=siteone"},
      {"uid=muser,o=siteone", "o=siteone"},
      {"uid=muser", "uid=muser"},                    // no ',' after the uid: the whole name
      {"uid=muser,ou=people", "uid=muser,ou=people"},  // none after ou=people either
      {"ou=people,dc=x", "dc=x"},
  };
  for (const auto& c : kParts) EXPECT_EQ(CertToUid_DomainPart(c.pszCanonDN), c.pszWant) << c.pszCanonDN;
}

// The dc values are joined with dots, in order, and other attributes are passed over. The
// attribute matches in either case while its value keeps its own: "DC=Alpha;DC=Beta" gives
// "Alpha.Beta". A semicolon separates like a comma, and blanks around names and values are
// ignored. A name without dc gives an empty string, as for the entry "o=plain,o=internet" that the
// directory case reports as inadequate.
TEST(CertToUidDomainName, Table) {
  const DomainPartCase kNames[] = {
      {"dc=alpha,dc=beta,o=isp", "alpha.beta"},
      {"DC=Alpha;DC=Beta", "Alpha.Beta"},
      {"dc = alpha , dc=  beta", "alpha.beta"},
      {"o=siteone,o=isp", ""},
      {"dc=my-site_x,dc=com", "my-site.com"},  // the copy ends at the first other character
      {"dcx=alpha,dc=beta", "beta"},           // another attribute
      {"dc=,dc=beta", "beta"},                 // an empty value adds nothing, not even a '.'
      {"", ""},
  };
  for (const auto& c : kNames) EXPECT_EQ(CertToUid_DomainName(c.pszCanonDN), c.pszWant) << c.pszCanonDN;
}

}  // namespace
