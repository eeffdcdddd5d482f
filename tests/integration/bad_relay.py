"""BadRelay: a relay that misbehaves on purpose, for the failover tests.

It listens on 127.0.0.1 at a port the system picks and plays one script on
every connection it accepts:

    greeting   bytes sent as soon as the connection is accepted; None: none
    reply      bytes sent after the first line it reads (the XPEHLO line);
               None: it reads nothing and sends nothing more
    close      "greeting": closes right after the greeting (or at once
               without one); "command": closes once it has read the first
               line (and sent its reply, if any)

Otherwise the connection stays open, silent, until the relay is stopped.
`connections` counts what it has accepted.

    with BadRelay(greeting=None) as bad:      # accepts, never greets
        ... SmtpRelays=[bad.address, good.address] ...
        assert bad.connections == 1
"""
import socket
import threading


class BadRelay:
    def __init__(self, greeting=None, reply=None, close=None):
        self.greeting = greeting
        self.reply = reply
        self.close = close
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._lock = threading.Lock()
        self._conns = []  # guarded by _lock, like _count
        self._count = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)

    @property
    def port(self):
        return self._sock.getsockname()[1]

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    @property
    def connections(self):
        with self._lock:
            return self._count

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self._count += 1
                self._conns.append(conn)
            threading.Thread(target=self._play, args=(conn,), daemon=True).start()

    def _play(self, conn):
        try:
            if self.greeting is not None:
                conn.sendall(self.greeting)
            if self.close == "greeting":
                conn.close()
                return
            if self.reply is not None or self.close == "command":
                data = b""
                while b"\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                if self.reply is not None:
                    conn.sendall(self.reply)
                if self.close == "command":
                    conn.close()
        except OSError:
            pass

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self._sock.close()
        with self._lock:
            for conn in self._conns:
                conn.close()
        self._thread.join(5)
