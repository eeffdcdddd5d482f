"""Fixtures for the tests that run the service host and its modules as built.

The host is started on free loopback ports and is ready once every address
accepts a connection; its standard error is collected line by line while it
runs. A host still running at the end of a test is stopped with SIGTERM and
must exit 0. When the binaries carry a sanitizer, its reports make the host
exit nonzero (leaks included) and are looked for in standard error.

In CI (CI=true) a skipped test fails: scripts/bootstrap installs every
package a test uses, so a skip there means the machine was set up wrong. Only
a skip whose reason starts with HARDWARE ("hardware: ...", what no package
can bring to the machine) or BUILD ("build: ...", a test for another build of
the same run) stays a skip.
"""
import os
import random
import re
import signal as signals
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_BIN = Path(os.environ.get("BUILD_BIN", SOURCE_DIR / "build" / "bin"))
HOST_BIN = BUILD_BIN / "aservice-host"
ECHO_MODULE = BUILD_BIN / "echo-module.so"

# Generous limits for slow (sanitizer) builds; nothing waits for them to pass.
START_TIMEOUT = 30
IO_TIMEOUT = 15
SANITIZER_EXIT = 86
SANITIZER_REPORT = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:")


HARDWARE = "hardware:"
# A test that runs in one build of the suite only (not under a sanitizer, say)
# is skipped in the others with a reason starting "build:"; the same CI run
# runs it in its own build.
BUILD = "build:"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if os.environ.get("CI") != "true" or not report.skipped or hasattr(report, "wasxfail"):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    reason = reason.removeprefix("Skipped: ")
    if reason.startswith((HARDWARE, BUILD)):
        return
    report.outcome = "failed"
    report.longrepr = (f"skipped with CI=true, where scripts/bootstrap installs every package the tests "
                       f"use (a skip for the machine's hardware gives a reason starting {HARDWARE!r}): "
                       f"{reason}")


def sanitizer():
    """'address', 'thread' or None: what the binaries were built with."""
    kind = os.environ.get("SMTPPROXY_SANITIZER", "")
    if kind in ("address", "thread"):
        return kind
    if kind == "none":
        return None
    # Not started by ctest: ask the dynamic linker what the host links.
    out = subprocess.run(["ldd", str(HOST_BIN)], capture_output=True, text=True).stdout
    if "libasan" in out:
        return "address"
    if "libtsan" in out:
        return "thread"
    return None


def host_env():
    env = dict(os.environ)
    kind = sanitizer()
    fixtures = SOURCE_DIR / "tests" / "fixtures"
    if kind == "address":
        env["ASAN_OPTIONS"] = f"detect_leaks=1:exitcode={SANITIZER_EXIT}:halt_on_error=1"
        lsan = f"exitcode={SANITIZER_EXIT}"
        if (fixtures / "lsan.supp").exists():
            lsan += f":suppressions={fixtures / 'lsan.supp'}"
        env["LSAN_OPTIONS"] = lsan
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    elif kind == "thread":
        tsan = f"halt_on_error=1:exitcode={SANITIZER_EXIT}"
        if (fixtures / "tsan.supp").exists():
            tsan += f":suppressions={fixtures / 'tsan.supp'}"
        env["TSAN_OPTIONS"] = tsan
    return env


def _below_ephemeral_ports():
    """Ports under the kernel's ephemeral range (from where port 0 binds draw)."""
    try:
        low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    return 10000, max(10001, low - 1)


def free_port(family=socket.AF_INET, addr="127.0.0.1"):
    """A loopback port nothing listens on right now, for a listener the test
    names before it starts. It comes from below the ephemeral range: the
    test relays and clients of tests running beside this one bind port 0, and
    one of them handed this port between the choice and the host's bind would
    stand in for the host."""
    low, high = _below_ephemeral_ports()
    for _ in range(200):
        port = random.randint(low, high)
        if not _claim_port(port):
            continue
        with socket.socket(family) as s:
            try:
                s.bind((addr, port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free port from {low} to {high}")


# Ports handed out by free_port, one file each, shared by the test processes
# that ctest runs side by side: between the choice and the bind of its user a
# port is free to every other test too, so none hands it out again while the
# claim is fresh.
PORT_CLAIMS = Path(os.environ.get("TMPDIR", "/tmp")) / f"smtpproxy-test-ports-{os.getuid()}"
PORT_CLAIM_SECONDS = 600


def _claim_port(port):
    """True when this process may hand out port: no fresh claim of another."""
    PORT_CLAIMS.mkdir(exist_ok=True)
    claim = PORT_CLAIMS / str(port)
    for _ in range(2):
        try:
            os.close(os.open(claim, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
            return True
        except FileExistsError:
            try:
                if time.time() - claim.stat().st_mtime < PORT_CLAIM_SECONDS:
                    return False
                claim.unlink()  # stale: from a run long over
            except FileNotFoundError:
                pass
    return False


def first_cpus(n):
    """The first n CPUs of this test's own affinity mask (all of them when it
    has fewer), for a child pinned with os.sched_setaffinity."""
    return sorted(os.sched_getaffinity(0))[:n]


def listen_arg(listen):
    """A --listen value from a port number or an 'ADDR:PORT' text."""
    return f"127.0.0.1:{listen}" if isinstance(listen, int) else listen


def host_args(modules, log_level=None, threads=None, extra=(), host_bin=None):
    """The host's command line; modules: [(path, instance, [listen, ...])]."""
    args = [str(host_bin or HOST_BIN)]
    if threads is not None:
        args += ["--threads", str(threads)]
    if log_level is not None:
        args += ["--log-level", str(log_level)]
    args += [str(a) for a in extra]
    for path, instance, listens in modules:
        args += ["--module", str(path), "--instance", instance]
        for listen in listens:
            args += ["--listen", listen_arg(listen)]
    return args


def run_host(args, timeout=START_TIMEOUT):
    """Runs a host that is expected to stop by itself: (exit code, stderr lines)."""
    proc = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=host_env(), timeout=timeout)
    lines = proc.stderr.decode("utf-8", "replace").splitlines()
    return proc.returncode, [line for line in lines if line.strip()]


class Host:
    """One aservice-host process with its standard error collected."""

    def __init__(self):
        self.proc = None
        self.addresses = []   # (addr, port) of every --listen
        self.probes = 0       # connections made to see it listen (each is a session)
        self._lines = []
        self._eof = False
        self._cond = threading.Condition()
        self._reader = None

    def start(self, modules, log_level=1, threads=2, extra=(), preexec_fn=None, host_bin=None,
              wrapper=(), env=None, also_wait=(), pass_fds=()):
        """Starts the host (host_bin: another than the one built; wrapper: a
        command line that runs it, such as systemd-socket-activate's; env: more
        environment; pass_fds: descriptors it inherits) and waits until every --listen address and every
        (addr, port) of also_wait accepts."""
        args = [*map(str, wrapper), *host_args(modules, log_level, threads, extra, host_bin)]
        for _, _, listens in modules:
            for listen in listens:
                addr, port = listen_arg(listen).rsplit(":", 1)
                self.addresses.append((addr.strip("[]"), int(port)))
        self.addresses += list(also_wait)
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env={**host_env(), **(env or {})},
                                     preexec_fn=preexec_fn, pass_fds=pass_fds)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.wait_listening()
        return self

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self._lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def wait_listening(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        for addr, port in self.addresses:
            while True:
                if self.proc.poll() is not None:
                    self._reader.join(IO_TIMEOUT)
                    raise AssertionError(f"host exited with {self.proc.returncode} before listening "
                                         f"on {addr}:{port}:\n{self.stderr_text()}")
                try:
                    with socket.create_connection((addr, port), timeout=1):
                        self.probes += 1
                        break
                except OSError:
                    pass
                if time.monotonic() > deadline:
                    raise AssertionError(f"host not listening on {addr}:{port}:\n{self.stderr_text()}")
                time.sleep(0.02)

    def lines(self):
        with self._cond:
            return list(self._lines)

    def stderr_text(self):
        return "\n".join(self.lines())

    def mark(self):
        """Index of the next line; pass it as start to wait_for_line."""
        with self._cond:
            return len(self._lines)

    def wait_for_line(self, pattern, timeout=IO_TIMEOUT, start=0):
        """The match of the first line (from start on) matching pattern."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = start
            while True:
                for line in self._lines[seen:]:
                    m = rx.search(line)
                    if m:
                        return m
                seen = max(seen, len(self._lines))
                if self._eof:
                    raise AssertionError(f"no line matching {pattern!r} before the host's stderr "
                                         f"ended:\n" + "\n".join(self._lines))
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no line matching {pattern!r} within {timeout} s:\n"
                                         + "\n".join(self._lines))
                self._cond.wait(remaining)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout=START_TIMEOUT):
        """Waits for the host to exit (its stderr read to the end): the exit code."""
        rc = self.proc.wait(timeout)
        self._reader.join(IO_TIMEOUT)
        return rc

    def stop(self, sig=signals.SIGTERM):
        """Stops the host; asserts exit 0 and no sanitizer report. The stderr lines."""
        self.signal(sig)
        rc = self.wait()
        assert rc == 0, f"host exited with {rc}:\n{self.stderr_text()}"
        self.assert_clean()
        return self.lines()

    def assert_clean(self):
        assert not SANITIZER_REPORT.search(self.stderr_text()), self.stderr_text()

    def kill(self):
        if self.running():
            self.proc.kill()
            self.wait()


@pytest.fixture
def host():
    h = Host()
    try:
        yield h
        if h.running():
            h.stop()
    finally:
        h.kill()


class LineClient:
    """A client of a CR LF line protocol."""

    def __init__(self, port, addr="127.0.0.1", timeout=IO_TIMEOUT, source=None):
        # source: the client's own address (another 127.0.0.N on loopback).
        self.sock = socket.create_connection((addr, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.file = self.sock.makefile("rb")

    @property
    def local_address(self):
        addr, port = self.sock.getsockname()[:2]
        # As the proxy writes it: an IPv6 address in brackets.
        return f"[{addr}]:{port}" if ":" in addr else f"{addr}:{port}"

    def readline(self):
        """The next line without its CR LF, or None at end of stream."""
        raw = self.file.readline()
        if not raw:
            return None
        assert raw.endswith(b"\r\n"), raw
        return raw[:-2].decode("utf-8", "replace")

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def command(self, line):
        self.send(line)
        return self.readline()

    def read_rest(self):
        """Everything until the server closes (b'' when it closes at once)."""
        return self.file.read()

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@pytest.fixture(scope="session")
def nss_certs(tmp_path_factory):
    """The certificates and NSS databases of tests/fixtures/make-nss-db.sh,
    made once for the run (the script's head lists them)."""
    out = tmp_path_factory.mktemp("nss")
    subprocess.run(["bash", str(SOURCE_DIR / "tests" / "fixtures" / "make-nss-db.sh"), str(out)],
                   check=True, capture_output=True, timeout=120)
    return out
