// Keys passed from NSS to OpenSSL: the key OpenSSL ends up with is the one
// NSS holds (its public half matches), for each key type a server may have.
#include <cert.h>
#include <gtest/gtest.h>
#include <keyhi.h>
#include <pk11pub.h>
#include <secoid.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "platform/ASockSSL.h"
#include "TlsHelpers.h"
#include "platform/tls/NssKeyExport.h"

using namespace tlstest;

namespace {

struct KeyCase {
  const char* pszName;
  CK_MECHANISM_TYPE mech;  // CKM_RSA_PKCS_KEY_PAIR_GEN or CKM_EC_KEY_PAIR_GEN
  SECOidTag curve;         // EC only
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.pszName; }

// The DER SubjectPublicKeyInfo of an OpenSSL key.
std::string SpkiOf(EVP_PKEY* p) {
  unsigned char* pDer = nullptr;
  int n = i2d_PUBKEY(p, &pDer);
  std::string s = n > 0 ? std::string(reinterpret_cast<char*>(pDer), static_cast<size_t>(n)) : std::string();
  OPENSSL_free(pDer);
  return s;
}

std::string SpkiOf(SECKEYPublicKey* p) {
  SECItem* pDer = SECKEY_EncodeDERSubjectPublicKeyInfo(p);
  if (!pDer) return std::string();
  std::string s(reinterpret_cast<char*>(pDer->data), pDer->len);
  SECITEM_FreeItem(pDer, PR_TRUE);
  return s;
}

class NssKeyExport : public ::testing::TestWithParam<KeyCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs::Get().Ok());
    ASSERT_NE(InitServer(&m_warn), 0);
  }
  void TearDown() override { ASockSSL_Cleanup(); }
  Warnings m_warn;
};

// A key pair made in NSS now (a session key, sensitive and extractable, as
// the database's keys are), its public half.
SECKEYPrivateKey* MakeKey(const KeyCase& c, SECKEYPublicKey** ppPub) {
  PK11SlotInfo* pSlot = PK11_GetInternalKeySlot();
  PK11RSAGenParams rsa{2048, 65537};
  SECItem* pParams = nullptr;
  void* pv = &rsa;
  if (c.mech == CKM_EC_KEY_PAIR_GEN) {
    SECOidData* pOid = SECOID_FindOIDByTag(c.curve);
    pParams = SECITEM_AllocItem(nullptr, nullptr, pOid->oid.len + 2);
    pParams->data[0] = SEC_ASN1_OBJECT_ID;
    pParams->data[1] = static_cast<unsigned char>(pOid->oid.len);
    memcpy(pParams->data + 2, pOid->oid.data, pOid->oid.len);
    pv = pParams;
  }
  SECKEYPrivateKey* pKey = PK11_GenerateKeyPairWithFlags(pSlot, c.mech, pv, ppPub,
                                                         PK11_ATTR_SESSION | PK11_ATTR_SENSITIVE |
                                                             PK11_ATTR_EXTRACTABLE | PK11_ATTR_PRIVATE,
                                                         nullptr);
  if (pParams) SECITEM_FreeItem(pParams, PR_TRUE);
  PK11_FreeSlot(pSlot);
  return pKey;
}

TEST_P(NssKeyExport, OpenSslGetsTheKeyNssHolds) {
  SECKEYPublicKey* pPub = nullptr;
  SECKEYPrivateKey* pKey = MakeKey(GetParam(), &pPub);
  ASSERT_NE(pKey, nullptr);
  std::string sErr;
  EVP_PKEY* p = tls::ExportKey(pKey, &sErr);
  ASSERT_NE(p, nullptr) << sErr;
  EXPECT_EQ(SpkiOf(p), SpkiOf(pPub));
  EXPECT_EQ(EVP_PKEY_get_bits(p), static_cast<int>(SECKEY_PublicKeyStrengthInBits(pPub)));
  EVP_PKEY_free(p);
  SECKEY_DestroyPublicKey(pPub);
  SECKEY_DestroyPrivateKey(pKey);
}

INSTANTIATE_TEST_SUITE_P(Keys, NssKeyExport,
                         ::testing::Values(KeyCase{"Rsa2048", CKM_RSA_PKCS_KEY_PAIR_GEN, SEC_OID_UNKNOWN},
                                           KeyCase{"EcP256", CKM_EC_KEY_PAIR_GEN, SEC_OID_ANSIX962_EC_PRIME256V1},
                                           KeyCase{"EcP384", CKM_EC_KEY_PAIR_GEN, SEC_OID_SECG_EC_SECP384R1}),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.pszName); });

// The database's own server key and certificate: the pair OpenSSL serves with.
TEST_F(NssKeyExport, TheDatabasesServerKeyMatchesItsCertificate) {
  CERTCertificate* pCert = PK11_FindCertFromNickname("server", nullptr);
  ASSERT_NE(pCert, nullptr);
  SECKEYPrivateKey* pKey = PK11_FindKeyByAnyCert(pCert, nullptr);
  ASSERT_NE(pKey, nullptr);
  std::string sErr;
  EVP_PKEY* p = tls::ExportKey(pKey, &sErr);
  ASSERT_NE(p, nullptr) << sErr;
  X509* px = nullptr;
  STACK_OF(X509)* pChain = nullptr;
  ASSERT_TRUE(tls::ExportChain(pCert, &px, &pChain, &sErr)) << sErr;
  EXPECT_EQ(X509_check_private_key(px, p), 1);
  // Signed by the test CA, a root: roots stay out of the chain sent.
  EXPECT_EQ(sk_X509_num(pChain), 0);
  sk_X509_pop_free(pChain, X509_free);
  X509_free(px);
  EVP_PKEY_free(p);
  SECKEY_DestroyPrivateKey(pKey);
  CERT_DestroyCertificate(pCert);
}

}  // namespace
