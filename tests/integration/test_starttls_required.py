"""SSLRequiredPorts: on a listed port a client must start TLS before anything
but EHLO, HELO, STARTTLS, NOOP, RSET and QUIT; every other command gets the
530 and no relay is connected before TLS. After the handshake the session is
an ordinary one, also when the client sends its first command without a new
EHLO. A port not listed stays as it was; a virtual domain's SSLRequired
decides for its addresses either way."""
import signal
import socket
import ssl
from pathlib import Path

import pytest

from conftest import IO_TIMEOUT, LineClient, free_port
from proxy_fixture import PASSWORD, start_proxy
from xpehlo_relay import XpehloRelay

MUST_TLS = "530 5.7.0 Must issue a STARTTLS command first"
OK = "250 2.0.0 OK"
GO_AHEAD = "220 2.5.0 Go ahead with TLS negotiation."
BYE = "221 2.3.0 Bye received. Goodbye."
HOST = socket.gethostname()

# Before TLS: (the lines sent at once, the replies expected, in order).
BEFORE_TLS = [
    (["EHLO client.example"], [f"250-{HOST}", "250 STARTTLS"]),
    (["HELO client.example"], [f"250 {HOST}"]),
    (["NOOP"], [OK]),
    (["rset"], [OK]),
    (["MAIL FROM:<a@example.org>"], [MUST_TLS]),
    (["RCPT TO:<b@example.net>"], [MUST_TLS]),
    (["DATA"], [MUST_TLS]),
    (["VRFY postmaster"], [MUST_TLS]),
    (["AUTH PLAIN AGEAYg=="], [MUST_TLS]),
    (["FROBNICATE now"], [MUST_TLS]),
    (["XCLIENT ADDR=192.0.2.1"], [MUST_TLS]),
    # Greeted first, then a mail pipelined in one packet: a 530 for each line.
    (["EHLO client.example", "MAIL FROM:<a@example.org>", "RCPT TO:<b@example.net>", "DATA"],
     [f"250-{HOST}", "250 STARTTLS", MUST_TLS, MUST_TLS, MUST_TLS]),
]


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test") as r:
        yield r


@pytest.fixture
def run(host, tmp_path, nss_certs, relay):
    """The proxy on a port that requires TLS and one that does not."""
    required, other = free_port(), free_port()
    r = start_proxy(host, tmp_path, listens=[required, other], SSLEnable="yes",
                    SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server", SmtpRelays=relay.address,
                    SSLRequiredPorts=str(required))
    r.other = other
    return r


def tls_client(c, nss_certs):
    """The LineClient's socket after STARTTLS, as a TLS socket and its reader."""
    assert c.command("STARTTLS") == GO_AHEAD
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    tls = ctx.wrap_socket(c.sock, server_hostname="localhost")
    return tls, tls.makefile("rb")


def reply(f):
    lines = []
    while not lines or lines[-1][3:4] == "-":
        lines.append(f.readline().decode().rstrip("\r\n"))
    return lines


@pytest.mark.parametrize("sent,expected", BEFORE_TLS, ids=[" | ".join(s) for s, _ in BEFORE_TLS])
def test_before_tls_only_the_way_to_tls_is_open_and_no_relay_is_connected(run, relay, sent, expected):
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        c.sock.sendall("".join(line + "\r\n" for line in sent).encode())
        assert [c.readline() for _ in expected] == expected
        assert c.command("QUIT") == BYE
    assert relay.sessions == 0 and relay.commands == []


def test_quit_and_starttls_are_taken_before_tls(run, relay, nss_certs):
    with LineClient(run.port) as c:
        c.readline()
        assert c.command("QUIT") == BYE
    with LineClient(run.port) as c:
        c.readline()
        tls, f = tls_client(c, nss_certs)
        tls.sendall(b"QUIT\r\n")
        assert f.readline() == (BYE + "\r\n").encode()
    assert relay.sessions == 0


@pytest.mark.parametrize("ehlo_again", [True, False], ids=["EHLO after TLS", "MAIL right after TLS"])
def test_after_tls_the_session_relays(run, relay, nss_certs, ehlo_again):
    # Without a new EHLO the relay is greeted with the one given before TLS.
    with LineClient(run.port) as c:
        c.readline()
        c.send("EHLO before.example")
        assert reply(c.file) == [f"250-{HOST}", "250 STARTTLS"]
        tls, f = tls_client(c, nss_certs)
        if ehlo_again:
            tls.sendall(b"EHLO after.example\r\n")
            lines = reply(f)
            assert lines[0] == "250-relay.test" and "250 STARTTLS" not in lines, lines
        for line, code in [("MAIL FROM:<a@example.org>", "250"), ("RCPT TO:<b@example.net>", "250"),
                           ("DATA", "354"), ("Subject: t\r\n\r\nover TLS\r\n.", "250"), ("QUIT", "221")]:
            tls.sendall(line.encode() + b"\r\n")
            assert f.readline().decode().startswith(code), line
        cipher = tls.cipher()
    [message] = relay.wait_for_messages(1)
    assert b"over TLS" in message.content
    [x] = relay.wait_for_xpehlos(1)
    assert x.ok is True and x.fields["helo"] == ("after.example" if ehlo_again else "before.example"), x.fields
    assert x.fields["cipher"] != "" and int(x.fields["bits"]) == cipher[2], x.fields
    assert relay.sessions == 1


def test_a_port_not_listed_relays_in_plain_text(run, relay):
    with LineClient(run.other) as c:
        c.readline()
        assert c.command("MAIL FROM:<a@example.org>").startswith("250")
        assert c.command("QUIT").startswith("221")
    assert relay.sessions == 1


def test_a_virtual_domain_decides_for_its_addresses(host, tmp_path, nss_certs, relay):
    # 127.0.0.2 requires TLS on a port that does not; 127.0.0.3 does not on
    # one that does.
    free, required = free_port(), free_port()
    vd_file = tmp_path / "vdomains.txt"
    vd_file.write_text(f"vdmap strict 127.0.0.2:{free}\nstrict:SSLRequired yes\n"
                       f"vdmap lax 127.0.0.3:{required}\nlax:SSLRequired no\n")
    start_proxy(host, tmp_path, listens=[f"127.0.0.1:{free}", f"127.0.0.2:{free}", f"127.0.0.1:{required}",
                                         f"127.0.0.3:{required}"],
                SSLEnable="yes", SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server",
                SmtpRelays=relay.address, SSLRequiredPorts=str(required), VirtualDomainFile=str(vd_file))
    for addr, port, refused in [("127.0.0.2", free, True), ("127.0.0.1", free, False),
                                ("127.0.0.3", required, False), ("127.0.0.1", required, True)]:
        with LineClient(port, addr=addr) as c:
            c.readline()
            answer = c.command("MAIL FROM:<a@example.org>")
            assert (answer == MUST_TLS) == refused and (refused or answer.startswith("250")), (addr, port, answer)
            assert c.command("QUIT").startswith("221")
    assert relay.sessions == 2


def test_a_refresh_that_turns_tls_off_under_required_ports_is_not_applied(host, run, nss_certs):
    # Applied, it would leave the required port taking nothing from anyone.
    path = tmp_map(run)
    path.write_text(path.read_text().replace("t:SSLEnable yes", "t:SSLEnable no"))
    mark = host.mark()
    host.signal(signal.SIGHUP)
    host.wait_for_line(rf"SSLRequiredPorts: {run.port}: TLS cannot be offered \(SSLEnable is off\), every client on "
                       r"these ports is refused$", start=mark)
    host.wait_for_line(r"refresh not applied: 1 fatal configuration problem, the running configuration stays$",
                       start=mark)
    with LineClient(run.port) as c:
        c.readline()
        c.send("EHLO client.example")
        assert reply(c.file) == [f"250-{HOST}", "250 STARTTLS"]
        tls, f = tls_client(c, nss_certs)
        tls.sendall(b"QUIT\r\n")
        assert f.readline() == (BYE + "\r\n").encode()


def tmp_map(run):
    """The map file the proxy runs with."""
    return Path(run.instance.split("|")[0])
