"""LoopbackServer: the accept loop that the tests' own relays share, and the
reading of a PROXY protocol version 2 header in front of a connection."""
import socket
import struct
import threading

PROXY_V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


class LoopbackServer:
    """Listens on 127.0.0.1 at a port the system picks and runs
    self.session(conn) in a thread of its own for each connection, until
    close(). A subclass sets its own attributes before calling __init__:
    the first connection may come at once."""

    def __init__(self, backlog=16):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=backlog)
        self.address = f"127.0.0.1:{self.sock.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        raise NotImplementedError

    def close(self):
        self.sock.close()


def read_proxy_v2_header(f):
    """The whole PROXY v2 header at the start of the buffered reader f, or
    None when the connection does not begin with one."""
    head = f.read(16)
    if len(head) < 16 or head[:12] != PROXY_V2_SIGNATURE:
        return None
    return head + f.read(struct.unpack("!H", head[14:16])[0])
