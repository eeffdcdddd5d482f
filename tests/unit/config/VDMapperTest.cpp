// The virtual-domain map: the line tokeniser, canonical server addresses,
// loading and lookup by server address, and the reference counts of domains
// that outlive the mapper that made them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTestUtil.h"
#include "config/VDLine.h"
#include "config/VDMapper.h"

namespace {

using configtest::CaptureLog;
using configtest::LogLine;
using configtest::ScratchDir;
using configtest::WriteFile;
using Strings = std::vector<std::string>;

// ---- tokeniser ----

struct ChopCase {
  const char* pszLine;
  // The expected fields cannot tell a blank line from a rejected one.
  Strings fields;  // empty: no field, or the line is rejected
};

class ChopTest : public ::testing::TestWithParam<ChopCase> {};

TEST_P(ChopTest, SplitsInPlace) {
  const ChopCase& c = GetParam();
  // The tokeniser writes into the line, so it gets a writable copy that lives as long as the
  // fields are read.
  std::string line = c.pszLine;
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);
  VDLine vdl{};
  int n = vdstrchop(line.data(), &vdl, pmcx);
  Strings got;
  // A result of zero or below gives no fields, which is how both the blank and the rejected lines
  // match an empty list.
  for (int i = 0; i < n; ++i) got.emplace_back(vdl.apszFields[i]);
  EXPECT_EQ(got, c.fields);
  EXPECT_EQ(vdl.nNumFields, n);
  // The field array ends with a null pointer. It is looked at just for a positive count, because a
  // negative one would index before the array.
  if (n > 0) {
    EXPECT_EQ(vdl.apszFields[n], nullptr);
  }
  // The pool goes last, after the final look at vdl, which may point into it.
  pmcx->Delete(pmcx);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ChopTest,
    ::testing::Values(ChopCase{"a b\tc", {"a", "b", "c"}}, ChopCase{"  a \t ", {"a"}}, ChopCase{"", {}},
                      ChopCase{" \t ", {}}, ChopCase{"a#b #c", {"a#b", "#c"}},
                      ChopCase{"\"x y\" z", {"x y", "z"}},
                      // the other quote is an ordinary character inside a quoted field
                      ChopCase{"'x \"y' z", {"x \"y", "z"}},
                      // a backslash before the field's quote goes; any other stays
                      ChopCase{R"("a\"b")", {"a\"b"}}, ChopCase{R"('a\'b\"c')", {"a'b\\\"c"}},
                      ChopCase{R"("a\b")", {"a\\b"}},
                      // empty quoted fields are fields
                      ChopCase{"\"\"", {""}}, ChopCase{"a '' b", {"a", "", "b"}}, ChopCase{"\"\"\t\"\"", {"", ""}},
                      // rejected: unterminated, quote inside a word, text after the closing quote,
                      // and a quoted field that would end with a backslash
                      ChopCase{"a \"bc", {}}, ChopCase{"ab\"c\"", {}}, ChopCase{"a b'c", {}},
                      ChopCase{"\"ab\"c", {}}, ChopCase{"\"ab\"\"\"", {}}, ChopCase{R"("ab\")", {}}));

// ---- canonical addresses ----

struct CanonCase {
  const char* pszInput;
  const char* pszCanonical;  // null: refused
};

// GoogleTest finds this by argument lookup and uses it to print a case. Streaming a null char
// pointer is undefined, and one case has a null input.
void PrintTo(const CanonCase& c, std::ostream* os) { *os << (c.pszInput != nullptr ? c.pszInput : "(null)"); }

class CanonTest : public ::testing::TestWithParam<CanonCase> {};

TEST_P(CanonTest, Canonicalises) {
  const CanonCase& c = GetParam();
  // The starting text makes a success that writes nothing fail the comparison.
  char sz[VD_PORT_STRING_MAX] = "untouched";
  int b = CanonicalizePortString(c.pszInput, sz);
  if (c.pszCanonical == nullptr) {
    EXPECT_FALSE(b) << sz;
  } else {
    ASSERT_TRUE(b);
    EXPECT_STREQ(sz, c.pszCanonical);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, CanonTest,
    ::testing::Values(CanonCase{"10.1.2.3:25", "10.1.2.3:25"}, CanonCase{"10.1.2.3", "10.1.2.3"},
                      CanonCase{"10.1.2.3:0", "10.1.2.3"}, CanonCase{"10.1.2.3:0x19", "10.1.2.3:25"},
                      CanonCase{"10.1.2.3:031", "10.1.2.3:25"}, CanonCase{"10.1.2.3:65535", "10.1.2.3:65535"},
                      CanonCase{"255.255.255.254:65535", "255.255.255.254:65535"},
                      // inet_addr's short and prefixed forms are addresses too
                      CanonCase{"10.1", "10.0.0.1"}, CanonCase{"0x0a.1.2.3", "10.1.2.3"},
                      CanonCase{"10.1.2.3:65536", nullptr}, CanonCase{"10.1.2.3:99999", nullptr},
                      CanonCase{"10.1.2.3:99999999999999999999", nullptr}, CanonCase{"10.1.2.3:-1", nullptr},
                      CanonCase{"10.1.2.3:", nullptr}, CanonCase{"10.1.2.3:0x", nullptr},
                      CanonCase{"10.1.2.3:25x", nullptr}, CanonCase{"10.1.2.3:25:26", nullptr},
                      CanonCase{"mail.example.com", nullptr}, CanonCase{"mail.example.com:25", nullptr},
                      CanonCase{"255.255.255.255", nullptr}, CanonCase{"", nullptr}, CanonCase{":25", nullptr},
                      CanonCase{nullptr, nullptr},
                      // IPv6 in brackets, in inet_ntop's form: lower case, compressed
                      CanonCase{"[2001:db8::1]:25", "[2001:db8::1]:25"}, CanonCase{"[2001:db8::1]", "[2001:db8::1]"},
                      CanonCase{"[2001:DB8:0:0:0:0:0:1]:0x19", "[2001:db8::1]:25"},
                      CanonCase{"[2001:0db8:0000::0001]:0", "[2001:db8::1]"},
                      CanonCase{"[::1]:2525", "[::1]:2525"}, CanonCase{"[::]", "[::]"},
                      CanonCase{"[::FFFF:10.1.2.3]:25", "[::ffff:10.1.2.3]:25"},
                      CanonCase{"[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
                                "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
                      // no brackets, bad addresses, bad ports, text after the brackets
                      CanonCase{"2001:db8::1", nullptr}, CanonCase{"::1", nullptr},
                      CanonCase{"[2001:db8::g]", nullptr}, CanonCase{"[2001:db8:::1]", nullptr},
                      CanonCase{"[fe80::1%eth0]", nullptr}, CanonCase{"[]", nullptr}, CanonCase{"[10.1.2.3]", nullptr},
                      CanonCase{"[2001:db8::1", nullptr}, CanonCase{"[2001:db8::1]:", nullptr},
                      CanonCase{"[2001:db8::1]:65536", nullptr}, CanonCase{"[2001:db8::1]25", nullptr},
                      CanonCase{"[2001:db8::1]:25:26", nullptr}, CanonCase{"[2001:db8::1]]", nullptr}));

// ---- loading and lookup ----

std::string SyntaxError(const std::string& line) {
  // The line is repeated as it stood in the file, leading blanks included, but without its line
  // end.
  return "vdmap syntax error near " + line + "\nexpected 'vdmap <name> <IP>' or '<name>:<key> <val>'\n";
}
std::string NotIPPort(const std::string& field) { return "vdmap syntax error near " + field + ", not IP port\n"; }

struct VDMapperTest : ::testing::Test {
  ScratchDir dir;
  CaptureLog log;
  VDMapper* pvdmer = nullptr;
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);

  // The mapper is released here, before the members are destroyed, so the log it was given is
  // still alive. Tests that release the mapper themselves set pvdmer to null to prevent a second
  // release.
  ~VDMapperTest() override {
    if (pvdmer != nullptr) VDMapper_Release(pvdmer);
    pmcx->Delete(pmcx);
  }
  void Load(const std::string& text) {
    WriteFile(dir.Path("vd.txt"), text);
    pvdmer = VDMapper_FileNew(dir.Path("vd.txt").c_str(), log.Lcx());
    // A failed assertion returns from Load alone; the calling test would go on with a null mapper.
    ASSERT_NE(pvdmer, nullptr);
  }
  // The domain name of an address, "" when none; the reference is given back.
  std::string DomainOf(const char* pszPort) {
    VDMap* pvdm = VDMapper_VDMapPortSearch(pvdmer, pszPort);
    if (pvdm == nullptr) return "";
    // The name belongs to the domain, so it is copied before the reference is given back.
    std::string s = pvdm->pszName;
    VDMap_Release(pvdm);
    return s;
  }
  // An address without a domain and a domain without the key both give an empty list. The strings
  // are copied before the release for the same reason as in DomainOf.
  Strings Values(const char* pszPort, const char* pszKey) {
    VDMap* pvdm = VDMapper_VDMapPortSearch(pvdmer, pszPort);
    Strings v;
    if (pvdm == nullptr) return v;
    char** apsz = VDMap_Get(pvdm, pszKey, pmcx);
    for (; apsz != nullptr && *apsz != nullptr; ++apsz) v.emplace_back(*apsz);
    VDMap_Release(pvdm);
    return v;
  }
};

// Entries are stored in canonical form and looked up as plain text. An entry with a port does not
// answer for the bare address or for another port, nor does a bare one answer for a port.
TEST_F(VDMapperTest, AddressesWithAndWithoutPortAreLookedUpExactly) {
  Load("vdmap dom1 10.1.2.3:25\n"
       "dom1:SearchFormat (uid=%s)\n"
       "vdmap dom3 10.1.2.9:0x19\n"
       "vdmap dom3 10.1.2.9:0\n"
       "dom3:PreAuth yes\n"
       // mapped, but the name has no settings
       "vdmap nosettings 10.1.2.7\n");
  EXPECT_EQ(DomainOf("10.1.2.3:25"), "dom1");
  EXPECT_EQ(DomainOf("10.1.2.3:465"), "");
  EXPECT_EQ(DomainOf("10.1.2.3"), "");
  // port 0x19 is 25, port 0 is no port; the lookup itself does not canonicalise
  EXPECT_EQ(DomainOf("10.1.2.9:25"), "dom3");
  EXPECT_EQ(DomainOf("10.1.2.9"), "dom3");
  EXPECT_EQ(DomainOf("10.1.2.9:0x19"), "");
  // A mapped name without any setting line counts as no domain. The second lookup checks that the
  // first failure did not change the answer, and nothing is logged for it.
  EXPECT_EQ(DomainOf("10.1.2.7"), "");
  EXPECT_EQ(DomainOf("10.1.2.7"), "");
  EXPECT_TRUE(log.Entries().empty());
}

// An IPv6 entry in any spelling is found by the canonical text of the
// listening address; one that is no IPv6 address is reported as the other
// bad addresses are.
TEST_F(VDMapperTest, IPv6EntriesAreFoundByTheirCanonicalText) {
  // 0x1d1 is 256 + 208 + 1 = 465, so the second address of dom7 is found under port 465. The bad
  // addresses in the same line are reported one by one, and the good ones before them still map.
  Load("vdmap dom6 [2001:DB8:0:0::1]:25\n"
       "dom6:PreAuth yes\n"
       "dom7:IP [2001:0db8::7] [2001:db8::8]:0x1d1 [2001:db8::zz] 2001:db8::9\n"
       "vdmap dom8 [0:0:0:0:0:0:0:1]\n"
       "dom8:PreAuth yes\n");
  const struct {
    const char* pszPort;
    const char* pszDomain;  // "": none
  } cases[] = {
      {"[2001:db8::1]:25", "dom6"}, {"[2001:db8::1]", ""},  {"[2001:db8::1]:465", ""},
      {"[2001:db8::7]", "dom7"},    {"[2001:db8::7]:25", ""}, {"[2001:db8::8]:465", "dom7"},
      {"[::1]", "dom8"},            {"2001:db8::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DomainOf(c.pszPort), c.pszDomain) << c.pszPort;
  EXPECT_EQ(log.Entries(),
            (std::vector<LogLine>{{1, NotIPPort("[2001:db8::zz]")}, {1, NotIPPort("2001:db8::9")}}));
}

TEST_F(VDMapperTest, SettingLinesMayComeBeforeTheMapping) {
  // The mapping and the settings are joined by name whichever comes first in the file.
  Load("dom1:TCPAccess \"ALL: 10.0.0.0/8\"\nvdmap dom1 10.1.2.3\n");
  EXPECT_EQ(Values("10.1.2.3", "tcpaccess"), Strings{"ALL: 10.0.0.0/8"});
  // No line sets this key; the domain's own name is readable under it like a setting.
  EXPECT_EQ(Values("10.1.2.3", "Name"), Strings{"dom1"});
}

TEST_F(VDMapperTest, TheIPKeyMapsEveryAddressAndKeepsAllItsValues) {
  // A bad address costs just its own mapping. It is logged, yet it stays among the values of the
  // key, which are kept as written.
  Load("dom2:IP 10.1.2.4 10.1.2.5:2525 bad.example.com\n");
  EXPECT_EQ(DomainOf("10.1.2.4"), "dom2");
  EXPECT_EQ(DomainOf("10.1.2.5:2525"), "dom2");
  EXPECT_EQ(Values("10.1.2.4", "IP"), (Strings{"10.1.2.4", "10.1.2.5:2525", "bad.example.com"}));
  EXPECT_EQ(log.Entries(), (std::vector<LogLine>{{1, NotIPPort("bad.example.com")}}));
}

TEST_F(VDMapperTest, OnlyTheExactKeyIPMapsAddresses) {
  // Setting names are compared without case when they are read, but the special meaning of IP
  // needs the exact spelling. In lower case it is an ordinary setting, so the address stays
  // unmapped.
  Load("dom2:ip 10.1.2.4\n");
  EXPECT_EQ(DomainOf("10.1.2.4"), "");
}

TEST_F(VDMapperTest, ALaterSettingOfAKeyReplacesItWhateverItsCase) {
  // The later line replaces the whole list, so neither a nor b survives beside c.
  Load("vdmap dom1 10.1.2.3\ndom1:SearchFormat a b\ndom1:searchformat c\n");
  EXPECT_EQ(Values("10.1.2.3", "SEARCHFORMAT"), Strings{"c"});
}

TEST_F(VDMapperTest, DomainNamesCompareWithCase) {
  // The mapping goes to Dom1 and the setting to dom1. As these are two names, the mapped one has
  // no settings and the lookup finds nothing.
  Load("vdmap Dom1 10.1.2.3\ndom1:PreAuth yes\n");
  EXPECT_EQ(DomainOf("10.1.2.3"), "");
}

TEST_F(VDMapperTest, QuotedValuesKeepTheirBlanksAndEscapedQuotes) {
  // Without the C++ escapes the line ends in "say \"hi\"" followed by "". The backslashes go, and
  // the empty pair of quotes still counts as a value.
  Load("vdmap dom1 10.1.2.3\n"
       "dom1:Banner \"two words\" \"say \\\"hi\\\"\" \"\"\n");
  EXPECT_EQ(Values("10.1.2.3", "Banner"), (Strings{"two words", "say \"hi\"", ""}));
}

// Lines with # in the first column, blank lines and lines of one word other than vdmap are skipped
// silently, and so are lines with broken quotes and the one with an empty name. An indented # is
// an ordinary word, so "# not a comment" is a line of four fields and an error. The good lines
// near the end prove that loading went on.
TEST_F(VDMapperTest, BadLinesAreReportedOrSkippedAndLoadingGoesOn) {
  Load("# comment\n"
       "\n"
       "   \n"
       "  #lonely\n"
       "lonely\n"
       "  # not a comment\n"
       "vdmap dom1\n"
       "vdmap dom1 10.1.2.3 extra\n"
       "vdmap\n"
       "dom1 value\n"
       "dom1: value\n"
       "vdmap dom1 10.1.2.3:99999\n"
       "vdmap dom1 mail.example.com\n"
       "vdmap dom1 10.1.2.3:\n"
       "vdmap dom1 255.255.255.255\n"
       "dom1:Banner \"unterminated\n"
       "dom1:Ba\"nner x\n"
       "vdmap dom1 10.1.2.3\n"
       ":Key empty-name\n"
       "dom1:Banner ok\n");
  EXPECT_EQ(log.Entries(), (std::vector<LogLine>{
                           {1, SyntaxError("  # not a comment")},
                           {1, SyntaxError("vdmap dom1")},
                           {1, SyntaxError("vdmap dom1 10.1.2.3 extra")},
                           {1, SyntaxError("vdmap")},
                           {1, SyntaxError("dom1 value")},
                           {1, SyntaxError("dom1: value")},
                           {1, NotIPPort("10.1.2.3:99999")},
                           {1, NotIPPort("mail.example.com")},
                           {1, NotIPPort("10.1.2.3:")},
                           {1, NotIPPort("255.255.255.255")},
                       }));
  EXPECT_EQ(Values("10.1.2.3", "Banner"), Strings{"ok"});
}

TEST_F(VDMapperTest, TheFirstMappingOfAnAddressStays) {
  // All three lines name the same canonical address, since 0x19 is 25. Neither a second vdmap line
  // nor the IP key takes it away from dom1, and the last line gives dom1 the setting it needs to
  // be found.
  Load("vdmap dom1 10.1.2.3:25\nvdmap dom2 10.1.2.3:0x19\ndom2:IP 10.1.2.3:25\ndom1:A x\n");
  EXPECT_EQ(DomainOf("10.1.2.3:25"), "dom1");
}

TEST_F(VDMapperTest, ANamelessFileGivesNoMapperAndNoMessage) {
  EXPECT_EQ(VDMapper_FileNew(nullptr, log.Lcx()), nullptr);
  // The single log entry checked below comes from this call; the null name before it was refused
  // without a message.
  EXPECT_EQ(VDMapper_FileNew(dir.Path("absent").c_str(), log.Lcx()), nullptr);
  const std::string sMessage =
      "Virtual Domain file " + dir.Path("absent") + " could not be opened: " + strerror(ENOENT) + "\n";
  EXPECT_EQ(log.Entries(), (std::vector<LogLine>{{1, sMessage}}));
}

// ---- reference counts and lifetimes ----

std::atomic<int> g_nCleanups{0};
// Frees what the tests make with new int and counts the call, even for a null pointer, so an
// unwanted cleanup of a null value would show in the totals.
void CountCleanup(void* p) {
  ++g_nCleanups;
  delete static_cast<int*>(p);
}

TEST_F(VDMapperTest, ADomainHeldByACallerOutlivesItsMapper) {
  Load("vdmap dom1 10.1.2.3\nvdmap dom1 10.1.2.4\ndom1:PreAuth yes\n");
  g_nCleanups = 0;
  VDMap* pvdm = VDMapper_VDMapPortSearch(pvdmer, "10.1.2.3");
  ASSERT_NE(pvdm, nullptr);
  // the tree, the resolved VD and the caller
  EXPECT_EQ(pvdm->__nRefCount, 3);
  // A repeated lookup adds just the reference it hands out, so the count is back at 3 after the
  // release.
  VDMap_Release(VDMapper_VDMapPortSearch(pvdmer, "10.1.2.3"));
  EXPECT_EQ(pvdm->__nRefCount, 3);
  // The second address leads to the same domain, but it resolves through a VD of its own, which
  // keeps one more reference.
  VDMap_Release(VDMapper_VDMapPortSearch(pvdmer, "10.1.2.4"));
  EXPECT_EQ(pvdm->__nRefCount, 4);

  // The associated values are shared by all holders of the domain, so they are set and read
  // between lock and unlock.
  VDMap_AssocLock(pvdm);
  VDMap_AssocSet(pvdm, "obj", new int(1), CountCleanup);
  VDMap_AssocSet(pvdm, "obj", new int(2), CountCleanup);  // the replaced value is cleaned up
  VDMap_AssocSet(pvdm, "none", nullptr, CountCleanup);
  EXPECT_EQ(*static_cast<int*>(VDMap_AssocGet(pvdm, "obj")), 2);
  EXPECT_EQ(VDMap_AssocGet(pvdm, "none"), nullptr);
  EXPECT_EQ(VDMap_AssocGet(pvdm, "absent"), nullptr);
  VDMap_AssocUnlock(pvdm);
  EXPECT_EQ(g_nCleanups, 1);

  // This gives up the references of the tree and of both resolved VDs, 4 - 3 = 1. The caller's
  // reference alone now keeps the domain, its settings and its object alive.
  VDMapper_Release(pvdmer);  // as a refresh does
  pvdmer = nullptr;
  EXPECT_EQ(pvdm->__nRefCount, 1);
  EXPECT_EQ(g_nCleanups, 1);
  char** apsz = VDMap_Get(pvdm, "PreAuth", pmcx);
  ASSERT_NE(apsz, nullptr);
  EXPECT_STREQ(apsz[0], "yes");
  VDMap_Release(pvdm);
  // One cleanup for the replaced value and one for the last: the null value stored under "none"
  // caused no call.
  EXPECT_EQ(g_nCleanups, 2);
}

TEST_F(VDMapperTest, ConcurrentFirstLookupsResolveOnce) {
  Load("vdmap dom1 10.1.2.3\ndom1:PreAuth yes\n");
  // The threads wait for this flag so that their first lookups overlap; otherwise the first thread
  // could be finished before the last one has started.
  std::atomic<bool> bGo{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!bGo) std::this_thread::yield();
      for (int j = 0; j < 100; ++j) VDMap_Release(VDMapper_VDMapPortSearch(pvdmer, "10.1.2.3"));
    });
  }
  bGo = true;
  for (auto& t : threads) t.join();
  // After 800 lookups and releases just the lasting references remain. A domain resolved twice by
  // racing threads would have left an extra one and a count of 4.
  VDMap* pvdm = VDMapper_VDMapPortSearch(pvdmer, "10.1.2.3");
  // the tree, the VD (once) and this caller
  EXPECT_EQ(pvdm->__nRefCount, 3);
  VDMap_Release(pvdm);
}

// Spawns look domains up and make their per-domain object on first use
// while a refresh swaps mappers under them, as the service does under its
// configuration lock: every domain resolves once, makes its object once, and
// each object is cleaned up once, when the last holder of its domain goes.
TEST_F(VDMapperTest, LookupsAndFirstUseRaceWithRefreshes) {
  // Two addresses lead to one domain, so threads that arrive by different addresses still compete
  // for the same associated object.
  const std::string text = "vdmap dom1 127.0.0.1:25\ndom1:IP 127.0.0.2\ndom1:PreAuth yes\n";
  Load(text);
  g_nCleanups = 0;
  std::atomic<int> nMade{0};
  std::atomic<int> nSpawns{0};
  std::shared_mutex rwConfig;
  std::atomic<bool> bStop{false};

  auto spawn = [&](const char* pszPort) {
    VDMap* pvdm;
    {
      // The shared lock covers the reading of pvdmer and the lookup. Once the lookup has taken its
      // reference, the domain may be used without the lock, even if its mapper is released
      // meanwhile.
      std::shared_lock<std::shared_mutex> g(rwConfig);
      pvdm = VDMapper_VDMapPortSearch(pvdmer, pszPort);
    }
    ASSERT_NE(pvdm, nullptr);
    // Test and set happen under one hold of the lock. If it were dropped between them, two threads
    // could both find nothing and both make an object.
    VDMap_AssocLock(pvdm);
    if (VDMap_AssocGet(pvdm, "obj") == nullptr) {
      ++nMade;
      VDMap_AssocSet(pvdm, "obj", new int(7), CountCleanup);
    }
    VDMap_AssocUnlock(pvdm);
    // Each spawn uses a memory context of its own, as the fixture's pmcx would be shared between
    // the threads.
    MemCx* pmcxSpawn = StMemCx_New(nullptr, 256, 0, 0);
    char** apsz = VDMap_Get(pvdm, "PreAuth", pmcxSpawn);
    EXPECT_STREQ(apsz != nullptr ? apsz[0] : "", "yes");
    pmcxSpawn->Delete(pmcxSpawn);
    // The reference is given back after the last use of the domain. If a refresh has already
    // dropped the mapper, this may be the release that cleans up the object.
    VDMap_Release(pvdm);
    ++nSpawns;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The loop variable is captured by value, because it changes while the thread is running. Even
    // threads use one address and odd threads the other.
    threads.emplace_back([&, i] {
      const char* pszPort = i % 2 == 0 ? "127.0.0.1:25" : "127.0.0.2";
      while (!bStop) spawn(pszPort);
    });
  }
  int nRefreshes = 0;
  for (; nRefreshes < 200; ++nRefreshes) {
    // The new mapper is loaded before the lock is taken, so the lookups are held up just for the
    // swap of the pointer.
    VDMapper* pNew = VDMapper_FileNew(dir.Path("vd.txt").c_str(), log.Lcx());
    ASSERT_NE(pNew, nullptr);
    VDMapper* pOld;
    {
      std::unique_lock<std::shared_mutex> g(rwConfig);
      pOld = pvdmer;
      pvdmer = pNew;
    }
    // The old mapper is released outside the lock. By then no lookup can reach it, and spawns
    // still using its domain hold references of their own.
    VDMapper_Release(pOld);
    // Let the spawns meet this mapper before the next one replaces it.
    for (int nSeen = nSpawns; nSpawns < nSeen + 6;) std::this_thread::yield();
  }
  bStop = true;
  // The threads read pvdmer, so they must have ended before the last mapper is released. The null
  // afterwards keeps the fixture from releasing it again.
  for (auto& t : threads) t.join();
  VDMapper_Release(pvdmer);
  pvdmer = nullptr;
  // At most one object per mapper's domain.
  EXPECT_GE(nMade, 2);
  // The first mapper and 200 refreshes make 201 domains, each with at most one object. More would
  // mean that a domain was resolved twice or that two threads both made its object.
  EXPECT_LE(nMade, nRefreshes + 1);
  // With the threads ended and the last mapper gone nobody holds a domain any more, so each object
  // made must have been cleaned up exactly once.
  EXPECT_EQ(g_nCleanups, nMade);
}

}  // namespace
