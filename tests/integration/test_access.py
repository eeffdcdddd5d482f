"""TCP access rules at connection time: the denial reply and close, the
greeting of an admitted client, rule texts that cannot be read, rules on the client's host
name (with and without the client lookup, the module's resolver pointed at
the test DNS server through the host's --dns-servers) and the daemon name of
a TLS port.
"""
import re
import socket
import ssl
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import IO_TIMEOUT, SOURCE_DIR, LineClient, free_port
from proxy_fixture import DEFAULTS, MODULE, SESSION_END, SID, ModuleLog, ProxyRun, start_proxy, write_map_file

DENIED = "550 5.7.1 Access denied"
BYE = "221 2.3.0 Bye received. Goodbye."
DNS_SERVER = SOURCE_DIR / "tests" / "fixtures" / "dnsserver.py"


class DnsServer:
    """tests/fixtures/dnsserver.py with the given records; it ends when its
    stdin closes."""

    def __init__(self, *records):
        self.proc = subprocess.Popen([sys.executable, str(DNS_SERVER), *records],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.address = "127.0.0.1:%d" % int(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(IO_TIMEOUT)
        self.proc.stdout.close()


@pytest.fixture
def dns_server():
    servers = []

    def start(*records):
        servers.append(DnsServer(*records))
        return servers[-1]
    yield start
    for s in servers:
        s.close()


@pytest.fixture
def proxy(host, tmp_path):
    """Starts the module; relays point at a port nothing listens on (the
    tests end before any command needs one). With dns, the host's resolver
    asks that server only."""
    def start(dns=None, listens=None, **settings):
        settings.setdefault("SmtpRelays", f"127.0.0.1:{free_port()}")
        if dns is None:
            return start_proxy(host, tmp_path, listens=listens, **settings)
        log_dir = Path(tmp_path) / "log"
        log_dir.mkdir(exist_ok=True)
        values = dict(DEFAULTS, LogDir=str(log_dir), **settings)
        instance = write_map_file(tmp_path, values)
        listens = listens or [free_port()]
        host.start([(MODULE, instance, listens)], log_level=3, threads=2,
                   extra=["--dns-servers", dns.address])
        return ProxyRun(host, listens[0], ModuleLog(log_dir), instance)
    return start


def assert_denied(run, client):
    """The reply, then the server closes; one log line for the session."""
    assert client.readline() == DENIED
    assert client.read_rest() == b""
    session = run.log.session(client.local_address)
    session.wait_for(SESSION_END)
    denied = [line for line in session.lines() if "TCP Access denied" in line]
    assert len(denied) == 1, denied
    # It names what decided: a rule as written, or the default.
    assert re.search(r" \(sid 0x[0-9a-f]+\) TCP Access denied by (\"[^\"]+\"|default \(no rule matched\)) "
                     r"in configuration key TCPAccess$", denied[0]), denied


def assert_greeted(run, client):
    assert client.readline().startswith("220 ESMTP ")
    assert client.command("QUIT") == BYE
    session = run.log.session(client.local_address)
    session.wait_for(SESSION_END)
    assert not [line for line in session.lines() if "TCP Access" in line]


def test_denied_client_gets_the_reply_and_is_closed(proxy):
    run = proxy(TCPAccess="-ALL: 127.0.0.1")
    with LineClient(run.port) as c:
        assert_denied(run, c)


def test_admitted_client_is_greeted(proxy):
    # The whole value is one rule text of several rules.
    run = proxy(TCPAccess="-ALL: 10.0.0.0/8; +ALL: 127.0.0.1")
    with LineClient(run.port) as c:
        assert_greeted(run, c)


CONFIRMED = ["1.0.0.127.in-addr.arpa PTR good.test", "good.test A 127.0.0.1"]
# The PTR record is the client's own claim; its forward zone has nothing.
UNCONFIRMED = ["1.0.0.127.in-addr.arpa PTR good.test"]
SPOOFED = ["1.0.0.127.in-addr.arpa PTR good.test", "good.test A 192.0.2.1"]


@pytest.mark.parametrize("lookup", ["no", "yes"], ids=["lookup-in-check", "client-lookup-first"])
@pytest.mark.parametrize("records, admitted", [
    pytest.param(CONFIRMED, True, id="confirmed"),
    pytest.param(UNCONFIRMED, False, id="forward-fails"),
    pytest.param(SPOOFED, False, id="forward-lacks-address"),
    pytest.param([], False, id="no-ptr"),
])
def test_host_name_rule(proxy, dns_server, lookup, records, admitted):
    dns = dns_server(*records)
    run = proxy(dns=dns, ClientLookup=lookup, TCPAccess="+ALL: good.test")
    with LineClient(run.port) as c:
        if admitted:
            assert_greeted(run, c)
        else:
            assert_denied(run, c)


def test_tls_port_is_matched_as_smtps(proxy, nss_certs):
    tls_port, plain_port = free_port(), free_port()
    run = proxy(listens=[tls_port, plain_port], SSLEnable="yes", SSLPorts=str(tls_port),
                SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server", TCPAccess="+smtps: ALL")
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    with socket.create_connection(("127.0.0.1", tls_port), timeout=IO_TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            f = tls.makefile("rb")
            assert f.readline().startswith(b"220 ESMTP ")
            tls.sendall(b"QUIT\r\n")
            assert f.readline() == (BYE + "\r\n").encode()
    with LineClient(plain_port) as c:
        assert_denied(run, c)


def reset_batch(port, count):
    """count clients connect, all at once, and then reset their connections
    (SO_LINGER 0): their sessions find the client gone at any point of the
    access check. The clients' addresses."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) for _ in range(count)]
    addresses = ["%s:%d" % s.getsockname() for s in socks]
    for s in socks:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    return addresses


@pytest.mark.parametrize("lookup", ["no", "yes"], ids=["lookup-in-check", "client-lookup-first"])
def test_client_that_resets_during_the_check_is_no_denial(proxy, dns_server, lookup):
    # A name rule first, so that with the lookup in the check the resets can
    # also come while the lookups run.
    dns = dns_server(*CONFIRMED)
    run = proxy(dns=dns, ClientLookup=lookup, TCPAccess="-ALL: bad.test; +ALL: 127.0.0.1")
    addresses = reset_batch(run.port, 200)
    for address in addresses:
        session = run.log.session(address)
        session.wait_for(SESSION_END)
        lines = session.lines()
        assert not [line for line in lines if "Access denied" in line], lines
        gone = [line for line in lines if "went away" in line]
        for line in gone:
            assert re.search(rf" {SID} client {re.escape(address.split(':')[0])} went away during "
                             r"the TCP access check$", line), line
    # A real denial is still one.
    with LineClient(run.port, source="127.0.0.2") as c:
        assert_denied(run, c)
