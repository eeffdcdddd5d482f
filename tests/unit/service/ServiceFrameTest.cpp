// The module's entry points with a host double: configuration reading and
// refresh, the file log's start-up line, the shared TLS initialisation, the
// spawn parameters' TLS port rule and the virtual domains' overrides.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/AServiceHost.h"
#include "service/ProxyAService.h"
#include "service/ProxyConfig.h"
#include "service/ProxySpawn.h"
#include "clients/AuthList.h"
#include "clients/AuthListKey.h"
#include "platform/BadGuysList.h"
#include "certs/CertMapper.h"
#include "platform/ConnCounter.h"
#include "platform/ConnRate.h"
#include "platform/LPool.h"
#include "service/ProxyServiceSteps.h"
#include "config/VDMapper.h"

#include "CaptureLog.h"

extern "C" int AService_Init(char*, GDispCx*, LogCx*, AServiceCallback*, ProxyAService**);
extern "C" void AService_Exit(ProxyAService*);
extern "C" void AService_Refresh(ProxyAService*);

namespace fs = std::filesystem;

namespace {

// The host's side: a key store and a log that keeps its lines.
struct HostDouble {
  static inline std::mutex mt;
  static inline std::map<std::string, void*> keys;
  static inline std::map<std::string, void*> allocated;
  static inline int nAllocCalls = 0;

  static int PutKey(char* psz, void* p) {
    std::lock_guard<std::mutex> g(mt);
    keys[psz] = p;
    return 0;
  }
  static int GetKey(char* psz, void** pp) {
    std::lock_guard<std::mutex> g(mt);
    auto it = keys.find(psz);
    if (it == keys.end()) return -1;
    *pp = it->second;
    return 0;
  }
  static int SetKey(char*, void*) { return -1; }
  static void* AllocKey(char* psz, size_t n, int) {
    std::lock_guard<std::mutex> g(mt);
    ++nAllocCalls;
    auto it = keys.find(psz);
    if (it != keys.end()) return it->second;
    void* p = calloc(1, n);
    keys[psz] = allocated[psz] = p;
    return p;
  }
  static void Clear() {
    for (auto& [k, p] : allocated) free(p);
    allocated.clear();
    keys.clear();
    nAllocCalls = 0;
  }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Today() {
  char buf[16];
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

class ServiceFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("svcframe-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "log");
    pgdc = GDispCx_New(1);
    acb.version = ASERVICE_CALLBACK_VERSION;
    acb.AService_PutKey = HostDouble::PutKey;
    acb.AService_GetKey = HostDouble::GetKey;
    acb.AService_SetKey = HostDouble::SetKey;
    acb.AService_AllocKey = HostDouble::AllocKey;
  }
  void TearDown() override {
    GDispCx_RunReady(pgdc);
    GDispCx_Delete(pgdc);
    HostDouble::Clear();
    fs::remove_all(dir);
  }
  // Every section without a LogDir of its own logs into dir/log, so that no
  // test writes its log anywhere else; with bRelay every section without
  // SmtpRelays gets one, since a configuration without a relay does not start.
  void WriteMap(const std::string& text, const std::string& name = "SmtpProxyAService.cfg", bool bRelay = true) {
    std::string full = text;
    std::set<std::string> sections;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (size_t colon = line.find(':'); colon != std::string::npos && line[0] != '#') {
        sections.insert(line.substr(0, colon));
      }
    }
    for (const std::string& section : sections) {
      if (text.find(section + ":LogDir ") == std::string::npos) {
        full += section + ":LogDir " + (dir / "log").string() + "\n";
      }
      if (bRelay && text.find(section + ":SmtpRelays ") == std::string::npos) {
        full += section + ":SmtpRelays 127.0.0.1:2525\n";
      }
    }
    std::ofstream(dir / name) << full;
  }
  std::string Instance(const std::string& section = "", const std::string& name = "SmtpProxyAService.cfg") {
    std::string s = (dir / name).string();
    return section.empty() ? s : s + "|" + section;
  }
  ProxyAService* Init(const std::string& instance, int nWant = 0) {
    ProxyAService* me = nullptr;
    std::string copy = instance;
    EXPECT_EQ(AService_Init(copy.data(), pgdc, host.Lcx(), &acb, &me), nWant);
    return me;
  }

  fs::path dir;
  GDispCx* pgdc = nullptr;
  AServiceCallback acb{};
  testsupport::CaptureLog host;
};

TEST_F(ServiceFrameTest, ReadsTheInstanceSectionAndLogsTheBuiltInBannerAtStart) {
  WriteMap("relay2:LogDir " + (dir / "log").string() + "\nrelay2:Banner \"my banner\"\nrelay2:Timeout 0x10\n"
           "default:Timeout 99\n");
  ProxyAService* me = Init(Instance("relay2"));
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->cfg.nTimeout, 16);
  EXPECT_STREQ(me->cfg.pszBanner, "my banner");
  AService_Exit(me);

  std::string log = Slurp(dir / "log" / ("SmtpProxy_" + Today() + ".log"));
  std::string want = std::string(ProxyConfig_DefaultBanner()) + " started\n";
  EXPECT_NE(log.find(Instance("relay2") + " " + want), std::string::npos) << log;
  EXPECT_EQ(log.find("my banner"), std::string::npos);
  // No SmtpProxyPassword: said once at start, since sessions cannot key XPEHLO.
  EXPECT_NE(log.find("WARNING: XPEHLO disabled since SmtpProxyPassword is not set.\n"), std::string::npos);
  EXPECT_GT(host.Count("SmtpProxy(" + Instance("relay2") + "): exiting\n", 1), 0);
}

TEST_F(ServiceFrameTest, WithoutASectionTheSectionIsDefault) {
  WriteMap("default:Timeout 30\nother:Timeout 40\n");
  ProxyAService* me = Init(Instance());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->cfg.nTimeout, 30);
  AService_Exit(me);
}

TEST_F(ServiceFrameTest, RefreshAfterTheMapFileWasDeletedKeepsTheRunningConfiguration) {
  WriteMap("t:Timeout 30\nt:Banner hello\nt:ConnLimits 127.0.0.1=1\nt:FailoverTimeout 3\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->cfg.nTimeout, 30);
  ConnCounter* pccBefore = me->pcc;
  fs::remove(dir / "SmtpProxyAService.cfg");

  AService_Refresh(me);
  EXPECT_GT(host.Count("SmtpProxy(" + Instance("t") + "): refreshing config\n", 1), 0);
  EXPECT_GT(host.Count("SmtpProxy(" + Instance("t") + "): done refreshing config\n", 3), 0);
  EXPECT_GT(host.Count("CField error: couldn't open MapFile file"), 0);
  EXPECT_GT(host.Count("SmtpProxy(" + Instance("t") +
                           "): refresh not applied: 2 fatal configuration problems, the running configuration stays\n",
                       1),
            0);
  // Without its file the configuration would be all defaults: the running one stays, texts and tables too.
  EXPECT_EQ(me->cfg.nTimeout, 30);
  EXPECT_STREQ(me->cfg.pszBanner, "hello");
  EXPECT_EQ(me->cfg.failoversec, 3u);
  EXPECT_STREQ(me->cfg.pszConnLimits, "127.0.0.1=1");
  EXPECT_EQ(me->pcc, pccBefore);
  AService_Exit(me);
}

// The configuration's level-1 lines on the host's log.
std::vector<std::string> ConfigLines(testsupport::CaptureLog& log) {
  std::vector<std::string> v;
  for (const auto& l : log.Entries()) {
    if (l.nLevel == 1 && (l.sText.rfind("Config error: ", 0) == 0 || l.sText.rfind("CField ", 0) == 0))
      v.push_back(l.sText);
  }
  return v;
}

TEST_F(ServiceFrameTest, EachConfigurationFaultGivesOneLineWithFileLineKeyAndWhatIsWrong) {
  const std::string file = (dir / "SmtpProxyAService.cfg").string();
  const std::string relay = "t:SmtpRelays 127.0.0.1:2525\nt:SmtpProxyPassword secret\n";
  struct Case {
    std::string text;
    std::vector<std::string> want;  // "@" stands for the file's name
    bool bModuleLog;                // the module log is a file and has the lines too
    int nInit = 0;                  // what AService_Init returns
  } cases[] = {
      {relay, {}, true},
      {relay + "t:SmtpRelay x\n", {"Config error: @ line 3: SmtpRelay: unknown key, did you mean SmtpRelays?"}, true},
      {relay + "t:timeuot 5\n", {"Config error: @ line 3: timeuot: unknown key, did you mean Timeout?"}, true},
      {relay + "t:Frobnicate 1\n", {"Config error: @ line 3: Frobnicate: unknown key"}, true},
      {"t:SmtpRelays a.example:notaport b.example:2525\nt:SmtpProxyPassword secret\n",
       {"Config error: @ line 1: SmtpRelays: relay \"a.example:notaport\" skipped: the port is not a number from 1 "
        "to 65535"},
       true},
      {"t:SmtpRelays a.example:99999\n",
       {"Config error: @ line 1: SmtpRelays: relay \"a.example:99999\" skipped: the port is not a number from 1 to "
        "65535",
        "Config error: @ line 1: SmtpRelays: no usable entry: no relay, every session is refused"},
       true, ASERVICE_INIT_BAD_CONFIG},
      {"t:Timeout 30\n", {"Config error: @: SmtpRelays: not set: no relay, every session is refused"}, true,
       ASERVICE_INIT_BAD_CONFIG},
      {relay + "t:Timeout abc\n", {"Config error: @ line 3: Timeout: \"abc\" is not a number, the default 1800 applies"},
       true},
      {relay + "t:Banner \"no end\n",
       {"CField warning: MapFile unterminated quote on line \"t:Banner \"no end\" (@ line 3), line skipped"}, true},
      {relay + "t Banner x\n", {"CField warning: MapFile syntax error on line \"t Banner x\" (@ line 3)"}, true},
      {relay + "t:LogDir /nonexistent/log\n",
       {"Config error: @ line 3: LogDir: /nonexistent/log: No such file or directory"}, false,
       ASERVICE_INIT_BAD_CONFIG},
      {"t:SmtpRelays 127.0.0.1:2525\n", {"Config error: @: SmtpProxyPassword: not set, XPEHLO is disabled"}, true},
      {"t:SmtpRelays 127.0.0.1:2525\nt:SmtpProxyPassword \"\"\n",
       {"Config error: @ line 2: SmtpProxyPassword: empty, XPEHLO is disabled: fill in the relays' secret"}, true},
      {"t:SmtpRelays xclient://127.0.0.1:2525\nt:SmtpProxyPassword \"\"\n",
       {"Config error: @ line 2: SmtpProxyPassword: empty: fill in a secret, or remove the line while no relay "
        "speaks xpehlo"},
       true},
      {"t:SmtpRelays xclient://127.0.0.1:2525\n", {}, true},
      {"t:SmtpRelays 127.0.0.1:2525\nt:SmtpRelayDialect proxy\n", {}, true},
      {"other:SmtpRelays 127.0.0.1:2525\n",
       {"Config error: @: no line of section t, defaults apply",
        "Config error: @: SmtpRelays: not set: no relay, every session is refused"},
       false, ASERVICE_INIT_BAD_CONFIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(dir / "log");
    fs::create_directories(dir / "log");
    host.Clear();
    WriteMap(c.text, "SmtpProxyAService.cfg", false);
    std::vector<std::string> want;
    for (std::string w : c.want) {
      for (size_t at; (at = w.find('@')) != std::string::npos;) w.replace(at, 1, file);
      want.push_back(w + "\n");
    }
    ProxyAService* me = Init(Instance("t"), c.nInit);
    ASSERT_EQ(me == nullptr, c.nInit != 0);
    EXPECT_EQ(ConfigLines(host), want);
    if (me != nullptr) AService_Exit(me);
    if (c.bModuleLog) {
      std::string log = Slurp(dir / "log" / ("SmtpProxy_" + Today() + ".log"));
      for (const std::string& w : want) EXPECT_NE(log.find(" " + w), std::string::npos) << log;
    }
  }
}

TEST_F(ServiceFrameTest, ARefreshChecksTheConfigurationAgain) {
  WriteMap("t:SmtpRelays 127.0.0.1:2525\nt:SmtpProxyPassword secret\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  EXPECT_TRUE(ConfigLines(host).empty());
  WriteMap("t:SmtpRelays 127.0.0.1:2525\nt:SmtpProxyPassword secret\nt:Timeout 1x\n");
  AService_Refresh(me);
  EXPECT_EQ(ConfigLines(host), std::vector<std::string>{"Config error: " + (dir / "SmtpProxyAService.cfg").string() +
                                                        " line 3: Timeout: \"1x\" is not a number, the default "
                                                        "1800 applies\n"});
  EXPECT_EQ(me->cfg.nTimeout, 1800);
  AService_Exit(me);
}

TEST_F(ServiceFrameTest, ACommaListDropsEmptyPiecesAndKeepsBlanks) {
  MemCx* pmcx = DbllMemCx_New(nullptr, 0);
  struct Case {
    const char* psz;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.1,,10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {",a, b,", {"a", " b"}},
      {"", {}},
      {nullptr, {}},
      {",,,", {}},
  };
  for (auto& c : cases) {
    char** apsz = ProxyAService_CommaList(pmcx, c.psz);
    std::vector<std::string> got;
    for (char** pp = apsz; *pp != nullptr; ++pp) got.emplace_back(*pp);
    EXPECT_EQ(got, c.want) << (c.psz ? c.psz : "(null)");
  }
  char sz[] = ",a,,bc,";
  EXPECT_EQ(strchop(sz, ","), 2);
  pmcx->Delete(pmcx);
}

TEST_F(ServiceFrameTest, TlsPortsFollowSslPortsOnlyWithSslEnableAndUsableTls) {
  ProxyAService me{};
  char* ports[] = {const_cast<char*>("465"), const_cast<char*>("10.0.0.1:587"), nullptr};
  me.cfg.apszSecurePorts = ports;
  struct Case {
    int bSecure, bSSLOK;
    const char* pszServer;
    int want;
  } cases[] = {
      {1, 1, "10.0.0.1:465", ASERVICE_PORT_TLS},          {1, 1, "10.0.0.2:465", ASERVICE_PORT_TLS},
      {1, 1, "10.0.0.1:587", ASERVICE_PORT_TLS},          {1, 1, "10.0.0.2:587", ASERVICE_PORT_PLAIN},
      {1, 1, "10.0.0.1:25", ASERVICE_PORT_PLAIN},         {0, 1, "10.0.0.1:465", ASERVICE_PORT_PLAIN},
      {1, 0, "10.0.0.1:465", ASERVICE_PORT_TLS_UNUSABLE}, {1, 0, "10.0.0.1:25", ASERVICE_PORT_PLAIN},
      {1, 1, "no-colon", ASERVICE_PORT_TLS_UNUSABLE},
  };
  for (auto& c : cases) {
    me.cfg.bSecure = c.bSecure;
    me.bSSLOK = c.bSSLOK;
    EXPECT_EQ(AService_DoSSL(&me, c.pszServer), c.want) << c.pszServer << " secure " << c.bSecure;
  }
  me.cfg.bSecure = 1;
  me.bSSLOK = 1;
  me.cfg.apszSecurePorts = nullptr;
  EXPECT_EQ(AService_DoSSL(&me, "10.0.0.1:465"), ASERVICE_PORT_PLAIN);
}

TEST_F(ServiceFrameTest, TwoInstancesWithTlsShareOneInitialisation) {
  fs::path tls = dir / "tls";
  std::string cmd = "bash " + std::string(getenv("SMTPPROXY_SOURCE_DIR")) + "/tests/fixtures/make-nss-db.sh " +
                    tls.string() + " >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // The first instance has a working database; the second names one that does
  // not exist, so it could only be usable by taking over the first one's result.
  WriteMap("a:SSLEnable yes\na:SSLCacheDir " + (tls / "db").string() + "\na:SSLCertNicknames server\n"
           "b:SSLEnable yes\nb:SSLCacheDir " + (dir / "nosuchdb").string() + "\n"
           "c:LogLevel 1\n");
  ProxyAService* a = Init(Instance("a"));
  ProxyAService* b = Init(Instance("b"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(HostDouble::nAllocCalls, 2);
  EXPECT_TRUE(a->bSSLOK);
  EXPECT_TRUE(b->bSSLOK);
  auto* psi = static_cast<ssl_safeinit*>(HostDouble::keys["sslinit"]);
  ASSERT_NE(psi, nullptr);
  EXPECT_TRUE(psi->did_init);
  // An instance without SSLEnable does not touch the record.
  ProxyAService* c = Init(Instance("c"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(HostDouble::nAllocCalls, 2);
  AService_Exit(c);
  AService_Exit(b);
  EXPECT_FALSE(psi->did_init);  // the first instance to exit cleans up
  AService_Exit(a);
}

}  // namespace

namespace {

// The published list, seen from the key store when the key changes.
AuthList* g_palWhenCleared = nullptr;
bool g_bOldListAliveWhenCleared = false;

int CountEntries(void* p, char*, char*, char*, AuthStat*) {
  ++*static_cast<int*>(p);
  return 1;
}

int PutKeyWatchingTheOldList(char* psz, void* p) {
  if (std::string(psz) == "authlist" && p == nullptr && g_palWhenCleared != nullptr) {
    // The list must still be usable here (ASan reports it otherwise).
    int n = 0;
    AuthList_AllByClientPort(g_palWhenCleared, CountEntries, &n);
    g_bOldListAliveWhenCleared = n == 1;
  }
  return HostDouble::PutKey(psz, p);
}

TEST_F(ServiceFrameTest, ARefreshThatDropsTheAuthListClearsTheKeyBeforeReleasingTheList) {
  WriteMap("t:AuthServiceTTL 300\nt:PreAuth yes\n");
  acb.AService_PutKey = PutKeyWatchingTheOldList;
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  ASSERT_NE(me->pal, nullptr);
  EXPECT_EQ(HostDouble::keys["authlist"], me->pal);
  AuthList_Authed(me->pal, const_cast<char*>("127.0.0.1:1000"), const_cast<char*>("127.0.0.1:110"),
                  const_cast<char*>("user"));
  g_palWhenCleared = me->pal;

  WriteMap("t:AuthServiceTTL -1\nt:PreAuth yes\n");
  AService_Refresh(me);
  EXPECT_EQ(me->pal, nullptr);
  EXPECT_EQ(HostDouble::keys["authlist"], nullptr);
  EXPECT_TRUE(g_bOldListAliveWhenCleared);
  g_palWhenCleared = nullptr;
  AService_Exit(me);
}

// Runs once, inside the next lookup of "authlist", after the value is read.
std::function<void()> g_fnInAuthListLookup;

int GetKeyWithAStepInside(char* psz, void** pp) {
  int nRv = HostDouble::GetKey(psz, pp);
  if (std::string(psz) == "authlist" && g_fnInAuthListLookup) std::exchange(g_fnInAuthListLookup, nullptr)();
  return nRv;
}

// A refresh on another thread while a reader has found the published list
// but holds no reference yet: the refresh's release must leave the list to
// the reader (ASan reports the reference taken on a freed list otherwise).
TEST_F(ServiceFrameTest, AListFoundUnderTheKeyOutlivesARefreshDuringTheLookup) {
  WriteMap("t:AuthServiceTTL 300\nt:PreAuth yes\nt:LogDir " + (dir / "log").string() + "\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  AuthList* palOld = me->pal;
  ASSERT_NE(palOld, nullptr);
  AuthList_Authed(palOld, const_cast<char*>("127.0.0.1:1000"), const_cast<char*>("127.0.0.1:110"),
                  const_cast<char*>("user"));
  acb.AService_GetKey = GetKeyWithAStepInside;
  std::thread thRefresh;
  std::promise<void> refreshed;
  g_fnInAuthListLookup = [&] {
    thRefresh = std::thread([&] {
      AService_Refresh(me);
      refreshed.set_value();
    });
    // Time enough for the refresh to finish, unless it waits for the reader.
    refreshed.get_future().wait_for(std::chrono::seconds(1));
  };

  AuthList* pal = AuthListKey_Get(&acb);
  EXPECT_EQ(pal, palOld);
  int n = 0;
  if (pal != nullptr) {
    AuthList_AllByClientPort(pal, CountEntries, &n);
    AuthList_Release(pal);
  }
  EXPECT_EQ(n, 1);
  thRefresh.join();
  EXPECT_NE(me->pal, palOld);
  EXPECT_EQ(HostDouble::keys["authlist"], me->pal);
  AService_Exit(me);
}

TEST_F(ServiceFrameTest, AuthListNeedsPreAuthAndIsNotPublishedWithoutIt) {
  WriteMap("t:AuthServiceTTL 300\nt:LogDir " + (dir / "log").string() + "\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->pal, nullptr);
  EXPECT_EQ(HostDouble::keys.count("authlist"), 0u);
  AService_Exit(me);
  std::string log = Slurp(dir / "log" / ("SmtpProxy_" + Today() + ".log"));
  EXPECT_NE(log.find("WARNING: Auth Service disabled since preauth is off.\n"), std::string::npos) << log;
}

// The POP module's list, published before or after this module starts, stays
// under the key through our refreshes and our exit; our own list comes back
// only once the POP module has withdrawn its list.
TEST_F(ServiceFrameTest, AnotherModulesAuthListIsNeverReplaced) {
  WriteMap("t:AuthServiceTTL 300\nt:PreAuth yes\n");
  for (bool bPopFirst : {true, false}) {
    SCOPED_TRACE(bPopFirst ? "POP module loaded first" : "POP module loaded last");
    AuthList* palPop = AuthList_New(600);
    if (bPopFirst) HostDouble::PutKey(const_cast<char*>("authlist"), palPop);
    ProxyAService* me = Init(Instance("t"));
    ASSERT_NE(me, nullptr);
    if (bPopFirst) {
      EXPECT_EQ(me->pal, nullptr);  // no list of ours beside the POP module's
    } else {
      ASSERT_NE(me->pal, nullptr);
      EXPECT_EQ(HostDouble::keys["authlist"], me->pal);
      HostDouble::PutKey(const_cast<char*>("authlist"), palPop);
    }
    EXPECT_EQ(HostDouble::keys["authlist"], palPop);

    AService_Refresh(me);
    EXPECT_EQ(HostDouble::keys["authlist"], palPop);
    EXPECT_EQ(me->pal, nullptr);
    AuthList* pal = AuthListKey_Get(&acb);
    EXPECT_EQ(pal, palPop);
    if (pal != nullptr) AuthList_Release(pal);

    // The POP module withdraws its list: the next refresh publishes ours.
    HostDouble::PutKey(const_cast<char*>("authlist"), nullptr);
    AuthList_Release(palPop);
    AService_Refresh(me);
    ASSERT_NE(me->pal, nullptr);
    EXPECT_EQ(HostDouble::keys["authlist"], me->pal);
    AService_Exit(me);
    EXPECT_EQ(HostDouble::keys["authlist"], nullptr);

    // Our exit leaves a list the POP module published in place.
    palPop = AuthList_New(600);
    me = Init(Instance("t"));
    ASSERT_NE(me, nullptr);
    HostDouble::PutKey(const_cast<char*>("authlist"), palPop);
    AService_Exit(me);
    EXPECT_EQ(HostDouble::keys["authlist"], palPop);
    HostDouble::PutKey(const_cast<char*>("authlist"), nullptr);
    AuthList_Release(palPop);
    HostDouble::keys.clear();
  }
}

TEST_F(ServiceFrameTest, ObjectsASessionHoldsOutliveTheRefreshThatReplacesThem) {
  WriteMap("t:ConnLimits 127.0.0.1=3\nt:BGMaxBadness 10\nt:LdapUrl ldap://127.0.0.1:1/o=x\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  // What a session takes at spawn.
  ConnCounter* pcc = me->pcc;
  BadGuysList* pbgl = me->pbgl;
  lpool_ctx* lpool = me->lpool;
  ConnCounter_AddRef(pcc);
  BadGuysList_AddRef(pbgl);
  lpool_addref(lpool);
  ConnCounter_IPIncr(pcc, "127.0.0.1");

  WriteMap("t:ConnLimits 127.0.0.1=7\n");
  AService_Refresh(me);
  EXPECT_NE(me->pcc, pcc);
  EXPECT_NE(me->pbgl, pbgl);
  EXPECT_NE(me->lpool, lpool);
  EXPECT_EQ(ConnCounter_Limit(me->pcc, "127.0.0.1"), 7);
  // The session's own objects still work (ASan would report freed memory).
  EXPECT_EQ(ConnCounter_Limit(pcc, "127.0.0.1"), 3);
  EXPECT_EQ(ConnCounter_Count(pcc, "127.0.0.1"), 1);
  EXPECT_EQ(BadGuysList_MakeWorse(pbgl, "10.0.0.1"), 2u);
  lpool_conf conf{};
  EXPECT_EQ(lpool_getconfig(lpool, &conf, 1), 0);
  // The session ends: its releases free the old objects (the leak checker
  // reports them otherwise).
  ConnCounter_IPDecr(pcc, "127.0.0.1");
  ConnCounter_Release(pcc);
  BadGuysList_Release(pbgl);
  lpool_release(lpool);
  AService_Exit(me);
}

// The rate table's counts carry over a refresh; its rates are the new ones,
// and a session's object from before keeps the old.
TEST_F(ServiceFrameTest, ARefreshReadsTheRatesAgainOverTheSameCounts) {
  WriteMap("t:ConnRateLimits default=1\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  ConnRate* pcr = me->pcr;
  ConnRate_AddRef(pcr);
  const uint64_t ullNow = ConnRate_Now();
  EXPECT_NE(ConnRate_Admit(pcr, "192.0.2.1", ullNow, nullptr), 0);

  WriteMap("t:ConnRateLimits default=2\n");
  AService_Refresh(me);
  EXPECT_NE(me->pcr, pcr);
  EXPECT_EQ(ConnRate_Limit(me->pcr, "192.0.2.1"), 2);
  EXPECT_EQ(ConnRate_Limit(pcr, "192.0.2.1"), 1);
  EXPECT_NE(ConnRate_Admit(me->pcr, "192.0.2.1", ullNow, nullptr), 0);  // the second of two
  EXPECT_EQ(ConnRate_Admit(me->pcr, "192.0.2.1", ullNow, nullptr), 0);
  EXPECT_EQ(ConnRate_Admit(pcr, "192.0.2.1", ullNow, nullptr), 0);

  // A refresh that is not applied keeps the running rates.
  WriteMap("t:ConnRateLimits default=9\nt:TCPAccess \"-ALL: 10.0.0.0/33\"\n");
  ConnRate* pcrRunning = me->pcr;
  AService_Refresh(me);
  EXPECT_EQ(me->pcr, pcrRunning);
  EXPECT_EQ(ConnRate_Limit(me->pcr, "192.0.2.1"), 2);
  ConnRate_Release(pcr);
  AService_Exit(me);
}

sockaddr_in Listening(const char* pszAddr, int nPort) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr(pszAddr);
  sa.sin_port = htons(static_cast<uint16_t>(nPort));
  return sa;
}

// A listening address of either family, as the host hands it to a spawn.
sockaddr_storage ListeningAt(const char* pszAddr, int nPort) {
  sockaddr_storage ss{};
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  if (inet_pton(AF_INET6, pszAddr, &sin6.sin6_addr) != 1) {
    reinterpret_cast<sockaddr_in&>(ss) = Listening(pszAddr, nPort);
    return ss;
  }
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(static_cast<uint16_t>(nPort));
  return ss;
}

// What a spawn on the listening address starts with, read as the spawn does.
struct Spawned {
  std::string sVDomain, sTCPAccess, sSearchFormat;
  std::vector<std::string> mailHostAttrs;
  int bPreAuth, bCRAMs, bClientLookup;
};

Spawned Spawn(ProxyAService* me, const char* pszAddr, int nPort) {
  sockaddr_storage ss = ListeningAt(pszAddr, nPort);
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);
  ErSpawnInfo info{};
  std::shared_lock lock(me->prlConfig);
  ProxyAService_FillErSpawnInfo(me, reinterpret_cast<sockaddr_in*>(&ss), pmcx, &info);
  const ErSettings& st = *info.pst;
  Spawned s{st.pszVDomain ? st.pszVDomain : "(null)", st.pszTCPAccess ? st.pszTCPAccess : "(null)",
            st.pszSearchFormat ? st.pszSearchFormat : "(null)", {}, st.bPreAuth, st.bCRAMs, st.clientlookup};
  for (char** pp = st.apszMailHostAttrs; pp != nullptr && *pp != nullptr; ++pp) s.mailHostAttrs.emplace_back(*pp);
  lock.unlock();
  pmcx->Delete(pmcx);
  return s;
}

TEST_F(ServiceFrameTest, AVirtualDomainsKeysReplaceTheConfigurationsByListeningAddress) {
  std::ofstream(dir / "vd.txt") << "vdmap dom1 10.0.0.1:25\n"
                                   "dom1:VDomain one.example\ndom1:DefaultDomain ignored.example\n"
                                   "dom1:PreAuth yes\ndom1:TCPAccess \"+ALL: 10.\"\n"
                                   "dom1:MailHostAttrs mailHost otherHost\ndom1:ClientLookup t\n"
                                   "dom2:IP 10.0.0.1\ndom2:PreAuth no\ndom2:CRAMs True\n"
                                   "dom3:IP 10.0.0.3\ndom3:DefaultDomain three.example\n"
                                   // IPv6 listening addresses, written in other spellings
                                   "dom6:IP [2001:DB8:0::1]:25\ndom6:VDomain six.example\ndom6:PreAuth no\n"
                                   "vdmap dom7 [2001:db8:0:0:0:0:0:7]\ndom7:VDomain seven.example\n";
  WriteMap("t:LogDir " + (dir / "log").string() + "\nt:LogLevel 3\nt:VirtualDomainFile " + (dir / "vd.txt").string() +
           "\nt:PreAuth yes\nt:TCPAccess \"+ALL: ALL\"\nt:SearchFormat (uid=%s)\nt:HostedDomains yes\n"
           "t:DefaultDomain cfg.example\nt:MailHostAttrs mailHost\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  ASSERT_NE(me->pvdmer, nullptr);
  struct Case {
    const char* pszAddr;
    int nPort;
    Spawned want;
  } cases[] = {
      {"10.0.0.1", 25, {"one.example", "+ALL: 10.", "(uid=%s)", {"mailHost", "otherHost"}, 1, 0, 1}},
      // no domain for the port: the address alone, a domain without a name
      {"10.0.0.1", 587, {"cfg.example", "+ALL: ALL", "(uid=%s)", {"mailHost"}, 0, 1, 0}},
      {"10.0.0.3", 25, {"three.example", "+ALL: ALL", "(uid=%s)", {"mailHost"}, 1, 0, 0}},
      {"10.0.0.9", 25, {"cfg.example", "+ALL: ALL", "(uid=%s)", {"mailHost"}, 1, 0, 0}},
      {"2001:db8::1", 25, {"six.example", "+ALL: ALL", "(uid=%s)", {"mailHost"}, 0, 0, 0}},
      {"2001:db8::1", 587, {"cfg.example", "+ALL: ALL", "(uid=%s)", {"mailHost"}, 1, 0, 0}},
      {"2001:db8::7", 25, {"seven.example", "+ALL: ALL", "(uid=%s)", {"mailHost"}, 1, 0, 0}},
      {"2001:db8::9", 25, {"cfg.example", "+ALL: ALL", "(uid=%s)", {"mailHost"}, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    Spawned got = Spawn(me, c.pszAddr, c.nPort);
    SCOPED_TRACE(std::string(c.pszAddr) + ":" + std::to_string(c.nPort));
    EXPECT_EQ(got.sVDomain, c.want.sVDomain);
    EXPECT_EQ(got.sTCPAccess, c.want.sTCPAccess);
    EXPECT_EQ(got.sSearchFormat, c.want.sSearchFormat);
    EXPECT_EQ(got.mailHostAttrs, c.want.mailHostAttrs);
    EXPECT_EQ(got.bPreAuth, c.want.bPreAuth);
    EXPECT_EQ(got.bCRAMs, c.want.bCRAMs);
    EXPECT_EQ(got.bClientLookup, c.want.bClientLookup);
  }
  AService_Exit(me);
  std::string log = Slurp(dir / "log" / ("SmtpProxy_" + Today() + ".log"));
  EXPECT_NE(log.find("Info: found VirtualDomain one.example for server port 10.0.0.1:25\n"), std::string::npos);
  EXPECT_NE(log.find("Info: found VirtualDomain (unnamed) for server port 10.0.0.1\n"), std::string::npos);
  EXPECT_NE(log.find("Info: found VirtualDomain three.example for server port 10.0.0.3\n"), std::string::npos);
  EXPECT_EQ(log.find("for server port 10.0.0.9"), std::string::npos);
  EXPECT_NE(log.find("Info: found VirtualDomain six.example for server port [2001:db8::1]:25\n"), std::string::npos);
  EXPECT_NE(log.find("Info: found VirtualDomain seven.example for server port [2001:db8::7]\n"), std::string::npos);
  EXPECT_EQ(log.find("for server port [2001:db8::9]"), std::string::npos);
}

// The settings a spawn hands its session, with the session's own reference.
ErSettings* SpawnedSettings(ProxyAService* me, const char* pszAddr, int nPort) {
  sockaddr_in sa = Listening(pszAddr, nPort);
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);
  ErSpawnInfo info{};
  std::shared_lock lock(me->prlConfig);
  ProxyAService_FillErSpawnInfo(me, &sa, pmcx, &info);
  ErSettings_AddRef(info.pst);  // as the session does, before the configuration lock goes
  lock.unlock();
  pmcx->Delete(pmcx);
  return info.pst;
}

// One settings record serves the sessions of the configuration, and one each
// domain's; a running session keeps its own through refreshes, applied or
// not (ASan reports a record freed under it, LSan one never freed).
TEST_F(ServiceFrameTest, ARunningSessionKeepsTheSettingsItStartedWith) {
  auto write = [&](const char* pszGen) {
    std::ofstream(dir / "vd.txt") << "vdmap dom 10.0.0.1:25\ndom:SearchFormat (dom" << pszGen << "=%s)\n";
    WriteMap("t:LogDir " + (dir / "log").string() + "\nt:VirtualDomainFile " + (dir / "vd.txt").string() +
             "\nt:SearchFormat (cfg" + pszGen + "=%s)\n");
  };
  write("1");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  ErSettings* pstCfg = SpawnedSettings(me, "10.0.0.9", 25);
  ErSettings* pstDom = SpawnedSettings(me, "10.0.0.1", 25);
  ErSettings* pstDomAgain = SpawnedSettings(me, "10.0.0.1", 25);
  EXPECT_EQ(pstCfg, me->pst);
  EXPECT_EQ(pstDomAgain, pstDom);
  EXPECT_STREQ(pstCfg->pszSearchFormat, "(cfg1=%s)");
  EXPECT_STREQ(pstDom->pszSearchFormat, "(dom1=%s)");

  write("2");
  AService_Refresh(me);
  ErSettings* pstCfg2 = SpawnedSettings(me, "10.0.0.9", 25);
  ErSettings* pstDom2 = SpawnedSettings(me, "10.0.0.1", 25);
  EXPECT_STREQ(pstCfg2->pszSearchFormat, "(cfg2=%s)");
  EXPECT_STREQ(pstDom2->pszSearchFormat, "(dom2=%s)");
  EXPECT_STREQ(pstCfg->pszSearchFormat, "(cfg1=%s)");
  EXPECT_STREQ(pstDom->pszSearchFormat, "(dom1=%s)");
  EXPECT_STREQ(pstDomAgain->pszSearchFormat, "(dom1=%s)");

  // A refresh that is not applied keeps the running settings.
  WriteMap("t:TCPAccess \"-ALL: 10.0.0.0/33\"\n");
  AService_Refresh(me);
  EXPECT_EQ(me->pst, pstCfg2);
  ErSettings* pstDom3 = SpawnedSettings(me, "10.0.0.1", 25);
  EXPECT_EQ(pstDom3, pstDom2);
  for (ErSettings* pst : {pstCfg, pstDom, pstDomAgain, pstCfg2, pstDom2, pstDom3}) ErSettings_Release(pst);
  AService_Exit(me);
}

TEST_F(ServiceFrameTest, AnUnreadableVirtualDomainFileLeavesTheFeatureOff) {
  WriteMap("t:LogDir " + (dir / "log").string() + "\nt:VirtualDomainFile " + (dir / "absent.txt").string() +
           "\nt:TCPAccess \"+ALL: ALL\"\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->pvdmer, nullptr);
  EXPECT_EQ(Spawn(me, "10.0.0.1", 25).sTCPAccess, "+ALL: ALL");
  AService_Exit(me);
}

// Spawns on two threads while refreshes swap the virtual-domain map: each
// spawn sees one whole file, the old or the new, and every old map is freed
// once (ASan and TSan watch the rest).
TEST_F(ServiceFrameTest, SpawnsDuringRefreshesSeeOneWholeVirtualDomainFile) {
  auto writeVD = [&](int n) {
    std::ofstream(dir / "vd.txt") << "vdmap dom 10.0.0.1:25\ndom:TCPAccess \"+ALL: gen" << n
                                  << "\"\ndom:SearchFormat \"+ALL: gen" << n << "\"\n";
  };
  writeVD(0);
  WriteMap("t:LogDir " + (dir / "log").string() + "\nt:VirtualDomainFile " + (dir / "vd.txt").string() + "\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  std::atomic<bool> bStop{false};
  std::atomic<int> nSpawns{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!bStop) {
        Spawned s = Spawn(me, "10.0.0.1", 25);
        EXPECT_EQ(s.sTCPAccess, s.sSearchFormat);
        EXPECT_EQ(s.sTCPAccess.rfind("+ALL: gen", 0), 0u) << s.sTCPAccess;
        ++nSpawns;
      }
    });
  }
  for (int n = 1; n <= 20; ++n) {
    writeVD(n);
    AService_Refresh(me);
    for (int nSeen = nSpawns; nSpawns < nSeen + 2;) std::this_thread::yield();
  }
  bStop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(Spawn(me, "10.0.0.1", 25).sTCPAccess, "+ALL: gen20");
  AService_Exit(me);
}

TEST_F(ServiceFrameTest, TheCertificateMapperNeedsStoreAdminAndClientCAs) {
  std::string sCommon = "t:LogDir " + (dir / "log").string() + "\nt:CertMapFile " + (dir / "certmap").string() + "\n";
  std::ofstream(dir / "certmap") << "certmap default x\n";
  WriteMap(sCommon + "t:StoreAdmin cn=admin\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->pcm, nullptr);
  // Credentials now, but no TLS layer to ask clients for certificates.
  WriteMap(sCommon + "t:StoreAdmin cn=admin\nt:StoreAdminPass secret\n");
  AService_Refresh(me);
  EXPECT_EQ(me->pcm, nullptr);
  AService_Exit(me);
  std::string log = Slurp(dir / "log" / ("SmtpProxy_" + Today() + ".log"));
  // Warned at start only.
  const std::string sWarning = "WARNING: Client Certs disabled since StoreAdmin is not set.\n";
  EXPECT_NE(log.find(sWarning), std::string::npos) << log;
  EXPECT_EQ(log.find(sWarning, log.find(sWarning) + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("no CAs found"), std::string::npos) << log;

  WriteMap(sCommon + "t:StoreAdmin cn=admin\nt:StoreAdminPass secret\n");
  me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->pcm, nullptr);
  AService_Exit(me);
  log = Slurp(dir / "log" / ("SmtpProxy_" + Today() + ".log"));
  EXPECT_NE(log.find("WARNING: Client Certs disabled since no CAs found.\n"), std::string::npos) << log;
}

TEST_F(ServiceFrameTest, ARefreshReplacesTheCertificateMapperWhileASessionHoldsTheOldOne) {
  fs::path tls = dir / "tls";
  std::string cmd = "bash " + std::string(getenv("SMTPPROXY_SOURCE_DIR")) + "/tests/fixtures/make-nss-db.sh " +
                    tls.string() + " >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string sMap = "t:SSLEnable yes\nt:SSLCacheDir " + (tls / "db").string() + "\nt:SSLCertNicknames server\n"
                     "t:StoreAdmin cn=admin\nt:StoreAdminPass secret\n";
  std::ofstream(dir / "certmap") << "certmap old x\n";
  WriteMap(sMap + "t:CertMapFile " + (dir / "certmap").string() + "\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  ASSERT_TRUE(me->bSSLOK);
  CertMapper* pcmOld = me->pcm;
  ASSERT_NE(pcmOld, nullptr);
  ASSERT_NE(pcmOld->pcmList, nullptr);
  EXPECT_STREQ(pcmOld->pcmList->pszName, "old");
  CertMapper_AddRef(pcmOld);  // a running session's reference

  std::ofstream(dir / "certmap") << "certmap new x\n";
  AService_Refresh(me);
  ASSERT_NE(me->pcm, nullptr);
  EXPECT_NE(me->pcm, pcmOld);
  EXPECT_STREQ(me->pcm->pcmList->pszName, "new");
  EXPECT_STREQ(pcmOld->pcmList->pszName, "old");  // ASan reports a freed mapper
  EXPECT_EQ(pcmOld->nRefs, 1);

  WriteMap(sMap);
  AService_Refresh(me);
  EXPECT_EQ(me->pcm, nullptr);
  CertMapper_Release(pcmOld);  // the session ends (the leak checker reports a lost one)
  AService_Exit(me);
}

// The certificate mapper a spawn on the listening address starts with (no
// reference of its own: the domain or the service holds it).
CertMapper* SpawnedMapper(ProxyAService* me, const char* pszAddr, int nPort, bool bAddRef = false) {
  sockaddr_in sa = Listening(pszAddr, nPort);
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);
  ErSpawnInfo info{};
  std::shared_lock lock(me->prlConfig);
  ProxyAService_FillErSpawnInfo(me, &sa, pmcx, &info);
  // As the session does, before the configuration lock goes.
  if (bAddRef && info.pcm != nullptr) CertMapper_AddRef(info.pcm);
  lock.unlock();
  pmcx->Delete(pmcx);
  return info.pcm;
}

std::string MapName(CertMapper* pcm) {
  if (pcm == nullptr) return "(none)";
  return pcm->pcmList != nullptr ? pcm->pcmList->pszName : "(empty)";
}

TEST_F(ServiceFrameTest, ADomainsCertMapGivesItsAddressesAMapperOfTheirOwn) {
  fs::path tls = dir / "tls";
  std::string cmd = "bash " + std::string(getenv("SMTPPROXY_SOURCE_DIR")) + "/tests/fixtures/make-nss-db.sh " +
                    tls.string() + " >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::ofstream(dir / "certmap") << "certmap cfg x\n";
  std::ofstream(dir / "dom1.map") << "certmap dom1 x\n";
  std::ofstream(dir / "vd.txt") << "vdmap dom1 10.0.0.1:25\ndom1:CertMap " << (dir / "dom1.map").string() << "\n"
                                << "dom2:IP 10.0.0.2\ndom2:CertMap " << (dir / "dom2.map").string() << "\n"
                                << "dom3:IP 10.0.0.3\ndom3:TCPAccess \"+ALL: ALL\"\n";
  WriteMap("t:SSLEnable yes\nt:SSLCacheDir " + (tls / "db").string() + "\nt:SSLCertNicknames server\n"
           "t:StoreAdmin cn=admin\nt:StoreAdminPass secret\nt:CertMapFile " + (dir / "certmap").string() +
           "\nt:VirtualDomainFile " + (dir / "vd.txt").string() + "\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  ASSERT_NE(me->pcm, nullptr);

  CertMapper* pcmDom1 = SpawnedMapper(me, "10.0.0.1", 25);
  EXPECT_EQ(MapName(pcmDom1), "dom1");
  EXPECT_EQ(pcmDom1->nRefs, 1);  // the domain's
  // Made once: later spawns of the domain share it.
  EXPECT_EQ(SpawnedMapper(me, "10.0.0.1", 25), pcmDom1);
  EXPECT_EQ(pcmDom1->nRefs, 1);
  // Another port of the address, another address, a domain without CertMap:
  // the configuration's.
  EXPECT_EQ(SpawnedMapper(me, "10.0.0.1", 587), me->pcm);
  EXPECT_EQ(SpawnedMapper(me, "10.0.0.9", 25), me->pcm);
  EXPECT_EQ(SpawnedMapper(me, "10.0.0.3", 25), me->pcm);
  // A file that cannot be read: no certificate login for the domain, and the
  // next spawn reads it again.
  EXPECT_EQ(SpawnedMapper(me, "10.0.0.2", 25), nullptr);
  std::ofstream(dir / "dom2.map") << "certmap dom2 x\n";
  EXPECT_EQ(MapName(SpawnedMapper(me, "10.0.0.2", 25)), "dom2");
  AService_Exit(me);  // the leak checker reports a domain mapper left behind
}

// The system call the thread is blocked in, or -1 while it runs.
long BlockedIn(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string s;
  in >> s;
  if (s.empty() || s == "running") return -1;
  return std::strtol(s.c_str(), nullptr, 10);
}

// The domain's map file is a FIFO: the first spawn to read it blocks in its
// open until the test writes, with the association lock held. Once both
// spawns are blocked (in that open, or the second on the lock), the file is
// fed until both are done. Without the lock both would be in the open and
// each would make a mapper of its own.
TEST_F(ServiceFrameTest, TwoSimultaneousFirstSpawnsOfADomainMakeOneMapper) {
  fs::path fifo = dir / "dom.map";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir / "vd.txt") << "vdmap dom 10.0.0.1:25\ndom:CertMap " << fifo.string() << "\n";
  WriteMap("t:VirtualDomainFile " + (dir / "vd.txt").string() + "\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);

  std::atomic<pid_t> atid[2] = {0, 0};
  std::atomic<int> nDone{0};
  CertMapper* apcm[2] = {nullptr, nullptr};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      atid[i] = static_cast<pid_t>(syscall(SYS_gettid));
      apcm[i] = SpawnedMapper(me, "10.0.0.1", 25);
      ++nDone;
    });
  }
  auto inPlace = [](long n) { return n == SYS_openat || n == SYS_open || n == SYS_futex; };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the spawns never blocked";
    if (atid[0] != 0 && atid[1] != 0) {
      long n0 = BlockedIn(atid[0]), n1 = BlockedIn(atid[1]);
      bool bOneOpens = n0 == SYS_openat || n1 == SYS_openat || n0 == SYS_open || n1 == SYS_open;
      if (bOneOpens && inPlace(n0) && inPlace(n1)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A writer opens only while a reader waits; each reader gets the file once.
  while (nDone < 2) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      const char szMap[] = "certmap dom x\n";
      ASSERT_EQ(write(fd, szMap, sizeof szMap - 1), static_cast<ssize_t>(sizeof szMap - 1));
      close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(apcm[0], nullptr);
  EXPECT_EQ(apcm[0], apcm[1]);
  EXPECT_EQ(MapName(SpawnedMapper(me, "10.0.0.1", 25)), "dom");
  AService_Exit(me);
}

// Sessions on two threads take the domain's mapper, use it after the spawn
// and let it go, while refreshes replace the virtual-domain file and with it
// the domain and its mapper: each session reads one whole mapper to its end
// (ASan reports a freed one, TSan a race, the leak checker one left behind).
TEST_F(ServiceFrameTest, SessionsKeepTheirDomainsMapperAcrossRefreshes) {
  auto writeGen = [&](int n) {
    std::ofstream(dir / ("dom" + std::to_string(n) + ".map")) << "certmap gen" << n << " x\n";
    std::ofstream(dir / "vd.txt") << "vdmap dom 10.0.0.1:25\ndom:CertMap "
                                  << (dir / ("dom" + std::to_string(n) + ".map")).string() << "\n";
  };
  writeGen(0);
  WriteMap("t:VirtualDomainFile " + (dir / "vd.txt").string() + "\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  std::atomic<bool> bStop{false};
  std::atomic<int> nSessions{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!bStop) {
        CertMapper* pcm = SpawnedMapper(me, "10.0.0.1", 25, true);
        ASSERT_NE(pcm, nullptr);
        std::string sName = MapName(pcm);
        std::this_thread::yield();  // a refresh may come now
        EXPECT_EQ(MapName(pcm), sName);
        EXPECT_EQ(sName.rfind("gen", 0), 0u) << sName;
        CertMapper_Release(pcm);
        ++nSessions;
      }
    });
  }
  for (int n = 1; n <= 20; ++n) {
    writeGen(n);
    AService_Refresh(me);
    for (int nSeen = nSessions; nSessions < nSeen + 2;) std::this_thread::yield();
  }
  // A session still running at the last refresh.
  CertMapper* pcmHeld = SpawnedMapper(me, "10.0.0.1", 25, true);
  bStop = true;
  for (auto& t : threads) t.join();
  writeGen(21);
  AService_Refresh(me);
  EXPECT_EQ(MapName(pcmHeld), "gen20");
  EXPECT_EQ(pcmHeld->nRefs, 1);
  EXPECT_EQ(MapName(SpawnedMapper(me, "10.0.0.1", 25)), "gen21");
  CertMapper_Release(pcmHeld);
  AService_Exit(me);
}

// A directory on a TLS port that accepts connections, reads the client's
// hello and never answers it; it counts the connections whose first bytes
// came and those the client has closed.
// The module gives the pool the URL's host only, so the directory listens on
// the ldaps port of a loopback address of this process's own (binding it
// needs the right to bind ports below 1024).
struct StalledDirectory {
  int fd = -1;
  std::string sAddr;
  std::atomic<int> nHellos{0}, nClosed{0};
  std::atomic<bool> bStop{false};
  std::thread th;
  bool Listening() const { return th.joinable(); }
  StalledDirectory() {
    sAddr = "127.211." + std::to_string((getpid() >> 8) & 0xff) + "." + std::to_string((getpid() & 0xff) | 1);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int nOne = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    sockaddr_in sa = ::Listening(sAddr.c_str(), 636);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) return;
    th = std::thread([this] {
      while (!bStop) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        bool bFirst = true;
        while (recv(c, buf, sizeof buf, 0) > 0) {
          if (bFirst) ++nHellos;
          bFirst = false;
        }
        close(c);
        ++nClosed;
      }
    });
  }
  ~StalledDirectory() {
    bStop = true;
    shutdown(fd, SHUT_RDWR);
    if (th.joinable()) th.join();
    close(fd);
  }
};

bool WaitFor(const std::function<bool()>& cond) {
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < limit; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (cond()) return true;
  }
  return cond();
}

// A session's directory search: its pool reference and a search on its own
// dispatcher; ending it deletes the dispatcher (which cancels the search)
// and lets go of the pool.
struct DirectorySession {
  lpool_ctx* pool;
  GDisp* pgd;
  MemCx* pmcx = DbllMemCx_New(nullptr, 0);
  lpool_result* result = nullptr;
  std::atomic<int> nCalls{0};
  DirectorySession(ProxyAService* me, GDispCx* pgdc) : pool(me->lpool), pgd(GDisp_New(pgdc)) {
    lpool_addref(pool);
    lpool_search(pool, &result, 0, "o=internet", 2, "(uid=alice)", nullptr, nullptr, pmcx, pgd, Done, this);
  }
  static void Done(void* p) { ++static_cast<DirectorySession*>(p)->nCalls; }
  ~DirectorySession() {
    GDisp_Delete(pgd);
    lpool_release(pool);
    pmcx->Delete(pmcx);
  }
};

// The directory's TLS handshake stalls (the operation timeout is an hour),
// with the pool's protocol lines going to the module log: a refresh and then
// the module's exit, each while a session waits on the handshake, close the
// directory connection as soon as nothing needs it any more, and leave
// nothing behind (the sanitizer builds check).
TEST_F(ServiceFrameTest, ARefreshAndTheExitDuringAStalledDirectoryHandshake) {
  StalledDirectory ldap;
  if (!ldap.Listening()) GTEST_SKIP() << "cannot listen on " << ldap.sAddr << ":636";
  WriteMap("t:LdapUrl ldaps://" + ldap.sAddr + "/o=internet\nt:LDAPTimeout 3600\nt:DebugKeys ldap\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  std::thread runner([this] { GDispCx_Run(pgdc); });
  auto stopRunner = [&] {
    if (!runner.joinable()) return;
    GDispCx_Stop(pgdc);
    runner.join();
  };

  auto first = std::make_unique<DirectorySession>(me, pgdc);
  EXPECT_TRUE(WaitFor([&] { return ldap.nHellos == 1; }));
  AService_Refresh(me);  // the session keeps the old pool
  EXPECT_EQ(ldap.nClosed, 0);
  first.reset();
  EXPECT_TRUE(WaitFor([&] { return ldap.nClosed == 1; }));

  // As at the host's exit: the threads stop, the sessions end, the module
  // goes.
  auto second = std::make_unique<DirectorySession>(me, pgdc);
  EXPECT_TRUE(WaitFor([&] { return ldap.nHellos == 2; }));
  stopRunner();
  EXPECT_EQ(second->nCalls, 0);
  second.reset();
  AService_Exit(me);
  EXPECT_TRUE(WaitFor([&] { return ldap.nClosed == 2; }));
}

TEST_F(ServiceFrameTest, TheDirectoryDownDoesNotStopTheStart) {
  WriteMap("t:LdapUrl ldap://127.0.0.1:1/o=internet\n");
  ProxyAService* me = Init(Instance("t"));
  ASSERT_NE(me, nullptr);
  EXPECT_NE(me->lpool, nullptr);
  EXPECT_NE(me->dmap, nullptr);
  AService_Exit(me);
}

}  // namespace
