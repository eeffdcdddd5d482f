#!/usr/bin/python3
"""TLS sessions per second and server CPU per TLS session, SMTPS and STARTTLS,
through the SMTP proxy and through nginx's mail proxy side by side in the same
run, both relaying to the same relay-sink.

  smtps     TLS from the first byte, then EHLO, one small mail, QUIT
  resumed   as smtps, each client connection resuming the TLS session of
            its previous one (a session ticket, TLS 1.3); the share of
            sessions resumed is printed
  starttls  greeting, EHLO, STARTTLS, the handshake, EHLO over TLS, one small
            mail, QUIT

Both servers get the same certificate and key (the proxy from an NSS database
made with certutil and pk12util, nginx from the PEM files they came from),
TLS 1.2 and newer, and as many threads (the host's --threads) as worker
processes (nginx's worker_processes). nginx's mail proxy needs an auth_http
server to name the relay; a second nginx (one worker, its CPU left out of the
figures) answers it. The clients are Python asyncio processes that verify the
test CA, under tests/fixtures/openssl-x25519.cnf (as nginx: this machine's
OpenSSL configuration puts P-384 first), so that X25519 is the key exchange
on both sides; outside the resumed mode they never resume a session: every session
is a full handshake. The cipher each side negotiated is printed; a run where
they differ says so. --server-cpus and --client-cpus pin the servers and the
clients with the sink to cores of their own (on a shared machine the figures
stay noisy).

Every mail must reach the sink and every process must stop cleanly, or the
run fails (exit 1). Without nginx's mail module the nginx figures are left out
and the exit code is 77, 1 with CI=true (scripts/bootstrap installs it).

  /usr/bin/python3 bench/tls/run_bench.py [--bin build/bin] [--sessions 3000] [--repeat 3] [--key rsa|ec]
                                          [--server-cpus 0-3] [--client-cpus 4-11]
"""
import argparse
import asyncio
import collections
import multiprocessing
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
# Inherited by the client processes and nginx.
os.environ["OPENSSL_CONF"] = str(SOURCE_DIR / "tests" / "fixtures" / "openssl-x25519.cnf")
sys.path.insert(0, str(SOURCE_DIR / "bench" / "proxy"))
from run_bench import (EXIT_SKIPPED, PASSWORD, START_TIMEOUT, Process, Sink, cpu_seconds,  # noqa: E402
                       bench_parser, free_port, require_built, wait_listening)

NGINX = "/usr/sbin/nginx"
NGINX_MAIL_MODULE = "/usr/lib/nginx/modules/ngx_mail_module.so"
# TLS 1.3's suite that NSS picks first; nginx is held to it so both do the
# same work (the output shows what each negotiated).
NGINX_SUITES = "TLS_AES_128_GCM_SHA256"
BODY = b"Subject: tls bench\r\n\r\n" + (b"0123456789abcdef" * 4 + b"\r\n") * 16
MODES = ("smtps", "resumed", "starttls")
# The port each mode connects to.
MODE_PORT = {"smtps": "smtps", "resumed": "smtps", "starttls": "starttls"}


def cpu_list(text):
    """"0-3,6" -> {0, 1, 2, 3, 6}."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def pin(pid, cpus):
    """Every thread of pid, and of its children (nginx's workers), on cpus."""
    if not cpus:
        return
    for tid in os.listdir(f"/proc/{pid}/task"):
        os.sched_setaffinity(int(tid), cpus)
        for child in Path(f"/proc/{pid}/task/{tid}/children").read_text().split():
            pin(int(child), cpus)


class ResumingContext(ssl.SSLContext):
    """A client context that offers the session it was last given."""
    session = None

    def wrap_bio(self, incoming, outgoing, server_side=False, server_hostname=None, session=None):
        return super().wrap_bio(incoming, outgoing, server_side, server_hostname, session or self.session)


def make_certs(workdir, key):
    """The test fixture's certificates: PEM files and the NSS database db/.
    With key "ec" the server's certificate and key become ECDSA P-256 ones by
    the same test CA (server.pem, server.key and "server" in db/)."""
    certs = workdir / "certs"
    subprocess.run(["bash", str(SOURCE_DIR / "tests" / "fixtures" / "make-nss-db.sh"), str(certs)],
                   check=True, capture_output=True, timeout=120)
    if key == "ec":
        run = lambda *a: subprocess.run(a, check=True, capture_output=True, timeout=60, cwd=certs)
        (certs / "ec.cnf").write_text("[server]\nbasicConstraints = CA:FALSE\n"
                                      "keyUsage = critical, digitalSignature\nextendedKeyUsage = serverAuth\n"
                                      "subjectAltName = DNS:localhost, IP:127.0.0.1\n")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/O=Smtpproxy Tests/CN=localhost")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-extfile", "ec.cnf", "-extensions", "server", "-out", "server.pem")
        run("openssl", "pkcs12", "-export", "-in", "server.pem", "-inkey", "server.key", "-name", "server",
            "-passout", "pass:bench", "-out", "server.p12")
        run("certutil", "-D", "-d", "sql:db", "-n", "server")
        run("pk12util", "-i", "server.p12", "-d", "sql:db", "-W", "bench")
    return certs


class ProxyHost(Process):
    """aservice-host with the proxy module: a plain port (STARTTLS) and an SMTPS port."""

    def __init__(self, bindir, workdir, certs, relay_port, threads, log_level, engine="nss", prefix=()):
        log_dir = workdir / f"log-proxy-{engine}"
        log_dir.mkdir()
        self.ports = {"starttls": free_port(), "smtps": free_port()}
        cfg = workdir / f"SmtpProxyAService-tls-{engine}.cfg"
        cfg.write_text("\n".join([
            f"b:LogDir {log_dir}",
            f"b:LogLevel {log_level}",
            "b:Timeout 300",
            "b:FailoverTimeout 5",
            f"b:SmtpProxyPassword {PASSWORD}",
            "b:HostedDomains no",
            f"b:SmtpRelays 127.0.0.1:{relay_port}",
            "b:SSLEnable yes",
            f"b:SSLCacheDir {certs / 'db'}",
            "b:SSLCertNicknames server",
            f"b:SSLPorts {self.ports['smtps']}",
            f"b:SSLEngine {engine}",
        ]) + "\n")
        super().__init__([*prefix, str(bindir / "aservice-host"), "--threads", str(threads), "--log-level", "1",
                          "--module", str(bindir / "SmtpProxyAService.so"), "--instance", f"{cfg}|b",
                          "--listen", f"127.0.0.1:{self.ports['starttls']}",
                          "--listen", f"127.0.0.1:{self.ports['smtps']}"], "aservice-host")
        for port in self.ports.values():
            wait_listening(port, self.proc, self.what)

    def cpu(self):
        return cpu_seconds(self.proc.pid)


class Nginx(Process):
    """One nginx in the foreground with a configuration of its own."""

    def __init__(self, workdir, name, body, ports, prefix=()):
        self.prefix = workdir / f"nginx-{name}"
        self.prefix.mkdir()
        (self.prefix / "logs").mkdir()
        conf = self.prefix / "nginx.conf"
        conf.write_text(body)
        super().__init__([*prefix, NGINX, "-p", str(self.prefix), "-c", str(conf), "-e", "stderr"], f"nginx ({name})")
        for port in ports:
            wait_listening(port, self.proc, self.what)

    def cpu(self):
        """Master and workers together."""
        total = cpu_seconds(self.proc.pid)
        children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
        for pid in children:
            try:
                total += cpu_seconds(int(pid))
            except FileNotFoundError:
                pass
        return total


def nginx_head(workers, extra="", connections=4096):
    return (f"daemon off;\nmaster_process on;\nworker_processes {workers};\npid nginx.pid;\n"
            f"error_log stderr error;\n{extra}events {{ worker_connections {connections}; }}\n")


def start_nginx_auth(workdir, relay_port):
    """The auth_http answer nginx's mail proxy needs: always the relay."""
    port = free_port()
    body = nginx_head(1) + f"""http {{
  access_log off;
  server {{
    listen 127.0.0.1:{port};
    location / {{
      add_header Auth-Status OK;
      add_header Auth-Server 127.0.0.1;
      add_header Auth-Port {relay_port};
      return 200;
    }}
  }}
}}
"""
    return Nginx(workdir, "auth", body, [port]), port


def start_nginx_mail(workdir, certs, auth_port, workers, prefix=()):
    ports = {"starttls": free_port(), "smtps": free_port()}
    body = nginx_head(workers, f"load_module {NGINX_MAIL_MODULE};\n") + f"""mail {{
  auth_http 127.0.0.1:{auth_port}/auth;
  smtp_auth none;
  xclient off;
  ssl_certificate {certs / 'server.pem'};
  ssl_certificate_key {certs / 'server.key'};
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_conf_command Ciphersuites {NGINX_SUITES};
  server {{
    listen 127.0.0.1:{ports['starttls']};
    protocol smtp;
    starttls on;
  }}
  server {{
    listen 127.0.0.1:{ports['smtps']} ssl;
    protocol smtp;
  }}
}}
"""
    ng = Nginx(workdir, "mail", body, ports.values(), prefix)
    ng.ports = ports
    return ng


# --- the clients ---

async def read_reply(reader):
    while True:
        line = await reader.readline()
        if len(line) < 4:
            raise RuntimeError(f"short reply line {line!r}")
        if line[3:4] != b"-":
            return line


async def command(reader, writer, line, code):
    writer.write(line + b"\r\n")
    reply = await read_reply(reader)
    if not reply.startswith(code):
        raise RuntimeError(f"{line!r}: {reply!r}")


async def one_session(port, mode, ctx, n):
    """One mail in one TLS session; the negotiated (version, cipher, resumed)."""
    if mode != "starttls":
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="localhost")
    else:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        if not (await read_reply(reader)).startswith(b"220"):
            raise RuntimeError("no greeting")
        if mode == "starttls":
            await command(reader, writer, b"EHLO bench.example", b"250")
            await command(reader, writer, b"STARTTLS", b"220")
            await writer.start_tls(ctx, server_hostname="localhost")
        await command(reader, writer, b"EHLO bench.example", b"250")
        tls = writer.get_extra_info("ssl_object")
        await command(reader, writer, b"MAIL FROM:<tls%d@example.org>" % n, b"250")
        await command(reader, writer, b"RCPT TO:<sink@example.net>", b"250")
        await command(reader, writer, b"DATA", b"354")
        writer.write(BODY)
        await command(reader, writer, b".", b"250")
        await command(reader, writer, b"QUIT", b"221")
        # Until the server has closed: its side of the session is over.
        try:
            await reader.read()
        except (ssl.SSLError, ConnectionError):
            pass
        if isinstance(ctx, ResumingContext):
            ctx.session = tls.session  # with TLS 1.3's ticket, which came after the handshake
        return tls.version(), tls.cipher()[0], tls.session_reused
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except (ssl.SSLError, ConnectionError):
            pass


async def client_run(port, mode, cafile, sessions, parallel, first, tls_max=None):
    """tls_max: "1.2" holds the clients to TLS 1.2."""
    ciphers = collections.Counter()
    todo = iter(range(first, first + sessions))

    async def worker():
        if mode == "resumed":
            # Each worker resumes its own previous session.
            ctx = ResumingContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.load_verify_locations(cafile)
        else:
            ctx = ssl.create_default_context(cafile=cafile)
        if tls_max == "1.2":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        for n in todo:
            ciphers[await one_session(port, mode, ctx, n)] += 1

    await asyncio.gather(*(worker() for _ in range(min(parallel, sessions))))
    return ciphers


def client_process(conn, cpus):
    """Runs loads sent through the pipe: (port, mode, cafile, sessions, parallel, first, tls_max)."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    while True:
        job = conn.recv()
        if job is None:
            return
        try:
            conn.send(("ok", asyncio.run(client_run(*job))))
        except Exception as e:  # reported to the bench, which stops
            conn.send(("error", repr(e)))


class Clients:
    """Client processes, started once, each waiting for its next load."""

    def __init__(self, count, cpus=None):
        self.pipes = []
        self.procs = []
        for _ in range(count):
            ours, theirs = multiprocessing.Pipe()
            p = multiprocessing.Process(target=client_process, args=(theirs, cpus), daemon=True)
            p.start()
            self.pipes.append(ours)
            self.procs.append(p)
        self.next_id = 0

    def run(self, port, mode, cafile, sessions, parallel, tls_max=None):
        """Seconds for `sessions` sessions spread over the processes; the ciphers seen."""
        counts = [sessions // len(self.pipes) + (1 if i < sessions % len(self.pipes) else 0)
                  for i in range(len(self.pipes))]
        start = time.perf_counter()
        for pipe, n in zip(self.pipes, counts):
            pipe.send((port, mode, cafile, n, parallel, self.next_id, tls_max))
            self.next_id += n
        ciphers = collections.Counter()
        for pipe in self.pipes:
            status, result = pipe.recv()
            if status != "ok":
                raise SystemExit(f"a {mode} client failed on port {port}: {result}")
            ciphers.update(result)
        return time.perf_counter() - start, ciphers

    def stop(self):
        for pipe in self.pipes:
            pipe.send(None)
        for p in self.procs:
            p.join(START_TIMEOUT)


def measure(clients, server, mode, args, cafile):
    before = server.cpu()
    seconds, ciphers = clients.run(server.ports[MODE_PORT[mode]], mode, cafile, args.sessions, args.parallel)
    return args.sessions / seconds, (server.cpu() - before) / args.sessions, ciphers


def main():
    cores = os.cpu_count() or 1
    p = bench_parser(__doc__)
    p.add_argument("--sessions", type=int, default=3000, help="sessions per mode, server and repeat (default 3000)")
    p.add_argument("--repeat", type=int, default=3, help="rounds of every mode on both servers (default 3)")
    p.add_argument("--threads", type=int, default=max(2, cores // 4),
                   help="host threads and nginx worker processes (default: a quarter of the cores, at least 2)")
    p.add_argument("--clients", type=int, default=None,
                   help="client processes (default: the cores left after the servers and the sink)")
    p.add_argument("--parallel", type=int, default=16, help="sessions in parallel per client process (default 16)")
    p.add_argument("--sink-threads", type=int, default=2, help="relay-sink threads (default 2)")
    p.add_argument("--log-level", type=int, default=1, help="the module's LogLevel (default 1)")
    p.add_argument("--key", choices=("rsa", "ec"), default="rsa",
                   help="the server's key: the fixture's RSA-2048 (default) or ECDSA P-256")
    p.add_argument("--server-cpus", type=cpu_list, default=None,
                   help="cores for the proxy host and nginx's mail workers, such as 0-3 (default: not pinned)")
    p.add_argument("--client-cpus", type=cpu_list, default=None,
                   help="cores for the clients and relay-sink (default: not pinned)")
    args = p.parse_args()
    if args.clients is None:
        args.clients = max(2, cores - args.threads - args.sink_threads)
    require_built(args.bin)
    have_nginx = os.access(NGINX, os.X_OK) and Path(NGINX_MAIL_MODULE).exists()

    print(f"machine: {cores} cores; host threads = nginx workers = {args.threads}, {args.clients} client "
          f"processes x {args.parallel} sessions in parallel, relay-sink threads {args.sink_threads}")
    sys.stdout.flush()
    workdir = Path(tempfile.mkdtemp(prefix="bench-tls-"))
    procs = []  # the sink first
    ok = False
    sent = 0
    try:
        certs = make_certs(workdir, args.key)
        cafile = str(certs / "ca.pem")
        sink = Sink(args.bin, free_port(), args.sink_threads)
        procs.append(sink)
        pin(sink.proc.pid, args.client_cpus)
        servers = {"proxy": ProxyHost(args.bin, workdir, certs, sink.port, args.threads, args.log_level)}
        procs.append(servers["proxy"])
        pin(servers["proxy"].proc.pid, args.server_cpus)
        if have_nginx:
            auth, auth_port = start_nginx_auth(workdir, sink.port)
            procs.append(auth)
            servers["nginx"] = start_nginx_mail(workdir, certs, auth_port, args.threads)
            procs.append(servers["nginx"])
            pin(auth.proc.pid, args.client_cpus)
            pin(servers["nginx"].proc.pid, args.server_cpus)
        clients = Clients(args.clients, args.client_cpus)
        # A short round first: neither side pays for its first sessions.
        warm = argparse.Namespace(**vars(args))
        warm.sessions = min(args.sessions, 200)
        results = collections.defaultdict(list)
        ciphers = collections.defaultdict(collections.Counter)
        for round_no in range(args.repeat + 1):
            for mode in MODES:
                for name, server in servers.items():
                    rate, cpu, seen = measure(clients, server, mode, warm if round_no == 0 else args, cafile)
                    sent += warm.sessions if round_no == 0 else args.sessions
                    if round_no > 0:
                        results[(name, mode)].append((rate, cpu))
                        ciphers[(name, mode)].update(seen)
        clients.stop()
        for proc in reversed(procs[1:]):
            proc.stop()
        messages, bad = sink.stop()
        ok = True
    finally:
        if not ok:
            for proc in procs:
                proc.kill()
        shutil.rmtree(workdir, ignore_errors=True)
    if messages != sent or bad != 0:
        raise SystemExit(f"relay-sink took {messages} mails ({bad} bad digests), {sent} were sent")

    pinned = (f"servers on cores {sorted(args.server_cpus)}" if args.server_cpus else "servers not pinned") + (
        f", clients and sink on cores {sorted(args.client_cpus)}" if args.client_cpus else "")
    print(f"TLS sessions: {args.sessions} per mode and server, median of {args.repeat} rounds, full handshakes "
          f"but in the resumed mode, server key {'RSA-2048' if args.key == 'rsa' else 'ECDSA P-256'}; {pinned}")
    for mode in MODES:
        figures = {}
        for name in servers:
            rates = sorted(r for r, _ in results[(name, mode)])
            cpus = sorted(c for _, c in results[(name, mode)])
            figures[name] = (statistics.median(rates), statistics.median(cpus))
            seen = ciphers[(name, mode)]
            suites = ", ".join(sorted({f"{v} {c}" for (v, c, _) in seen}))
            resumed = sum(n for (_, _, r), n in seen.items() if r) / max(1, sum(seen.values()))
            print(f"  {mode:8s} {name:5s}: {figures[name][0]:7.0f} sessions/s  "
                  f"{figures[name][1] * 1e6:6.0f} us CPU per TLS session  "
                  f"(range {rates[0]:.0f}-{rates[-1]:.0f}/s)  cipher {suites}"
                  + (f"  resumed {resumed:.0%}" if mode == "resumed" else ""))
            if mode == "resumed" and resumed == 0:
                raise SystemExit(f"{name}: no session of the resumed mode was resumed")
        if "nginx" in figures:
            (pr, pc), (nr, nc) = figures["proxy"], figures["nginx"]
            same = ({c for _, c, _ in ciphers[("proxy", mode)]} == {c for _, c, _ in ciphers[("nginx", mode)]})
            # A short run can leave a server's CPU below one clock tick: no ratio then.
            def ratio(a, b):
                return f"{a / b:.2f}" if b > 0 else "-"
            print(f"  {mode:8s} proxy/nginx: sessions/s {ratio(pr, nr)} (aim >= 1), CPU per session "
                  f"{ratio(pc, nc)} (aim <= 1){'' if same else '  CIPHERS DIFFER'}")
    if not have_nginx:
        print(f"nginx: skipped, {NGINX} or its mail module is not installed (scripts/bootstrap)")
        return EXIT_SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
