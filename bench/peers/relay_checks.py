#!/usr/bin/python3
"""What the relay checks cost: the SMTP proxy in front of two relay-sinks,
once with RelayCheckInterval 1 (each relay probed every second) and once
without checks, the two back to back in every round.

  idle      the host's CPU (all its threads, from /proc/PID/task/*/schedstat) over --idle-seconds
            with no client: what the probes cost alone, per second
  sessions  Postfix's smtp-source, one mail per session, the sessions spread
            over both relays: sessions/s and CPU per session

The host, the two sinks and smtp-source run on cores of their own (taskset),
taken in order from the cores this process may use, starting at --first-cpu.
Each figure is the median of --repeat rounds. Every mail must reach a sink
and every process must stop cleanly, or the run fails (exit 1); exit 77 (1
with CI=true) when smtp-source is not installed.

  /usr/bin/python3 bench/peers/relay_checks.py [--bin build/bin] [--repeat 3] [--sessions 4000]
      [--idle-seconds 20] [--threads 2] [--first-cpu 0]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "bench" / "proxy"))
from run_bench import (EXIT_SKIPPED, PASSWORD, Process, Sink, bench_parser, free_port, require_built,  # noqa: E402
                       run_smtp_source, wait_listening)

SMTP_SOURCE = "/usr/sbin/smtp-source"


def cpu_ns(pid):
    """Nanoseconds on a CPU of all the process's threads (schedstat): the
    clock ticks of /proc/PID/stat are too coarse for a few probes a second."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that has just ended
    return total


def pinned(cpus, args):
    return ["taskset", "-c", ",".join(str(c) for c in cpus), *args]


class PinnedSink(Sink):
    def __init__(self, bindir, port, cpus):
        # Sink starts relay-sink itself; the pinning goes in front of it.
        Process.__init__(self, pinned(cpus, [str(bindir / "relay-sink"), "--listen", f"127.0.0.1:{port}", "--quiet",
                                            "--threads", str(len(cpus)), "--password", PASSWORD]),
                         "relay-sink", stdout=subprocess.PIPE)
        self.port = port
        wait_listening(port, self.proc, self.what)


class CheckedHost(Process):
    """aservice-host with the proxy module relaying to both sinks, with or
    without the relay checks."""

    def __init__(self, bindir, workdir, relay_ports, cpus, checks, round_no):
        name = f"{'checks' if checks else 'no-checks'}-{round_no}"
        log_dir = workdir / f"log-{name}"
        log_dir.mkdir()
        cfg = workdir / f"SmtpProxyAService-{name}.cfg"
        lines = [f"b:LogDir {log_dir}", "b:LogLevel 1", "b:Timeout 300", "b:FailoverTimeout 5",
                 f"b:SmtpProxyPassword {PASSWORD}", "b:HostedDomains no",
                 "b:SmtpRelays " + " ".join(f"127.0.0.1:{p}" for p in relay_ports)]
        if checks:
            lines += ["b:RelayCheckInterval 1", "b:RelayCheckTimeout 1"]
        cfg.write_text("\n".join(lines) + "\n")
        self.log_dir = log_dir
        self.port = free_port()
        super().__init__(pinned(cpus, [str(bindir / "aservice-host"), "--threads", str(len(cpus)), "--log-level", "1",
                                       "--module", str(bindir / "SmtpProxyAService.so"), "--instance", f"{cfg}|b",
                                       "--listen", f"127.0.0.1:{self.port}"]), f"aservice-host ({name})")
        wait_listening(self.port, self.proc, self.what)

    def cpu(self):
        return cpu_ns(self.proc.pid) / 1e9

    def marks(self):
        """The checks' lines: a relay marked down during a bench is a fault of the run."""
        return [line for path in self.log_dir.glob("SmtpProxy_*.log")
                for line in path.read_text("utf-8", "replace").splitlines() if "relay check:" in line]


def one_round(args, workdir, sinks, cpus_host, cpus_load, checks, round_no):
    host = CheckedHost(args.bin, workdir, [s.port for s in sinks], cpus_host, checks, round_no)
    ok = False
    try:
        time.sleep(1)  # the first probes, and the readiness probe's session, are past
        before = host.cpu()
        time.sleep(args.idle_seconds)
        idle = (host.cpu() - before) / args.idle_seconds
        warm = min(args.sessions, 200)
        run_smtp_source_pinned(args, host.port, cpus_load, warm)
        before = host.cpu()
        seconds = run_smtp_source_pinned(args, host.port, cpus_load, args.sessions)
        cpu = host.cpu() - before
        marks = host.marks()
        if marks:
            raise SystemExit("a relay was marked during the bench:\n" + "\n".join(marks))
        ok = True
    finally:
        host.stop() if ok else host.kill()
    return idle, args.sessions / seconds, cpu / args.sessions, warm + args.sessions


def run_smtp_source_pinned(args, port, cpus, sessions):
    # smtp-source inherits the affinity of this process while it runs.
    old = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        return run_smtp_source(SMTP_SOURCE, port, sessions, args.processes, args.parallel, args.length)
    finally:
        os.sched_setaffinity(0, old)


def main():
    p = bench_parser(__doc__)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--sessions", type=int, default=4000)
    p.add_argument("--processes", type=int, default=2, help="smtp-source processes (default 2)")
    p.add_argument("--parallel", type=int, default=20, help="sessions in parallel per process (default 20)")
    p.add_argument("--length", type=int, default=1024, help="bytes per mail (default 1024)")
    p.add_argument("--idle-seconds", type=float, default=20)
    p.add_argument("--threads", type=int, default=2, help="the host's threads, one core each (default 2)")
    p.add_argument("--first-cpu", type=int, default=0, help="where the pinned cores start among the usable ones")
    args = p.parse_args()
    require_built(args.bin)
    if not shutil.which(SMTP_SOURCE):
        print(f"{SMTP_SOURCE} is not installed (scripts/bootstrap --bench installs Postfix)")
        return EXIT_SKIPPED

    usable = sorted(os.sched_getaffinity(0))[args.first_cpu:] or sorted(os.sched_getaffinity(0))
    need = args.threads + 2 + args.processes
    # With fewer cores than that (a small CI machine) they are shared, and said so.
    core = [usable[i % len(usable)] for i in range(need)]
    cpus_host = core[:args.threads]
    cpus_sinks = [[core[args.threads]], [core[args.threads + 1]]]
    cpus_load = set(core[args.threads + 2:])
    shared = "" if len(usable) >= need else f"; {need} wanted, so some are shared"
    print(f"cores: host {cpus_host}, sinks {cpus_sinks}, smtp-source {sorted(cpus_load)} "
          f"(of {len(usable)} usable{shared}; other work on the machine is not kept off them)")

    results = {True: [], False: []}
    sent = 0
    with tempfile.TemporaryDirectory(prefix="bench-relaychecks-") as tmp:
        workdir = Path(tmp)
        sinks = [PinnedSink(args.bin, free_port(), c) for c in cpus_sinks]
        try:
            for round_no in range(args.repeat):
                for checks in (False, True):
                    idle, rate, cpu, n = one_round(args, workdir, sinks, cpus_host, cpus_load, checks, round_no)
                    results[checks].append((idle, rate, cpu))
                    sent += n
        except BaseException:
            for sink in sinks:
                sink.kill()
            raise
        got = sum(sink.stop()[0] for sink in sinks)
    if got != sent:
        raise SystemExit(f"{sent} mails sent, {got} reached the sinks")

    print(f"{args.repeat} rounds, medians; {args.sessions} sessions of {args.processes} smtp-source x "
          f"{args.parallel}, {args.length}-byte mails; two relays")
    print(f"{'':12} {'idle CPU ms/s':>14} {'sessions/s':>11} {'CPU us/session':>15}")
    for checks in (False, True):
        idle, rate, cpu = (statistics.median(r[i] for r in results[checks]) for i in range(3))
        label = "checks 1 s" if checks else "no checks"
        print(f"{label:12} {idle * 1e3:14.3f} {rate:11.0f} {cpu * 1e6:15.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
