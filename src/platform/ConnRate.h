// Connections per minute, per client: the door's check against a client that
// connects too fast.
//
// Rates come as a list of entries (the ConnRateLimits setting split at
// commas) in the form of the connection limits (ConnCounter.h):
// "PATTERN=RATE" or "default=RATE", the most specific entry covering an
// address applies, and an address no entry covers is not limited. RATE is
// the number of connections a client may open per minute; 0 refuses every
// connection of the client, as a connection limit of 0 does. A client is an
// IPv4 address (an IPv4-mapped one too), or an IPv6 prefix of nV6PrefixBits
// bits, as the connection counter counts it; the rate of the address that
// connects applies to its prefix.
//
// The window is a token bucket: each client has a count of connections that
// drains at RATE a minute, continuously; a connection is admitted while the
// count is at most RATE - 1, and adds one. So a client may open RATE
// connections at once, and then one more each 60/RATE seconds: over any
// long stretch RATE a minute. A refused connection adds nothing. An IPv6
// prefix has one count, compared with (and drained at) the rate of the
// address that connects, as a connection limit is.
//
// The counts live in a table of fixed size (ConnRate_Slots, 65536 clients by
// default), whatever the number of distinct addresses that connect: sets of
// eight slots chosen by a keyed hash (SipHash, a random key per table) of
// the client, each slot holding its client whole. A client is only ever
// judged by its own slot, so a collision never refuses a client. A client
// new to a full set takes the slot of the client with the fewest
// connections still counted (an idle one, whose count has drained, first):
// only when more clients than a set holds are counted at once is one
// forgotten, and then the error lets that client in early, never the other
// way. A slot also keeps the minute in which the client's refusals are not
// logged again. Clients that no entry limits take no slot.
//
// A new rate object can take over the table of an old one (a refresh):
// clients keep their counts, compared with the new rates from their next
// connection on.
//
// Safe to use from any thread: the rates are fixed after construction, and
// each slot is read and written under the lock of its set's stripe.
// Reference counted.
#pragma once
#include <cstddef>
#include <cstdint>

struct LogCx;
struct ConnRate;

// Clients the table holds unless told otherwise.
constexpr size_t kConnRateSlots = 65536;

// What is wrong with one entry, which the rates then pass over; null for an
// entry they use or a blank one.
const char* ConnRate_EntryFault(const char* pszEntry);

// apszRates: null-terminated array, or null. nV6PrefixBits: 1 to 128 (other
// values give 64). pcrCountsFrom: null for a new table of nSlots (rounded
// up to whole sets), or a rate object whose table (and clients) the new one
// shares. One reference for the caller.
ConnRate* ConnRate_New(const char* const* apszRates, LogCx* plcx, int nV6PrefixBits, ConnRate* pcrCountsFrom,
                       size_t nSlots = kConnRateSlots);
void ConnRate_AddRef(ConnRate* pcr);
// Drops a reference; the last one frees the object (and the table, when no
// other object shares it).
void ConnRate_Release(ConnRate* pcr);

// The steady clock, in nanoseconds, that ConnRate_Admit is given.
uint64_t ConnRate_Now(void);

// One connection of the address (dotted or IPv6 text) at ullNow (ConnRate_Now
// nanoseconds): nonzero when it is within the client's rate (and counted),
// 0 when it is over. On a refusal *pbLog is set to 1 when it is the client's
// first refusal in a minute (log it), else to 0. A null object admits.
int ConnRate_Admit(ConnRate* pcr, const char* pszIP, uint64_t ullNow, int* pbLog);

// The connections per minute the address may open, -1 when no entry covers it.
int ConnRate_Limit(ConnRate* pcr, const char* pszIP);
// The table's slots, and how many of them hold a client (idle ones too).
size_t ConnRate_Slots(ConnRate* pcr);
size_t ConnRate_Clients(ConnRate* pcr);
// Clients that were forgotten while they still had to wait (their slot was
// taken by a new client): the table was too small for the clients in debt.
uint64_t ConnRate_Forgotten(ConnRate* pcr);
