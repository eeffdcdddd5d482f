// Draining a client line longer than the line limit. Its bytes are read and
// thrown away up to its CR LF; only then is the client told, and the line
// after it is read for the caller, which goes on as after any line read.
// A frame on the session's dispatcher: only its continuations touch it, one
// at a time, so it needs no lock.
#include <cerrno>
#include <cstring>

#include "platform/ASock.h"
#include "platform/GDisp.h"
#include "session/ProxyStrings.h"
#include "session/ErSteps.h"

namespace {

constexpr int kChunk = 512;
// Chunks taken in one go before the drain lets the rest of the session's
// thread run (the session timer must be able to end a client that never
// stops sending its line).
constexpr int kChunksPerTurn = 16;

// The frame of one drain.
struct SkipLine {
  GDisp* pgd;
  ASock* pas;
  int nRv;
  int offset;  // 1 when the previous chunk ended in a CR
  char** inbuf;
  int* inlen;
};

void Skip_LineDone(void* p) {
  auto* me = static_cast<SkipLine*>(p);
  // The round trip has filled the caller's slots; leaving runs its continuation.
  GDisp_Leave(me->pgd);
}

}  // namespace

void Skip_LineWork(void* p);

void Skip_Line(MemCx* pmcx, ASock* pas, char** inbuf, int* inlen, GDisp* pgd, GDispCallbackFn rf, void* rx) {
  (void)pmcx;
  *inlen = 0;
  *inbuf = nullptr;
  auto* me = static_cast<SkipLine*>(GDisp_Enter(pgd, sizeof(SkipLine), rf, rx, nullptr));
  if (me == nullptr) {
    *inlen = ASOCK_ERROR;
    GDisp_SetAsyncError(pgd, ENOMEM);
    GDisp_Resume(pgd, rf, rx);
    return;
  }
  me->pgd = pgd;
  me->pas = pas;
  me->inbuf = inbuf;
  me->inlen = inlen;
  me->offset = 0;
  Skip_LineWork(me);
}

void Skip_LineWork(void* p) {
  auto* me = static_cast<SkipLine*>(p);
  char buf[kChunk];
  for (int nTurn = 0; nTurn < kChunksPerTurn; ++nTurn) {
    // A CR that ended the previous chunk may pair with an LF that begins this one.
    if (me->offset == 1) buf[0] = '\r';
    me->nRv = ASock_Recv(me->pas, buf + me->offset, kChunk - me->offset);
    if (me->nRv == ASOCK_NOTHING_YET) {
      ASock_Readable(me->pas, me->pgd, Skip_LineWork, me);
      return;
    }
    if (me->nRv == 0 || me->nRv < ASOCK_NOTHING_YET) {
      // End of stream or error: the caller sees it as the result of its read.
      *me->inlen = me->nRv == 0 ? 0 : ASOCK_ERROR;
      if (me->nRv != 0) GDisp_SetAsyncError(me->pgd, ASock_GetLastError(me->pas));
      GDisp_Leave(me->pgd);
      return;
    }
    int nTotal = me->offset + me->nRv;
    const char* pcr = buf;
    const char* pEnd = buf + nTotal;
    while ((pcr = static_cast<const char*>(memchr(pcr, '\r', static_cast<size_t>(pEnd - pcr)))) != nullptr) {
      if (pcr + 1 < pEnd && pcr[1] == '\n') break;
      ++pcr;
    }
    if (pcr != nullptr) {
      // What follows the CR LF is the start of the next line.
      const char* pNext = pcr + 2;
      if (pNext < pEnd) ASock_UnRecv(me->pas, pNext, static_cast<int>(pEnd - pNext));
      SmtpText_Queue(me->pas, gpszNOLineTooLong);
      ASock_LineModeRoundTrip(me->pas, nullptr, 0, me->inbuf, me->inlen, me->pgd, Skip_LineDone, me);
      return;
    }
    me->offset = buf[nTotal - 1] == '\r' ? 1 : 0;
  }
  ASock_Readable(me->pas, me->pgd, Skip_LineWork, me);
}
