"""What the module's log says about each session: an id no other session of
the process has, on every line of the session; an end line that says how
the session ended; and, for a TLS failure, NSS's reason.

The relay here is a small scripted one: it greets, answers every line with
250 (221 to QUIT), and in "close" mode closes on the first RCPT, once the
session is in the pump.
"""
import re
import socket
import ssl
import time

import pytest

from bad_relay import BadRelay
from conftest import IO_TIMEOUT, LineClient, free_port
from loopback_server import LoopbackServer
from proxy_fixture import SESSION_END, SID, start_proxy

SESSION_TIMEOUT = b"421 4.4.2 Session timeout, closing connection\r\n"


class ScriptRelay(LoopbackServer):
    def __init__(self, close_on_rcpt=False):
        self.close_on_rcpt = close_on_rcpt
        super().__init__()

    def session(self, conn):
        with conn, conn.makefile("rb") as f:
            try:
                conn.sendall(b"220 relay.test ESMTP\r\n")
                for line in f:
                    verb = line.split(b" ", 1)[0].strip().upper()
                    if verb == b"QUIT":
                        conn.sendall(b"221 bye\r\n")
                        return
                    if verb == b"RCPT" and self.close_on_rcpt:
                        return
                    conn.sendall(b"250 ok\r\n")
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close()


def into_the_pump(c):
    """Greeting, EHLO through the relay, then MAIL: the session is relaying."""
    assert c.readline().startswith("220 ")
    c.send("EHLO client.test")
    while not c.readline().startswith("250 "):
        pass
    assert c.command("MAIL FROM:<a@example.test>") == "250 ok"


def quit_early(c, run):
    assert c.readline().startswith("220 ")
    assert c.command("QUIT").startswith("221 ")


def close_early(c, run):
    assert c.readline().startswith("220 ")
    c.close()


def wait_for_timer(c, run):
    assert c.readline().startswith("220 ")
    # The client reads why before the connection ends.
    assert c.read_rest() == SESSION_TIMEOUT


def quit_in_pump(c, run):
    into_the_pump(c)
    assert c.command("QUIT") == "221 bye"
    assert c.read_rest() == b""


def close_in_pump(c, run):
    into_the_pump(c)
    c.close()


def relay_closes_in_pump(c, run):
    into_the_pump(c)
    c.send("RCPT TO:<b@example.test>")
    assert c.read_rest() == b""


def idle_in_pump(c, run):
    into_the_pump(c)
    # In the pump nothing is injected: the idle limit just closes.
    assert c.read_rest() == b""


def stop_the_host(c, run):
    assert c.readline().startswith("220 ")
    run.log.session(c.local_address)  # started before the stop
    run.host.stop()
    # SIGTERM drains: a client waiting for its next command is told why.
    assert c.read_rest() == b"421 4.3.2 Service shutting down\r\n"


ENDINGS = [
    # (id, client's part, map-file settings, relay closes on RCPT, "ended by")
    ("quit", quit_early, {}, False, "quit"),
    ("client-closes", close_early, {}, False, "client closed"),
    ("session-timeout", wait_for_timer, {"Timeout": 2}, False, "session timeout"),
    ("quit-in-pump", quit_in_pump, {}, False, "quit"),
    ("client-closes-in-pump", close_in_pump, {}, False, "client closed"),
    ("relay-closes-in-pump", relay_closes_in_pump, {}, True, "relay closed"),
    ("idle-in-pump", idle_in_pump, {"Timeout": 2}, False, "idle timeout"),
    ("sigterm", stop_the_host, {}, False, "proxy stopping"),
]


@pytest.mark.parametrize("client, settings, close_on_rcpt, how", [e[1:] for e in ENDINGS],
                         ids=[e[0] for e in ENDINGS])
def test_the_end_line_says_how_the_session_ended(host, tmp_path, client, settings, close_on_rcpt, how):
    with ScriptRelay(close_on_rcpt=close_on_rcpt) as relay:
        run = start_proxy(host, tmp_path, SmtpRelays=relay.address, **settings)
        c = LineClient(run.port)
        try:
            address = c.local_address
            client(c, run)
        finally:
            c.close()
        m = run.log.session(address).wait_for(SESSION_END)
    assert m.group("how") == how, m.group(0)


@pytest.mark.parametrize("waits_for", ["its-own-command", "a-silent-relay"])
def test_the_session_timer_tells_a_waiting_client_why(host, tmp_path, waits_for):
    # The relay accepts and never greets; FailoverTimeout outlasts Timeout,
    # so the timer runs out while the session waits on the relay.
    with BadRelay(greeting=None) as relay:
        run = start_proxy(host, tmp_path, SmtpRelays=relay.address, Timeout=2, FailoverTimeout=30)
        with LineClient(run.port) as c:
            assert c.readline().startswith("220 ")
            if waits_for == "a-silent-relay":
                c.send("EHLO client.test")
            assert c.read_rest() == SESSION_TIMEOUT
            address = c.local_address
        m = run.log.session(address).wait_for(SESSION_END)
    assert m.group("how") == "session timeout", m.group(0)


@pytest.mark.parametrize("settings, source, how", [
    ({"ConnLimits": "127.0.0.4=1"}, "127.0.0.4", "refused by connection limit"),
    ({"TCPAccess": "-ALL: 127.0.0.3; +ALL: ALL"}, "127.0.0.3", "refused by access rule"),
], ids=["connection-limit", "access-rule"])
def test_a_refusal_names_what_refused(host, tmp_path, settings, source, how):
    run = start_proxy(host, tmp_path, SmtpRelays=f"127.0.0.1:{free_port()}", **settings)
    # The first connection from the limited address holds its one place.
    with LineClient(run.port, source=source) as first:
        first.readline()
        with LineClient(run.port, source=source) as c:
            c.read_rest()
            refused = c.local_address
    m = run.log.session(refused).wait_for(SESSION_END)
    assert m.group("how") == how, m.group(0)


def test_every_session_has_its_own_id(host, tmp_path):
    run = start_proxy(host, tmp_path, SmtpRelays=f"127.0.0.1:{free_port()}")
    addresses = []
    # Ten one after another: the record's memory is reused, the id is not.
    for _ in range(10):
        with LineClient(run.port) as c:
            addresses.append(c.local_address)
            assert c.readline().startswith("220 ")
            assert c.command("QUIT").startswith("221 ")
    # Two at once, their lines interleaved.
    with LineClient(run.port) as a, LineClient(run.port) as b:
        for c in (a, b):
            addresses.append(c.local_address)
            assert c.readline().startswith("220 ")
        # Answered by the proxy itself: each session logs while the other runs.
        assert a.command("TLS").startswith("454 ")
        assert b.command("TLS").startswith("454 ")
        assert a.command("QUIT").startswith("221 ")
        assert b.command("QUIT").startswith("221 ")

    sessions = [run.log.session(address) for address in addresses]
    for s in sessions:
        s.wait_for(SESSION_END)
    assert len({s.sid for s in sessions}) == len(sessions)
    lines = run.log.lines()
    for address, s in zip(addresses, sessions):
        # Its own lines carry its id: the start, the commands, the end.
        own = s.lines()
        assert re.search(r"session start, client IP " + re.escape(address), own[0])
        assert any(line.endswith("got QUIT cmd, closing") for line in own)
        assert re.search(SESSION_END, own[-1])
        # And no other session's line does: one start and one end in the whole log.
        assert sum(bool(re.search(s.sid + " session start", line)) for line in lines) == 1
        assert sum(bool(re.search(s.sid + " " + SESSION_END, line)) for line in lines) == 1
    for line in lines:
        if "(sid" in line:
            assert re.search(SID + " ", line), line


def test_a_tls_failure_gives_nss_reason(host, tmp_path, nss_certs):
    port = free_port()
    run = start_proxy(host, tmp_path, listens=[port], SmtpRelays=f"127.0.0.1:{free_port()}", SSLEnable="yes",
                      SSLPorts=str(port), SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server")
    # A client whose only cipher (ARIA) NSS does not implement.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers("ARIA256-GCM-SHA384")
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as raw:
        client = "%s:%d" % raw.getsockname()
        with pytest.raises(ssl.SSLError):
            ctx.wrap_socket(raw)
    session = run.log.session(client)
    session.wait_for(r"SSL negotiation failed for IP 127\.0\.0\.1: SSL_ERROR_NO_CYPHER_OVERLAP "
                     r"\(Cannot communicate securely with peer: no common encryption algorithm\(s\)\.\)$")
    assert session.wait_for(SESSION_END).group("how") == "TLS failure"
