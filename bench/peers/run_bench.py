#!/usr/bin/python3
"""The SMTP proxy beside haproxy (mode tcp) and nginx's mail proxy, measured
side by side in one run, all three in front of the same relay-sink with as
many threads (the host's --threads, haproxy's nbthread) as worker processes
(nginx's worker_processes).

  sessions    Postfix's smtp-source, one mail per session: sessions/s and the
              CPU (user plus system of all the peer's processes, from /proc)
              per session
  throughput  one DATA body of --bytes from a client to relay-sink, and
              --bytes from a relay to the client (after EHLO, MAIL and RCPT,
              the relay streams them on "XSEND N"): MB/s and CPU seconds per GiB
  idle        --idle sessions parked after the 250 to RCPT TO, when all
              three relay (nginx answers MAIL itself): the growth of the resident set (all processes)
              per session, on a freshly started peer each time
  tls         full TLS handshakes, one small mail each: SMTPS on all three
              (haproxy terminates TLS and forwards the plain session),
              STARTTLS on the proxy and nginx (haproxy cannot)

Each figure is the median of --repeat rounds, the peers run back to back in
every round. The table gives the ratio of the proxy's figure to that of the
best peer, and the aims set for it. nginx gets its relay from an auth_http
server, a second nginx whose CPU is not counted. The descriptor limit is
raised as far as needed and allowed; an idle size that does not fit is left
out, and the output says so.

Every mail must reach the sink and every process must stop cleanly, or the
run fails (exit 1). A peer that is not installed is left out and the exit
code is 77, 1 with CI=true (scripts/bootstrap installs haproxy, nginx's mail module
and Postfix's smtp-source).

  /usr/bin/python3 bench/peers/run_bench.py [--bin build/bin] [--repeat 3] [--idle 1000,10000]
      [--only sessions,throughput,idle,tls]
"""
import argparse
import asyncio
import collections
import multiprocessing
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "bench" / "proxy"))
import run_bench as proxy_bench  # noqa: E402  (bench/proxy: processes, sink, loads)


_load = proxy_bench.load_bench


# bench/tls: certificates, the TLS clients and nginx's mail proxy with TLS.
tls_bench = _load("tls_bench", SOURCE_DIR / "bench" / "tls" / "run_bench.py")

from run_bench import (EXIT_SKIPPED, START_TIMEOUT, Process, Sink, StreamRelay, Client, bench_parser, require_built,  # noqa: E402
                       body_block, cpu_seconds, free_port, mbps, parse_size, run_smtp_source, wait_listening)

HAPROXY = "/usr/sbin/haproxy"
# Descriptors a process needs beside its sessions' sockets.
FD_SLACK = 512


# --- processes of a peer ---

def process_tree(pid):
    """The pid and its children (nginx's workers; the others have none)."""
    pids = [pid]
    try:
        pids += [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except FileNotFoundError:
        pass
    return pids


def tree_cpu(pid):
    total = 0.0
    for p in process_tree(pid):
        try:
            total += cpu_seconds(p)
        except FileNotFoundError:
            pass
    return total


def tree_rss(pid):
    """Resident bytes of the process and its children."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except FileNotFoundError:
            pass
    return total


def tree_tasks(pid):
    """Every thread of the process and its children."""
    tids = []
    for p in process_tree(pid):
        try:
            tids += [int(t) for t in os.listdir(f"/proc/{p}/task")]
        except FileNotFoundError:
            pass
    return tids


def pin_tree(pid, cpus):
    """Every thread of the process and its children onto cpus. Threads they
    start later inherit the mask of the thread that starts them."""
    for tid in tree_tasks(pid):
        try:
            os.sched_setaffinity(tid, cpus)
        except (ProcessLookupError, PermissionError):
            pass


def tree_counts(pid):
    """User and system seconds, voluntary and involuntary context switches of
    the process and its children, summed over their threads."""
    user = system = vol = invol = 0.0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11]) / proxy_bench.CLK_TCK
            system += int(fields[12]) / proxy_bench.CLK_TCK
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            vol += int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches:"):
                            invol += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return {"user": user, "system": system, "voluntary": vol, "involuntary": invol}


class SyscallCount:
    """System calls made by a peer's threads while it runs: perf stat on the
    raw_syscalls:sys_enter tracepoint, attached to every thread the peer has
    (a peer starts its threads before it listens). None where perf or the
    tracepoint is not available."""

    PERF = "/usr/bin/perf"

    def __init__(self, pid):
        self.proc = None
        if not os.access(self.PERF, os.X_OK):
            return
        tids = ",".join(str(t) for t in tree_tasks(pid))
        self.proc = subprocess.Popen([self.PERF, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-t", tids],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        time.sleep(0.2)  # perf attaches before the load starts

    def stop(self):
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGINT)
        try:
            _, err = self.proc.communicate(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None
        for line in err.decode("utf-8", "replace").splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter":
                try:
                    return int(fields[0])
                except ValueError:
                    return None
        return None


class Cores:
    """Cores of their own for the peer under test, the sink and the load
    (the bench itself, smtp-source and the TLS clients), from this process's
    affinity mask. Too few cores: nothing is pinned, and the output says so."""

    def __init__(self, threads, sink_threads, wanted):
        have = sorted(os.sched_getaffinity(0))
        self.peer = self.sink = self.load = None
        self.note = None
        if not wanted:
            self.note = "not pinned (--no-pin)"
        elif len(have) < threads + sink_threads + 2:
            self.note = (f"not pinned: {len(have)} cores, {threads} + {sink_threads} + 2 "
                         "needed for the peer, the sink and the load")
        else:
            self.peer = set(have[:threads])
            self.sink = set(have[threads:threads + sink_threads])
            self.load = set(have[threads + sink_threads:])

    def describe(self):
        if self.note:
            return self.note
        def span(cs):
            return ",".join(str(c) for c in sorted(cs))
        return f"pinned: peer on cores {span(self.peer)}, relay-sink on {span(self.sink)}, load on {span(self.load)}"

    def pin_self(self):
        if self.load:
            os.sched_setaffinity(0, self.load)

    def pin_peer(self, pid):
        if self.peer:
            pin_tree(pid, self.peer)

    def pin_sink(self, pid):
        if self.sink:
            pin_tree(pid, self.sink)


class Instance:
    """One running peer: its process (the one it measures), its ports by
    kind ("plain", "smtps", "starttls") and what else it took along (nginx's
    auth_http server)."""

    def __init__(self, proc, ports, helpers=()):
        self.main = proc
        self.ports = ports
        self.helpers = list(helpers)

    def cpu(self):
        return tree_cpu(self.main.proc.pid)

    def rss(self):
        return tree_rss(self.main.proc.pid)

    def counts(self):
        return tree_counts(self.main.proc.pid)

    def pid(self):
        return self.main.proc.pid

    def stop(self):
        self.main.stop()
        for h in self.helpers:
            h.stop()

    def kill(self):
        for p in [self.main] + self.helpers:
            p.kill()


class Haproxy(Process):
    path = HAPROXY

    def __init__(self, workdir, body, ports):
        conf = workdir / "haproxy.cfg"
        conf.write_text(body)
        super().__init__([self.path, "-db", "-f", str(conf)], "haproxy")
        for port in ports:
            wait_listening(port, self.proc, self.what)

    def stop(self):
        # haproxy ends on SIGUSR1 once its sessions have ended (with 0); on
        # SIGTERM at once, with a status that says it was told to.
        self.proc.send_signal(signal.SIGUSR1)
        rc = self.proc.wait(START_TIMEOUT)
        self._reader.join(START_TIMEOUT)
        if rc != 0:
            raise SystemExit(f"{self.what} exited with {rc}:\n" + "\n".join(self.err[-40:]))
        return rc


class Peers:
    """Starts instances of the three peers, each in a directory of its own."""

    def __init__(self, args, workdir, certs):
        self.args = args
        self.workdir = workdir
        self.certs = certs
        self.count = 0

    def _dir(self, name):
        self.count += 1
        d = self.workdir / f"{name}-{self.count}"
        d.mkdir()
        return d

    def start(self, name, relay_port, tls=False):
        d = self._dir(name)
        inst = getattr(self, f"_start_{name}")(d, relay_port, tls)
        self.args.cores.pin_peer(inst.pid())
        return inst

    def _start_proxy(self, d, relay_port, tls):
        a = self.args
        if tls:
            h = tls_bench.ProxyHost(a.bin, d, self.certs, relay_port, a.threads, a.log_level)
            return Instance(h, dict(h.ports))
        extra = () if a.guard else ("b:ClientCommandGuard no",)
        h = proxy_bench.Host(a.bin, d, relay_port, a.threads, a.log_level, "plain", extra)
        return Instance(h, {"plain": h.port})

    def _start_haproxy(self, d, relay_port, tls):
        ports = {"plain": free_port()}
        maxconn = (self.args.fd_limit - FD_SLACK) // 2
        body = (f"global\n  nbthread {self.args.threads}\n  maxconn {maxconn}\n"
                f"  ssl-default-bind-ciphersuites {tls_bench.NGINX_SUITES}\n"
                "  ssl-default-bind-options ssl-min-ver TLSv1.2\n"
                f"defaults\n  mode tcp\n  maxconn {maxconn}\n  timeout connect 10s\n"
                "  timeout client 300s\n  timeout server 300s\n"
                f"listen plain\n  bind 127.0.0.1:{ports['plain']}\n  server relay 127.0.0.1:{relay_port}\n")
        if tls:
            pem = d / "server-and-key.pem"
            pem.write_bytes((self.certs / "server.pem").read_bytes() + (self.certs / "server.key").read_bytes())
            ports["smtps"] = free_port()
            body += (f"listen smtps\n  bind 127.0.0.1:{ports['smtps']} ssl crt {pem}\n"
                     f"  server relay 127.0.0.1:{relay_port}\n")
        return Instance(Haproxy(d, body, ports.values()), ports)

    def _start_nginx(self, d, relay_port, tls):
        auth, auth_port = tls_bench.start_nginx_auth(d, relay_port)
        try:
            if tls:
                ng = tls_bench.start_nginx_mail(d, self.certs, auth_port, self.args.threads)
                return Instance(ng, dict(ng.ports), [auth])
            port = free_port()
            body = tls_bench.nginx_head(self.args.threads, f"worker_rlimit_nofile {self.args.fd_limit};\n"
                                        f"load_module {tls_bench.NGINX_MAIL_MODULE};\n", self.args.maxconn)
            body += (f"mail {{\n  auth_http 127.0.0.1:{auth_port}/auth;\n  smtp_auth none;\n  xclient off;\n"
                     f"  server {{\n    listen 127.0.0.1:{port};\n    protocol smtp;\n  }}\n}}\n")
            return Instance(tls_bench.Nginx(d, "mail", body, [port]), {"plain": port}, [auth])
        except BaseException:
            auth.kill()
            raise


# --- loads ---

def receive_after_mail(port, nbytes):
    """Seconds from "XSEND nbytes" (after EHLO, MAIL and RCPT: nginx relays
    from the first RCPT on) to the last of those bytes."""
    c = Client(port)
    c.command("EHLO bench.example", "250")
    c.command("MAIL FROM:<bench@example.org>", "250")
    c.command("RCPT TO:<sink@example.net>", "250")
    view = memoryview(bytearray(proxy_bench.CHUNK))
    start = time.perf_counter()
    c.sock.sendall(b"XSEND %d\r\n" % nbytes)
    left = nbytes
    while left > 0:
        n = c.file.readinto(view[:min(left, proxy_bench.CHUNK)])
        if not n:
            raise SystemExit(f"the stream ended {left} bytes short")
        left -= n
    seconds = time.perf_counter() - start
    c.close()
    return seconds


async def _park_one(port, n, gate, held):
    async with gate:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        for line, code in ((None, b"220"), (b"EHLO idle.example", b"250"),
                           (b"MAIL FROM:<idle%d@example.org>" % n, b"250"),
                           (b"RCPT TO:<sink@example.net>", b"250")):
            if line:
                writer.write(line + b"\r\n")
            while True:
                reply = await reader.readline()
                if not reply.startswith(code):
                    raise RuntimeError(f"{line!r}: {reply!r}")
                if reply[3:4] != b"-":
                    break
        held.append(writer)


async def _park(port, sessions, conn):
    gate = asyncio.Semaphore(200)
    held = []
    await asyncio.gather(*(_park_one(port, n, gate, held) for n in range(sessions)))
    conn.send(("parked", len(held)))
    await asyncio.get_running_loop().run_in_executor(None, conn.recv)
    for w in held:
        w.close()


def park_process(port, sessions, conn):
    try:
        asyncio.run(_park(port, sessions, conn))
        conn.send(("closed", None))
    except Exception as e:  # reported to the bench, which stops
        conn.send(("error", repr(e)))


def idle_rss(inst, sessions):
    """Resident bytes per session parked after RCPT TO."""
    # A few sessions first, so that what every first session sets up is in
    # the baseline.
    ours, theirs = multiprocessing.Pipe()
    warm = multiprocessing.Process(target=park_process, args=(inst.ports["plain"], 20, theirs), daemon=True)
    warm.start()
    _expect(ours, "parked")
    ours.send("close")
    _expect(ours, "closed")
    warm.join(START_TIMEOUT)
    time.sleep(0.3)
    before = inst.rss()
    ours, theirs = multiprocessing.Pipe()
    p = multiprocessing.Process(target=park_process, args=(inst.ports["plain"], sessions, theirs), daemon=True)
    p.start()
    _expect(ours, "parked")
    time.sleep(0.5)
    after = inst.rss()
    ours.send("close")
    _expect(ours, "closed")
    p.join(START_TIMEOUT)
    return (after - before) / sessions


def _expect(pipe, what):
    if not pipe.poll(600):
        raise SystemExit(f"idle sessions: no {what!r} from the client")
    status, result = pipe.recv()
    if status != what:
        raise SystemExit(f"idle sessions: {result}")
    return result


def raise_fd_limit(want):
    """The descriptor limit raised to want where allowed; the limit it has."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= want:
        return soft, None
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
        return want, None
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        return hard, f"the hard descriptor limit is {hard} and may not be raised here"


# --- the table ---

def median(xs):
    return statistics.median(xs) if xs else None


class Table:
    def __init__(self, peers):
        self.peers = peers
        self.rows = []

    def add(self, label, values, unit, fmt, higher_better, aim=None):
        """values: peer -> list of figures (medians are taken here)."""
        self.rows.append((label, {p: median(values.get(p, [])) for p in self.peers}, unit, fmt, higher_better, aim))

    def print(self):
        head = f"| {'':34s} |" + "".join(f" {p:>12s} |" for p in self.peers) + " proxy / best peer | aim"
        print(head)
        print("|" + "-" * 36 + "|" + "".join("-" * 14 + "|" for _ in self.peers) + "-------------------|----")
        for label, figs, unit, fmt, higher, aim in self.rows:
            cells = "".join(f" {('-' if figs[p] is None else fmt.format(figs[p])):>12s} |" for p in self.peers)
            others = {p: v for p, v in figs.items() if p != "proxy" and v is not None}
            ratio = ""
            if others and figs.get("proxy") is not None:
                best_name, best = (max if higher else min)(others.items(), key=lambda kv: kv[1])
                if best:
                    ratio = f"{figs['proxy'] / best:.2f} ({best_name})"
            name = f"{label} ({unit})" if unit else label
            print(f"| {name:34s} |{cells} {ratio:17s} | {aim or ''}")


MEASURES = ("sessions", "throughput", "idle", "tls")


def main():
    cores = os.cpu_count() or 1
    p = bench_parser(__doc__)
    p.add_argument("--repeat", type=int, default=3, help="rounds of every measure (default 3)")
    p.add_argument("--threads", type=int, default=max(2, cores // 4),
                   help="host threads = haproxy threads = nginx workers (default: a quarter of the cores, at least 2)")
    p.add_argument("--sink-threads", type=int, default=max(2, cores // 4), help="relay-sink threads")
    p.add_argument("--sessions", type=int, default=4000, help="smtp-source sessions per peer and round (default 4000)")
    p.add_argument("--processes", type=int, default=4, help="smtp-source processes in parallel (default 4)")
    p.add_argument("--parallel", type=int, default=50, help="sessions in parallel per smtp-source (default 50)")
    p.add_argument("--length", type=int, default=1024, help="mail payload bytes (default 1024)")
    p.add_argument("--bytes", type=parse_size, default=256 << 20, help="size of each transfer (default 256MiB)")
    p.add_argument("--idle", default="1000,9700", help="idle session counts, comma-separated (default 1000,9700)")
    p.add_argument("--no-pin", dest="pin", action="store_false",
                   help="leave the peers, the sink and the load where the scheduler puts them")
    p.add_argument("--tls-sessions", type=int, default=1000, help="TLS sessions per mode, peer and round (default 1000)")
    p.add_argument("--clients", type=int, default=None,
                   help="TLS client processes (default: the cores left after the peer and the sink)")
    p.add_argument("--tls-parallel", type=int, default=16, help="TLS sessions in parallel per client (default 16)")
    p.add_argument("--smtp-source", default="/usr/sbin/smtp-source", help="Postfix's smtp-source")
    p.add_argument("--haproxy", default=HAPROXY, help=f"haproxy (default {HAPROXY})")
    p.add_argument("--log-level", type=int, default=1, help="the module's LogLevel (default 1)")
    p.add_argument("--no-guard", dest="guard", action="store_false",
                   help="the proxy's plain sessions with ClientCommandGuard off (what the guard costs)")
    p.add_argument("--only", default=",".join(MEASURES),
                   help=f"the measures to run, comma-separated (default all: {','.join(MEASURES)})")
    args = p.parse_args()
    only = set(x.strip() for x in args.only.split(",") if x.strip())
    if only - set(MEASURES):
        raise SystemExit(f"--only: unknown measure(s) {', '.join(sorted(only - set(MEASURES)))}")
    idle_sizes = [int(x) for x in args.idle.split(",") if x.strip()]
    if args.clients is None:
        args.clients = max(2, cores - args.threads - args.sink_threads)
    require_built(args.bin)
    args.cores = Cores(args.threads, args.sink_threads, args.pin)
    args.cores.pin_self()

    missing = []
    peers = ["proxy"]
    Haproxy.path = args.haproxy
    if os.access(args.haproxy, os.X_OK):
        peers.append("haproxy")
    else:
        missing.append(f"haproxy ({args.haproxy})")
    if os.access(tls_bench.NGINX, os.X_OK) and Path(tls_bench.NGINX_MAIL_MODULE).exists():
        peers.append("nginx")
    else:
        missing.append(f"nginx's mail module ({tls_bench.NGINX_MAIL_MODULE})")
    have_source = os.access(args.smtp_source, os.X_OK)
    if not have_source:
        missing.append(f"smtp-source ({args.smtp_source})")

    # Each relayed idle session holds two descriptors in the peer, one in
    # the client and one in relay-sink; the children inherit the limit.
    want = 2 * max(idle_sizes, default=0) + FD_SLACK
    args.fd_limit, fd_note = raise_fd_limit(want)
    args.maxconn = max(4096, args.fd_limit)

    print(f"machine: {cores} cores; threads = workers = {args.threads} for each peer, relay-sink threads "
          f"{args.sink_threads}; descriptor limit {args.fd_limit}; peers: {', '.join(peers)}")
    print(f"  {args.cores.describe()}")
    if fd_note:
        print(f"  {fd_note}")
    sys.stdout.flush()

    workdir = Path(tempfile.mkdtemp(prefix="bench-peers-"))
    figures = collections.defaultdict(lambda: collections.defaultdict(list))
    running = []
    sent = 0
    auth_cpu = []
    ok = False
    sink = relay = clients = None
    try:
        certs = tls_bench.make_certs(workdir, "rsa")
        sink = Sink(args.bin, free_port(), args.sink_threads)
        args.cores.pin_sink(sink.proc.pid)
        relay = StreamRelay()
        starter = Peers(args, workdir, certs)
        main_inst = {}
        stream_inst = {}
        for name in peers:
            main_inst[name] = starter.start(name, sink.port)
            running.append(main_inst[name])
            stream_inst[name] = starter.start(name, relay.port)
            running.append(stream_inst[name])

        # Sessions: a short warm-up of each, then rounds of each in turn.
        if have_source and "sessions" in only:
            src = (args.smtp_source, args.processes, args.parallel, args.length)
            warm = min(args.sessions, 200)
            for name in peers:
                run_smtp_source(src[0], main_inst[name].ports["plain"], warm, *src[1:])
                sent += warm
            for _ in range(args.repeat):
                for name in peers:
                    inst = main_inst[name]
                    args.cores.pin_peer(inst.pid())
                    syscalls = SyscallCount(inst.pid())
                    before = inst.cpu()
                    counts_before = inst.counts()
                    auth_before = inst.helpers[0].cpu() if name == "nginx" else 0
                    seconds = run_smtp_source(src[0], inst.ports["plain"], args.sessions, *src[1:])
                    figures["sessions/s"][name].append(args.sessions / seconds)
                    figures["cpu/session"][name].append((inst.cpu() - before) / args.sessions * 1e6)
                    counts_after = inst.counts()
                    for kind, scale in (("user", 1e6), ("system", 1e6), ("voluntary", 1), ("involuntary", 1)):
                        figures[f"{kind}/session"][name].append(
                            (counts_after[kind] - counts_before[kind]) / args.sessions * scale)
                    n_syscalls = syscalls.stop()
                    if n_syscalls is not None:
                        figures["syscalls/session"][name].append(n_syscalls / args.sessions)
                    if name == "nginx":
                        auth_cpu.append((inst.helpers[0].cpu() - auth_before) / args.sessions * 1e6)
                    sent += args.sessions

        # Throughput both ways.
        block = body_block()
        gib = args.bytes / (1 << 30)
        for _ in range(args.repeat if "throughput" in only else 0):
            for name in peers:
                inst = main_inst[name]
                before = inst.cpu()
                seconds = proxy_bench.send_body(inst.ports["plain"], args.bytes, block)
                figures["c2s MB/s"][name].append(mbps(args.bytes, seconds))
                figures["c2s cpu/GiB"][name].append((inst.cpu() - before) / gib)
                sent += 1
                inst = stream_inst[name]
                before = inst.cpu()
                seconds = receive_after_mail(inst.ports["plain"], args.bytes)
                figures["s2c MB/s"][name].append(mbps(args.bytes, seconds))
                figures["s2c cpu/GiB"][name].append((inst.cpu() - before) / gib)
        for name in peers:
            stream_inst[name].stop()
            running.remove(stream_inst[name])
            main_inst[name].stop()
            running.remove(main_inst[name])
        sys.stdout.flush()

        # Idle sessions: a fresh peer for each count and round.
        # A count the limit does not allow gives way to the largest that it
        # does, rounded down to a hundred.
        idle_notes = []
        fits = (args.fd_limit - FD_SLACK) // 2 // 100 * 100
        for i, size in enumerate(idle_sizes):
            if 2 * size + FD_SLACK > args.fd_limit:
                idle_notes.append(f"idle {size}: {2 * size + FD_SLACK} descriptors needed, the limit is "
                                  f"{args.fd_limit}; measured {fits} sessions instead")
                idle_sizes[i] = fits
        idle_sizes = sorted(set(n for n in idle_sizes if n > 0))
        for size in idle_sizes if "idle" in only else []:
            for _ in range(args.repeat):
                for name in peers:
                    inst = starter.start(name, sink.port)
                    running.append(inst)
                    figures[f"idle {size}"][name].append(idle_rss(inst, size) / 1024)
                    inst.stop()
                    running.remove(inst)

        # TLS: the same clients for every peer; haproxy has no STARTTLS.
        if "tls" in only:
            tls_inst = {}
            for name in peers:
                tls_inst[name] = starter.start(name, sink.port, tls=True)
                running.append(tls_inst[name])
            clients = tls_bench.Clients(args.clients)
            cafile = str(certs / "ca.pem")
            load = argparse.Namespace(sessions=args.tls_sessions, parallel=args.tls_parallel)
            warm_load = argparse.Namespace(sessions=min(args.tls_sessions, 100), parallel=args.tls_parallel)
            for round_no in range(args.repeat + 1):
                for mode in tls_bench.MODES:
                    for name in peers:
                        inst = tls_inst[name]
                        if mode not in inst.ports:
                            continue
                        this = warm_load if round_no == 0 else load
                        rate, cpu, _ = tls_bench.measure(clients, inst, mode, this, cafile)
                        sent += this.sessions
                        if round_no > 0:
                            figures[f"{mode}/s"][name].append(rate)
                            figures[f"{mode} cpu"][name].append(cpu * 1e6)
            clients.stop()
            clients = None
        for inst in list(running):
            inst.stop()
            running.remove(inst)
        relay.stop()
        relay = None
        messages, bad = sink.stop()
        sink = None
        ok = True
    finally:
        if not ok:
            for inst in running:
                inst.kill()
            if relay:
                relay.stop()
            if sink:
                sink.kill()
        shutil.rmtree(workdir, ignore_errors=True)
    if messages != sent or bad != 0:
        raise SystemExit(f"relay-sink took {messages} mails ({bad} bad digests), {sent} were sent")

    f = figures
    print(f"\nmedians of {args.repeat} rounds; sessions: {args.sessions} per round, {args.processes} smtp-source x "
          f"{args.parallel}, {args.length}-byte mails; transfers of {args.bytes} bytes; "
          f"TLS: {args.tls_sessions} full handshakes per mode, {args.clients} clients x {args.tls_parallel}")
    t = Table(peers)
    if have_source:
        t.add("sessions per second", f["sessions/s"], "/s", "{:.0f}", True, ">= 1.1")
        t.add("CPU per session", f["cpu/session"], "us", "{:.0f}", False, "<= 0.90 haproxy")
        t.add("  user CPU per session", f["user/session"], "us", "{:.0f}", False)
        t.add("  system CPU per session", f["system/session"], "us", "{:.0f}", False)
        t.add("  system calls per session", f["syscalls/session"], "", "{:.1f}", False)
        t.add("  sleeps (wake-ups) per session", f["voluntary/session"], "", "{:.2f}", False)
        t.add("  preemptions per session", f["involuntary/session"], "", "{:.2f}", False)
    t.add("client -> relay", f["c2s MB/s"], "MB/s", "{:.0f}", True, ">= 1.3")
    t.add("CPU client -> relay", f["c2s cpu/GiB"], "s/GiB", "{:.2f}", False)
    t.add("relay -> client", f["s2c MB/s"], "MB/s", "{:.0f}", True, ">= 1.3")
    t.add("CPU relay -> client", f["s2c cpu/GiB"], "s/GiB", "{:.2f}", False)
    for size in idle_sizes:
        t.add(f"RSS per idle session, {size}", f[f"idle {size}"], "KiB", "{:.1f}", False, "<= 0.90 haproxy")
    for mode in tls_bench.MODES:
        t.add(f"{mode} sessions per second", f[f"{mode}/s"], "/s", "{:.0f}", True)
        t.add(f"CPU per {mode} session", f[f"{mode} cpu"], "us", "{:.0f}", False)
    t.print()
    for note in idle_notes:
        print(note)
    if auth_cpu:
        print(f"nginx's auth_http server, not counted above: {median(auth_cpu):.0f} us CPU per smtp-source session")
    if missing:
        print(f"left out, not installed: {', '.join(missing)} (scripts/bootstrap)")
        return EXIT_SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
