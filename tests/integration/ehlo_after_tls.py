"""A client for test_starttls: sessions of greeting, EHLO, STARTTLS, a TLS
handshake of one version, then the timed EHLO; prints "MS <milliseconds>" of
that EHLO's round trip per session, and "VERSION <version>".

Run in a process of its own under tests/fixtures/openssl-x25519.cnf (OpenSSL
reads OPENSSL_CONF once, at its start), with Nagle's algorithm left on, as
most clients leave it.

  python3 ehlo_after_tls.py PORT CAFILE 1.3|1.2 ROUNDS
"""
import socket
import ssl
import sys
import time

IO_TIMEOUT = 10


def reply(f):
    while True:
        line = f.readline()
        if len(line) < 4:
            raise SystemExit(f"short reply line {line!r}")
        if line[3:4] != b"-":
            return line


def main():
    port, cafile, version, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.minimum_version = ctx.maximum_version = {"1.3": ssl.TLSVersion.TLSv1_3, "1.2": ssl.TLSVersion.TLSv1_2}[version]
    for _ in range(rounds):
        with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as raw:
            f = raw.makefile("rb")
            assert reply(f).startswith(b"220")
            raw.sendall(b"EHLO client.example\r\n")
            assert reply(f).startswith(b"250")
            raw.sendall(b"STARTTLS\r\n")
            assert reply(f).startswith(b"220")
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                f = tls.makefile("rb")
                start = time.perf_counter()
                tls.sendall(b"EHLO client.example\r\n")
                assert reply(f).startswith(b"250")
                print(f"MS {(time.perf_counter() - start) * 1e3:.3f}", flush=True)
                tls.sendall(b"QUIT\r\n")
                assert reply(f).startswith(b"221")
                print(f"VERSION {tls.version()}", flush=True)


if __name__ == "__main__":
    main()
