"""LoopbackServer: the accept loop that the tests' own relays share, and the
reading of a PROXY protocol version 2 header in front of a connection."""
import socket
import struct
import threading

PROXY_V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


class LoopbackServer:
    """Listens on 127.0.0.1 at a port the system picks (or at port, to
    come back where an earlier one was) and runs self.session(conn) in a
    thread of its own for each connection, until close(). A subclass sets
    its own attributes before calling __init__: the first connection may
    come at once. connections counts what it has accepted."""

    def __init__(self, backlog=16, port=0):
        self._count_lock = threading.Lock()
        self._count = 0  # guarded by _count_lock
        self.sock = socket.create_server(("127.0.0.1", port), backlog=backlog)
        self.port = self.sock.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        threading.Thread(target=self._serve, daemon=True).start()

    @property
    def connections(self):
        with self._count_lock:
            return self._count

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._count_lock:
                self._count += 1
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        raise NotImplementedError

    def close(self):
        # shutdown wakes the blocked accept, so the port is free once this returns.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def read_proxy_v2_header(f):
    """The whole PROXY v2 header at the start of the buffered reader f, or
    None when the connection does not begin with one."""
    head = f.read(16)
    if len(head) < 16 or head[:12] != PROXY_V2_SIGNATURE:
        return None
    return head + f.read(struct.unpack("!H", head[14:16])[0])
