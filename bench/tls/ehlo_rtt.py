#!/usr/bin/python3
"""The round trip of the first EHLO over TLS through the SMTP proxy, beside a
plain EHLO: the median of --rounds sessions for each mode.

  plain     greeting, then the timed EHLO
  tls1.3    greeting, EHLO, STARTTLS, a TLS 1.3 handshake, the timed EHLO
  tls1.2    the same with TLS 1.2
  smtps     a TLS 1.3 handshake from the first byte, the greeting, the timed EHLO

The timed EHLO is the client's first write after its handshake: a TCP stack
that has not yet seen its last handshake flight acknowledged holds that write
back (Nagle) until the peer's delayed ACK, about 40 ms on Linux. The client is
Python's ssl module, with Nagle left on as most clients leave it, verifying the
test CA. It runs under a minimal OPENSSL_CONF
(tests/fixtures/openssl-x25519.cnf) offering X25519 only, since this machine's OpenSSL
configuration puts P-384 first: the proxy's NSS and the client then agree on
X25519, as they would with a default OpenSSL.

  /usr/bin/python3 bench/tls/ehlo_rtt.py [--bin build/bin] [--rounds 50]
"""
import os
import sys
from pathlib import Path

# OpenSSL reads its configuration when ssl is first used: set it before that.
os.environ["OPENSSL_CONF"] = str(Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "openssl-x25519.cnf")

import importlib.util  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import ssl  # noqa: E402
import statistics  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "bench" / "proxy"))
from run_bench import Sink, bench_parser, free_port, require_built  # noqa: E402

# bench/tls/run_bench.py: its proxy host (a STARTTLS port and an SMTPS port)
# and its certificates; loaded by path, since bench/proxy's has the same name.
_spec = importlib.util.spec_from_file_location("tls_run_bench", Path(__file__).with_name("run_bench.py"))
tls_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tls_bench)

MODES = ("plain", "tls1.3", "tls1.2", "smtps")
IO_TIMEOUT = 10


class Lines:
    """CR LF reply lines from a blocking socket (plain or TLS)."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def reply(self):
        """The last line of one reply."""
        while True:
            while b"\r\n" not in self.buf:
                data = self.sock.recv(4096)
                if not data:
                    raise RuntimeError(f"closed after {self.buf!r}")
                self.buf += data
            line, self.buf = self.buf.split(b"\r\n", 1)
            if len(line) < 4 or line[3:4] != b"-":
                return line

    def command(self, line, code):
        self.sock.sendall(line + b"\r\n")
        reply = self.reply()
        if not reply.startswith(code):
            raise RuntimeError(f"{line!r}: {reply!r}")


def context(cafile, version):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.minimum_version = ctx.maximum_version = version
    return ctx


def one_round(ports, mode, contexts):
    """Seconds from the EHLO's write to its reply's last line; the TLS version."""
    raw = socket.create_connection(("127.0.0.1", ports["smtps" if mode == "smtps" else "starttls"]),
                                   timeout=IO_TIMEOUT)
    sock = raw
    try:
        if mode == "smtps":
            sock = contexts[mode].wrap_socket(raw, server_hostname="localhost")
        c = Lines(sock)
        if not c.reply().startswith(b"220"):
            raise RuntimeError("no greeting")
        if mode in ("tls1.3", "tls1.2"):
            c.command(b"EHLO bench.example", b"250")
            c.command(b"STARTTLS", b"220")
            sock = contexts[mode].wrap_socket(raw, server_hostname="localhost")
            c = Lines(sock)
        start = time.perf_counter()
        c.command(b"EHLO bench.example", b"250")
        seconds = time.perf_counter() - start
        c.command(b"QUIT", b"221")
        return seconds, sock.version() if sock is not raw else "-"
    finally:
        sock.close()


def main():
    p = bench_parser(__doc__)
    p.add_argument("--rounds", type=int, default=50, help="sessions per mode (default 50)")
    p.add_argument("--threads", type=int, default=2, help="host threads (default 2)")
    p.add_argument("--modes", default=",".join(MODES), help=f"modes to run (default {','.join(MODES)})")
    args = p.parse_args()
    require_built(args.bin)
    workdir = Path(tempfile.mkdtemp(prefix="bench-ehlo-"))
    procs = []
    ok = False
    try:
        certs = tls_bench.make_certs(workdir, "rsa")
        sink = Sink(args.bin, free_port(), 1)
        procs.append(sink)
        host = tls_bench.ProxyHost(args.bin, workdir, certs, sink.port, args.threads, 1)
        procs.append(host)
        cafile = str(certs / "ca.pem")
        contexts = {"tls1.3": context(cafile, ssl.TLSVersion.TLSv1_3),
                    "tls1.2": context(cafile, ssl.TLSVersion.TLSv1_2),
                    "smtps": context(cafile, ssl.TLSVersion.TLSv1_3)}
        print(f"EHLO round trips through the proxy, median of {args.rounds} sessions each "
              f"(client: Python {sys.version.split()[0]}, {ssl.OPENSSL_VERSION}, Nagle on)")
        for mode in args.modes.split(","):
            one_round(host.ports, mode, contexts)  # warm-up
            times, versions = [], set()
            for _ in range(args.rounds):
                seconds, version = one_round(host.ports, mode, contexts)
                times.append(seconds)
                versions.add(version)
            times.sort()
            print(f"  {mode:7} median {statistics.median(times) * 1e3:7.2f} ms   "
                  f"min {times[0] * 1e3:6.2f} ms   max {times[-1] * 1e3:6.2f} ms   ({', '.join(sorted(versions))})")
            sys.stdout.flush()
        ok = True
    finally:
        for proc in reversed(procs):
            if ok:
                proc.stop()
            else:
                proc.kill()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
