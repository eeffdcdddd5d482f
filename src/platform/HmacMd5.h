// HMAC-MD5 (RFC 2104) on NSS:
//   HMAC_MD5_CTX ctx;
//   hmac_md5_init(&ctx, key, keyLength);
//   MD5Update(&ctx, piece, pieceLength);   // any number of pieces
//   hmac_md5_final(digest, &ctx);          // always, it frees the context
//
// NSS must be usable: when nothing in the process has initialised NSS yet,
// hmac_md5_init initialises it without a database through an NSS init context
// of its own. An NSS_Init/NSS_Initialize with a database that comes later still
// opens its database (NSS adds it to the running instance), so the order of the
// TLS initialisation and the first digest does not matter, provided the TLS
// initialisation does not skip NSS_Init merely because NSS_IsInitialized()
// already says yes. After an NSS_Shutdown the next hmac_md5_init initialises
// again.
#pragma once

struct PK11ContextStr;

struct HMAC_MD5_CTX {
  struct PK11ContextStr* pInner;  // the inner digest; null after an error
  unsigned char abOuterPad[64];   // the key block XOR 0x5c
  int nError;
};

void hmac_md5_init(HMAC_MD5_CTX* ctx, const void* pKey, int nKeyLength);
// Adds a piece to the inner digest; a negative length is an error.
void MD5Update(HMAC_MD5_CTX* ctx, const void* pData, int nLength);
// Writes the 16-byte digest and frees the context. Returns 0, or -1 when NSS
// failed at any step (the digest is then all zero).
int hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX* ctx);
