// HMAC-MD5 (RFC 2104) on NSS's raw hash interface (freebl's NSSLOWHASH):
//   HMAC_MD5_CTX ctx;
//   hmac_md5_init(&ctx, key, keyLength);
//   MD5Update(&ctx, piece, pieceLength);   // any number of pieces
//   hmac_md5_final(digest, &ctx);          // always, it frees the context
//
// The raw interface needs no NSS initialisation, so the digest works before,
// beside and after the TLS layer's NSS context and never changes NSS's state
// (an NSS_NoDB_Init or an init context opened here first would hide the TLS
// layer's certificate database from its nickname lookups). Safe to use from
// any thread, one context per thread.
#pragma once

struct NSSLOWHASHContextStr;

struct HMAC_MD5_CTX {
  struct NSSLOWHASHContextStr* pInner;  // the inner digest; null after an error
  unsigned char abOuterPad[64];         // the key block XOR 0x5c
  int nError;
};

void hmac_md5_init(HMAC_MD5_CTX* ctx, const void* pKey, int nKeyLength);
// Adds a piece to the inner digest; a negative length is an error.
void MD5Update(HMAC_MD5_CTX* ctx, const void* pData, int nLength);
// Writes the 16-byte digest and frees the context. Returns 0, or -1 when a
// step failed (the digest is then all zero).
int hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX* ctx);
