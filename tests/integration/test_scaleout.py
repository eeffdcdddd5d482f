"""Two proxies behind haproxy, one of them stopped gracefully in the middle
of a run of mail.

haproxy, with the configuration docs/deployment.md gives (tcp mode,
send-proxy-v2, a tcp-check that wants the 220 greeting and the 221 to QUIT,
retries with redispatch), spreads the clients over two hosts, each with a
relay of its own. Eight clients, each bound to its own
loopback address, send the mails; a client that gets a 421 or a closed
connection before its message is accepted tries again, as an MTA would, and
never sends again a mail that got its 250. One mail is held inside its
message body on the first host when that host gets SIGTERM.

What must hold: each mail reaches a relay once; no client sees a failure it
cannot retry; the relay is told the address the client bound; the stopped
host exits 0; haproxy's check marks it down; no connection made after the
drain began lands on it. And a drain through haproxy's runtime API first
takes a proxy out of the balancing with its checks still passing.
"""
import csv
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import IO_TIMEOUT, SOURCE_DIR, Host, LineClient, free_port
from proxy_fixture import PASSWORD, SID, SessionLog, start_proxy
from xpehlo_relay import XpehloRelay

MAILS = 200
SOURCES = [f"127.0.0.{n}" for n in range(2, 10)]
HELD_SOURCE = "127.0.0.10"
# Mail 0 is held in its body on the first host, mail LAST only greeted there.
LAST = MAILS + 1
# Stop the first host once this many mails are in.
STOP_AFTER = MAILS // 3
# Attempts of one mail before the test gives up on it (an MTA would queue it).
ATTEMPTS = 10
SHUTTING_DOWN = "421 4.3.2 Service shutting down"
DRAINING = r"SIGTERM received, draining"
MESSAGE_ID = re.compile(rb"^Message-ID: <(\d+)@scaleout\.test>", re.M)


def haproxy_cfg(stats, front, ports):
    """The haproxy.cfg of docs/deployment.md ("A haproxy.cfg"), on the test's
    loopback ports, logging to standard error, checking every 100 ms."""
    doc = (SOURCE_DIR / "docs" / "deployment.md").read_text()
    section = doc[doc.index("\n## A haproxy.cfg\n"):]
    cfg = section.split("```\n")[1]
    for old, new in (("log /dev/log local0", "log stderr format raw local0 info"),
                     ("/run/haproxy/admin.sock", str(stats)),
                     ("192.0.2.25:25", f"127.0.0.1:{front}"),
                     ("10.0.0.20:25", f"127.0.0.1:{ports[0]}"),
                     ("10.0.0.21:25", f"127.0.0.1:{ports[1]}"),
                     ("inter 2s", "inter 100ms")):
        assert cfg.count(old) == 1, f"docs/deployment.md's haproxy.cfg has no one {old!r}:\n{cfg}"
        cfg = cfg.replace(old, new)
    return cfg


class Haproxy:
    """haproxy in the foreground with its stats socket; its log in a file."""

    def __init__(self, exe, tmp_path, ports):
        self.stats = tmp_path / "haproxy.sock"
        self.front = free_port()
        cfg = tmp_path / "haproxy.cfg"
        cfg.write_text(haproxy_cfg(self.stats, self.front, ports))
        subprocess.run([exe, "-c", "-q", "-f", str(cfg)], check=True, timeout=IO_TIMEOUT)
        self.log_path = tmp_path / "haproxy.log"
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([exe, "-db", "-f", str(cfg)], stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT)

    def log(self):
        return self.log_path.read_text("utf-8", "replace")

    def servers(self):
        """{server name: its row of `show stat`} of the backend."""
        rows = csv.DictReader(self.command("show stat").lstrip("# ").splitlines())
        return {row["svname"]: row for row in rows if row["pxname"] == "proxies" and row["svname"].startswith("p")}

    def command(self, line):
        """A runtime API command's answer, blank lines stripped."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(IO_TIMEOUT)
            s.connect(str(self.stats))
            s.sendall(line.encode() + b"\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data.decode().strip()

    def wait_for(self, what, predicate, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                servers = self.servers()
                if predicate(servers):
                    return servers
            except (OSError, KeyError):
                servers = None
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"haproxy: not {what} within {timeout} s: {servers}\n{self.log()}")
            time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(IO_TIMEOUT)
        self._log.close()


@pytest.fixture
def haproxy_exe():
    exe = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/usr/local/sbin")
    if exe is None:
        pytest.skip("haproxy is not installed (scripts/bootstrap installs it)")
    return exe


@pytest.fixture
def hosts():
    made = []

    def make():
        made.append(Host())
        return made[-1]
    yield make
    try:
        for h in made:
            if h.running():
                h.stop()
    finally:
        for h in made:
            h.kill()


def body(mid):
    return [f"Message-ID: <{mid}@scaleout.test>", "Subject: scale-out", "", f"mail {mid}"]


def reply(c, line):
    """Sends line; the last line of its reply (None at end of stream)."""
    c.send(line)
    while True:
        got = c.readline()
        if got is None or got[3:4] != "-":
            return got


class Outcome:
    """What one mail went through, client side."""

    def __init__(self, mid):
        self.mid = mid
        self.retries = []    # (step, reply or None) of each attempt given up
        self.accepted = None  # (client address:port, connect time) of the attempt that got 250
        self.fatal = None     # (step, reply) that no MTA may retry safely


def send_mail(front, source, mid):
    """One mail as an MTA sends it: again after a 421 or a lost connection
    before the end of its data; never again after the reply to its data."""
    out = Outcome(mid)
    while len(out.retries) < ATTEMPTS:
        started = time.monotonic()
        step = "connect"
        try:
            with LineClient(front, source=source) as c:
                for step, line, want in (("greeting", None, "220"),
                                         ("EHLO", "EHLO client.example", "250"),
                                         ("MAIL", f"MAIL FROM:<s{mid}@example.org>", "250"),
                                         ("RCPT", "RCPT TO:<rcpt@example.net>", "250"),
                                         ("DATA", "DATA", "354")):
                    got = c.readline() if line is None else reply(c, line)
                    if got is None or not got.startswith(want):
                        break
                else:
                    for text in body(mid):
                        c.send(text)
                    step = "end of data"
                    got = reply(c, ".")
                    if got is None or not got.startswith("250"):
                        out.fatal = (step, got)
                        return out
                    out.accepted = (c.local_address, started)
                    step = "QUIT"
                    got = reply(c, "QUIT")
                    if got is None or not got.startswith("221"):
                        out.fatal = (step, got)
                    return out
        except OSError as e:
            got = f"{type(e).__name__}: {e}"
            if step == "end of data":
                out.fatal = (step, got)
                return out
        if got is not None and got.startswith("5"):
            out.fatal = (step, got)
            return out
        out.retries.append((step, got))
    out.fatal = ("attempts", out.retries[-1])
    return out


def greeted_on(front, host_log):
    """A client through haproxy, greeted by the host whose module log is
    host_log: (client, the session's log)."""
    for _ in range(6):
        c = LineClient(front, source=HELD_SOURCE)
        assert c.readline().startswith("220 ")
        try:
            # The session's start line names haproxy; the header's line the client.
            i, m = host_log.find(rf"({SID}) PROXY header from \S+: client IP {re.escape(c.local_address)}$",
                                 timeout=1)
        except AssertionError:
            c.close()  # the other host's: roundrobin gives the next one to this host
            continue
        return c, SessionLog(host_log, re.escape(m.group(1)), i)
    raise AssertionError("haproxy sent no session to the first host")


def hold_in_data(front, host_log):
    """Mail 0 inside its message body on that host: (client, session's log)."""
    c, session = greeted_on(front, host_log)
    assert reply(c, "EHLO client.example").startswith("250 ")
    assert reply(c, "MAIL FROM:<held@example.org>").startswith("250")
    assert reply(c, "RCPT TO:<rcpt@example.net>").startswith("250")
    assert reply(c, "DATA").startswith("354")
    c.send(body(0)[0])
    return c, session


class Farm:
    """Two relays, a proxy host in front of each, haproxy in front of both."""

    def __init__(self, relays, runs, ha):
        self.relays = relays
        self.runs = runs
        self.ha = ha

    def delivered(self):
        """{message id: [(relay index, message), ...]} over both relays."""
        out = {}
        for n, relay in enumerate(self.relays):
            for m in relay.messages:
                out.setdefault(int(MESSAGE_ID.search(m.content).group(1)), []).append((n, m))
        return out


@pytest.fixture
def farm(tmp_path, hosts, haproxy_exe):
    relays = [XpehloRelay(password=PASSWORD, name=f"relay{n}.test").start() for n in (1, 2)]
    try:
        runs = []
        for n, relay in enumerate(relays, 1):
            (tmp_path / f"p{n}").mkdir()
            runs.append(start_proxy(hosts(), tmp_path / f"p{n}", SmtpRelays=relay.address,
                                    ProxyProtocolFrom="127.0.0.1", LogLevel=3))
        ha = Haproxy(haproxy_exe, tmp_path, [r.port for r in runs])
        try:
            # Both proxies answer haproxy's check (its LOCAL header, the
            # greeting, QUIT) before any mail is sent.
            ha.wait_for("both proxies checked up", lambda s: all(
                s[p]["status"] == "UP" and s[p]["check_status"] == "L7OK" for p in ("p1", "p2")))
            yield Farm(relays, runs, ha)
        finally:
            ha.stop()
    finally:
        for relay in relays:
            relay.stop()


def test_one_of_two_proxies_stopped_mid_run(farm):
    ha, runs = farm.ha, farm.runs
    first = runs[0].host
    held, held_session = hold_in_data(ha.front, runs[0].log)
    # Mail LAST has only been greeted (the command phase) when the drain comes.
    waiting, _ = greeted_on(ha.front, runs[0].log)

    mids = iter(range(1, MAILS + 1))
    lock = threading.Lock()   # guards mids, outcomes and errors
    outcomes, errors = [], []
    accepted = threading.Semaphore(0)

    def client(source):
        while True:
            with lock:
                mid = next(mids, None)
            if mid is None:
                return
            try:
                out = send_mail(ha.front, source, mid)
            except Exception as e:  # noqa: BLE001 (shown by the main thread)
                with lock:
                    errors.append(f"mail {mid} from {source}: {e!r}")
                return
            with lock:
                outcomes.append(out)
            if out.accepted:
                accepted.release()

    threads = [threading.Thread(target=client, args=(s,), daemon=True) for s in SOURCES]
    for t in threads:
        t.start()
    for _ in range(STOP_AFTER):
        assert accepted.acquire(timeout=IO_TIMEOUT), f"mail stalled before the stop: {errors}"

    mark = first.mark()
    first.signal(signal.SIGTERM)
    first.wait_for_line(DRAINING, start=mark)
    drain_seen = time.monotonic()
    # The closed listener is what haproxy's check sees.
    ha.wait_for("p1 marked down", lambda s: s["p1"]["status"].startswith("DOWN") and s["p2"]["status"] == "UP")
    # The greeted one is told at once, and sends its mail again through
    # haproxy: to the other host.
    assert waiting.readline() == SHUTTING_DOWN
    assert waiting.read_rest() == b""
    waiting.close()
    last = send_mail(ha.front, HELD_SOURCE, LAST)
    assert last.accepted and not last.retries and not last.fatal, vars(last)
    # The session inside its body runs on, and the host waits for it.
    assert first.running()
    for text in body(0)[1:]:
        held.send(text)
    assert reply(held, ".").startswith("250")
    assert reply(held, "QUIT").startswith("221")
    assert held.read_rest() == b""
    held.close()
    assert first.wait() == 0, first.stderr_text()
    first.assert_clean()
    held_session.wait_for(r"session end")

    for t in threads:
        t.join(120)
    assert not errors, errors
    assert not [t for t in threads if t.is_alive()], "a client is still sending"
    fatal = [(o.mid, o.fatal) for o in outcomes if o.fatal]
    assert not fatal, f"failures no client may retry: {fatal}"
    retries = [(o.mid, r) for o in outcomes for r in o.retries]
    print(f"{len(retries)} retries of {MAILS} mails: {retries}")
    # What the drain may give a client: the 421 in the command phase, or a
    # connection that haproxy made to the closing listener and lost before
    # the greeting.
    assert all(got == SHUTTING_DOWN or (step == "greeting" and (got is None or "Reset" in got))
               for _, (step, got) in retries), retries

    # Every mail at one relay, once.
    delivered = farm.delivered()
    assert sorted(delivered) == list(range(0, LAST + 1)), sorted(set(range(LAST + 1)) - set(delivered))
    doubled = {mid: len(got) for mid, got in delivered.items() if len(got) != 1}
    assert not doubled, f"delivered more than once: {doubled}"
    [(held_relay, _)] = delivered[0]
    assert held_relay == 0

    for o in [*outcomes, last]:
        [(n, m)] = delivered[o.mid]
        client, connected = o.accepted
        # The relay is told the client's own address, not haproxy's.
        assert m.xpehlo.ok and m.xpehlo.fields["transport"].startswith(f"tcp:{client}-"), (o.mid, m.xpehlo.fields)
        if connected > drain_seen:
            assert n == 1, f"mail {o.mid} connected after the drain began and landed on the stopped host"
    later = [o for o in outcomes if o.accepted[1] > drain_seen]
    assert later, "no mail was sent after the drain began"
    assert {o.accepted[0].rsplit(":", 1)[0] for o in outcomes} == set(SOURCES)


def test_drain_in_haproxy_before_the_stop(farm):
    # The runtime API's drain state takes p1 out of the balancing while its
    # checks go on; stopped then, the host has no mail session left to wait for.
    ha, first = farm.ha, farm.runs[0].host
    assert ha.command("set server proxies/p1 state drain") == ""
    ha.wait_for("p1 draining", lambda s: s["p1"]["status"] == "DRAIN")
    outcomes = [send_mail(ha.front, SOURCES[n % len(SOURCES)], n) for n in range(1, 21)]
    assert all(o.accepted and not o.retries and not o.fatal for o in outcomes), [vars(o) for o in outcomes]
    assert {mid: [n for n, _ in got] for mid, got in farm.delivered().items()} == {n: [1] for n in range(1, 21)}
    assert ha.servers()["p1"]["check_status"] == "L7OK"
    started = time.monotonic()
    first.signal(signal.SIGTERM)
    assert first.wait() == 0, first.stderr_text()
    first.assert_clean()
    assert time.monotonic() - started < 5
