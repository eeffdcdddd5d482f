"""ConnRateLimits: connections one client may open per minute. The clients
here are named by PROXY headers from a balancer on loopback, so that a test
can be any number of clients, IPv6 ones among them; the balancer's own
address is never what is counted.

The rates are small, so that a burst of the rate and the connection over it
come within a fraction of the rate's interval; the one test of the refill
waits for an interval of one second.
"""
import json
import re
import signal
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import IO_TIMEOUT, sanitizer
from proxy_fixture import SECTION, SESSION_END, start_proxy

RATE = "421 4.7.0 Too many connections from your address, try again later"
LIMIT = "421 Connection limit reached for your IP address"
V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"
RATE_LOG = "Connection rate limit reached for client IP "


def v2(client, port=1025):
    """A PROXY v2 header naming the client (IPv4 or IPv6)."""
    if ":" in client:
        body = socket.inet_pton(socket.AF_INET6, client) + socket.inet_pton(socket.AF_INET6, "2001:db8::10")
        family = 0x21
    else:
        body = socket.inet_aton(client) + socket.inet_aton("192.0.2.10")
        family = 0x11
    body += struct.pack("!HH", port, 25)
    return V2_SIG + bytes([0x21, family]) + struct.pack("!H", len(body)) + body


def first_line(port, client, source=None, timeout=IO_TIMEOUT):
    """Connects as the client; the proxy's first line (None when it closes
    without one)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(v2(client) + b"QUIT\r\n")
        f = s.makefile("rb")
        line = f.readline()
        f.read()  # to the end: the session is over when this returns
        f.close()
        return line.rstrip(b"\r\n").decode() if line else None


def greeted(line):
    return line is not None and line.startswith("220 ESMTP ")


@pytest.fixture
def proxy(host, tmp_path):
    def start(**settings):
        settings.setdefault("ProxyProtocolFrom", "127.0.0.0/8")
        # The greeting is all these clients wait for: no relay is reached.
        settings.setdefault("SmtpRelays", "127.0.0.1:9")
        run = start_proxy(host, tmp_path, **settings)
        # Their end lines are session lines, which LogLevel 1 leaves out.
        if int(settings.get("LogLevel", 2)) >= 2:
            run.wait_probes_ended()
        return run
    return start


# (settings, [(client, greeted?)]) in order, all within a second or two.
CASES = {
    "under, at and over the default": (
        {"ConnRateLimits": "default=3"},
        [("203.0.113.9", True), ("203.0.113.9", True), ("203.0.113.9", True), ("203.0.113.9", False),
         ("203.0.113.10", True)]),
    "per network entry, each address apart": (
        {"ConnRateLimits": "10.0.0.0/8=1, 10.0.0.7=3, default=2"},
        [("10.1.1.1", True), ("10.1.1.1", False), ("10.2.2.2", True),
         ("10.0.0.7", True), ("10.0.0.7", True), ("10.0.0.7", True), ("10.0.0.7", False),
         ("192.0.2.1", True), ("192.0.2.1", True), ("192.0.2.1", False)]),
    "0 refuses every connection": (
        {"ConnRateLimits": "203.0.113.0/24=0"},
        [("203.0.113.5", False), ("198.51.100.5", True), ("198.51.100.5", True)]),
    "ipv6 by its /64": (
        {"ConnRateLimits": "default=2"},
        [("2001:db8:1:2::1", True), ("2001:db8:1:2:ffff::2", True), ("2001:db8:1:2::3", False),
         ("2001:db8:1:3::1", True)]),
    "ipv6 by the prefix ConnLimitIPv6Prefix gives": (
        {"ConnRateLimits": "2001:db8::/32=1", "ConnLimitIPv6Prefix": 48},
        [("2001:db8:1:2::1", True), ("2001:db8:1:ffff::1", False), ("2001:db8:2::1", True)]),
    "an ipv4-mapped client is its ipv4 address": (
        {"ConnRateLimits": "192.0.2.0/24=1"},
        [("192.0.2.9", True), ("::ffff:192.0.2.9", False)]),
    "the header's client is counted, not the balancer": (
        {"ConnRateLimits": "127.0.0.0/8=0, default=5"},
        [("203.0.113.9", True), ("203.0.113.9", True)]),
    "no entry: no limit": (
        {"ConnRateLimits": "10.0.0.0/8=1"},
        [("192.0.2.1", True)] * 8),
}


@pytest.mark.parametrize("settings, steps", CASES.values(), ids=CASES.keys())
def test_rate_per_client(proxy, settings, steps):
    run = proxy(**settings)
    got = [(client, first_line(run.port, client)) for client, _ in steps]
    assert [(c, greeted(line)) for c, line in got] == steps, got
    for client, line in got:
        assert greeted(line) or line == RATE, (client, line)


def test_refused_client_is_closed_logged_once_and_ended_as_refused(proxy):
    run = proxy(ConnRateLimits="default=1")
    assert greeted(first_line(run.port, "203.0.113.9"))
    for _ in range(5):
        assert first_line(run.port, "203.0.113.9") == RATE
    assert first_line(run.port, "203.0.113.77") is not None
    assert first_line(run.port, "203.0.113.77") == RATE
    deadline = time.monotonic() + IO_TIMEOUT
    while sum("ended by refused by connection rate" in line for line in run.log.lines()) < 6:
        assert time.monotonic() < deadline, run.log.text()
        time.sleep(0.05)
    logged = [line for line in run.log.lines() if RATE_LOG in line]
    # One line per client a minute, not one per refused connection.
    assert [line.split(RATE_LOG)[1] for line in logged] == ["203.0.113.9", "203.0.113.77"], logged


def wait_sessions_ended(run, count):
    """Waits until count sessions (the host's probes among them) have ended:
    a connection leaves its count at its session's end, which may come just
    after its client saw the close."""
    deadline = time.monotonic() + IO_TIMEOUT
    while sum(" session end" in line for line in run.log.lines()) < count:
        assert time.monotonic() < deadline, run.log.text()
        time.sleep(0.02)


def test_rate_check_comes_after_the_connection_count(proxy):
    # A connection that the count refuses takes nothing from the rate: the
    # client gets in once its open connection has closed.
    run = proxy(ConnRateLimits="default=2", ConnLimits="default=1")
    with socket.create_connection(("127.0.0.1", run.port), timeout=IO_TIMEOUT) as held:
        held.sendall(v2("203.0.113.9"))
        assert held.makefile("rb").readline().startswith(b"220 ESMTP ")
        for _ in range(3):
            assert first_line(run.port, "203.0.113.9") == LIMIT
    wait_sessions_ended(run, run.host.probes + 4)
    assert greeted(first_line(run.port, "203.0.113.9"))
    assert first_line(run.port, "203.0.113.9") == RATE


def test_rate_check_comes_before_the_access_rules(proxy):
    # The rate is the door's cheap check: a client the rules refuse uses up
    # its rate too, and past it gets the rate's reply, no rule lookup.
    run = proxy(ConnRateLimits="default=1", TCPAccess="-ALL: 203.0.113.9; +ALL: ALL")
    assert first_line(run.port, "203.0.113.9") == "550 5.7.1 Access denied"
    assert first_line(run.port, "203.0.113.9") == RATE


def test_a_refused_client_gets_in_again_after_the_interval(proxy):
    # 60 a minute: one more each second once the burst is used.
    run = proxy(ConnRateLimits="203.0.113.9=60")
    start = time.monotonic()
    admitted = 0
    while greeted(first_line(run.port, "203.0.113.9")):
        admitted += 1
        assert admitted <= 100
    burst = time.monotonic() - start
    # The burst, and what drained while it was being taken.
    assert 60 <= admitted <= 60 + int(burst) + 1, (admitted, burst)
    time.sleep(1.2)
    assert greeted(first_line(run.port, "203.0.113.9"))
    assert first_line(run.port, "203.0.113.9") == RATE


def rewrite(run, key, value):
    path = Path(run.instance.split("|")[0])
    text = re.sub(rf"^{re.escape(SECTION)}:{key} .*\n", "", path.read_text(), flags=re.M)
    if value is not None:
        text += f"{SECTION}:{key} {value}\n"
    path.write_text(text)


def refresh(host):
    mark = host.mark()
    host.signal(signal.SIGHUP)
    host.wait_for_line(r"done refreshing config", start=mark)


def test_refresh_reads_the_rates_again_and_keeps_the_counts(host, proxy):
    run = proxy(ConnRateLimits="default=1")
    assert greeted(first_line(run.port, "203.0.113.9"))
    assert first_line(run.port, "203.0.113.9") == RATE
    rewrite(run, "ConnRateLimits", "default=3")
    refresh(host)
    # The connection counted before the refresh still counts: two more.
    assert greeted(first_line(run.port, "203.0.113.9"))
    assert greeted(first_line(run.port, "203.0.113.9"))
    assert first_line(run.port, "203.0.113.9") == RATE
    rewrite(run, "ConnRateLimits", "203.0.113.9=0")
    refresh(host)
    assert first_line(run.port, "203.0.113.9") == RATE
    assert greeted(first_line(run.port, "203.0.113.10"))
    rewrite(run, "ConnRateLimits", None)
    refresh(host)
    for _ in range(5):
        assert greeted(first_line(run.port, "203.0.113.9"))


def vm_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


FLOOD = 100_000
# Client processes and threads in each: what it takes on loopback to make the
# flood come faster than one minute's drain of the rates.
FLOOD_PROCS = 4
FLOOD_THREADS = 4
# Growth of the host's resident set allowed over the second half of the
# flood, once the first half has made the table and the allocator reach
# their size: a table that kept every address would need several MB more.
RSS_MARGIN_KIB = 1536
FLOOD_CLIENTS = Path(__file__).with_name("flood_clients.py")


def flood(port, first, count):
    """count distinct clients, numbers first.. of flood_clients.py, each
    connecting once; {first line: how many got it}."""
    share = count // FLOOD_PROCS
    procs = []
    for p in range(FLOOD_PROCS):
        n = share if p < FLOOD_PROCS - 1 else count - share * (FLOOD_PROCS - 1)
        procs.append(subprocess.Popen([sys.executable, str(FLOOD_CLIENTS), str(port), str(first + p * share), str(n),
                                       f"127.0.{p + 1}.0", str(FLOOD_THREADS)], stdout=subprocess.PIPE, text=True))
    lines = {}
    for proc in procs:
        out, _ = proc.communicate(timeout=600)
        assert proc.returncode == 0
        result = json.loads(out)
        assert result["errors"] == []
        for k, v in result["lines"].items():
            lines[k] = lines.get(k, 0) + v
    return lines


def test_flood_of_100000_addresses_keeps_memory_bounded_and_takes_seconds(host, proxy):
    # LogLevel 1: the flood's sessions write no lines of their own.
    run = proxy(ConnRateLimits="203.0.113.9=3, default=60", LogLevel=1)
    pid = host.proc.pid
    start = time.monotonic()
    for _ in range(3):
        assert greeted(first_line(run.port, "203.0.113.9"))
    assert first_line(run.port, "203.0.113.9") == RATE
    half = flood(run.port, 0, FLOOD // 2)
    rss_half = vm_rss_kib(pid)
    rest = flood(run.port, FLOOD // 2, FLOOD - FLOOD // 2)
    rss_end = vm_rss_kib(pid)
    # Every flood client was new, and under its rate.
    assert [k for k in list(half) + list(rest) if not greeted(k)] == [], (half, rest)
    assert sum(half.values()) + sum(rest.values()) == FLOOD
    # The client that used its minute before the flood is still counted: it
    # gets back only what has drained since (one connection per 20 s), not
    # the fresh burst of 3 of a client that the table forgot.
    back = 0
    while back < 3 and greeted(first_line(run.port, "203.0.113.9")):
        back += 1
    elapsed = time.monotonic() - start
    assert back <= int(elapsed / 20), (back, elapsed)
    if sanitizer() is None:
        assert rss_end - rss_half < RSS_MARGIN_KIB, (rss_half, rss_end)
