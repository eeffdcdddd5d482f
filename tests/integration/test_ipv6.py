"""IPv6 end to end on ::1: the host listening on [::1], an IPv6 client's
address in the log lines, the access rules and the connection limits with
IPv6 patterns, the client's host name from ip6.arpa, the XPEHLO transport
field of an IPv6 connection, relays on [::1], given as an address or as
a name with only an AAAA record, and the virtual domain of an IPv6
listening address. Skipped where the machine has no IPv6
loopback.
"""
import re
import smtplib
import socket
import time

import pytest

from conftest import IO_TIMEOUT, LineClient, free_port
from dialect_relay import DialectRelay
from proxy_fixture import PASSWORD, SESSION_END, start_proxy
from test_access import DENIED, dns_server  # noqa: F401 (a fixture)
from xpehlo_relay import XpehloRelay


def _ipv6_loopback():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


pytestmark = pytest.mark.skipif(not _ipv6_loopback(), reason="hardware: no IPv6 loopback (::1) on this machine")

LIMIT = "421 Connection limit reached for your IP address"


def free_port6():
    return free_port(socket.AF_INET6, "::1")


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test", host="::1") as r:
        yield r


@pytest.fixture
def proxy(host, tmp_path, relay):
    def start(extra=(), **settings):
        settings.setdefault("SmtpRelays", relay.address)
        port = free_port6()
        run = start_proxy(host, tmp_path, listens=[f"[::1]:{port}"], extra=extra, **settings)
        run.port = port
        return run
    return start


def client(run):
    return LineClient(run.port, addr="::1")


def test_mail_through_ipv6_listener_client_and_relay(proxy, relay):
    run = proxy()
    with client(run) as c:
        assert c.readline().startswith("220 ESMTP ")
        me = c.local_address
        assert me.startswith("[::1]:")
    with smtplib.SMTP("::1", run.port, timeout=IO_TIMEOUT) as s:
        s.ehlo("client.example")
        s.sendmail("a@example.org", ["b@example.org"], b"Subject: v6\r\n\r\nover IPv6\r\n")
        port = s.sock.getsockname()[1]
    [message] = relay.wait_for_messages(1)
    assert message.content.endswith(b"over IPv6\r\n")
    session = run.log.session(f"[::1]:{port}")
    session.wait_for(r"session end")
    # The transport field names both IPv6 ends in brackets; the digest holds.
    xpehlo = message.xpehlo
    assert xpehlo.ok, xpehlo
    assert xpehlo.fields["transport"] == f"tcp:[::1]:{port}-[::1]:{run.port}", xpehlo.fields


@pytest.mark.parametrize("rules, admitted", [
    ("-ALL: [::1]; +ALL: ALL", False),
    ("-ALL: [::]/64; +ALL: ALL", False),           # ::1 lies in ::/64
    ("+ALL: [2001:db8::]/32; -ALL: ALL", False),  # not in the network
    ("+ALL: [::1]/128; -ALL: ALL", True),
    ("-ALL: 0.0.0.0/0; +ALL: ALL", True),         # IPv4 patterns cover no IPv6 client
    ("-ALL: [::]/0 EXCEPT [::1]; +ALL: ALL", True),
])
def test_access_rules_with_ipv6_patterns(proxy, rules, admitted):
    run = proxy(TCPAccess=rules)
    with client(run) as c:
        line = c.readline()
        if admitted:
            assert line.startswith("220 ESMTP "), line
        else:
            assert line == DENIED
            assert c.read_rest() == b""
            run.log.session(c.local_address).wait_for("TCP Access denied by .* in configuration key TCPAccess$")


def test_connection_limit_with_an_ipv6_prefix(proxy):
    run = proxy(ConnLimits="::/64=1, default=5")
    run.wait_probes_ended()
    with client(run) as first:
        assert first.readline().startswith("220 ESMTP ")
        with client(run) as second:
            assert second.readline() == LIMIT
            assert second.read_rest() == b""
            run.log.session(second.local_address).wait_for(r"Connection limit reached for client IP ::1$")
        assert first.command("QUIT").startswith("221 ")
        first_session = run.log.session(first.local_address)
    # Counted down again: the next client is admitted. The count goes down
    # just after the first session's end line, which comes after its 221, so
    # a client that comes before then is still refused; one after it is not.
    first_session.wait_for(SESSION_END)
    deadline = time.monotonic() + IO_TIMEOUT
    while True:
        with client(run) as third:
            line = third.readline()
        if line != LIMIT or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert line.startswith("220 ESMTP "), line


PTR_1 = ".".join(reversed("0" * 31 + "1")) + ".ip6.arpa"


@pytest.mark.parametrize("records, name", [
    ((f"{PTR_1} PTR v6.example.test", "v6.example.test AAAA ::1"), "v6.example.test"),
    # The forward lookup (AAAA) must give the address back.
    ((f"{PTR_1} PTR v6.example.test", "v6.example.test AAAA 2001:db8::1"), "DNSSPOOFER"),
    ((), "UNKNOWN"),
])
def test_client_name_from_ip6_arpa(proxy, relay, dns_server, records, name):  # noqa: F811
    dns = dns_server(*records)
    run = proxy(extra=["--dns-servers", dns.address], TCPAccess="-ALL: PARANOID; +ALL: ALL")
    with client(run) as c:
        line = c.readline()
        if name == "DNSSPOOFER":
            assert line == DENIED
            return
        assert line.startswith("220 ESMTP "), line
        line = c.command("EHLO client.example")
        assert line.startswith("250-relay.test"), line
        while not line.startswith("250 "):
            line = c.readline()
    [xpehlo] = relay.wait_for_xpehlos(1)
    if name == "UNKNOWN":
        assert "example" not in xpehlo.fields["host"], xpehlo.fields
    else:
        assert xpehlo.fields["host"] == name, xpehlo.fields


@pytest.mark.parametrize("records", [
    ("relay6.example.test AAAA ::1",),
    # No A record: the AAAA one is asked for; a name server's A answer
    # would come first.
    ("relay6.example.test AAAA ::1", "other.example.test A 127.0.0.1"),
])
def test_relay_by_a_name_with_an_aaaa_record(proxy, relay, dns_server, records):  # noqa: F811
    dns = dns_server(*records)
    run = proxy(extra=["--dns-servers", dns.address], SmtpRelays=f"relay6.example.test:{relay.port}")
    with smtplib.SMTP("::1", run.port, timeout=IO_TIMEOUT) as s:
        s.ehlo("client.example")
        s.sendmail("a@example.org", ["b@example.org"], b"Subject: v6\r\n\r\nby name\r\n")
    [message] = relay.wait_for_messages(1)
    assert message.content.endswith(b"by name\r\n")


def test_ipv4_client_to_an_ipv6_relay(host, tmp_path, relay):
    # The families of the two sides are independent.
    run = start_proxy(host, tmp_path, SmtpRelays=relay.address)
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
        s.ehlo("client.example")
        s.sendmail("a@example.org", ["b@example.org"], b"Subject: v4\r\n\r\nacross\r\n")
        port = s.sock.getsockname()[1]
    [message] = relay.wait_for_messages(1)
    assert message.xpehlo.fields["transport"] == f"tcp:127.0.0.1:{port}-127.0.0.1:{run.port}"


def test_proxy_dialect_header_names_the_ipv6_client(proxy):
    # The relay (IPv4 here) learns the IPv6 client and the proxy's IPv6
    # listening address from a version 2 header of the IPv6 family.
    header_relay = DialectRelay()
    try:
        run = proxy(SmtpRelays=f"proxy://{header_relay.address}")
        with smtplib.SMTP("::1", run.port, timeout=IO_TIMEOUT) as s:
            assert s.ehlo("client.example")[0] == 250
            port = s.sock.getsockname()[1]
        header = header_relay.headers[0]
        assert header[13] == 0x21, header  # TCP over IPv6
        body = header[16:]
        loopback = socket.inet_pton(socket.AF_INET6, "::1")
        assert body[:16] == loopback and body[16:32] == loopback, header
        assert int.from_bytes(body[32:34], "big") == port, header
        assert int.from_bytes(body[34:36], "big") == run.port, header
    finally:
        header_relay.close()


def test_ipv4_and_ipv6_wildcards_on_one_port(host, tmp_path, relay):
    # [::] is IPv6 only, so 0.0.0.0 on the same port binds beside it, and
    # each family's clients come in as themselves (never ::ffff:a.b.c.d).
    port = free_port6()
    run = start_proxy(host, tmp_path, listens=[f"0.0.0.0:{port}", f"[::]:{port}"], SmtpRelays=relay.address)
    for addr in ("127.0.0.1", "::1"):
        with LineClient(port, addr=addr) as c:
            assert c.readline().startswith("220 ESMTP ")
            server = f"[{addr}]:{port}" if ":" in addr else f"{addr}:{port}"
            run.log.wait_for(rf"session start, client IP {re.escape(c.local_address)}, server IP {re.escape(server)}")
            assert c.command("QUIT").startswith("221 ")


@pytest.mark.parametrize("entry, key", [
    # the address and port, in a spelling of the address that is not inet_ntop's
    ("vdmap dom6 [0:0:0:0:0:0:0:1]:{port}", "[::1]:{port}"),
    # the address on any port
    ("dom6:IP [::1]", "[::1]"),
])
def test_the_ipv6_listening_address_picks_its_virtual_domain(host, tmp_path, relay, entry, key):
    port = free_port6()
    vd_file = tmp_path / "vdomains.txt"
    vd_file.write_text(entry.format(port=port) + "\n"
                       'dom6:TCPAccess "-ALL: ALL"\n'
                       "dom6:VDomain six.example\n")
    run = start_proxy(host, tmp_path, listens=[f"127.0.0.1:{port}", f"[::1]:{port}"],
                      VirtualDomainFile=str(vd_file), TCPAccess="+ALL: ALL", SmtpRelays=relay.address)
    with LineClient(port, addr="::1") as c:
        assert c.readline() == DENIED
        session = run.log.session(c.local_address)
    run.log.wait_for(rf"Info: found VirtualDomain six\.example for server port {re.escape(key.format(port=port))}$")
    session.wait_for("session virtual domain six.example$")
    # The IPv4 address on the same port keeps the configuration's settings.
    with LineClient(port, addr="127.0.0.1") as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("QUIT").startswith("221 ")
        run.log.session(c.local_address).wait_for(SESSION_END)
    assert "for server port 127.0.0.1" not in run.log.text()
