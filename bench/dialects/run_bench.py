#!/usr/bin/python3
"""Sessions per second and CPU per session of the SMTP proxy with each relay
dialect, side by side in one run: xpehlo, xclient and proxy, each through its
own aservice-host to the same relay-sink (which checks XPEHLO digests, answers
XCLIENT with a new greeting and passes over a PROXY version 2 header). Beside
them the same load goes through haproxy (mode tcp, send-proxy-v2) in front of
a fourth host that speaks xpehlo to the sink and takes the client's address
from haproxy's header (ProxyProtocolFrom 127.0.0.1): the row "haproxy" gives
its sessions/s, the proxy's CPU per session and haproxy's apart. The ratios
are to the xpehlo row. Without haproxy that row is left out.

Postfix's smtp-source (--processes of them in parallel, one mail per session)
sends --sessions sessions through each host in turn, after a short warm-up of
each, for --rounds rounds (the dialects in turn within a round); the figures
are the medians: sessions/s and the host's user plus system CPU time (from
/proc) per relayed session, and the same straight to the relay for scale.

Every mail must reach the sink, with no bad digest, and every process must
stop cleanly, or the run fails (exit 1). Without smtp-source the exit code is
77, 1 with CI=true (scripts/bootstrap installs it).

  /usr/bin/python3 bench/dialects/run_bench.py [--bin build/bin] [--sessions 4000] [--rounds 3]
"""
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "proxy"))
from run_bench import (EXIT_SKIPPED, PASSWORD, SOURCE_DIR, Process, Sink, load_bench,  # noqa: E402
                       bench_parser, cpu_seconds, free_port, require_built, run_smtp_source, wait_listening)


# bench/peers: haproxy started and stopped as a peer of the benchmarks.
peers_bench = load_bench("peers_bench", SOURCE_DIR / "bench" / "peers" / "run_bench.py")

DIALECTS = ("xpehlo", "xclient", "proxy")
# The row through haproxy, and the dialect its host speaks to the sink.
HAPROXY_ROW = "haproxy"
HAPROXY_DIALECT = "xpehlo"
KEYWORDS = "PIPELINING,8BITMIME,ENHANCEDSTATUSCODES,SIZE 52428800,XCLIENT NAME ADDR PORT HELO PROTO LOGIN"


class Host(Process):
    """aservice-host with the proxy module speaking one dialect to the sink."""

    def __init__(self, bindir, workdir, relay_port, threads, log_level, dialect, name=None, proxy_from=None):
        name = name or dialect
        log_dir = workdir / f"log-{name}"
        log_dir.mkdir()
        cfg = workdir / f"SmtpProxyAService-{name}.cfg"
        cfg.write_text("\n".join([
            f"b:LogDir {log_dir}",
            f"b:LogLevel {log_level}",
            "b:Timeout 300",
            "b:FailoverTimeout 5",
            f"b:SmtpProxyPassword {PASSWORD}",
            "b:HostedDomains no",
            f"b:SmtpRelayDialect {dialect}",
            f"b:SmtpRelays 127.0.0.1:{relay_port}",
        ] + ([f"b:ProxyProtocolFrom {proxy_from}"] if proxy_from else [])) + "\n")
        self.port = free_port()
        super().__init__([str(bindir / "aservice-host"), "--threads", str(threads), "--log-level", "1",
                          "--module", str(bindir / "SmtpProxyAService.so"), "--instance", f"{cfg}|b",
                          "--listen", f"127.0.0.1:{self.port}"], f"aservice-host ({name})")
        wait_listening(self.port, self.proc, self.what)

    def cpu(self):
        return cpu_seconds(self.proc.pid)


def start_haproxy(workdir, host_port, threads, maxconn):
    """haproxy in front of host_port, each connection opened with a PROXY
    version 2 header; returns (process, its port)."""
    d = workdir / "haproxy"
    d.mkdir()
    port = free_port()
    body = (f"global\n  nbthread {threads}\n  maxconn {maxconn}\n"
            f"defaults\n  mode tcp\n  maxconn {maxconn}\n  timeout connect 10s\n"
            "  timeout client 300s\n  timeout server 300s\n"
            f"listen smtp\n  bind 127.0.0.1:{port}\n  server proxy 127.0.0.1:{host_port} send-proxy-v2\n")
    return peers_bench.Haproxy(d, body, [port]), port


def ratio(value, base):
    """value / base to two places; a tiny run can measure a CPU time of 0."""
    return f"{value / base:.2f}" if base else "-"


def main():
    cores = os.cpu_count() or 1
    p = bench_parser(__doc__)
    p.add_argument("--sessions", type=int, default=4000, help="sessions per dialect and round (default 4000)")
    p.add_argument("--rounds", type=int, default=3, help="rounds over the dialects (default 3)")
    p.add_argument("--processes", type=int, default=max(2, cores // 3),
                   help="smtp-source processes in parallel (default: a third of the cores, at least 2)")
    p.add_argument("--parallel", type=int, default=50, help="sessions in parallel per smtp-source (default 50)")
    p.add_argument("--length", type=int, default=1024, help="mail payload bytes (default 1024)")
    p.add_argument("--host-threads", type=int, default=max(2, cores // 4),
                   help="dispatcher threads of each host (default: a quarter of the cores, at least 2)")
    p.add_argument("--sink-threads", type=int, default=max(2, cores // 4),
                   help="event loop threads of relay-sink (default: a quarter of the cores, at least 2)")
    p.add_argument("--smtp-source", default="/usr/sbin/smtp-source", help="Postfix's smtp-source")
    p.add_argument("--log-level", type=int, default=1, help="the module's LogLevel (default 1)")
    p.add_argument("--haproxy", default=peers_bench.HAPROXY,
                   help=f"haproxy for the row through it (default {peers_bench.HAPROXY})")
    args = p.parse_args()
    require_built(args.bin)
    if not os.access(args.smtp_source, os.X_OK):
        print(f"skipped: {args.smtp_source} is not installed (scripts/bootstrap)")
        return EXIT_SKIPPED
    with_haproxy = os.access(args.haproxy, os.X_OK)
    peers_bench.Haproxy.path = args.haproxy

    print(f"machine: {cores} cores; host threads {args.host_threads}, sink threads {args.sink_threads}, "
          f"module LogLevel {args.log_level}")
    print(f"sessions: {args.sessions} per dialect and round, {args.rounds} rounds, {args.processes} smtp-source "
          f"processes x {args.parallel} in parallel, {args.length}-byte mails")
    if not with_haproxy:
        print(f"haproxy row left out: {args.haproxy} is not installed (scripts/bootstrap)")
    sys.stdout.flush()
    workdir = Path(tempfile.mkdtemp(prefix="bench-dialects-"))
    sink = Sink(args.bin, free_port(), args.sink_threads, ["--ehlo-keywords", KEYWORDS])
    hosts = {}
    haproxy = None
    sent = 0
    rows = DIALECTS + ((HAPROXY_ROW,) if with_haproxy else ())
    rates = {d: [] for d in rows + ("direct",)}
    cpus = {d: [] for d in rows}
    haproxy_cpus = []

    def run(port, n):
        return run_smtp_source(args.smtp_source, port, n, args.processes, args.parallel, args.length)

    ok = False
    try:
        for d in DIALECTS:
            hosts[d] = Host(args.bin, workdir, sink.port, args.host_threads, args.log_level, d)
        ports = {d: hosts[d].port for d in DIALECTS}
        if with_haproxy:
            hosts[HAPROXY_ROW] = Host(args.bin, workdir, sink.port, args.host_threads, args.log_level,
                                      HAPROXY_DIALECT, name=HAPROXY_ROW, proxy_from="127.0.0.1")
            haproxy, ports[HAPROXY_ROW] = start_haproxy(workdir, hosts[HAPROXY_ROW].port, args.host_threads,
                                                        max(1000, 2 * args.processes * args.parallel))
        warm = min(args.sessions, 200)
        for d in rows:
            run(ports[d], warm)
        run(sink.port, warm)
        sent += warm * len(rows) + warm
        for _ in range(args.rounds):
            rates["direct"].append(args.sessions / run(sink.port, args.sessions))
            sent += args.sessions
            for d in rows:
                before = hosts[d].cpu()
                if d == HAPROXY_ROW:
                    haproxy_before = cpu_seconds(haproxy.proc.pid)
                seconds = run(ports[d], args.sessions)
                cpus[d].append((hosts[d].cpu() - before) / args.sessions * 1e6)
                if d == HAPROXY_ROW:
                    haproxy_cpus.append((cpu_seconds(haproxy.proc.pid) - haproxy_before) / args.sessions * 1e6)
                rates[d].append(args.sessions / seconds)
                sent += args.sessions
        ok = True
    finally:
        # haproxy first: it ends once its sessions have, before the host behind it.
        # Every process is ended even when one of them fails to stop cleanly;
        # the first such failure is raised once all are gone.
        failure = None
        messages, bad = None, None
        try:
            for p in ([haproxy] if haproxy is not None else []) + list(hosts.values()):
                try:
                    p.stop() if ok and failure is None else p.kill()
                except SystemExit as e:
                    failure = failure or e
                    p.kill()
            if ok and failure is None:
                messages, bad = sink.stop()
        finally:
            sink.kill()  # nothing left to do once stopped
            shutil.rmtree(workdir, ignore_errors=True)
        if failure is not None:
            raise failure
    base_rate = statistics.median(rates[DIALECTS[0]])
    base_cpu = statistics.median(cpus[DIALECTS[0]])
    print(f"  {'':8} {'sessions/s':>10} {'ratio':>6}   {'proxy CPU/session':>17} {'ratio':>6}   "
          f"{'haproxy CPU/session':>19}   (ratios to {DIALECTS[0]})")
    for d in rows:
        rate, cpu = statistics.median(rates[d]), statistics.median(cpus[d])
        extra = f"{statistics.median(haproxy_cpus):16.0f} us" if d == HAPROXY_ROW else f"{'':19}"
        print(f"  {d:8} {rate:10.0f} {ratio(rate, base_rate):>6}   {cpu:14.0f} us {ratio(cpu, base_cpu):>6}   {extra}"
              f"   (rounds: {', '.join(f'{r:.0f}' for r in rates[d])} sessions/s)")
    print(f"  {'direct':8} {statistics.median(rates['direct']):10.0f}          (straight to relay-sink)")
    if messages != sent or bad != 0:
        raise SystemExit(f"relay-sink took {messages} mails ({bad} bad digests), {sent} were sent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
