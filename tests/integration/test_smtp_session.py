"""Sessions of the SMTP proxy module up to the relay: the greeting, the
commands the proxy answers itself, over-long lines, the temporary-failure
mode, the connection limit, the session timer, TLS ports, and every way a
session ends, with the session lines of the module's log.

The relay is a port nothing listens on, so every command that needs the
relay puts the session into the temporary-failure mode.
"""
import re
import select
import signal
import socket
import ssl
import subprocess
import time

import pytest

from conftest import IO_TIMEOUT, LineClient, free_port
from proxy_fixture import SESSION_END, SID, start_proxy

BYE = "221 2.3.0 Bye received. Goodbye."
TEMPFAIL = "421 4.3.0 Service not available now."
LONG_LINE = "500 Line length limit exceeded"
NO_TLS = "454 4.7.1 TLS library initialization failure."
DEFAULT_BANNER = re.compile(r"220 ESMTP Tarnwell \(Corvalis \S+ (Patch \S+ )?\(built [^)]*\)\)$")
SESSION_TIMEOUT = "421 4.4.2 Session timeout, closing connection"
# NSS's reason a TLS failure line ends with: ": NAME (text)".
NSS_REASON = r": [A-Z][A-Z0-9_]+ \(.+\)$"
END_COUNTS = r"(\d+) C->S bytes, (\d+) S->C bytes in \d+ seconds$"


@pytest.fixture
def proxy(host, tmp_path):
    """Starts the module; relays point at a port nothing listens on."""
    def start(**settings):
        settings.setdefault("SmtpRelays", f"127.0.0.1:{free_port()}")
        return start_proxy(host, tmp_path, **settings)
    return start


def assert_sid_format(log):
    """Every session line names the session as "(sid 0x<hex>) ", with one 0x."""
    text = log.text()
    assert "(sid " in text
    assert "0x0x" not in text
    for line in log.lines():
        if "(sid" in line:
            assert re.search(SID + " ", line), line


def assert_session_ended(session, sent=0, received=0):
    """The session's statistics line with its byte counts, then its end line."""
    m = session.wait_for(END_COUNTS)
    assert (int(m.group(1)), int(m.group(2))) == (sent, received)
    session.wait_for(SESSION_END)
    lines = session.lines()
    assert "C->S bytes" in lines[-2] and re.search(SESSION_END, lines[-1])


def nothing_to_read(sock, wait=0.5):
    """True when nothing arrives on sock for a moment (a negative check)."""
    readable, _, _ = select.select([sock], [], [], wait)
    return not readable


@pytest.mark.parametrize("banner, quit_word", [(None, "QUIT"), ("relay front door ready", "quit")])
def test_greeting_and_quit(host, proxy, banner, quit_word):
    run = proxy(Banner=banner)
    with LineClient(run.port) as c:
        greeting = c.readline()
        if banner is None:
            assert DEFAULT_BANNER.match(greeting), greeting
        else:
            assert greeting == f"220 ESMTP {banner}"
        assert c.command(quit_word) == BYE
        assert c.read_rest() == b""
        client = c.local_address
    session = run.log.session(client)
    session.wait_for(r"got QUIT cmd, closing$")
    assert_session_ended(session)
    # The host's continuation ran for the session.
    host.wait_for_line(rf"session from {re.escape(client)} ended")
    assert_sid_format(run.log)


def test_swaks_sees_greeting_and_quit(proxy):
    run = proxy(Banner="swaks test")
    out = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(run.port),
                          "--quit-after", "CONNECT", "--timeout", str(IO_TIMEOUT)],
                         capture_output=True, text=True, timeout=IO_TIMEOUT * 2)
    assert "<-  220 ESMTP swaks test" in out.stdout, out.stdout + out.stderr
    assert " -> QUIT" in out.stdout
    assert f"<-  {BYE}" in out.stdout


@pytest.mark.parametrize("line, word", [
    ("QUIT x", "QUIT"),
    ("quit now please", "quit"),
    ("starttls x", "starttls"),
    ("StartTLS\tyes", "StartTLS"),
    ("tls x", "tls"),
    ("  QUIT  x", "QUIT"),
])
def test_parameters_are_refused_and_the_loop_goes_on(proxy, line, word):
    run = proxy()
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command(line) == f"501 5.5.4 {word} does not accept parameters"
        assert c.command(line) == f"501 5.5.4 {word} does not accept parameters"
        assert c.command("QUIT") == BYE
        assert c.read_rest() == b""


def test_starttls_is_refused_without_tls(proxy):
    run = proxy()
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        for word in ["STARTTLS", "starttls", "TLS", "tLs", "  TLS  "]:
            assert c.command(word) == NO_TLS
        assert c.command("QUIT") == BYE


@pytest.mark.parametrize("unfinished, rest", [
    pytest.param([], b"a" * 3000 + b"\r\nQUIT\r\n", id="pipelined-quit-in-one-write"),
    pytest.param([b"a" * 3000 + b"\r"], b"\nQUIT\r\n", id="cr-and-lf-in-two-writes"),
    pytest.param([b"a" * 2500, b"\n" + b"b" * 600 + b"\r" + b"c" * 10 + b"\r"], b"\nQUIT\r\n",
                 id="lone-lf-and-cr-do-not-end-it"),
    pytest.param([], b"x" * 300000 + b"\r\nQUIT\r\n", id="far-beyond-the-buffers"),
    pytest.param([], b"tls" + b" " * 2046 + b"\r\nQUIT\r\n", id="one-byte-over-the-limit"),
])
def test_long_line_answered_after_its_end(proxy, unfinished, rest):
    run = proxy()
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        for i, data in enumerate(unfinished):
            c.sock.sendall(data)
            if i == 0:
                run.log.wait_for(rf"Long line from client {re.escape(c.local_address)} "
                                 r"during command read$")
            # The proxy knows the line is too long, but it has not ended yet.
            assert nothing_to_read(c.sock)
        c.sock.sendall(rest)
        assert c.readline() == LONG_LINE
        assert c.readline() == BYE
        assert c.read_rest() == b""


def test_line_at_the_limit_is_a_command(proxy):
    run = proxy()
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        # 2048 bytes before the CR LF: the word TLS and blanks.
        c.sock.sendall(b"tls" + b" " * 2045 + b"\r\n")
        assert c.readline() == NO_TLS
        assert c.command("QUIT") == BYE
    assert "Long line" not in run.log.text()


def test_two_long_lines_in_a_row(proxy):
    run = proxy()
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        c.sock.sendall(b"a" * 5000 + b"\r\n" + b"b" * 5000 + b"\r\nTLS\r\nQUIT\r\n")
        assert [c.readline() for _ in range(4)] == [LONG_LINE, LONG_LINE, NO_TLS, BYE]


def _close(c, how):
    if how == "reset":
        # SO_LINGER with a zero time: close sends a reset.
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    c.close()


@pytest.mark.parametrize("before, how, logged", [
    pytest.param(b"", "close", "Zero read from client during command read", id="close"),
    pytest.param(b"", "reset", r"Error [1-9]\d* from client during command read", id="reset"),
    pytest.param(b"a" * 3000, "close", "Zero read from client during command read", id="close-in-long-line"),
    pytest.param(b"a" * 3000, "reset", r"Error [1-9]\d* from client during command read",
                 id="reset-in-long-line"),
])
def test_client_leaving_in_the_command_loop_ends_the_session(proxy, before, how, logged):
    run = proxy()
    c = LineClient(run.port)
    assert c.readline().startswith("220 ESMTP ")
    client = c.local_address
    session = run.log.session(client)
    if before:
        c.sock.sendall(before)
        session.wait_for(r"Long line from client")
    _close(c, how)
    session.wait_for(rf"{logged}$")
    assert_session_ended(session)


@pytest.mark.parametrize("first", ["EHLO client.example", "HELO client.example", "EHLO",
                                   "MAIL FROM:<a@example.org>", "NOOP", ""])
def test_temporary_failure_mode_until_quit(proxy, first):
    run = proxy()
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        # Every line, EHLO and a padded QUIT included, gets the 421 line.
        for line in [first, "EHLO again.example", "RSET", "QUIT ", " quit", "QUIT x", ""]:
            assert c.command(line) == TEMPFAIL, line
        assert c.command("qUiT") == BYE
        assert c.read_rest() == b""
        session = run.log.session(c.local_address)
    session.wait_for(r"got QUIT cmd, closing$")
    assert_session_ended(session)
    # An empty line is a line, not the end of the stream.
    assert not [line for line in session.lines() if "Zero read" in line]


def test_long_line_in_temporary_failure_mode(proxy):
    run = proxy()
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("EHLO x") == TEMPFAIL
        c.sock.sendall(b"z" * 4000 + b"\r\nquit\r\n")
        assert c.readline() == LONG_LINE
        assert c.readline() == BYE
    run.log.wait_for(r"Long line from client \S+ during temp error$")


def test_client_closing_in_temporary_failure_mode(proxy):
    run = proxy()
    c = LineClient(run.port)
    assert c.readline().startswith("220 ESMTP ")
    assert c.command("HELO x") == TEMPFAIL
    session = run.log.session(c.local_address)
    c.close()
    session.wait_for(r"Zero read from client during temp error$")
    assert_session_ended(session)


def test_connection_limit(proxy):
    run = proxy(ConnLimits="127.0.0.1=1")
    # The host's readiness probe is a session too; let it end first.
    run.wait_probes_ended()
    with LineClient(run.port) as first:
        assert first.readline().startswith("220 ESMTP ")
        with LineClient(run.port) as second:
            assert second.readline() == "421 Connection limit reached for your IP address"
            assert second.read_rest() == b""
            refused = second.local_address
        first_session = run.log.session(first.local_address)
        refused_session = run.log.session(refused)
        # Sessions running at the same time have different identities.
        assert first_session.sid != refused_session.sid
        refused_session.wait_for(r"Connection limit reached for client IP 127\.0\.0\.1$")
        assert_session_ended(refused_session)
        assert first.command("QUIT") == BYE
    assert_session_ended(first_session)
    # Both sessions gave their count back, the refused one included.
    with LineClient(run.port) as third:
        assert third.readline().startswith("220 ESMTP ")
        assert third.command("QUIT") == BYE
    assert_sid_format(run.log)


def _silent(c):
    pass


def _repeat(c, command, reply):
    # Until the proxy ends the session (a reset when a command was unread).
    try:
        while c.command(command) == reply:
            pass
    except OSError:
        pass


def _busy(c):
    # Commands the proxy answers itself do not hold the timer off.
    _repeat(c, "TLS", NO_TLS)


def _tempfail(c):
    _repeat(c, "EHLO x", TEMPFAIL)


def _endless_line(c):
    # A line that never ends: the drain must not keep the timer from running.
    chunk = b"y" * 65536
    deadline = time.monotonic() + IO_TIMEOUT
    try:
        while time.monotonic() < deadline:
            c.sock.sendall(chunk)
    except OSError:
        return
    raise AssertionError("the session was not ended")


@pytest.mark.parametrize("behaviour", [_silent, _busy, _tempfail, _endless_line],
                         ids=["silent", "busy-in-command-loop", "in-temporary-failure", "endless-long-line"])
def test_session_timer_ends_the_session_before_the_pump(proxy, behaviour):
    run = proxy(Timeout=2)
    c = LineClient(run.port)
    try:
        assert c.readline().startswith("220 ESMTP ")
        session = run.log.session(c.local_address)
        behaviour(c)
        if behaviour is _silent:
            # The greeted client is told why, then the connection ends.
            assert c.read_rest() == SESSION_TIMEOUT.encode() + b"\r\n"
    finally:
        c.close()
    session.wait_for(r"session timeout$")
    assert_session_ended(session)


def test_exit_ends_every_running_session(host, proxy):
    run = proxy()
    clients = [LineClient(run.port) for _ in range(3)]
    try:
        for c in clients:
            assert c.readline().startswith("220 ESMTP ")
        idle, tempfail, draining = clients
        assert tempfail.command("EHLO x") == TEMPFAIL
        draining.sock.sendall(b"d" * 5000)
        sessions = [run.log.session(c.local_address) for c in clients]
        sessions[2].wait_for("Long line from client")
        # The immediate stop: a drain would leave the session skipping its
        # long line to the drain time.
        lines = host.stop(signal.SIGINT)
        for c in clients:
            assert c.read_rest() == b""
    finally:
        for c in clients:
            c.close()
    for session in sessions:
        assert_session_ended(session)
    m = re.search(r"stopped: (\d+) sessions started, (\d+) ended", "\n".join(lines))
    assert m and m.group(1) == m.group(2) == str(3 + host.probes)


def test_tls_port_without_usable_tls_refuses_connections(host, proxy, tmp_path):
    tls_port, plain_port = free_port(), free_port()
    # No certificate database: the TLS initialisation fails.
    run = proxy(listens=[tls_port, plain_port], SSLEnable="yes", SSLPorts=str(tls_port),
                SSLCacheDir=str(tmp_path / "no-such-db"))
    with LineClient(tls_port) as c:
        assert c.read_rest() == b""
    run.log.wait_for(rf"SSL enable on accepted socket 127\.0\.0\.1:{tls_port} failed$")
    with LineClient(plain_port) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("STARTTLS") == NO_TLS
        assert c.command("QUIT") == BYE
    lines = host.stop()
    # The refused connections were no sessions, but the host's continuation ran.
    m = re.search(r"stopped: (\d+) sessions started, (\d+) ended", "\n".join(lines))
    assert m and m.group(1) == m.group(2)


def test_tls_port_greets_after_the_handshake(proxy, nss_certs):
    port = free_port()
    run = proxy(listens=[port], SSLEnable="yes", SSLPorts=str(port), SSLCacheDir=str(nss_certs / "db"),
                SSLCertNicknames="server", Banner="tls front door")
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            f = tls.makefile("rb")
            assert f.readline() == b"220 ESMTP tls front door\r\n"
            tls.sendall(b"STARTTLS\r\n")
            assert f.readline() == (NO_TLS + "\r\n").encode()
            tls.sendall(b"QUIT\r\n")
            assert f.readline() == (BYE + "\r\n").encode()
            client = "%s:%d" % tls.getsockname()
    assert_session_ended(run.log.session(client))


def test_plain_client_on_a_tls_port_fails_the_handshake(proxy, nss_certs):
    port = free_port()
    run = proxy(listens=[port], SSLEnable="yes", SSLPorts=str(port), SSLCacheDir=str(nss_certs / "db"),
                SSLCertNicknames="server")
    with LineClient(port) as c:
        c.send("EHLO not-a-client-hello.example")
        c.shutdown_write()
        # No SMTP reply: no greeting either.
        data = c.read_rest()
        assert not data.startswith(b"220"), data
        session = run.log.session(c.local_address)
    session.wait_for(r"SSL negotiation failed for IP 127\.0\.0\.1" + NSS_REASON)
    assert_session_ended(session)


@pytest.mark.parametrize("start", [b"", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"],
                         ids=["silent", "half-a-client-hello"])
def test_session_timer_bounds_the_tls_handshake(proxy, nss_certs, start):
    port = free_port()
    run = proxy(listens=[port], SSLEnable="yes", SSLPorts=str(port), SSLCacheDir=str(nss_certs / "db"),
                SSLCertNicknames="server", Timeout=2)
    with LineClient(port) as c:
        c.sock.sendall(start)
        session = run.log.session(c.local_address)
        began = time.monotonic()
        assert c.read_rest() == b""
        assert time.monotonic() - began < IO_TIMEOUT
    session.wait_for(r"session timeout$")
    assert_session_ended(session)
