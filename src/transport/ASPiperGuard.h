// The pump's SMTP view of a relayed session: where the client's command
// lines are in the client-to-relay stream, so that a client's own
// introduction (XCLIENT, XFORWARD, XPEHLO) and a STARTTLS that would take
// the rest of the session out of sight never reach the relay.
//
// Only command lines are read. A DATA body begins when the relay answers
// that DATA with 354 (the relay's replies are counted: every client line and
// every body end gets exactly one) and ends at a line of a single dot; a
// BDAT chunk is its count of bytes. A refused command keeps its length: its
// first word becomes X's, a command every relay refuses, so the relay's own
// 5xx lands in its place among pipelined replies.
//
// The client side is written by the pump's client-to-relay direction, the
// relay side by the other one; the two run serialised (grouped dispatchers),
// so the record needs no lock.
#pragma once
#include <cstddef>
#include <cstdint>

enum ASPiperGuardState {
  ASPIPERGUARD_LINE_START = 0,  // before a command line's first word
  ASPIPERGUARD_LINE = 1,        // after the first word, up to the line's LF
  ASPIPERGUARD_DATA_REPLY = 2,  // DATA sent: its reply decides what follows
  ASPIPERGUARD_BODY = 3,        // a DATA body, up to the line "."
  ASPIPERGUARD_CHUNK = 4        // the bytes of a BDAT chunk
};

// What a command line's first word makes of the line.
enum ASPiperGuardLine { ASPIPERGUARD_PLAIN = 0, ASPIPERGUARD_DATA = 1, ASPIPERGUARD_BDAT = 2 };

// How far ASPiperGuard_Client let the bytes through.
enum ASPiperGuardCutWhy {
  ASPIPERGUARD_ALL = 0,      // every byte may go on
  ASPIPERGUARD_PARTIAL = 1,  // the rest starts a first word: offer it again with more input
  ASPIPERGUARD_AWAIT = 2     // the rest follows a DATA: offer it again once the relay has answered
};

struct ASPiperGuardCut {
  size_t nPass;  // bytes from the start that may be written now
  int nWhy;      // ASPiperGuardCutWhy
};

constexpr size_t kASPiperGuardArgsMax = 40;

struct ASPiperGuard {
  // Set at the start.
  bool bChunking;  // the relay offered CHUNKING, so it reads a BDAT chunk whatever its reply
  // The client's stream.
  int nState;          // ASPiperGuardState
  int nLine;           // ASPiperGuardLine of the current command line
  int nBodyCol;        // where the body's current line stands on the way to "." CR LF
  size_t nArgsLen;     // bytes of achArgs; past its size the line is no BDAT the guard trusts
  char achArgs[kASPiperGuardArgsMax];  // a BDAT line after its first word
  uint64_t ullChunkLeft;               // bytes of the BDAT chunk still to come
  uint64_t ullRequests;                // client lines and body ends sent: each gets one reply
  uint64_t ullDataRequest;             // the request number of the DATA whose reply is awaited
  uint64_t ullRefused;                 // commands refused so far
  bool bQuit;                          // the client sent QUIT: the session's end line says so
  // The relay's stream.
  uint64_t ullReplies;  // complete replies seen
  int nReplyCol;        // bytes of the current reply line seen, up to 4
  char achReply[4];     // its first bytes: the code and the separator
  bool bRelayEnded;     // the relay's end of stream was read
};

void ASPiperGuard_Init(ASPiperGuard* me, bool bChunking);
// Reads the client's bytes p[0..n), makes refused commands unknown in
// place, and says how many may be written now. bEnd: the client's stream
// has ended after them (a word at the end is then complete).
ASPiperGuardCut ASPiperGuard_Client(ASPiperGuard* me, char* p, size_t n, bool bEnd);
// A command line the front end sent before the pump started, without its CR LF.
void ASPiperGuard_FirstCommand(ASPiperGuard* me, const char* p, size_t n);
// True while the client's bytes wait for the relay's reply to a DATA.
bool ASPiperGuard_Awaiting(const ASPiperGuard* me);
// Reads the relay's bytes; true when they held the reply that ended a wait.
bool ASPiperGuard_Relay(ASPiperGuard* me, const char* p, size_t n);
// The relay's stream has ended: no reply will end a wait, so the client's
// bytes are read as commands again.
void ASPiperGuard_RelayEnded(ASPiperGuard* me);
// The command words that the guard refuses, also as the first command the
// front end would pass on.
bool ASPiperGuard_IsIntroduction(const char* p, size_t n);
