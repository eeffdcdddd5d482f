"""PROXY protocol headers on the listener: a balancer listed in
ProxyProtocolFrom puts a header (v1 text or v2 binary) in front of each
client's connection, and the client it names is the session's client from
then on. The headers here are written by the test, byte for byte from the
protocol's description, and by haproxy itself (send-proxy-v2) when it is
installed.

The session's start line names the balancer (the connection's own peer);
the line "PROXY header from BALANCER: client IP CLIENT" follows it.
"""
import re
import shutil
import socket
import ssl
import struct
import subprocess
import time

import pytest

from conftest import IO_TIMEOUT, LineClient, free_port, nss_certs  # noqa: F401 (fixture)
from dialect_relay import DialectRelay
from proxy_fixture import PASSWORD, SESSION_END, start_proxy
from xpehlo_relay import XpehloRelay

DENIED = "550 5.7.1 Access denied"
LIMIT = "421 Connection limit reached for your IP address"
V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def v1(client, port=1025, server="192.0.2.10", server_port=25):
    family = "TCP6" if ":" in client else "TCP4"
    if family == "TCP6":
        server = "2001:db8::10"
    return f"PROXY {family} {client} {server} {port} {server_port}\r\n".encode()


def v2(client, port=1025, server="192.0.2.10", server_port=25, command=1, tlvs=b""):
    if ":" in client:
        body = socket.inet_pton(socket.AF_INET6, client) + socket.inet_pton(socket.AF_INET6, "2001:db8::10")
        family = 0x21
    else:
        body = socket.inet_aton(client) + socket.inet_aton(server)
        family = 0x11
    body += struct.pack("!HH", port, server_port) + tlvs
    return V2_SIG + bytes([0x20 | command, family]) + struct.pack("!H", len(body)) + body


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test") as r:
        yield r


@pytest.fixture
def proxy(host, tmp_path, relay):
    def start(**settings):
        settings.setdefault("ProxyProtocolFrom", "127.0.0.0/8")
        settings.setdefault("SmtpRelays", relay.address)
        return start_proxy(host, tmp_path, **settings)
    return start


def connect(run, header=b"", source=None):
    c = LineClient(run.port, source=source)
    if header:
        c.sock.sendall(header)
    return c


def balancer_session(run, c):
    return run.log.session(c.local_address)


def refused(run, c, reason):
    """No greeting, the connection closed, a log line saying why."""
    assert c.read_rest() == b""
    session = balancer_session(run, c)
    line = session.wait_for(rf"PROXY header from {re.escape(c.local_address)} refused: {reason}").string
    session.wait_for(SESSION_END)
    return line


@pytest.mark.parametrize("make", [v1, v2], ids=["v1", "v2"])
def test_header_names_the_client_up_to_the_relay(proxy, relay, make):
    run = proxy()
    with connect(run, make("203.0.113.9", 40312)) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("EHLO client.example").startswith("250-relay.test")
        while not c.readline().startswith("250 "):
            pass
        assert c.command("QUIT").startswith("221 ")
        balancer = c.local_address
        session = balancer_session(run, c)
    session.wait_for(rf"PROXY header from {re.escape(balancer)}: client IP 203\.0\.113\.9:40312$")
    session.wait_for(SESSION_END)
    [xpehlo] = relay.wait_for_xpehlos(1)
    assert xpehlo.ok
    assert xpehlo.fields["transport"].startswith("tcp:203.0.113.9:40312-127.0.0.1:"), xpehlo.fields


@pytest.mark.parametrize("make", [v1, v2], ids=["v1", "v2"])
def test_header_in_pieces(proxy, make):
    # A header that arrives a few bytes at a time is waited for.
    run = proxy()
    header = make("203.0.113.9", 1111)
    with connect(run) as c:
        for i in range(0, len(header), 7):
            c.sock.sendall(header[i:i + 7])
            time.sleep(0.05)
        assert c.readline().startswith("220 ESMTP ")
        balancer_session(run, c).wait_for(r"PROXY header from \S+: client IP 203\.0\.113\.9:1111$")


def test_data_behind_the_header_is_kept(proxy, relay):
    # A client that pipelines its first command right behind the balancer's
    # header loses nothing of it.
    run = proxy()
    with connect(run, v2("203.0.113.9") + b"EHLO client.example\r\n") as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.readline().startswith("250-relay.test")
    relay.wait_for_xpehlos(1)


@pytest.mark.parametrize("make", [v1, v2], ids=["v1", "v2"])
def test_header_comes_before_the_tls_handshake(proxy, relay, nss_certs, make):
    # On a TLS port the client hello follows the header in the same write:
    # the header's reader must leave every byte of it to the handshake.
    tls_port = free_port()
    run = proxy(listens=[tls_port], SSLEnable="yes", SSLPorts=str(tls_port),
                SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server", TCPAccess="-ALL: 203.0.113.66")
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    with socket.create_connection(("127.0.0.1", tls_port), timeout=IO_TIMEOUT) as raw:
        raw.sendall(make("203.0.113.9", 4465))
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            f = tls.makefile("rb")
            assert f.readline().startswith(b"220 ESMTP ")
            tls.sendall(b"EHLO client.example\r\n")
            assert f.readline().startswith(b"250-relay.test")
    [xpehlo] = relay.wait_for_xpehlos(1)
    assert xpehlo.ok and xpehlo.fields["transport"].startswith("tcp:203.0.113.9:4465-"), xpehlo.fields
    assert xpehlo.fields["cipher"] != "", xpehlo.fields


@pytest.mark.parametrize("make", [v1, v2], ids=["v1", "v2"])
def test_ipv6_client_inside_the_header(proxy, relay, make):
    # The header's IPv6 client is the session's client: IPv4 patterns (the
    # balancer's 127.0.0.0/8 here) do not cover it, and the XPEHLO transport
    # field names it in brackets beside the proxy's own IPv4 end.
    run = proxy(ConnLimits="default=5", TCPAccess="-ALL: 127.0.0.0/8; +ALL: ALL")
    with connect(run, make("2001:db8::9", 2525)) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("EHLO client.example").startswith("250-relay.test")
        session = balancer_session(run, c)
    session.wait_for(r"PROXY header from \S+: client IP \[2001:db8::9\]:2525$")
    [xpehlo] = relay.wait_for_xpehlos(1)
    assert xpehlo.ok and xpehlo.fields["transport"] == f"tcp:[2001:db8::9]:2525-127.0.0.1:{run.port}", xpehlo.fields


@pytest.mark.parametrize("settings, reply", [
    ({"TCPAccess": "-ALL: [2001:db8::]/32; +ALL: ALL"}, "550 5.7.1 Access denied"),
    ({"ConnLimits": "2001:db8::/32=0, default=5"}, LIMIT),
], ids=["access rule", "connection limit"])
def test_ipv6_prefix_applies_to_the_header_client(proxy, settings, reply):
    run = proxy(**settings)
    with connect(run, v2("2001:db8:7::9", 2525)) as c:
        assert c.readline() == reply
        assert c.read_rest() == b""
    with connect(run, v2("2001:db9::9", 2525)) as c:
        assert c.readline().startswith("220 ESMTP ")


# One IPv4 client as a TCP4 / INET header names it and, IPv4-mapped, as a
# TCP6 / INET6 header does: a balancer that listens on IPv6 for both families
# writes the second.
MAPPED = "::ffff:203.0.113.66"
AS_IPV4 = [(v1, "203.0.113.66"), (v1, MAPPED), (v2, "203.0.113.66"), (v2, MAPPED)]
AS_IPV4_IDS = ["v1-tcp4", "v1-tcp6-mapped", "v2-inet", "v2-inet6-mapped"]


@pytest.mark.parametrize("make, client", AS_IPV4, ids=AS_IPV4_IDS)
@pytest.mark.parametrize("settings, reply", [
    ({"TCPAccess": "-ALL: 203.0.113.66; +ALL: ALL"}, DENIED),
    ({"TCPAccess": "-ALL: 203.0.113.0/24; +ALL: ALL"}, DENIED),
    ({"TCPAccess": "+ALL: 203.0.113.0/24; -ALL: ALL"}, None),
    ({"TCPAccess": "-ALL: [::]/0; +ALL: ALL"}, None),  # no IPv6 rule covers it
    ({"ConnLimits": "203.0.113.0/24=0, default=5"}, LIMIT),
    ({"ConnLimits": "::/0=0, default=5"}, None),
], ids=["ipv4 address denied", "ipv4 network denied", "ipv4 network granted", "ipv6 rule",
        "ipv4 limit", "ipv6 limit"])
def test_mapped_client_is_the_ipv4_client(proxy, make, client, settings, reply):
    run = proxy(**settings)
    with connect(run, make(client, 2525)) as c:
        if reply is None:
            assert c.readline().startswith("220 ESMTP ")
            assert c.command("QUIT").startswith("221 ")
        else:
            assert c.readline() == reply
            assert c.read_rest() == b""
        session = balancer_session(run, c)
    session.wait_for(r"PROXY header from \S+: client IP 203\.0\.113\.66:2525$")
    if reply == LIMIT:
        session.wait_for(r"Connection limit reached for client IP 203\.0\.113\.66$")


def ehlo_through(run, header):
    with connect(run, header) as c:
        assert c.readline().startswith("220 ESMTP ")
        line = c.command("EHLO client.example")
        assert line.startswith("250-relay.test"), line
        while not line.startswith("250 "):
            line = c.readline()
        assert c.command("QUIT").startswith("221 ")


@pytest.mark.parametrize("make", [v1, v2], ids=["v1-tcp6", "v2-inet6"])
@pytest.mark.parametrize("dialect", ["xpehlo", "xclient", "proxy"])
def test_relay_is_told_the_ipv4_form_of_a_mapped_client(proxy, relay, make, dialect):
    header = make(MAPPED, 40312)
    if dialect == "xpehlo":
        run = proxy()
        ehlo_through(run, header)
        [xpehlo] = relay.wait_for_xpehlos(1)
        assert xpehlo.ok
        assert xpehlo.fields["transport"] == f"tcp:203.0.113.66:40312-127.0.0.1:{run.port}", xpehlo.fields
        return
    with DialectRelay(header=dialect == "proxy") as view:
        run = proxy(SmtpRelays=f"{dialect}://{view.address}")
        ehlo_through(run, header)
        if dialect == "xclient":
            [line] = view.xclients
            assert " ADDR=203.0.113.66 PORT=40312 " in line, line
        else:
            [sent] = view.headers
            assert sent[12:14] == b"\x21\x11", sent  # PROXY over TCP/IPv4
            assert sent[16:20] == socket.inet_aton("203.0.113.66"), sent
            assert struct.unpack("!H", sent[24:26]) == (40312,), sent


@pytest.mark.parametrize("header", [
    V2_SIG + b"\x20\x00\x00\x00",
    v2("203.0.113.9", 40312, command=0),
], ids=["haproxy-check", "addresses-ignored"])
def test_local_command_is_the_balancers_own_session(proxy, relay, header):
    # haproxy's health checks carry LOCAL (send-proxy-v2); option smtpchk
    # waits for the greeting, says HELO and quits. The balancer is the client.
    run = proxy()
    with connect(run, header) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("HELO localhost").startswith("250")
        assert c.command("QUIT").startswith("221 ")
        assert c.read_rest() == b""
        balancer = c.local_address
        session = balancer_session(run, c)
    session.wait_for(rf"PROXY LOCAL from {re.escape(balancer)}$")
    session.wait_for(SESSION_END)
    assert not [line for line in session.lines() if "refused" in line or "client IP 203" in line]
    [xpehlo] = relay.wait_for_xpehlos(1)
    assert xpehlo.ok and xpehlo.fields["transport"].startswith(f"tcp:{balancer}-127.0.0.1:"), xpehlo.fields


@pytest.mark.parametrize("header, reason", [
    (v1("203.0.113.9")[:20], "truncated header"),
    (v2("203.0.113.9")[:20], "truncated header"),
    (V2_SIG + b"\x21\x11\xff\xff", "header too long"),
    (b"PROXY TCP4 " + b"1" * 120, "header too long"),
    (b"PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "malformed header"),
    (b"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n\r\n", "malformed header"),
    (V2_SIG + b"\x11\x11\x00\x0c" + bytes(12), "malformed header"),
    (b"PROXY UNKNOWN\r\n", "no client address"),
    (b"EHLO plain.example\r\n", "no PROXY header"),
    (b"\x16\x03\x01\x00\x05hello", "no PROXY header"),
], ids=["v1-truncated", "v2-truncated", "v2-oversized", "v1-oversized", "v1-fields", "v1-lone-lf",
        "v2-version", "v1-unknown", "plain-smtp", "tls-hello"])
def test_bad_header_from_a_listed_peer_is_refused(proxy, header, reason):
    run = proxy()
    with connect(run, header) as c:
        try:
            c.shutdown_write()
        except OSError:
            pass  # the proxy refused the header before the shutdown
        line = refused(run, c, re.escape(reason))
    # What the peer sent is in the line, escaped.
    assert "\r" not in line and "\n" not in line and "\x00" not in line


def test_listed_peer_that_waits_for_the_greeting_is_refused(proxy):
    # Plain SMTP from a listed address: a client waits for the greeting that
    # never comes, and the header's time limit (Timeout, here below the
    # limit of its own) ends it.
    run = proxy(Timeout=2)
    with connect(run) as c:
        start = time.monotonic()
        refused(run, c, "no header in time")
        assert time.monotonic() - start < IO_TIMEOUT


@pytest.mark.parametrize("header", [v1("203.0.113.9"), v2("203.0.113.9")], ids=["v1", "v2"])
def test_header_from_an_unlisted_peer_is_refused(proxy, relay, header):
    run = proxy(ProxyProtocolFrom="192.0.2.0/24, 10.0.0.1")
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        c.sock.sendall(header + b"EHLO client.example\r\n")
        assert c.read_rest() == b""
        client = c.local_address
        session = run.log.session(client)
    session.wait_for(rf"PROXY header from {re.escape(client)} refused: not in ProxyProtocolFrom")
    session.wait_for(SESSION_END)
    assert not [line for line in session.lines() if "client IP 203.0.113.9" in line]
    assert relay.commands == [] and relay.xpehlos == []


def test_connection_limit_counts_the_header_address(proxy):
    # The balancer is the second entry of a list written with blanks.
    run = proxy(ConnLimits="203.0.113.9=1", ProxyProtocolFrom="192.0.2.1, 127.0.0.1")
    run.wait_probes_ended()
    with connect(run, v1("203.0.113.9")) as first:
        assert first.readline().startswith("220 ESMTP ")
        with connect(run, v2("203.0.113.9", 2000)) as second:
            assert second.readline() == LIMIT
            assert second.read_rest() == b""
            balancer_session(run, second).wait_for(r"Connection limit reached for client IP 203\.0\.113\.9$")
        # Another client behind the same balancer is not held up by it.
        with connect(run, v2("203.0.113.10")) as other:
            assert other.readline().startswith("220 ESMTP ")
            assert other.command("QUIT").startswith("221 ")
        assert first.command("QUIT").startswith("221 ")
        balancer_session(run, first).wait_for(SESSION_END)
    # The refused session gave its count back.
    with connect(run, v1("203.0.113.9")) as again:
        assert again.readline().startswith("220 ESMTP ")
        assert again.command("QUIT").startswith("221 ")


@pytest.mark.parametrize("settings, together, apart", [
    ({}, "2001:db8:1:2:ffff::8", "2001:db8:1:3::7"),
    ({"ConnLimitIPv6Prefix": "48"}, "2001:db8:1:ffff::8", "2001:db8:2::7"),
    ({"ConnLimitIPv6Prefix": "128"}, None, "2001:db8:1:2::8"),
], ids=["/64 by default", "/48", "/128"])
def test_connection_limit_counts_an_ipv6_client_by_its_prefix(proxy, settings, together, apart):
    # A client with a prefix of its own takes a new address for each
    # connection: the addresses of one prefix share one count.
    run = proxy(ConnLimits="default=1", **settings)
    run.wait_probes_ended()
    with connect(run, v2("2001:db8:1:2::7", 2000)) as first:
        assert first.readline().startswith("220 ESMTP ")
        if together:
            with connect(run, v1(together, 2001)) as second:
                assert second.readline() == LIMIT
                assert second.read_rest() == b""
                # The log names the address, not the prefix.
                balancer_session(run, second).wait_for(rf"Connection limit reached for client IP {re.escape(together)}$")
        with connect(run, v2(apart, 2002)) as other:
            assert other.readline().startswith("220 ESMTP ")
            assert other.command("QUIT").startswith("221 ")
        assert first.command("QUIT").startswith("221 ")
        balancer_session(run, first).wait_for(SESSION_END)
    # Every session of the prefix gave its count back.
    with connect(run, v1(together or apart, 2003)) as again:
        assert again.readline().startswith("220 ESMTP ")
        assert again.command("QUIT").startswith("221 ")


def test_access_rule_applies_to_the_header_address(proxy):
    run = proxy(TCPAccess="-ALL: 203.0.113.66; +ALL: ALL")
    with connect(run, v2("203.0.113.66")) as c:
        assert c.readline() == DENIED
        assert c.read_rest() == b""
        balancer_session(run, c).wait_for(r'TCP Access denied by "-ALL: 203\.0\.113\.66" in configuration key TCPAccess$')
    with connect(run, v2("203.0.113.67")) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("QUIT").startswith("221 ")


HAPROXY_CFG = """global
    log stderr format raw local0 err
defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend smtp
    bind 127.0.0.1:{front}
    default_backend proxy
backend proxy
    server p1 127.0.0.1:{back} send-proxy-v2
"""


@pytest.fixture
def haproxy(tmp_path):
    exe = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/usr/local/sbin")
    if exe is None:
        pytest.skip("haproxy is not installed (scripts/bootstrap installs it)")
    procs = []

    def start(back):
        front = free_port()
        cfg = tmp_path / "haproxy.cfg"
        cfg.write_text(HAPROXY_CFG.format(front=front, back=back))
        subprocess.run([exe, "-c", "-q", "-f", str(cfg)], check=True, timeout=IO_TIMEOUT)
        procs.append(subprocess.Popen([exe, "-db", "-f", str(cfg)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + IO_TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", front), timeout=1).close()
                return front
            except OSError:
                if time.monotonic() > deadline or procs[-1].poll() is not None:
                    raise AssertionError("haproxy did not start")
                time.sleep(0.05)
    yield start
    for p in procs:
        p.terminate()
        p.wait(timeout=IO_TIMEOUT)


def test_haproxy_in_front(proxy, relay, haproxy):
    # haproxy's own readiness probe and the one above reach the proxy as
    # connections with a header (or a closed one): they end as sessions.
    run = proxy(ProxyProtocolFrom="127.0.0.1")
    front = haproxy(run.port)
    # The client's own address differs from the balancer's.
    with LineClient(front, source="127.0.0.2") as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("EHLO client.example").startswith("250-relay.test")
        client = c.local_address
    run.log.wait_for(rf"PROXY header from 127\.0\.0\.1:\d+: client IP {re.escape(client)}$")
    xpehlos = relay.wait_for_xpehlos(1)
    assert xpehlos[-1].ok
    assert xpehlos[-1].fields["transport"].startswith(f"tcp:{client}-127.0.0.1:"), xpehlos[-1].fields
