// RelayKeywords: the keyword lines of the latest EHLO reply that a relay of
// the proxy dialect gave a plain-text client, as the EHLO filter passed them
// on (the relay's first line left out: it is the relay's name). The proxy
// answers a plain-text EHLO itself where a relay speaks the proxy dialect and
// STARTTLS is offered (a PROXY header sent then would say plain TCP, and the
// connection would go at the STARTTLS); with these lines that reply still
// tells the client SIZE, 8BITMIME, SMTPUTF8 and the rest.
//
// One record per service, shared by every session's thread. Its mutex guards
// pLines and uGeneration and is a leaf: nothing else is taken under it, and
// it may be taken with or without prlConfig held. The lines are published as
// an immutable string: a reader keeps its reference and writes from it
// without the lock.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct RelayKeywords {
  std::mutex mutex;
  // "250-KEYWORD ...\r\n" for each line the client would have been shown
  // after the first; empty when the relay offered nothing that passed the
  // filter. Null: nothing learnt since the start or the last forgetting.
  std::shared_ptr<const std::string> pLines;
  // Counts the forgettings, so that a session that began under an older
  // relay list or older EhloKeywords cannot record what it learnt there.
  uint64_t uGeneration;
};

// Null when memory ran out; the proxy then always asks the relay.
RelayKeywords* RelayKeywords_New();
void RelayKeywords_Delete(RelayKeywords* me);
// The generation a session takes when it begins (0 for a null record).
uint64_t RelayKeywords_Generation(RelayKeywords* me);
// The lines remembered, or null.
std::shared_ptr<const std::string> RelayKeywords_Get(RelayKeywords* me);
// Replaces the lines, unless a forgetting came after uGeneration was taken.
void RelayKeywords_Remember(RelayKeywords* me, uint64_t uGeneration, std::string lines);
// Drops the lines (the relay list or the EHLO filter's settings changed).
void RelayKeywords_Forget(RelayKeywords* me);
