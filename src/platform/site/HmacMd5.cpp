#include "HmacMd5.h"

#include <nss.h>
#include <pk11pub.h>

#include <cstring>
#include <mutex>

namespace {

constexpr int kBlock = 64;
constexpr unsigned int kDigest = 16;

// gmtxInit serialises our own NSS initialisation; gpInitContext is only
// touched under it. The context is kept for the life of the process.
std::mutex gmtxInit;
NSSInitContext* gpInitContext = nullptr;

bool EnsureNss() {
  if (NSS_IsInitialized()) return true;
  std::lock_guard<std::mutex> lock(gmtxInit);
  if (NSS_IsInitialized()) return true;
  // A context of its own (not NSS_NoDB_Init): a later NSS_Init with a
  // database then still opens that database.
  gpInitContext = NSS_InitContext("", "", "", "", nullptr,
                                  NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN |
                                      NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
  return gpInitContext != nullptr;
}

PK11Context* BeginMd5(const unsigned char* pPad) {
  PK11Context* pctx = PK11_CreateDigestContext(SEC_OID_MD5);
  if (pctx == nullptr) return nullptr;
  if (PK11_DigestBegin(pctx) != SECSuccess || PK11_DigestOp(pctx, pPad, kBlock) != SECSuccess) {
    PK11_DestroyContext(pctx, PR_TRUE);
    return nullptr;
  }
  return pctx;
}

}  // namespace

void hmac_md5_init(HMAC_MD5_CTX* ctx, const void* pKey, int nKeyLength) {
  ctx->pInner = nullptr;
  ctx->nError = 1;
  memset(ctx->abOuterPad, 0, sizeof ctx->abOuterPad);
  if (!EnsureNss() || nKeyLength < 0 || (pKey == nullptr && nKeyLength > 0)) return;

  unsigned char abKey[kBlock] = {0};
  if (nKeyLength > kBlock) {
    // Longer keys are replaced by their digest.
    if (PK11_HashBuf(SEC_OID_MD5, abKey, static_cast<const unsigned char*>(pKey), nKeyLength) != SECSuccess) return;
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
  if (nLength < 0 || pData == nullptr ||
      PK11_DigestOp(ctx->pInner, static_cast<const unsigned char*>(pData), static_cast<unsigned int>(nLength)) !=
          SECSuccess) {
    ctx->nError = 1;
  }
}

int hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX* ctx) {
  unsigned char abInner[kDigest];
  unsigned int nLen = 0;
  bool bOk = !ctx->nError && PK11_DigestFinal(ctx->pInner, abInner, &nLen, kDigest) == SECSuccess && nLen == kDigest;
  if (ctx->pInner != nullptr) PK11_DestroyContext(ctx->pInner, PR_TRUE);
  ctx->pInner = nullptr;
  PK11Context* pOuter = bOk ? BeginMd5(ctx->abOuterPad) : nullptr;
  bOk = pOuter != nullptr && PK11_DigestOp(pOuter, abInner, kDigest) == SECSuccess &&
        PK11_DigestFinal(pOuter, digest, &nLen, kDigest) == SECSuccess && nLen == kDigest;
  if (pOuter != nullptr) PK11_DestroyContext(pOuter, PR_TRUE);
  memset(ctx->abOuterPad, 0, sizeof ctx->abOuterPad);
  ctx->nError = 1;  // finished: further updates are ignored
  if (!bOk) {
    memset(digest, 0, kDigest);
    return -1;
  }
  return 0;
}
