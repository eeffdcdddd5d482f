"""A TLS peer for the TLS unit tests, on Python's own ssl module.

client: connects to 127.0.0.1:PORT, checks the server against --ca (and the
        name "localhost"), optionally offers --cert/--key, sends --send and a
        CR LF, prints the line it gets back. With --starttls it first sends
        "STARTTLS" in plain text and waits for one plain line.
server: listens on 127.0.0.1 (port printed first), serves one connection
        with --cert/--key, asks for a client certificate when --ca is given,
        prints the client's line and answers "ECHO <line>".

Everything the tests look at goes to standard output, one line per event:
PORT n, PLAIN <line>, HANDSHAKE <version> <cipher>, PEER <subject>, GOT <line>,
COUNT <bytes>, END clean|abrupt (--count: whether the server's stream ended
with its close_notify alert), FAILED <why>. With --count --answer the client
sends --send and a CR LF after the server's end and then closes.
"""
import argparse
import socket
import ssl
import sys


def say(*words):
    print(*words, flush=True)


def subject_of(cert):
    if not cert:
        return "none"
    parts = []
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            parts.append(f"{key}={value}")
    return ",".join(parts)


def read_line(conn):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1").rstrip("\r\n")


def run_client(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(args.ca)
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)
    if args.max_version == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if args.count:
        # Debian's OpenSSL takes a bare end of stream for a clean one unless told.
        ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    raw = socket.socket()
    if args.count:
        # A small window, so that the sender meets a full socket.
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(args.timeout)
    raw.connect(("127.0.0.1", args.port))
    if args.starttls:
        # --inject: a plain-text line sent right behind STARTTLS, at once.
        extra = args.inject.encode() + b"\r\n" if args.inject else b""
        raw.sendall(b"STARTTLS\r\n" + extra)
        say("PLAIN", read_line(raw))
    try:
        # --count tells a clean end from a bare end of stream.
        conn = ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=not args.count)
    except (ssl.SSLError, OSError) as e:
        say("FAILED", type(e).__name__, e)
        return 1
    say("HANDSHAKE", conn.version(), conn.cipher()[0])
    if args.count:
        total = 0
        end = "clean"
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                total += len(chunk)
        except ssl.SSLError as e:
            # No close_notify before the end: what arrived still counts.
            if not isinstance(e, ssl.SSLEOFError) and e.reason != "UNEXPECTED_EOF_WHILE_READING":
                raise
            end = "abrupt"
        say("COUNT", total)
        say("END", end)
        if args.answer:
            conn.sendall(args.send.encode() + b"\r\n")
            conn.close()
        return 0
    conn.sendall(args.send.encode() + b"\r\n")
    say("GOT", read_line(conn))
    conn.close()
    return 0


def run_server(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.ca:
        ctx.load_verify_locations(args.ca)
        ctx.verify_mode = ssl.CERT_REQUIRED if args.require_cert else ssl.CERT_OPTIONAL
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(args.timeout)
    say("PORT", listener.getsockname()[1])
    raw, _ = listener.accept()
    raw.settimeout(args.timeout)
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        say("FAILED", type(e).__name__, e)
        return 1
    say("HANDSHAKE", conn.version(), conn.cipher()[0])
    say("PEER", subject_of(conn.getpeercert()))
    line = read_line(conn)
    say("GOT", line)
    conn.sendall(b"ECHO " + line.encode("latin-1") + b"\r\n")
    # Wait for the other side to close first, so nothing of ours is cut off.
    while conn.recv(4096):
        pass
    conn.close()
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=("client", "server"))
    p.add_argument("--port", type=int)
    p.add_argument("--ca")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--send", default="hello")
    p.add_argument("--require-cert", action="store_true")
    p.add_argument("--starttls", action="store_true")
    p.add_argument("--count", action="store_true")
    p.add_argument("--answer", action="store_true")
    p.add_argument("--inject")
    p.add_argument("--max-version", choices=("1.2", "1.3"), default="1.3")
    p.add_argument("--timeout", type=float, default=20.0)
    args = p.parse_args()
    try:
        return run_client(args) if args.mode == "client" else run_server(args)
    except (ssl.SSLError, OSError) as e:
        say("FAILED", type(e).__name__, e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
