// The keys that seal the OpenSSL engine's session tickets: a small ring,
// rotated on a schedule inside the process. The newest key seals new
// tickets; the two before it still open tickets (which are then sealed
// again under the newest), so a ticket lasts from two to three lifetimes. A
// key dropped from the ring is wiped.
//
// One ring for the process, shared by every server context (a reload of the
// certificates makes a new context, and tickets from before it still open).
// Locking: the ring's own mutex guards its keys and schedule; the callback
// runs on any dispatcher thread.
#pragma once
#include <openssl/ssl.h>

#include <cstdint>

namespace tls {

// Starts a fresh ring whose keys each serve nLifetimeSeconds as the newest.
// Tickets from an earlier ring no longer open.
void TicketKeys_Start(uint32_t nLifetimeSeconds);
// Wipes every key.
void TicketKeys_Stop();
// For SSL_CTX_set_tlsext_ticket_key_evp_cb.
int TicketKeys_Callback(SSL* pSsl, unsigned char* pbName, unsigned char* pbIv, EVP_CIPHER_CTX* pCipher,
                        EVP_MAC_CTX* pMac, int nEncrypt);

}  // namespace tls
