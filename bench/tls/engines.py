#!/usr/bin/python3
"""The proxy's two TLS engines (SSLEngine nss and openssl) and nginx's mail
proxy side by side in one run, all relaying to the same relay-sink, with the
same certificate and key (the proxy's from the NSS database, nginx's from the
PEM files they came from).

  handshakes  SMTPS sessions, each a full handshake (the clients never
              resume) and one small mail, TLS 1.3 and TLS 1.2: sessions/s
              and server CPU per session
  bulk        one SMTPS session whose DATA body is --bytes long: server CPU
              seconds per GiB
  idle        --idle SMTPS sessions parked after the reply to EHLO: the growth
              of the server's resident set (all its processes) per session,
              on a freshly started server each time

Without nginx's mail module nginx is left out and the exit code is 77.
Every server runs on the same cores (--server-cores, with taskset), one at a
time; the sink and the clients on the others. The clients (Python's ssl, on
OpenSSL) and nginx run under openssl-x25519-first.cnf beside this script
(X25519, then P-256), since this machine's OpenSSL configuration puts P-384
first; the proxy's OpenSSL engine reads no OpenSSL configuration and offers
NSS's groups (X25519 first).

  /usr/bin/python3 bench/tls/engines.py [--bin build/bin] [--key rsa|ec] [--only handshakes,bulk,idle]
"""
import os
from pathlib import Path

# Before ssl is imported: OpenSSL reads its configuration once, when it starts.
os.environ["OPENSSL_CONF"] = str(Path(__file__).resolve().parent / "openssl-x25519-first.cnf")

import multiprocessing  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import ssl  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "bench" / "proxy"))
import run_bench as proxy_bench  # noqa: E402

tls_bench = proxy_bench.load_bench("tls_bench", SOURCE_DIR / "bench" / "tls" / "run_bench.py")
peers = proxy_bench.load_bench("peers_bench", SOURCE_DIR / "bench" / "peers" / "run_bench.py")

ENGINES = ("nss", "openssl")
MEASURES = ("handshakes", "bulk", "idle")


def cores_list(text):
    return [int(x) for x in text.split(",") if x.strip()]


class Servers:
    """Starts one server (a proxy with an engine, or nginx) on the server cores."""

    def __init__(self, args, workdir, certs, sink_port):
        self.args, self.workdir, self.certs, self.sink_port = args, workdir, certs, sink_port
        self.prefix = ["taskset", "-c", args.server_cores]
        self.count = 0

    def start(self, name):
        self.count += 1
        d = self.workdir / f"{name}-{self.count}"
        d.mkdir()
        a = self.args
        if name == "nginx":
            auth, auth_port = tls_bench.start_nginx_auth(d, self.sink_port)
            ng = tls_bench.start_nginx_mail(d, self.certs, auth_port, a.threads, self.prefix)
            return peers.Instance(ng, ng.ports, [auth])
        h = tls_bench.ProxyHost(a.bin, d, self.certs, self.sink_port, a.threads, 1, name, self.prefix)
        return peers.Instance(h, h.ports)


def client_context(cafile):
    return ssl.create_default_context(cafile=cafile)


def smtps(port, cafile):
    raw = socket.create_connection(("127.0.0.1", port), timeout=60)
    s = client_context(cafile).wrap_socket(raw, server_hostname="localhost")
    return s, s.makefile("rb")


def reply(f, code):
    while True:
        line = f.readline()
        if not line.startswith(code):
            raise SystemExit(f"expected {code!r}, got {line!r}")
        if line[3:4] != b"-":
            return line


def bulk_cpu(inst, cafile, nbytes):
    """Server CPU seconds per GiB of one DATA body of nbytes over SMTPS."""
    s, f = smtps(inst.ports["smtps"], cafile)
    reply(f, b"220")
    for line, code in ((b"EHLO bench.example", b"250"), (b"MAIL FROM:<bulk@example.org>", b"250"),
                       (b"RCPT TO:<sink@example.net>", b"250"), (b"DATA", b"354")):
        s.sendall(line + b"\r\n")
        reply(f, code)
    block = proxy_bench.body_block()
    before = inst.cpu()
    sent = 0
    while sent < nbytes:
        s.sendall(block)
        sent += len(block)
    s.sendall(b".\r\n")
    reply(f, b"250")
    cpu = inst.cpu() - before
    s.sendall(b"QUIT\r\n")
    reply(f, b"221")
    f.close()
    s.close()
    return cpu / (sent / (1 << 30)), sent


def park_process(port, cafile, sessions, conn):
    """Holds SMTPS sessions after EHLO until told to close them."""
    held = []
    try:
        for _ in range(sessions):
            s, f = smtps(port, cafile)
            reply(f, b"220")
            s.sendall(b"EHLO idle.example\r\n")
            reply(f, b"250")
            held.append((s, f))
        conn.send(("parked", len(held)))
        conn.recv()
        conn.send(("closed", None))
    except Exception as e:  # reported to the bench, which stops
        conn.send(("error", repr(e)))
    finally:
        for s, f in held:
            f.close()
            s.close()


def park(port, cafile, sessions, cores):
    ours, theirs = multiprocessing.Pipe()
    p = multiprocessing.Process(target=park_process, args=(port, cafile, sessions, theirs), daemon=True)
    p.start()
    os.sched_setaffinity(p.pid, cores)
    peers._expect(ours, "parked")
    return p, ours


def idle_rss(inst, cafile, sessions, cores):
    """Resident bytes per SMTPS session parked after EHLO."""
    # A few sessions first, so that what the first sessions set up is in the baseline.
    p, pipe = park(inst.ports["smtps"], cafile, 20, cores)
    pipe.send("close")
    peers._expect(pipe, "closed")
    p.join(60)
    time.sleep(0.3)
    before = inst.rss()
    p, pipe = park(inst.ports["smtps"], cafile, sessions, cores)
    time.sleep(0.5)
    after = inst.rss()
    pipe.send("close")
    peers._expect(pipe, "closed")
    p.join(60)
    return (after - before) / sessions


def main():
    cores = os.cpu_count() or 1
    p = proxy_bench.bench_parser(__doc__)
    p.add_argument("--key", choices=("rsa", "ec"), default="rsa", help="the server's key (default RSA-2048)")
    p.add_argument("--only", default=",".join(MEASURES), help="measures, comma-separated (default all)")
    p.add_argument("--threads", type=int, default=2, help="host threads and nginx workers (default 2)")
    p.add_argument("--server-cores", default="0,1", help="the servers' cores, for taskset (default 0,1)")
    p.add_argument("--other-cores", default=None, help="the sink's and clients' cores (default: the rest)")
    p.add_argument("--sessions", type=int, default=2000, help="sessions per round, version and server (default 2000)")
    p.add_argument("--repeat", type=int, default=3, help="rounds (default 3)")
    p.add_argument("--clients", type=int, default=6, help="client processes (default 6)")
    p.add_argument("--parallel", type=int, default=8, help="sessions in parallel per client (default 8)")
    p.add_argument("--bytes", type=proxy_bench.parse_size, default=1 << 30, help="bulk DATA size (default 1g)")
    p.add_argument("--idle", type=int, default=1000, help="idle sessions (default 1000)")
    p.add_argument("--servers", default="nss,openssl,nginx", help="servers, comma-separated")
    p.add_argument("--versions", default="1.3,1.2", help="TLS versions of the handshakes, comma-separated")
    args = p.parse_args()
    only = set(args.only.split(","))
    names = args.servers.split(",")
    have_nginx = os.access(tls_bench.NGINX, os.X_OK) and Path(tls_bench.NGINX_MAIL_MODULE).exists()
    if not have_nginx and "nginx" in names:
        names.remove("nginx")
    server_cores = cores_list(args.server_cores)
    other = cores_list(args.other_cores) if args.other_cores else [c for c in range(cores) if c not in server_cores]
    os.sched_setaffinity(0, other)  # the clients and the sink inherit it
    proxy_bench.require_built(args.bin)
    print(f"machine: {cores} cores, servers on {server_cores} ({args.threads} threads/workers), the rest on "
          f"{other}; server key {'RSA-2048' if args.key == 'rsa' else 'ECDSA P-256'}")
    sys.stdout.flush()
    workdir = Path(tempfile.mkdtemp(prefix="bench-engines-"))
    sink = None
    running = []
    try:
        certs = tls_bench.make_certs(workdir, args.key)
        cafile = str(certs / "ca.pem")
        sink = proxy_bench.Sink(args.bin, proxy_bench.free_port(), 2)
        servers = Servers(args, workdir, certs, sink.port)
        if "handshakes" in only:
            inst = {n: servers.start(n) for n in names}
            running += inst.values()
            clients = tls_bench.Clients(args.clients)
            results = {}
            versions = args.versions.split(",")
            for version in versions:
                for n in names:
                    clients.run(inst[n].ports["smtps"], "smtps", cafile, min(100, args.sessions), args.parallel, version)  # warm
                for _ in range(args.repeat):
                    for n in names:
                        before = inst[n].cpu()
                        secs, ciphers = clients.run(inst[n].ports["smtps"], "smtps", cafile, args.sessions,
                                                    args.parallel, version)
                        cpu = (inst[n].cpu() - before) / args.sessions
                        results.setdefault((version, n), []).append((args.sessions / secs, cpu, ciphers))
            clients.stop()
            print(f"handshakes: SMTPS, full handshake and one small mail per session, {args.sessions} sessions "
                  f"per round, median of {args.repeat}")
            for version in versions:
                for n in names:
                    rs = results[(version, n)]
                    rate = statistics.median(r for r, _, _ in rs)
                    cpu = statistics.median(c for _, c, _ in rs)
                    suites = ", ".join(sorted({f"{v} {c}" for _, _, cs in rs for (v, c, *_) in cs}))
                    print(f"  TLS {version} {n:8s} {rate:7.0f} sessions/s  {cpu * 1e6:6.0f} us CPU/session  "
                          f"({suites})")
            for i in running:
                i.stop()
            running = []
        if "bulk" in only:
            print(f"bulk: one SMTPS session, DATA of {args.bytes} bytes, median of {args.repeat}")
            for n in names:
                i = servers.start(n)
                running = [i]
                per = [bulk_cpu(i, cafile, args.bytes)[0] for _ in range(args.repeat)]
                print(f"  {n:8s} {statistics.median(per):6.2f} CPU s/GiB  (range {min(per):.2f}-{max(per):.2f})")
                i.stop()
                running = []
        if "idle" in only:
            print(f"idle: {args.idle} SMTPS sessions parked after EHLO, a fresh server each")
            for n in names:
                i = servers.start(n)
                running = [i]
                per = idle_rss(i, cafile, args.idle, other)
                print(f"  {n:8s} {per / 1024:6.1f} KiB per session")
                i.stop()
                running = []
        sink.stop()
        sink = None
    finally:
        for i in running:
            i.kill()
        if sink:
            sink.kill()
        shutil.rmtree(workdir, ignore_errors=True)
    if not have_nginx:
        print(f"nginx: skipped, {tls_bench.NGINX} or its mail module is not installed (scripts/bootstrap)")
        return proxy_bench.EXIT_SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
