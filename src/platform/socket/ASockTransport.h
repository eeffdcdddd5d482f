// The byte transport under an ASock: the plain descriptor, or TLS on top of it.
// A transport belongs to its socket and is used on the socket's thread only.
#pragma once
#include <sys/types.h>

#include <memory>

struct ASock;

struct ASockTransport {
  virtual ~ASockTransport() = default;
  // As recv(2)/send(2) on a non-blocking socket: a count, 0 end of stream
  // (Recv only), or -1 with errno set (EAGAIN/EWOULDBLOCK: would block).
  virtual ssize_t Recv(void* pBuf, size_t nLen) = 0;
  virtual ssize_t Send(const void* pBuf, size_t nLen) = 0;
  // Runs a handshake still to do: 0 done or none, -1 with errno (EAGAIN: wait).
  virtual int Handshake() = 0;
  // A handshake is still to run (Handshake() would do work, not return 0).
  virtual bool HandshakeDue() const { return false; }
  // After an EAGAIN from Recv (bForRead true) or Send/Handshake (false): the
  // readiness of the descriptor to wait for, WF_READ and/or WF_WRITE.
  virtual int WaitFor(bool bForRead) = 0;
  // Bytes already inside the transport that Recv returns without waiting.
  virtual int Pending() = 0;
  // Sends what the transport still holds of bytes Send has already counted
  // (TLS: the rest of a record the descriptor did not take at once): 0 done,
  // -1 with errno (EAGAIN: wait for WaitFor(false)). Before a write completes
  // and before an orderly close.
  virtual int Flush() { return 0; }
  // Shuts the sending side once Flush has nothing left: 0 done (also when
  // done before), -1 with errno (EAGAIN: wait for WaitFor(false)). TLS sends
  // its close_notify first. Recv goes on working.
  virtual int ShutdownSend() = 0;
  // Closes the descriptor (TLS: PR_Close, which owns it).
  virtual void Close() = 0;
  // A hint from the writer: more bytes follow at once, so a short tail need
  // not go out on its own. Clearing it changes only the sends after it; the
  // socket pushes out what the kernel held back. Plain TCP only.
  virtual void SetMore(bool bMore) {}
  // Plain TCP: a short read means the kernel's queue was empty, and written
  // bytes may be held back in the socket's own queue. Not under TLS, where
  // the library keeps bytes of its own.
  virtual bool IsPlain() const { return false; }
};

// Sends small writes at once (no Nagle delay) on a TCP descriptor; setting it
// also pushes out what MSG_MORE held back.
void ASock_NoDelay(int fd);
// Sends an ACK still owed for what was read from a TCP descriptor now, not
// when the delayed-ACK timer fires.
void ASock_QuickAck(int fd);

// The plain transport over a descriptor the ASock owns.
std::unique_ptr<ASockTransport> ASockTransport_NewPlain(int fd);

// For the TLS layer: the socket's descriptor, whether it was accepted (server
// role) or connected, and its transport slot. Replacing the transport hands
// the descriptor's ownership to the new transport; the old one is destroyed
// without closing the descriptor.
int ASock_Fd(ASock* pas);
bool ASock_IsAccepted(ASock* pas);
// The host name given to ASock_ConnectByName (the TLS client checks the
// server's certificate against it), or null.
const char* ASock_HostName(ASock* pas);
ASockTransport* ASock_Transport(ASock* pas);
void ASock_ReplaceTransport(ASock* pas, std::unique_ptr<ASockTransport> pt);
