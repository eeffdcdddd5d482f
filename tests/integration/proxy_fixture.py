"""The SMTP proxy module in the service host, for the integration tests.

ProxyRun writes a map file with one section for the module, starts the host
with build/bin/SmtpProxyAService.so on free loopback ports and reads the
module's own log file (LogDir/SmtpProxy_YYYYMMDD.log):

    run = start_proxy(host, tmp_path, SmtpRelays=relay.address, Timeout=30)
    with LineClient(run.port) as c: ...
    session = run.log.session(c.local_address)  # that client's session
    session.wait_for(SESSION_END)

Every session line of the log carries the session's identity "(sid 0x<hex>) ",
a number no other session of the process has; session() finds it from the
session's start line, which names the client's address and port.
"""
import atexit
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

from conftest import BUILD_BIN, IO_TIMEOUT, SOURCE_DIR, free_port

MODULE = BUILD_BIN / "SmtpProxyAService.so"
SECTION = "t"
PASSWORD = "xpehlo-test-secret"
# One map-file setting: LogDir /x, or a key with several values.
DEFAULTS = {
    "LogLevel": 9,
    "Timeout": 60,
    "FailoverTimeout": 5,
    "SmtpProxyPassword": PASSWORD,
    "HostedDomains": "no",
}
SID = r"\(sid 0x[0-9a-f]+\)"
# A session's end line: "session end", then the relay and the client's TLS
# cipher when it had them, and how it ended (group "how").
SESSION_END = r"session end(, relay [^,]+)?(, cipher \S+)?, ended by (?P<how>[a-zA-Z ]+)$"


def _map_value(value):
    values = value if isinstance(value, (list, tuple)) else [value]
    out = []
    for v in values:
        text = str(v)
        # Blanks need a quoted field; the tests use no quote characters.
        out.append(f'"{text}"' if (" " in text or "\t" in text or text == "") else text)
    return " ".join(out)


def write_map_file(directory, settings):
    """Writes SmtpProxyAService.cfg for the section SECTION; its instance name."""
    path = Path(directory) / "SmtpProxyAService.cfg"
    lines = [f"{SECTION}:{key} {_map_value(value)}" for key, value in settings.items() if value is not None]
    path.write_text("\n".join(lines) + "\n")
    return f"{path}|{SECTION}"


class ModuleLog:
    """The module's log files in LogDir, read as they grow."""

    def __init__(self, log_dir):
        self.dir = Path(log_dir)

    def lines(self):
        out = []
        # One file per day: a run across midnight spans two.
        for path in sorted(self.dir.glob("SmtpProxy_*.log")):
            out += path.read_text("utf-8", "replace").splitlines()
        return out

    def text(self):
        return "\n".join(self.lines())

    def mark(self):
        return len(self.lines())

    def find(self, pattern, timeout=IO_TIMEOUT, start=0):
        """(index, match) of the first line from start on that matches pattern."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            for i in range(start, len(lines)):
                m = rx.search(lines[i])
                if m:
                    return i, m
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line matching {pattern!r} within {timeout} s:\n{self.text()}")
            time.sleep(0.02)

    def wait_for(self, pattern, timeout=IO_TIMEOUT, start=0):
        """The match of the first line from start on that matches pattern."""
        return self.find(pattern, timeout, start)[1]

    def session(self, client_address, timeout=IO_TIMEOUT):
        """The log of the session of that client address:port."""
        i, m = self.find(rf"({SID}) session start, client IP {re.escape(client_address)}, ", timeout)
        return SessionLog(self, re.escape(m.group(1)), i)


class SessionLog:
    """One session's lines: those with its identity, from its start line to
    its end line."""

    def __init__(self, log, sid, start):
        self.log = log
        self.sid = sid      # escaped "(sid 0x...)"
        self.start = start  # index of the start line

    def wait_for(self, pattern, timeout=IO_TIMEOUT):
        """The match of this session's first line (after the identity) matching pattern."""
        return self.log.wait_for(rf"{self.sid} {pattern}", timeout, self.start)

    def lines(self):
        rx = re.compile(self.sid)
        out = []
        for line in self.log.lines()[self.start:]:
            if rx.search(line):
                out.append(line)
                if re.search(" " + SESSION_END, line):
                    break
        return out


def refresh_key(host, run, key, value):
    """Sets key, already in the running instance's map file, to value and
    waits for the host's SIGHUP refresh to end; the host's log mark from
    before the refresh."""
    path = Path(run.instance.split("|")[0])
    text, n = re.subn(rf"^{re.escape(SECTION)}:{key} .*$", f"{SECTION}:{key} {value}", path.read_text(), flags=re.M)
    assert n == 1, text
    path.write_text(text)
    mark = host.mark()
    host.signal(signal.SIGHUP)
    host.wait_for_line(r"done refreshing config", start=mark)
    return mark


class ProxyRun:
    def __init__(self, host, port, log, instance):
        self.host = host
        self.port = port
        self.log = log
        self.instance = instance

    @property
    def service(self):
        """The service label of the instance's metrics: its section."""
        return self.instance.split("|", 1)[1] if "|" in self.instance else "default"

    def wait_probes_ended(self):
        """Waits until the host's readiness probes have ended as sessions."""
        deadline = time.monotonic() + IO_TIMEOUT
        while sum("session end" in line for line in self.log.lines()) < self.host.probes:
            if time.monotonic() > deadline:
                raise AssertionError("the probe sessions did not end:\n" + self.log.text())
            time.sleep(0.02)


_empty_zone = None


def empty_zone_address():
    """A DNS server on loopback that knows no name (every query NXDOMAIN), one
    per test process: the proxy looks up client names for XCLIENT relays, and
    those queries must not leave the machine."""
    global _empty_zone
    if _empty_zone is None:
        proc = subprocess.Popen([sys.executable, str(SOURCE_DIR / "tests" / "fixtures" / "dnsserver.py")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        _empty_zone = (proc, "127.0.0.1:%d" % int(proc.stdout.readline()))

        def stop():
            proc.stdin.close()
            proc.wait(IO_TIMEOUT)
            proc.stdout.close()
        atexit.register(stop)
    return _empty_zone[1]


def start_proxy(host, tmp_path, listens=None, threads=2, extra=(), system_resolver=False, preexec_fn=None,
                **settings):
    """Starts the host with the module; settings are map-file keys (None drops a
    default), extra more host arguments, preexec_fn runs in the host's process
    before it starts (resource limits). Without --dns-servers in extra the
    host asks empty_zone_address(), unless system_resolver (the system's
    files and servers: for names that /etc/hosts gives)."""
    if "--dns-servers" not in extra and not system_resolver:
        extra = [*extra, "--dns-servers", empty_zone_address()]
    log_dir = Path(tmp_path) / "log"
    log_dir.mkdir(exist_ok=True)
    values = dict(DEFAULTS)
    values["LogDir"] = str(log_dir)
    # The TLS engine of a test run's variant (ctest's *.openssl tests), unless
    # the test sets its own.
    if os.environ.get("SMTPPROXY_TLS_ENGINE"):
        values["SSLEngine"] = os.environ["SMTPPROXY_TLS_ENGINE"]
    values.update(settings)
    instance = write_map_file(tmp_path, values)
    if listens is None:
        listens = [free_port()]
    host.start([(MODULE, instance, listens)], log_level=3, threads=threads, extra=extra, preexec_fn=preexec_fn)
    run = ProxyRun(host, listens[0], ModuleLog(log_dir), instance)
    return run
