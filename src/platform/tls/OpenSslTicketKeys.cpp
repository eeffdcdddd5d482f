// The session-ticket key ring of the OpenSSL engine.
// The ring's mtx guards its keys and schedule; the ticket callback takes it
// from any dispatcher thread.
#include "platform/tls/OpenSslTicketKeys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

namespace tls {

namespace {

// The ticket's key name, its AES-256-CBC key and its HMAC-SHA256 key, as
// OpenSSL's own ticket format uses them.
struct TicketKey {
  unsigned char abName[16];
  unsigned char abAes[32];
  unsigned char abHmac[32];
};

constexpr size_t kRing = 3;  // the newest key and the two before it

using Clock = std::chrono::steady_clock;

struct Ring {
  std::mutex mtx;  // guards everything below
  std::deque<TicketKey> keys;  // newest first
  Clock::duration lifetime{};
  Clock::time_point tNext{};  // when the next key becomes the newest
  bool bOn = false;
};

Ring& TheRing() {
  static Ring r;
  return r;
}

void Wipe(TicketKey* p) { OPENSSL_cleanse(p, sizeof *p); }

bool NewKey(TicketKey* p) {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(p), sizeof *p) == 1) return true;
  Wipe(p);
  return false;
}

void DropAll(Ring& r) {
  for (TicketKey& k : r.keys) Wipe(&k);
  r.keys.clear();
}

// Brings the ring up to now: one new key per lifetime gone by, the oldest
// beyond the ring wiped. A key that cannot be made leaves the ring as it
// was, to be tried again at the next ticket. Caller holds r.mtx.
void Rotate(Ring& r) {
  const Clock::time_point tNow = Clock::now();
  if (r.keys.empty()) r.tNext = tNow;
  for (size_t n = 0; tNow >= r.tNext; ++n) {
    // After a long quiet spell every old key has gone out of the ring.
    if (n == kRing) {
      const auto nSkipped = (tNow - r.tNext) / r.lifetime;
      r.tNext += nSkipped * r.lifetime;
    }
    TicketKey k;
    if (!NewKey(&k)) return;
    r.keys.push_front(k);
    Wipe(&k);
    while (r.keys.size() > kRing) {
      Wipe(&r.keys.back());
      r.keys.pop_back();
    }
    r.tNext += r.lifetime;
  }
}

bool SetKeys(const TicketKey& k, unsigned char* pbIv, EVP_CIPHER_CTX* pCipher, EVP_MAC_CTX* pMac, int nEncrypt) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(k.abHmac), sizeof k.abHmac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(pMac, params) != 1) return false;
  return nEncrypt ? EVP_EncryptInit_ex(pCipher, EVP_aes_256_cbc(), nullptr, k.abAes, pbIv) == 1
                  : EVP_DecryptInit_ex(pCipher, EVP_aes_256_cbc(), nullptr, k.abAes, pbIv) == 1;
}

}  // namespace

void TicketKeys_Start(uint32_t nLifetimeSeconds) {
  Ring& r = TheRing();
  std::lock_guard lk(r.mtx);
  DropAll(r);
  r.lifetime = std::chrono::seconds(nLifetimeSeconds > 0 ? nLifetimeSeconds : 1);
  r.bOn = true;
}

void TicketKeys_Stop() {
  Ring& r = TheRing();
  std::lock_guard lk(r.mtx);
  DropAll(r);
  r.bOn = false;
}

int TicketKeys_Callback(SSL*, unsigned char* pbName, unsigned char* pbIv, EVP_CIPHER_CTX* pCipher,
                        EVP_MAC_CTX* pMac, int nEncrypt) {
  Ring& r = TheRing();
  std::lock_guard lk(r.mtx);
  if (!r.bOn) return 0;
  Rotate(r);
  if (r.keys.empty()) return 0;  // no ticket, or a full handshake
  if (nEncrypt) {
    const TicketKey& k = r.keys.front();
    if (RAND_bytes(pbIv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    std::memcpy(pbName, k.abName, sizeof k.abName);
    return SetKeys(k, pbIv, pCipher, pMac, 1) ? 1 : -1;
  }
  for (size_t i = 0; i < r.keys.size(); ++i) {
    const TicketKey& k = r.keys[i];
    if (CRYPTO_memcmp(pbName, k.abName, sizeof k.abName) != 0) continue;
    if (!SetKeys(k, pbIv, pCipher, pMac, 0)) return -1;
    // Opened with an older key: the client gets a ticket under the newest.
    return i == 0 ? 1 : 2;
  }
  return 0;  // unknown or dropped key: a full handshake
}

}  // namespace tls
