// The table of misbehaving client addresses. Each address has a badness (0
// for none) that grows by a penalty for each offence, up to a cap, and decays
// with time. Callers treat the badness as seconds to hold the client back.
//
// Decay, once per full uDecayTime seconds since the badness last changed:
//   linear (bDecayLinear nonzero): the badness drops by uPenalty (one offence
//     forgiven per period), down to 0;
//   halving: the badness is halved (rounding down), so 60 becomes 30, 15, 7...
// uDecayTime 0 turns decay off. Addresses that decay to 0 leave the table.
//
// Excluded addresses never get a badness: apszExcluded lists addresses,
// "a.b." prefixes and networks (a.b.c.d/n, a.b.c.d/m.m.m.m), blanks around an
// entry allowed; entries that cannot be read are ignored.
//
// The table holds at most uMaxBadGuys addresses (0: none at all). When it is
// full, a new address takes the place of the address whose badness was raised
// least recently.
//
// Safe to use from any thread; reference counted.
#pragma once

struct BadGuysList;

struct BadGuysListNewInfo {
  unsigned int uMaxBadGuys;
  unsigned int uPenalty;
  unsigned int uMaxBadness;
  unsigned int uDecayTime;  // seconds
  int bDecayLinear;
  const char* const* apszExcluded;  // null-terminated, or null
};

// Copies what it needs from *pInfo. One reference for the caller.
BadGuysList* BadGuysList_New(const BadGuysListNewInfo* pInfo);
void BadGuysList_AddRef(BadGuysList* pbgl);
// Drops a reference; the last one frees the table.
void BadGuysList_Release(BadGuysList* pbgl);

// The address's current badness (after decay); 0 for none.
unsigned int BadGuysList_HowBad(BadGuysList* pbgl, const char* pszIP);
// Adds uPenalty (capped at uMaxBadness) and returns the new badness; 0 for an
// excluded address.
unsigned int BadGuysList_MakeWorse(BadGuysList* pbgl, const char* pszIP);
// Clears the address's badness.
void BadGuysList_MakeGood(BadGuysList* pbgl, const char* pszIP);
