"""DialectRelay: a relay of the tests' own that records what the proxy tells
it about the client in the dialects other than XPEHLO: the PROXY version 2
header in front of each connection (header=True), or the XCLIENT commands
after an EHLO reply that offers XCLIENT (header=False)."""
import socket
import struct
import threading

PROXY_V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
XCLIENT_OFFER = b"250-XCLIENT NAME ADDR PORT HELO PROTO LOGIN\r\n"


class DialectRelay:
    """Answers SMTP commands with 250 (EHLO with a short multi-line reply,
    XCLIENT with a new 220 greeting, QUIT with 221) on 127.0.0.1 at a port
    the system picks. headers and xclients are the raw headers and the
    XCLIENT lines (without CR LF) as received, in arrival order."""

    def __init__(self, header=True):
        self.header = header
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.address = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self.headers = []
        self.xclients = []
        self.closed = threading.Event()  # set when a connection was closed by the proxy
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        with conn:
            f = conn.makefile("rb")
            if self.header:
                head = f.read(16)
                if len(head) < 16 or head[:12] != PROXY_V2_SIGNATURE:
                    return
                self.headers.append(head + f.read(struct.unpack("!H", head[14:16])[0]))
            conn.sendall(b"220 relay.test ESMTP\r\n")
            for line in f:
                verb = line.split(b" ", 1)[0].strip().upper()
                if verb == b"EHLO":
                    conn.sendall(b"250-relay.test\r\n" + (b"" if self.header else XCLIENT_OFFER) + b"250 PIPELINING\r\n")
                elif verb == b"XCLIENT":
                    self.xclients.append(line.rstrip(b"\r\n").decode())
                    conn.sendall(b"220 relay.test ESMTP\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
            self.closed.set()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
