#!/usr/bin/python3
"""Certificate logins per second and proxy CPU per login, with the directory
pool's cache on and off, beside plain SMTPS sessions in the same run.

  login  on the SMTPS port with a client certificate: the TLS handshake, the
         certificate mapped to a user of the test slapd, the user's entry
         looked up, its mail host (a relay-sink of its own) connected and
         introduced with XPEHLO, the greeting, EHLO (the mail host's reply),
         one small mail, QUIT
  plain  on the same port without a client certificate: the handshake, the
         greeting, EHLO (the relay list's reply), the mail, QUIT

Two aservice-hosts with the same settings but LdapCacheSize: the default
(cache on) and 0 (cache off); the plain sessions run on the first. --users
client certificates by the test CA of tests/fixtures/make-nss-db.sh, one
directory entry each, are made once and kept in --certs (default
build/bench-certlogin), so that the cache holds many entries, not one. The
directory is tests/fixtures/slapd's, started for the run. The clients are
Python asyncio processes that never resume a TLS session: every session is a
full handshake. Each round runs the three loads back to back; the figures are
the medians of --rounds: sessions per second, the host's user plus system CPU
(from /proc) per session, and slapd's apart.

Every session must reach the host it belongs to (its EHLO reply names the
mail host or the relay list), every mail must arrive there with a good
digest, and every process must stop cleanly, or the run fails (exit 1).
Without slapd, ldapadd, certutil, pk12util or openssl the exit code is 77, 1 with CI=true.

  /usr/bin/python3 bench/certlogin/run_bench.py [--bin build/bin] [--sessions 2000] [--rounds 3] [--users 200]
"""
import asyncio
import collections
import fcntl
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
sys.path.insert(0, str(SOURCE_DIR / "bench" / "proxy"))
from run_bench import (EXIT_SKIPPED, PASSWORD, START_TIMEOUT, Process, Sink, cpu_seconds, load_bench,  # noqa: E402
                       bench_parser, free_port, require_built, wait_listening)

# bench/tls's certificates (the fixture's script) and its SMTP client steps;
# loaded under a name of its own, since both benches call theirs run_bench.
tls_bench = load_bench("tls_bench", SOURCE_DIR / "bench" / "tls" / "run_bench.py")
read_reply, command, BODY = tls_bench.read_reply, tls_bench.command, tls_bench.BODY

SLAPD_SCRIPTS = SOURCE_DIR / "tests" / "fixtures" / "slapd"
BASE_DN = "o=internet"
ROOT_DN = "cn=admin,o=internet"
PROXY_DN, PROXY_PASSWORD = "cn=proxy,o=internet", "proxy-secret"
# The users' hosted domain (HostedDomains yes): its entry's dc parts name it.
DOMAIN = "bench.test"
DOMAIN_DN = "dc=bench,dc=test,o=internet"
TOOLS = ("slapd", "ldapadd", "certutil", "pk12util", "openssl")
RELAY_NAME, MAILHOST_NAME = "relay.bench", "mailhost.bench"
# The certificates are valid 30 days; a set older than this is made again.
CERTS_MAX_AGE = 20 * 86400
LOADS = ("plain", "login-cache", "login-nocache")


def user_cn(n):
    return f"Bench User {n:04d}"


def make_user_certs(certs_dir, users):
    """The fixture's certificates and NSS database, and client certificates
    CN=Bench User NNNN (one key for all: the server's work per handshake does
    not depend on it) in certs_dir/users; made once, added to when more users
    are asked for, made again when old."""
    certs_dir.mkdir(parents=True, exist_ok=True)
    with open(certs_dir / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stamp = certs_dir / "made"
        if not stamp.exists() or time.time() - stamp.stat().st_mtime > CERTS_MAX_AGE:
            for old in certs_dir.iterdir():
                if old.name != ".lock":
                    shutil.rmtree(old) if old.is_dir() else old.unlink()
            tls_bench.make_certs(certs_dir, "rsa")
            (certs_dir / "users").mkdir()
            subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                            "-out", str(certs_dir / "users" / "user.key")], check=True, capture_output=True)
            (certs_dir / "users" / "ext.cnf").write_text(
                "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                "extendedKeyUsage = clientAuth\n")
            stamp.write_text("")
        d = certs_dir / "users"
        for n in range(users):
            pem = d / f"{n:04d}.pem"
            if pem.exists():
                continue
            csr = d / f"{n:04d}.csr"
            subprocess.run(["openssl", "req", "-new", "-key", str(d / "user.key"), "-out", str(csr),
                            "-subj", f"/O=Smtpproxy Tests/CN={user_cn(n)}"], check=True, capture_output=True)
            subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(certs_dir / "certs" / "ca.pem"),
                            "-CAkey", str(certs_dir / "certs" / "ca.key"), "-set_serial", str(1000 + n),
                            "-days", "30", "-extfile", str(d / "ext.cnf"), "-out", str(pem) + ".tmp"],
                           check=True, capture_output=True)
            os.replace(str(pem) + ".tmp", pem)
            csr.unlink()
    return certs_dir / "certs", d


class Slapd:
    """tests/fixtures/slapd's directory in workdir/slapd, with the users added."""

    def __init__(self, workdir):
        self.dir = workdir / "slapd"
        subprocess.run([str(SLAPD_SCRIPTS / "start-slapd.sh"), str(self.dir)], check=True,
                       capture_output=True, timeout=120)
        self.port = int((self.dir / "port").read_text())
        self.pid = int((self.dir / "slapd.pid").read_text())

    def add_users(self, users, hosted):
        ldif = []
        if hosted:
            ldif.append(f"dn: dc=test,{BASE_DN}\nobjectClass: domain\ndc: test\n\n"
                        f"dn: {DOMAIN_DN}\nobjectClass: domain\nobjectClass: inetDomain\n"
                        f"objectClass: domainRelatedObject\ndc: bench\nassociatedDomain: {DOMAIN}\n"
                        f"inetDomainBaseDn: {DOMAIN_DN}\ninetDomainStatus: active\n\n"
                        f"dn: ou=people,{DOMAIN_DN}\nobjectClass: organizationalUnit\nou: people\n")
            parent = f"ou=people,{DOMAIN_DN}"
        else:
            ldif.append(f"dn: ou=bench,{BASE_DN}\nobjectClass: organizationalUnit\nou: bench\n")
            parent = f"ou=bench,{BASE_DN}"
        for n in range(users):
            ldif.append(f"dn: uid=bench{n:04d},{parent}\nobjectClass: inetOrgPerson\nobjectClass: mailProxyUser\n"
                        f"uid: bench{n:04d}\ncn: {user_cn(n)}\nsn: User\nmailHost: 127.0.0.1\n")
        root_password = (self.dir / "rootpw").read_text().strip()
        subprocess.run(["ldapadd", "-x", "-H", f"ldap://127.0.0.1:{self.port}/", "-D", ROOT_DN,
                        "-w", root_password], input="\n".join(ldif).encode(), check=True, capture_output=True,
                       timeout=120)

    def cpu(self):
        return cpu_seconds(self.pid)

    def stop(self):
        subprocess.run([str(SLAPD_SCRIPTS / "stop-slapd.sh"), str(self.dir)], check=True, timeout=60)


def named_sink(bindir, name, threads):
    """relay-sink (quiet, digests checked) under a name its EHLO reply shows."""
    return Sink(bindir, free_port(), threads, ["--name", name], f"relay-sink ({name})")

class Host(Process):
    """aservice-host with the proxy module: an SMTPS port, certificate login
    against the test directory, the relay list and the mail hosts' port."""

    def __init__(self, bindir, workdir, certs, slapd, relay, mailhost, args, name, cache_size):
        log_dir = workdir / f"log-{name}"
        log_dir.mkdir()
        certmap = workdir / "certmap.conf"
        certmap.write_text("certmap default any\ndefault:FilterComps CN\n")
        self.port = free_port()
        settings = [
            f"LogDir {log_dir}",
            f"LogLevel {args.log_level}",
            "Timeout 300",
            "FailoverTimeout 5",
            f"SmtpProxyPassword {PASSWORD}",
            f"HostedDomains {'yes' if args.hosted_domains == 'yes' else 'no'}",
            f"SmtpRelays 127.0.0.1:{relay.port}",
            f"BacksidePort {mailhost.port}",
            "SSLEnable yes",
            f"SSLCacheDir {certs / 'db'}",
            "SSLCertNicknames server",
            f"SSLPorts {self.port}",
            f"CertMapFile {certmap}",
            "StoreAdmin cn=admin",
            "StoreAdminPass secret",
            f"LdapUrl ldap://127.0.0.1:{slapd.port}/{BASE_DN}",
            f'BindDN "{PROXY_DN}"',
            f"BindPass {PROXY_PASSWORD}",
        ]
        if cache_size is not None:
            settings.append(f"LdapCacheSize {cache_size}")
        cfg = workdir / f"SmtpProxyAService-{name}.cfg"
        cfg.write_text("".join(f"b:{line}\n" for line in settings))
        super().__init__([str(bindir / "aservice-host"), "--threads", str(args.threads), "--log-level", "1",
                          "--module", str(bindir / "SmtpProxyAService.so"), "--instance", f"{cfg}|b",
                          "--listen", f"127.0.0.1:{self.port}"], f"aservice-host ({name})")
        wait_listening(self.port, self.proc, self.what)

    def cpu(self):
        return cpu_seconds(self.proc.pid)


# --- the clients ---

async def one_session(port, ctx, expect, n):
    """One mail in one SMTPS session; the EHLO reply's first line must name `expect`."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="localhost")
    try:
        greeting = await read_reply(reader)
        if not greeting.startswith(b"220 "):
            raise RuntimeError(f"greeting {greeting!r}")
        writer.write(b"EHLO bench.example\r\n")
        first = await reader.readline()
        if first.rstrip(b"\r\n") not in (b"250-" + expect, b"250 " + expect):
            raise RuntimeError(f"EHLO reply {first!r}, not from {expect.decode()}")
        if first[3:4] == b"-":
            await read_reply(reader)
        await command(reader, writer, b"MAIL FROM:<login%d@example.org>" % n, b"250")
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
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except (ssl.SSLError, ConnectionError):
            pass


def contexts(certs, users_dir, users):
    """The context without a client certificate, and one per user."""
    cafile = str(certs / "ca.pem")
    plain = ssl.create_default_context(cafile=cafile)
    per_user = []
    for n in range(users):
        ctx = ssl.create_default_context(cafile=cafile)
        ctx.load_cert_chain(str(users_dir / f"{n:04d}.pem"), str(users_dir / "user.key"))
        per_user.append(ctx)
    return plain, per_user


async def client_run(ctxs, port, login, sessions, parallel, first):
    plain, per_user = ctxs
    todo = iter(range(first, first + sessions))

    async def worker():
        for n in todo:
            if login:
                await one_session(port, per_user[n % len(per_user)], MAILHOST_NAME.encode(), n)
            else:
                await one_session(port, plain, RELAY_NAME.encode(), n)

    await asyncio.gather(*(worker() for _ in range(min(parallel, sessions))))


def client_process(conn, certs, users_dir, users):
    """Runs loads sent through the pipe: (port, login, sessions, parallel, first)."""
    ctxs = contexts(certs, users_dir, users)
    conn.send("ready")
    while True:
        job = conn.recv()
        if job is None:
            return
        try:
            asyncio.run(client_run(ctxs, *job))
            conn.send(("ok", None))
        except Exception as e:  # reported to the bench, which stops
            conn.send(("error", repr(e)))


class Clients:
    """Client processes, started once, each waiting for its next load."""

    def __init__(self, count, certs, users_dir, users):
        self.pipes, self.procs = [], []
        for _ in range(count):
            ours, theirs = multiprocessing.Pipe()
            p = multiprocessing.Process(target=client_process, args=(theirs, certs, users_dir, users), daemon=True)
            p.start()
            self.pipes.append(ours)
            self.procs.append(p)
        for pipe in self.pipes:
            if not pipe.poll(START_TIMEOUT * 4) or pipe.recv() != "ready":
                raise SystemExit("a client process did not start")
        self.next_id = 0

    def run(self, port, login, sessions, parallel):
        """Seconds for `sessions` sessions spread over the processes."""
        counts = [sessions // len(self.pipes) + (1 if i < sessions % len(self.pipes) else 0)
                  for i in range(len(self.pipes))]
        start = time.perf_counter()
        for pipe, n in zip(self.pipes, counts):
            pipe.send((port, login, n, parallel, self.next_id))
            self.next_id += n
        for pipe in self.pipes:
            status, result = pipe.recv()
            if status != "ok":
                raise SystemExit(f"a {'login' if login else 'plain'} client failed on port {port}: {result}")
        return time.perf_counter() - start

    def stop(self):
        for pipe in self.pipes:
            pipe.send(None)
        for p in self.procs:
            p.join(START_TIMEOUT)


def main():
    cores = os.cpu_count() or 1
    p = bench_parser(__doc__)
    p.add_argument("--sessions", type=int, default=2000, help="sessions per load and round (default 2000)")
    p.add_argument("--rounds", type=int, default=3, help="rounds over the three loads (default 3)")
    p.add_argument("--users", type=int, default=200, help="client certificates and directory users (default 200)")
    p.add_argument("--certs", type=Path, default=None,
                   help="where the certificates are kept between runs (default: bench-certlogin beside --bin)")
    p.add_argument("--hosted-domains", choices=("yes", "no"), default="yes",
                   help="users in a hosted domain (the module's default) or not (default yes)")
    p.add_argument("--threads", type=int, default=max(2, cores // 4),
                   help="threads of each host (default: a quarter of the cores, at least 2)")
    p.add_argument("--clients", type=int, default=None,
                   help="client processes (default: the cores left after the host, the sinks and slapd)")
    p.add_argument("--parallel", type=int, default=8, help="sessions in parallel per client process (default 8)")
    p.add_argument("--sink-threads", type=int, default=1, help="threads of each relay-sink (default 1)")
    p.add_argument("--log-level", type=int, default=1, help="the module's LogLevel (default 1)")
    args = p.parse_args()
    if args.clients is None:
        args.clients = max(2, cores - args.threads - 2 * args.sink_threads - 2)
    if args.certs is None:
        args.certs = args.bin.resolve().parent / "bench-certlogin"
    require_built(args.bin)
    missing = [t for t in TOOLS if shutil.which(t) is None and not Path("/usr/sbin", t).exists()]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed (scripts/bootstrap)")
        return EXIT_SKIPPED

    print(f"machine: {cores} cores; host threads {args.threads}, {args.clients} client processes x "
          f"{args.parallel} sessions in parallel, relay-sink threads {args.sink_threads}, "
          f"{args.users} users, HostedDomains {args.hosted_domains}")
    sys.stdout.flush()
    certs, users_dir = make_user_certs(args.certs, args.users)
    workdir = Path(tempfile.mkdtemp(prefix="bench-certlogin-"))
    procs = []  # the sinks first
    slapd = None
    ok = False
    sent = collections.Counter()
    results = collections.defaultdict(list)
    try:
        slapd = Slapd(workdir)
        slapd.add_users(args.users, args.hosted_domains == "yes")
        relay = named_sink(args.bin, RELAY_NAME, args.sink_threads)
        mailhost = named_sink(args.bin, MAILHOST_NAME, args.sink_threads)
        procs += [relay, mailhost]
        hosts = {"cache": Host(args.bin, workdir, certs, slapd, relay, mailhost, args, "cache", None),
                 "nocache": Host(args.bin, workdir, certs, slapd, relay, mailhost, args, "nocache", 0)}
        procs += hosts.values()
        clients = Clients(args.clients, certs, users_dir, args.users)
        loads = {"plain": (hosts["cache"], False), "login-cache": (hosts["cache"], True),
                 "login-nocache": (hosts["nocache"], True)}
        # A first round with every user (session n logs in as user n modulo
        # --users) on both hosts: the cache-on figures are those of a filled
        # cache, and neither host pays for its first sessions.
        warm = max(args.users, min(args.sessions, 200))
        for round_no in range(args.rounds + 1):
            for load, (host, login) in loads.items():
                n = warm if round_no == 0 else args.sessions
                host_before, slapd_before = host.cpu(), slapd.cpu()
                seconds = clients.run(host.port, login, n, args.parallel)
                host_cpu, slapd_cpu = host.cpu() - host_before, slapd.cpu() - slapd_before
                sent["mailhost" if login else "relay"] += n
                if round_no > 0:
                    results[load].append((n / seconds, host_cpu / n, slapd_cpu / n))
        clients.stop()
        for proc in reversed(procs[2:]):
            proc.stop()
        got = {"relay": relay.stop(), "mailhost": mailhost.stop()}
        slapd.stop()
        ok = True
    finally:
        if not ok:
            for proc in procs:
                proc.kill()
            if slapd is not None:
                slapd.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    for which, (messages, bad) in got.items():
        if messages != sent[which] or bad != 0:
            raise SystemExit(f"{which} took {messages} mails ({bad} bad digests), {sent[which]} were sent")

    med = {load: tuple(statistics.median(r[i] for r in results[load]) for i in range(3)) for load in LOADS}
    names = {"plain": "plain SMTPS (no client certificate)", "login-cache": "certificate login, cache on",
             "login-nocache": "certificate login, cache off"}
    print(f"{args.sessions} sessions per load and round, median of {args.rounds} rounds, full handshakes")
    print("| load | sessions/s | proxy CPU/session | slapd CPU/session | rate / plain | proxy CPU / plain |")
    print("|---|---|---|---|---|---|")
    prate, pcpu, _ = med["plain"]
    for load in LOADS:
        rate, cpu, scpu = med[load]
        print(f"| {names[load]} | {rate:.0f} | {cpu * 1e6:.0f} us | {scpu * 1e6:.0f} us | "
              f"{rate / prate:.2f} | {cpu / pcpu:.2f} |")
    (cr, cc, cs), (nr, nc, ns) = med["login-cache"], med["login-nocache"]
    print(f"cache on / cache off: logins/s {cr / nr:.2f}, proxy CPU per login {cc / nc:.2f}, "
          f"slapd CPU per login {cs / ns if ns else float('nan'):.2f}")
    for load in LOADS:
        print(f"  {load:14} rounds: " + ", ".join(f"{r:.0f}/s {c * 1e6:.0f} us" for r, c, _ in results[load]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
