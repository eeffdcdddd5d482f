// The XPEHLO line that tells the relay who the real client is:
//
//   XPEHLO token helo host transport cipher bits user channel digest
//
// token   "<seconds since 1970>-<session in lower-case hex>"
// digest  HMAC-MD5 keyed with SmtpProxyPassword over the first eight fields
//         and the seven blanks between them, 32 lower-case hex digits.
// smtp_xproxyehlo (session/ErSteps.h) builds and sends it; these are its parts.
// The pieces run on the session's dispatcher; xtext_encode and
// xpehlo_clienthost are pure.
#pragma once
#include "session/Er.h"
#include "platform/HmacMd5.h"

// A POP module's record of an authenticated client; read only by that module.
struct AuthStat;

// Formats one piece (at most maxbuf - 1 characters; a longer one is cut),
// adds exactly those bytes to the digest and queues them on me->pasS.
// Returns the number of bytes added.
int xpehlo_printf(Er* me, HMAC_MD5_CTX* hmac, char* buf, int maxbuf, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The xtext form (RFC 3461) of in, terminated, in outbuf: bytes '!' to '~'
// except '+' and '=' stand for themselves, any other byte is '+' and two
// upper-case hex digits. Returns its length, or -1 when it does not fit in
// outmax - 1 characters (outbuf then holds a terminated prefix).
int xtext_encode(char* outbuf, int outmax, const char* in);

// Result callback of the authenticated-client list query: one live entry for
// the client's address is enough. Sets *(int*)p to 1 and stops the walk.
int popb4smtp_check(void* p, char* clientport, char* serverport, char* uid, AuthStat* pas);

// Field 3: the client's host name as found by the reverse lookup, or "" when
// there is none. The lookup's "UNKNOWN"/"DNSSPOOFER" markers are not names,
// and a name that is not made of host-name characters (letters, digits, '-',
// '.', '_') or is longer than a DNS name can be is left out: a blank in it
// would shift the relay's fields under a valid digest.
const char* xpehlo_clienthost(const char* pszName);
