// The session-ticket keys and their schedule. NSS protects tickets (and its
// other self-encrypted data) with symmetric keys it makes itself and wraps
// with an RSA key pair; SSL_SetSessionTicketKeyPair is the one public way
// to change them while the process runs. Giving NSS a new pair makes it
// generate new ticket keys, after which tickets issued before no longer
// decrypt and their clients make a full handshake, which issues a new ticket.
//
// The pair is due each policy.nTicketKeySeconds; it is replaced by the first
// server socket set up after that (RotateTicketKeysIfDue), so no timer is
// needed and no ticket outlives its key's period by more than the time to
// the next handshake, which is the first one that could present it.
#include <pk11pub.h>
#include <ssl.h>

#include <chrono>
#include <mutex>

#include "NssError.h"
#include "NssServer.h"

namespace tls {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Caller holds st.mtxTicketKeys.
bool NewPair(State& st, std::string* psErr) {
  PK11SlotInfo* pSlot = PK11_GetInternalSlot();
  if (!pSlot) {
    *psErr = PrErrorText(PR_GetError());
    return false;
  }
  PK11RSAGenParams params{2048, 65537};
  SECKEYPublicKey* pPub = nullptr;
  // A session object of the internal token: never written to the database.
  SECKEYPrivateKey* pPriv =
      PK11_GenerateKeyPair(pSlot, CKM_RSA_PKCS_KEY_PAIR_GEN, &params, &pPub, PR_FALSE, PR_TRUE, nullptr);
  PK11_FreeSlot(pSlot);
  if (!pPriv || SSL_SetSessionTicketKeyPair(pPub, pPriv) != SECSuccess) {
    *psErr = PrErrorText(PR_GetError());
    if (pPriv) SECKEY_DestroyPrivateKey(pPriv);
    if (pPub) SECKEY_DestroyPublicKey(pPub);
    return false;
  }
  // NSS keeps references of its own.
  if (st.pTicketPriv) SECKEY_DestroyPrivateKey(st.pTicketPriv);
  if (st.pTicketPub) SECKEY_DestroyPublicKey(st.pTicketPub);
  st.pTicketPriv = pPriv;
  st.pTicketPub = pPub;
  return true;
}

}  // namespace

bool StartTicketKeys(State& st, const Warner& warn) {
  st.nTicketKeyDueMs = 0;
  if (!st.policy.bTickets) return true;
  std::lock_guard lk(st.mtxTicketKeys);
  std::string sErr;
  if (!NewPair(st, &sErr)) {
    warn("TLS: cannot make the session ticket keys: " + sErr);
    return false;
  }
  st.nTicketKeyDueMs = NowMs() + int64_t{st.policy.nTicketKeySeconds} * 1000;
  return true;
}

void RotateTicketKeysIfDue(State& st) {
  const int64_t nDue = st.nTicketKeyDueMs.load(std::memory_order_relaxed);
  if (nDue == 0 || NowMs() < nDue) return;
  std::lock_guard lk(st.mtxTicketKeys);
  const int64_t nNow = NowMs();
  if (st.nTicketKeyDueMs.load() == 0 || nNow < st.nTicketKeyDueMs.load()) return;  // another socket did it
  std::string sErr;
  // Should NSS refuse a new pair, the running keys stay and it is tried
  // again one period later rather than at every handshake.
  NewPair(st, &sErr);
  st.nTicketKeyDueMs = nNow + int64_t{st.policy.nTicketKeySeconds} * 1000;
}

void StopTicketKeys(State& st) {
  std::lock_guard lk(st.mtxTicketKeys);
  st.nTicketKeyDueMs = 0;
  if (st.pTicketPriv) SECKEY_DestroyPrivateKey(st.pTicketPriv);
  if (st.pTicketPub) SECKEY_DestroyPublicKey(st.pTicketPub);
  st.pTicketPriv = nullptr;
  st.pTicketPub = nullptr;
}

}  // namespace tls
