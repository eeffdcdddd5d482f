// HMAC-MD5 on freebl's raw hash. The context is the caller's; the only shared
// state is the library's one-time initialisation (a function-local static).
#include "platform/HmacMd5.h"

#include <hasht.h>

#include <cstring>

extern "C" {
#include <nsslowhash.h>
}

namespace {

constexpr int kBlock = 64;
constexpr unsigned int kDigest = 16;

// The raw hash library's context: set up once, kept for the process (it is a
// static of the library; shutting it down gives nothing back).
NSSLOWInitContext* LowContext() {
  // A function static is initialised once even with several threads. A null result is kept as
  // well, so a failed start is not tried again.
  static NSSLOWInitContext* const pInit = NSSLOW_Init();
  return pInit;
}

NSSLOWHASHContext* BeginMd5(const unsigned char* pPad) {
  NSSLOWInitContext* pInit = LowContext();
  NSSLOWHASHContext* pctx = pInit != nullptr ? NSSLOWHASH_NewContext(pInit, HASH_AlgMD5) : nullptr;
  if (pctx == nullptr) return nullptr;
  NSSLOWHASH_Begin(pctx);
  NSSLOWHASH_Update(pctx, pPad, kBlock);
  return pctx;
}

// Destroys the context whatever the outcome, so the caller must not use it afterwards.
bool EndMd5(NSSLOWHASHContext* pctx, unsigned char* pOut) {
  unsigned int nLen = 0;
  NSSLOWHASH_End(pctx, pOut, &nLen, kDigest);
  NSSLOWHASH_Destroy(pctx);
  return nLen == kDigest;
}

}  // namespace

void hmac_md5_init(HMAC_MD5_CTX* ctx, const void* pKey, int nKeyLength) {
  ctx->pInner = nullptr;
  // Set before the checks, so each early return leaves a context that ignores updates and fails in
  // the final call.
  ctx->nError = 1;
  memset(ctx->abOuterPad, 0, sizeof ctx->abOuterPad);
  if (nKeyLength < 0 || (pKey == nullptr && nKeyLength > 0)) return;

  unsigned char abKey[kBlock] = {0};
  if (nKeyLength > kBlock) {
    // Longer keys are replaced by their digest.
    NSSLOWInitContext* pInit = LowContext();
    NSSLOWHASHContext* pKeyHash = pInit != nullptr ? NSSLOWHASH_NewContext(pInit, HASH_AlgMD5) : nullptr;
    if (pKeyHash == nullptr) return;
    NSSLOWHASH_Begin(pKeyHash);
    NSSLOWHASH_Update(pKeyHash, static_cast<const unsigned char*>(pKey), static_cast<unsigned int>(nKeyLength));
    // The digest fills the first 16 bytes of abKey and the other 48 stay zero, the same padding a
    // short key gets.
    if (!EndMd5(pKeyHash, abKey)) return;
  } else if (nKeyLength > 0) {
    memcpy(abKey, pKey, static_cast<size_t>(nKeyLength));
  }
  unsigned char abInnerPad[kBlock];
  for (int i = 0; i < kBlock; ++i) {
    abInnerPad[i] = abKey[i] ^ 0x36;
    ctx->abOuterPad[i] = abKey[i] ^ 0x5c;
  }
  ctx->pInner = BeginMd5(abInnerPad);
  memset(abKey, 0, sizeof abKey);
  memset(abInnerPad, 0, sizeof abInnerPad);
  ctx->nError = ctx->pInner == nullptr;
}

void MD5Update(HMAC_MD5_CTX* ctx, const void* pData, int nLength) {
  if (ctx->nError || nLength == 0) return;
  if (nLength < 0 || pData == nullptr) {
    ctx->nError = 1;
    return;
  }
  NSSLOWHASH_Update(ctx->pInner, static_cast<const unsigned char*>(pData), static_cast<unsigned int>(nLength));
}

// Needed after every init that succeeded, even when an update failed, since nothing else here
// frees pInner. A second call finds pInner null and returns -1 with a zeroed digest.
int hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX* ctx) {
  unsigned char abInner[kDigest];
  bool bOk = false;
  if (NSSLOWHASHContext* pctx = ctx->pInner) {
    // The outer digest reuses the inner one's context: one context (two
    // allocations inside the library) per digest instead of two.
    unsigned int nLen = 0;
    NSSLOWHASH_End(pctx, abInner, &nLen, kDigest);
    ctx->pInner = nullptr;
    if (!ctx->nError && nLen == kDigest) {
      NSSLOWHASH_Begin(pctx);
      NSSLOWHASH_Update(pctx, ctx->abOuterPad, kBlock);
      NSSLOWHASH_Update(pctx, abInner, kDigest);
      bOk = EndMd5(pctx, digest);
    } else {
      NSSLOWHASH_Destroy(pctx);
    }
    memset(abInner, 0, sizeof abInner);
  }
  memset(ctx->abOuterPad, 0, sizeof ctx->abOuterPad);
  ctx->nError = 1;  // finished: further updates are ignored
  if (!bOk) {
    // On failure the caller gets zeros rather than leftover memory, so the return value has to be
    // checked before the digest is used.
    memset(digest, 0, kDigest);
    return -1;
  }
  return 0;
}
