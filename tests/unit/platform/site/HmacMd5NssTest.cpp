// The digest leaves NSS's state alone: it does not initialise NSS, and a
// database opened before or after it (an init context as the TLS layer makes,
// or NSS_Init) keeps its certificates visible by nickname. Process-wide NSS
// state, so this runs in a process of its own.
#include <cert.h>
#include <gtest/gtest.h>
#include <nss.h>
#include <pk11pub.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/HmacMd5.h"

namespace {

bool JefeDigestOk() {
  HMAC_MD5_CTX ctx;
  hmac_md5_init(&ctx, "Jefe", 4);
  MD5Update(&ctx, "what do ya want for nothing?", 28);
  unsigned char ab[16];
  static const unsigned char kWant[16] = {0x75, 0x0c, 0x78, 0x3e, 0x6a, 0xb0, 0xb5, 0x03,
                                          0xea, 0xa8, 0x6e, 0x31, 0x0a, 0x5d, 0xb7, 0x38};
  return hmac_md5_final(ab, &ctx) == 0 && memcmp(ab, kWant, 16) == 0;
}

bool FindProbe() {
  CERTCertificate* pCert = PK11_FindCertFromNickname("probe", nullptr);
  if (pCert != nullptr) CERT_DestroyCertificate(pCert);
  return pCert != nullptr;
}

TEST(HmacMd5Nss, DigestAndDatabaseSideBySide) {
  char acDir[] = "/tmp/hmacnss-XXXXXX";
  ASSERT_NE(mkdtemp(acDir), nullptr);
  std::string sDir = acDir;
  std::string sMake = "certutil -N -d sql:" + sDir + " --empty-password >/dev/null 2>&1 && "
                      "certutil -S -n probe -s CN=probe -x -t CT,, -k rsa -g 1024 -z /dev/null -d sql:" +
                      sDir + " >/dev/null 2>&1";
  if (system(sMake.c_str()) != 0) GTEST_SKIP() << "certutil could not make a database";
  std::string sDb = "sql:" + sDir;

  ASSERT_FALSE(NSS_IsInitialized());
  EXPECT_TRUE(JefeDigestOk());
  EXPECT_FALSE(NSS_IsInitialized());

  // The TLS layer's way: an init context of its own.
  NSSInitContext* pTls =
      NSS_InitContext(sDb.c_str(), "", "", SECMOD_DB, nullptr, NSS_INIT_READONLY | NSS_INIT_NOROOTINIT);
  ASSERT_NE(pTls, nullptr);
  EXPECT_TRUE(FindProbe());
  EXPECT_TRUE(JefeDigestOk());
  EXPECT_TRUE(FindProbe());
  EXPECT_EQ(NSS_ShutdownContext(pTls), SECSuccess);
  EXPECT_FALSE(NSS_IsInitialized());
  EXPECT_TRUE(JefeDigestOk());

  // The classic way.
  ASSERT_EQ(NSS_Init(sDb.c_str()), SECSuccess);
  EXPECT_TRUE(FindProbe());
  EXPECT_TRUE(JefeDigestOk());
  EXPECT_EQ(NSS_Shutdown(), SECSuccess);
  EXPECT_TRUE(JefeDigestOk());

  std::string sClean = "rm -rf " + sDir;
  EXPECT_EQ(system(sClean.c_str()), 0);
}

}  // namespace
