#!/usr/bin/python3
"""Throughput and session rate of the SMTP proxy, each against the same load
sent straight to the relay in the same run.

  throughput  one DATA body of --bytes through the proxy to relay-sink, and
              --bytes from a relay back to the client (the relay here streams
              them on "XSEND N"), each also straight to the relay; MB/s and
              the ratio proxy/direct per direction.
  sessions    Postfix's smtp-source (--processes of them in parallel, one mail
              per session) through the proxy to relay-sink and straight to it;
              sessions/s both ways, their ratio and the host's CPU time (user
              plus system, from /proc) per relayed session.

Every mail must reach the sink and the host and the sink must stop cleanly,
or the run fails (exit 1). Without smtp-source the session figures are left
out and the exit code is 77, 1 with CI=true (scripts/bootstrap installs it).

  /usr/bin/python3 bench/proxy/run_bench.py [--bin build/bin] [--bytes 1GiB] [--sessions 4000]
"""
import argparse
import importlib.util
import multiprocessing
import os
import re
import shutil
import signal
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
PASSWORD = "bench-secret"
# The exit code of a run that left a part out for a tool that is not installed:
# ctest's skip code, except in CI (CI=true), where every tool is installed by
# scripts/bootstrap and one missing is a fault of the machine's setup.
EXIT_SKIPPED = 1 if os.environ.get("CI") == "true" else 77
CLK_TCK = os.sysconf("SC_CLK_TCK")
CHUNK = 1 << 20
START_TIMEOUT = 30
# Aims of the proxy against the direct transfer, and of its CPU per session.
AIM_C2S = 0.5
AIM_S2C = 0.8
AIM_CPU_US = 250


def parse_size(text):
    m = re.fullmatch(r"(\d+)\s*(|k|ki|kib|m|mi|mib|g|gi|gib)", text.strip().lower())
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text!r}")
    return int(m.group(1)) * {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}[(m.group(2) or " ")[0].strip()]


def load_bench(name, path):
    """Another bench's run_bench.py as the module NAME (each bench calls its
    script run_bench, so they cannot all be imported by that name)."""
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[name] = module
    module_spec.loader.exec_module(module)
    return module


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what):
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        if proc.poll() is not None:
            raise SystemExit(f"{what} exited with {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit(f"{what} is not listening on port {port}")
            time.sleep(0.02)


def cpu_seconds(pid):
    """User plus system time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        # The name in parentheses may hold blanks; the fields after it do not.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


class Process:
    """A child whose standard error (and output, unless passed on) is kept."""

    def __init__(self, args, what, stdout=subprocess.DEVNULL):
        self.what = what
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)
        self.err = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            self.err.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def stop(self):
        """SIGTERM; exits the run when the child does not end with 0."""
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(START_TIMEOUT)
        self._reader.join(START_TIMEOUT)
        if rc != 0:
            raise SystemExit(f"{self.what} exited with {rc}:\n" + "\n".join(self.err[-40:]))
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Sink(Process):
    """relay-sink (quiet): its summary counts the mail it took."""

    def __init__(self, bindir, port, threads, extra=(), what="relay-sink"):
        super().__init__([str(bindir / "relay-sink"), "--listen", f"127.0.0.1:{port}", "--quiet",
                          "--threads", str(threads), "--password", PASSWORD, *extra], what,
                         stdout=subprocess.PIPE)
        self.port = port
        wait_listening(port, self.proc, self.what)

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def stop(self):
        """(messages, bad digests) of its summary."""
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.stdout.read().decode()
        rc = self.proc.wait(START_TIMEOUT)
        if rc != 0:
            raise SystemExit(f"{self.what} exited with {rc}:\n" + "\n".join(self.err[-40:]))
        m = re.search(r"relay-sink: (\d+) messages, \d+ bytes, (\d+) bad digests", out)
        if not m:
            raise SystemExit(f"{self.what} gave no summary: {out!r}")
        return int(m.group(1)), int(m.group(2))


class Host(Process):
    """aservice-host with the proxy module relaying to one relay."""

    def __init__(self, bindir, workdir, relay_port, threads, log_level, name, extra=()):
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
            f"b:SmtpRelays 127.0.0.1:{relay_port}",
            *extra,
        ]) + "\n")
        self.port = free_port()
        super().__init__([str(bindir / "aservice-host"), "--threads", str(threads), "--log-level", "1",
                          "--module", str(bindir / "SmtpProxyAService.so"), "--instance", f"{cfg}|b",
                          "--listen", f"127.0.0.1:{self.port}"], f"aservice-host ({name})")
        wait_listening(self.port, self.proc, self.what)

    def cpu(self):
        return cpu_seconds(self.proc.pid)


class StreamServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), StreamHandler)
        self.block = memoryview((b"x" * 1022 + b"\r\n") * (CHUNK // 1024))


class StreamRelay:
    """A relay that answers XPEHLO and EHLO alike (without checking the digest)
    and streams N bytes to the client on "XSEND N"; 250 to anything else. It
    runs in a process of its own, so that it and the client in this one do not
    take turns at one interpreter lock."""

    def __init__(self):
        ours, theirs = multiprocessing.Pipe()
        self.proc = multiprocessing.Process(target=self._serve, args=(theirs,), daemon=True)
        self.proc.start()
        if not ours.poll(START_TIMEOUT):
            raise SystemExit("the stream relay did not start")
        self.port = ours.recv()

    @staticmethod
    def _serve(pipe):
        server = StreamServer()
        pipe.send(server.server_address[1])
        server.serve_forever()

    def stop(self):
        self.proc.terminate()
        self.proc.join(START_TIMEOUT)


class StreamHandler(socketserver.StreamRequestHandler):
    def handle(self):
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(b"220 bench-relay\r\n")
        while line := self.rfile.readline():
            verb = line.split(b" ", 1)[0].strip().upper()
            if verb in (b"XPEHLO", b"EHLO", b"HELO"):
                sock.sendall(b"250-bench-relay\r\n250 PIPELINING\r\n")
            elif verb == b"XSEND":
                left = int(line.split()[1])
                block = self.server.block
                while left > 0:
                    n = min(left, len(block))
                    sock.sendall(block[:n])
                    left -= n
            elif verb == b"QUIT":
                sock.sendall(b"221 bye\r\n")
                return
            else:
                sock.sendall(b"250 ok\r\n")


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        # The bench's own small writes (the end of the body, commands) must
        # not wait for the peer's delayed ACK; the proxy's are its own affair.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.file = self.sock.makefile("rb")
        self.reply("220")

    def reply(self, code):
        while True:
            line = self.file.readline()
            if not line.startswith(code.encode()):
                raise SystemExit(f"expected {code}, got {line!r}")
            if line[3:4] != b"-":
                return

    def command(self, line, code):
        self.sock.sendall(line.encode() + b"\r\n")
        self.reply(code)

    def close(self):
        self.command("QUIT", "221")
        self.file.close()
        self.sock.close()


def body_block():
    # Lines of text ending in CR LF; none starts with a dot, so none is stuffed.
    return memoryview((b"y" * 998 + b"\r\n") * (CHUNK // 1000))


def send_body(port, nbytes, block):
    """Seconds to stream nbytes of DATA body and have the relay's 250."""
    c = Client(port)
    c.command("EHLO bench.example", "250")
    c.command("MAIL FROM:<bench@example.org>", "250")
    c.command("RCPT TO:<sink@example.net>", "250")
    c.command("DATA", "354")
    start = time.perf_counter()
    left = nbytes
    while left > 0:
        n = min(left, len(block))
        c.sock.sendall(block[:n])
        left -= n
    # A body of a size not a whole number of lines still ends in a line end.
    c.sock.sendall(b"\r\n.\r\n")
    c.reply("250")
    seconds = time.perf_counter() - start
    c.close()
    return seconds


def receive_stream(port, nbytes):
    """Seconds from "XSEND nbytes" to the last of those bytes."""
    c = Client(port)
    c.command("EHLO bench.example", "250")
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    start = time.perf_counter()
    c.sock.sendall(b"XSEND %d\r\n" % nbytes)
    left = nbytes
    # Through the buffered reader: what it read ahead with the replies counts.
    while left > 0:
        n = c.file.readinto(view[:min(left, CHUNK)])
        if not n:
            raise SystemExit(f"the stream ended {left} bytes short")
        left -= n
    seconds = time.perf_counter() - start
    c.close()
    return seconds


def mbps(nbytes, seconds):
    return nbytes / seconds / 1e6


def throughput(args, bindir, workdir, sink):
    relay = StreamRelay()
    hosts = {"c2s": Host(bindir, workdir, sink.port, args.host_threads, args.log_level, "c2s"),
             "s2c": Host(bindir, workdir, relay.port, args.host_threads, args.log_level, "s2c")}
    ok = False
    try:
        block = body_block()
        times = {k: [] for k in ("c2s proxy", "c2s direct", "s2c proxy", "s2c direct")}
        cpu = {"c2s": 0.0, "s2c": 0.0}
        for _ in range(args.repeat):
            times["c2s direct"].append(send_body(sink.port, args.bytes, block))
            before = hosts["c2s"].cpu()
            times["c2s proxy"].append(send_body(hosts["c2s"].port, args.bytes, block))
            cpu["c2s"] += hosts["c2s"].cpu() - before
            times["s2c direct"].append(receive_stream(relay.port, args.bytes))
            before = hosts["s2c"].cpu()
            times["s2c proxy"].append(receive_stream(hosts["s2c"].port, args.bytes))
            cpu["s2c"] += hosts["s2c"].cpu() - before
        ok = True
    finally:
        for h in hosts.values():
            h.stop() if ok else h.kill()
        relay.stop()

    print(f"throughput: {args.bytes} bytes each, median of {args.repeat}")
    ratios = {}
    for way, label, aim in (("c2s", "client to relay", AIM_C2S), ("s2c", "relay to client", AIM_S2C)):
        rates = {path: sorted(mbps(args.bytes, t) for t in times[f"{way} {path}"]) for path in ("proxy", "direct")}
        proxy, direct = statistics.median(rates["proxy"]), statistics.median(rates["direct"])
        ratios[way] = proxy / direct
        cpu_per_gib = cpu[way] / args.repeat / (args.bytes / (1 << 30))
        print(f"  {label}: proxy {proxy:7.0f} MB/s  direct {direct:7.0f} MB/s  ratio {ratios[way]:.2f}"
              f" (aim >= {aim})  proxy CPU {cpu_per_gib:.2f} s/GiB")
        print(f"    range: proxy {rates['proxy'][0]:.0f}-{rates['proxy'][-1]:.0f},"
              f" direct {rates['direct'][0]:.0f}-{rates['direct'][-1]:.0f} MB/s")
        # Each repeat runs the two paths back to back: the ratio within a pair
        # is less exposed to what the machine did between repeats.
        pairs = [d / p for p, d in zip(times[f"{way} proxy"], times[f"{way} direct"])]
        print(f"    ratio within each repeat: median {statistics.median(pairs):.2f}"
              f" (range {min(pairs):.2f}-{max(pairs):.2f})")
    return ratios


def run_smtp_source(smtp_source, port, sessions, processes, parallel, length):
    """Seconds for `sessions` sessions, one mail each, spread over the processes."""
    counts = [sessions // processes + (1 if i < sessions % processes else 0) for i in range(processes)]
    start = time.perf_counter()
    procs = [subprocess.Popen([smtp_source, "-m", str(n), "-s", str(min(parallel, n)), "-l", str(length),
                               "-M", "bench.example", "-f", "bench@example.org", "-t", "sink@example.net",
                               f"127.0.0.1:{port}"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
             for n in counts if n > 0]
    errors = [p.communicate()[1].decode("utf-8", "replace") for p in procs]
    seconds = time.perf_counter() - start
    for p, err in zip(procs, errors):
        if p.returncode != 0:
            raise SystemExit(f"smtp-source exited with {p.returncode}:\n{err}")
    return seconds


def session_rate(args, bindir, workdir, sink):
    host = Host(bindir, workdir, sink.port, args.host_threads, args.log_level, "sessions")
    ok = False
    try:
        # One short round first, so that neither side pays for its first sessions.
        warm = min(args.sessions, 200)
        run_smtp_source(args.smtp_source, host.port, warm, args.processes, args.parallel, args.length)
        run_smtp_source(args.smtp_source, sink.port, warm, args.processes, args.parallel, args.length)
        sink_before = sink.cpu()
        direct = run_smtp_source(args.smtp_source, sink.port, args.sessions, args.processes, args.parallel, args.length)
        sink_direct = sink.cpu() - sink_before
        before, sink_before = host.cpu(), sink.cpu()
        proxy = run_smtp_source(args.smtp_source, host.port, args.sessions, args.processes, args.parallel, args.length)
        cpu, sink_proxy = host.cpu() - before, sink.cpu() - sink_before
        ok = True
    finally:
        host.stop() if ok else host.kill()
    rate_proxy = args.sessions / proxy
    rate_direct = args.sessions / direct
    cpu_us = cpu / args.sessions * 1e6
    print(f"sessions: {args.sessions} each, {args.processes} smtp-source processes x {args.parallel} "
          f"in parallel, {args.length}-byte mails")
    print(f"  proxy {rate_proxy:9.0f} sessions/s  direct {rate_direct:9.0f} sessions/s  "
          f"ratio {rate_proxy / rate_direct:.2f}")
    print(f"  proxy CPU {cpu_us:.0f} us per relayed session (aim <= {AIM_CPU_US})")
    # The relay does half the proxy's socket work per session (one connection,
    # not two): its CPU shows what that work costs on this machine.
    print(f"  for comparison, relay-sink CPU per session: {sink_direct / args.sessions * 1e6:.0f} us direct, "
          f"{sink_proxy / args.sessions * 1e6:.0f} us through the proxy")
    return 2 * (warm + args.sessions)


def bench_parser(doc):
    """A bench's argument parser: the first paragraph of its docstring as the
    description, the whole docstring kept as written, and --bin."""
    p = argparse.ArgumentParser(description=doc.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", type=Path, default=Path(os.environ.get("BUILD_BIN", SOURCE_DIR / "build" / "bin")),
                   help="where aservice-host, SmtpProxyAService.so and relay-sink are (default build/bin)")
    return p


def require_built(bindir):
    """Exits unless the host, the module and relay-sink are in bindir."""
    for name in ("aservice-host", "SmtpProxyAService.so", "relay-sink"):
        if not (bindir / name).exists():
            raise SystemExit(f"{bindir / name} is not built")


def main():
    cores = os.cpu_count() or 1
    p = bench_parser(__doc__)
    p.add_argument("--bytes", type=parse_size, default=1 << 30, help="size of each transfer (default 1GiB)")
    p.add_argument("--repeat", type=int, default=5, help="transfers per direction and path (default 5)")
    p.add_argument("--sessions", type=int, default=4000, help="sessions per path (default 4000)")
    p.add_argument("--processes", type=int, default=max(2, cores // 3),
                   help="smtp-source processes in parallel (default: a third of the cores, at least 2)")
    p.add_argument("--parallel", type=int, default=50, help="sessions in parallel per smtp-source (default 50)")
    p.add_argument("--length", type=int, default=1024, help="mail payload bytes (default 1024)")
    p.add_argument("--host-threads", type=int, default=max(2, cores // 4),
                   help="dispatcher threads of the host (default: a quarter of the cores, at least 2)")
    p.add_argument("--sink-threads", type=int, default=max(2, cores // 4),
                   help="event loop threads of relay-sink (default: a quarter of the cores, at least 2)")
    p.add_argument("--smtp-source", default="/usr/sbin/smtp-source", help="Postfix's smtp-source")
    p.add_argument("--log-level", type=int, default=1, help="the module's LogLevel (default 1)")
    args = p.parse_args()
    require_built(args.bin)

    print(f"machine: {cores} cores; host threads {args.host_threads}, sink threads {args.sink_threads}, "
          f"module LogLevel {args.log_level}")
    sys.stdout.flush()
    workdir = Path(tempfile.mkdtemp(prefix="bench-proxy-"))
    sink = Sink(args.bin, free_port(), args.sink_threads)
    expected = 2 * args.repeat  # one mail per client-to-relay transfer
    have_source = os.access(args.smtp_source, os.X_OK)
    try:
        throughput(args, args.bin, workdir, sink)
        sys.stdout.flush()
        if have_source:
            expected += session_rate(args, args.bin, workdir, sink)
        else:
            print(f"sessions: skipped, {args.smtp_source} is not installed (scripts/bootstrap)")
        messages, bad = sink.stop()
    except BaseException:
        sink.kill()
        raise
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if messages != expected or bad != 0:
        raise SystemExit(f"relay-sink took {messages} mails ({bad} bad digests), {expected} were sent")
    return 0 if have_source else EXIT_SKIPPED


if __name__ == "__main__":
    sys.exit(main())
