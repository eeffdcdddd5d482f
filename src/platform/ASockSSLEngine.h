// Which library runs the handshakes and records of TLS from clients. The
// certificates, keys and trust stay in the NSS database either way; the
// relay side always runs on NSS.
#pragma once

enum {
  ASOCKSSL_ENGINE_NSS = 0,
  ASOCKSSL_ENGINE_OPENSSL = 1,
};

// Takes effect at the next ASockSSL_Init; one engine per process.
void ASockSSL_SetEngine(int nEngine);
