// Asynchronous sockets on the dispatcher runtime: a queued output, a line
// mode for protocol dialogues and raw non-blocking reads for byte pumps.
//
// Rules every caller can rely on:
// - A socket is used from the one dispatcher group that owns it: every call
//   on it and every completion of its operations run there, one at a time,
//   so a socket has no lock and must not be touched from another group
//   (the spawn that starts an accepted socket's first operation aside,
//   before anything of the group runs).
// - A completion is posted to the dispatcher the operation names, never run
//   inside the call that started it (GDisp.h).
// - A socket holds one input operation (a line read, a round trip, a wait
//   for input) and one output operation (a write, a connect, the send side's
//   shutdown) at a time; a dispatcher holds one pending operation, so both
//   at once take two dispatchers of the group (as the pump does).
// - Nothing queued leaves before a write; ASock_Delete never waits for the
//   peer, and the pending operations it drops never complete.
// - What a read hands out (the line) is the socket's, valid until its next
//   read; the caller copies what it keeps.
//
// Results of line reads (*pnRv): the line's length when positive, 0 end of
// stream or an empty line (told apart by *ppszLine: null at end of stream,
// "" for an empty line), ASOCK_ERROR (error number in GDisp_GetAsyncError),
// ASOCK_LINE_TOO_LONG the line is longer than the line limit (its bytes stay
// in the input for ASock_Recv). A line ends at CR LF; a lone CR or LF is an
// ordinary byte. The line (*ppszLine) is a writable, terminated buffer owned
// by the socket, valid until the next read.
//
// Writes (*pnRv): 0 once the queue and the data have gone, ASOCK_ERROR on
// error (error number in GDisp_GetAsyncError).
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/GDisp.h"

// The negative results of reads and writes (ASock_Recv's -1 included).
enum { ASOCK_NOTHING_YET = -1, ASOCK_ERROR = -2, ASOCK_LINE_TOO_LONG = -4 };

struct ASock;

// Wraps an accepted, connected socket; the ASock owns the descriptor.
ASock* ASock_SockNew(int fd);
// The same for a socket that the host's spawn hands over: already
// non-blocking, with TCP_NODELAY (AServiceHost.h), so nothing is asked of
// the kernel.
ASock* ASock_SockNewSpawned(int fd);
// A socket to connect.
ASock* ASock_New(void);
// Connects to psa; the asynchronous error is 0 or the system error number.
void ASock_Connect(ASock* pas, const struct sockaddr* psa, int nLen, GDisp* pgd, GDispCallbackFn fn, void* cx);
// Resolves pszHost (IPv4) and connects to nPort. *pnStatus: 0 connected,
// 1 interrupted, 2 name lookup failed, 3 connect failed (error number in
// GDisp_GetAsyncError). nFamily is -1 (any).
enum { ASOCK_CONNECTED = 0, ASOCK_INTERRUPTED = 1, ASOCK_NAME_FAILED = 2, ASOCK_CONNECT_FAILED = 3 };
void ASock_ConnectByName(ASock* pas, const char* pszHost, int nFamily, int nPort, int* pnStatus, GDisp* pgd,
                         GDispCallbackFn fn, void* cx);
// The name a TLS client on this socket checks the server's certificate
// against (null: the peer's address). ASock_ConnectByName sets it and
// ASock_Connect clears it: set it after the connect, before ASockSSL_Enable.
void ASock_SetHostName(ASock* pas, const char* pszHost);
// nMode 1: the queued output still reaches the peer, then the socket closes
// (in the background, bounded in time; the caller is not held up). nMode 0:
// closes at once. Pending operations of the socket are dropped either way.
void ASock_Delete(ASock* pas, int nMode);

// Append to the output queue; nothing is sent until the next write.
int ASock_Printf(ASock* pas, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
int ASock_Buffer(ASock* pas, const void* pData, int nLen);
// Sends the queue plus pData (null, 0 allowed). On a socket whose TLS was just
// enabled this first drives the handshake.
void ASock_AsyncWrite(ASock* pas, const void* pData, int nLen, int* pnRv, GDisp* pgd, GDispCallbackFn fn, void* cx);

// Half-close: sends the queue, the bytes held back (ASock_SetSendMore) and
// what the transport still holds, then shuts the sending side (plain TCP: a
// FIN; TLS: the close_notify alert, then the FIN). *pnRv as for a write; the
// write side's slot stays taken until then. Reads go on as before; a later
// write fails. Done already: completes at once with 0.
void ASock_AsyncShutdownSend(ASock* pas, int* pnRv, GDisp* pgd, GDispCallbackFn fn, void* cx);

// nMode 0 (CR LF lines), nReserved 0, nLimit the longest line in bytes before
// its CR LF (default 2048).
void ASock_SetLineMode(ASock* pas, int nMode, int nReserved, int nLimit);
void ASock_AsyncGetLine(ASock* pas, char** ppszLine, int* pnRv, GDisp* pgd, GDispCallbackFn fn, void* cx);
// Sends the queue plus pData, then reads one line.
void ASock_LineModeRoundTrip(ASock* pas, const void* pData, int nLen, char** ppszLine, int* pnRv, GDisp* pgd,
                             GDispCallbackFn fn, void* cx);

// A hint for a byte pump: bMore nonzero says more bytes follow at once, so
// the next short writes may be held back (up to 64 KiB, completing at once)
// and leave together, and a short tail may wait to fill a segment; 0 sends
// what was held back, with the next write when one follows in the same step,
// else right after the step. Only plain TCP uses it.
void ASock_SetSendMore(ASock* pas, int bMore);

// Non-blocking read, input pushed back or left by the line mode first:
// count, 0 end of stream, ASOCK_NOTHING_YET, ASOCK_ERROR (ASock_GetLastError).
// After ASOCK_NOTHING_YET, or after a read that got a few bytes less than it
// asked for, the next reads give ASOCK_NOTHING_YET until ASock_Readable has
// woken up: wait with it.
int ASock_Recv(ASock* pas, void* pBuf, int nLen);
// fn(cx) on pgd when ASock_Recv would return something other than -1.
void ASock_Readable(ASock* pas, GDisp* pgd, GDispCallbackFn fn, void* cx);
// Puts bytes back in front of the input.
int ASock_UnRecv(ASock* pas, const void* pData, int nLen);
int ASock_GetSocket(ASock* pas);
int ASock_GetLastError(ASock* pas);

// Dotted text of an IPv4 address into pszBuf (at least 16 bytes); returns it.
char* Inet_Ntoa(char* pszBuf, const struct in_addr* pina);
// Text of a socket address without its port: dotted for AF_INET, the IPv6
// text for AF_INET6 (psa then points at a struct sockaddr_in6; an
// IPv4-mapped address is written dotted), into pszBuf (at least 46 bytes).
char* Inet_NtopAddr(char* pszBuf, const struct sockaddr_in* psa);
// "a.b.c.d:port", or "[ipv6]:port", of a socket address as Inet_NtopAddr
// reads it, into pszBuf (at least 54 bytes).
char* Inet_NtopPort(char* pszBuf, size_t nBuf, const struct sockaddr_in* psa);
