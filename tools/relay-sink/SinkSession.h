// One client connection's SMTP conversation, without any I/O: bytes read go
// in, reply bytes come out. In the DATA phase the only work is finding the
// "\r\n.\r\n" that ends the message, also when it is split across reads; the
// body itself is counted and dropped.
//
// A session belongs to the worker thread that accepted its connection: no
// lock; the statistics it adds to are atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "SinkConfig.h"
#include "SinkStats.h"

// The replies every session shares, built once from the configuration.
struct SinkReplies {
  std::string strGreeting;  // "220 NAME ..."
  std::string strEhlo;      // "250-NAME", then one line per keyword, the last with "250 "
  std::string strHelo;      // "250 NAME"
};

SinkReplies SinkReplies_Build(const SinkConfig& config);

enum class SinkPhase { Command, Data, Closed };

struct SinkSession {
  const SinkConfig* pConfig = nullptr;
  const SinkReplies* pReplies = nullptr;
  SinkStats* pStats = nullptr;
  SinkPhase phase = SinkPhase::Command;
  std::string strLine;    // the start of a command line whose end has not come yet
  bool bOverlong = false;  // the current command line is too long; dropped up to its end
  XpehloState xpehlo = XpehloState::None;
  bool bFirstRead = true;  // a PROXY version 2 header may lead the first read
  // The mail transaction.
  bool bMail = false;
  std::string strFrom;
  uint64_t nRcpts = 0;
  // DATA: the last bytes of the stream so far (before the body starts, the
  // CR LF of the DATA command), so that a terminator split across reads is
  // still found; and the body bytes counted so far.
  char acTail[4] = {};
  size_t nTail = 0;
  uint64_t nBodyBytes = 0;
};

constexpr size_t kSinkMaxCommandLine = 8192;

void SinkSession_Init(SinkSession& s, const SinkConfig& config, const SinkReplies& replies, SinkStats& stats);
// Takes n bytes from the client and appends the replies to strOut. False once
// the session is over (after QUIT): send strOut, then close.
bool SinkSession_Feed(SinkSession& s, const char* p, size_t n, std::string& strOut);
