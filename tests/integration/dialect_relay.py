"""DialectRelay: a relay of the tests' own that records what the proxy tells
it about the client in the dialects other than XPEHLO: the PROXY version 2
header in front of each connection (header=True), or the XCLIENT commands
after an EHLO reply that offers XCLIENT (header=False)."""
import threading

from loopback_server import LoopbackServer, read_proxy_v2_header

XCLIENT_OFFER = b"250-XCLIENT NAME ADDR PORT HELO PROTO LOGIN\r\n"


def read_message(f):
    """A message's lines up to the final dot, or None when the stream ends first."""
    lines = []
    for line in f:
        if line == b".\r\n":
            return b"".join(lines)
        lines.append(line)
    return None


class DialectRelay(LoopbackServer):
    """Answers SMTP commands with 250 (EHLO with a short multi-line reply
    whose keyword lines are keywords, XCLIENT with a new 220 greeting, DATA
    with 354 and 250 after the message, QUIT with 221) on 127.0.0.1 at a port
    the system picks. headers and xclients are the raw headers and the
    XCLIENT lines (without CR LF) as received, in arrival order; commands
    every other command line and messages every message's bytes (up to the
    final dot), as received."""

    def __init__(self, header=True, port=0, keywords=("PIPELINING",)):
        self.header = header
        self.keywords = list(keywords)
        self.headers = []
        self.xclients = []
        self.commands = []
        self.messages = []
        self.closed = threading.Event()  # set when a connection was closed by the proxy
        super().__init__(backlog=8, port=port)

    def session(self, conn):
        with conn:
            f = conn.makefile("rb")
            if self.header:
                head = read_proxy_v2_header(f)
                if head is None:
                    return
                self.headers.append(head)
            conn.sendall(b"220 relay.test ESMTP\r\n")
            for line in f:
                verb = line.split(b" ", 1)[0].strip().upper()
                if verb == b"EHLO":
                    lines = [f"250-{k}\r\n".encode() for k in self.keywords]
                    lines[-1] = b"250 " + lines[-1][4:]
                    conn.sendall(b"250-relay.test\r\n" + (b"" if self.header else XCLIENT_OFFER) + b"".join(lines))
                elif verb == b"XCLIENT":
                    self.xclients.append(line.rstrip(b"\r\n").decode())
                    conn.sendall(b"220 relay.test ESMTP\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                elif verb == b"DATA":
                    conn.sendall(b"354 go on\r\n")
                    message = read_message(f)
                    if message is None:
                        break
                    self.messages.append(message)
                    conn.sendall(b"250 ok\r\n")
                else:
                    self.commands.append(line.rstrip(b"\r\n"))
                    conn.sendall(b"250 ok\r\n")
            self.closed.set()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
