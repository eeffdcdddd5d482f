"""The host's graceful stop through the SMTP proxy module: SIGTERM stops the
accepting and drains (a command-phase session gets 421 4.3.2 at once when it
waits for a command, else at its next one; a session in the pump runs on to
its end or the drain time), SIGINT stops at once.
"""
import signal
import socket
import time

import pytest

from conftest import LineClient
from proxy_fixture import PASSWORD, start_proxy
from xpehlo_relay import XpehloRelay

SHUTTING_DOWN = "421 4.3.2 Service shutting down"
# The module's line: logged once its sessions are told (after the host's own).
DRAINING = r"SmtpProxy\(.*\): draining \d+ sessions"


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test") as r:
        yield r


def ehlo(c):
    """EHLO through the proxy: the relay's reply lines."""
    c.send("EHLO client.example")
    lines = [c.readline()]
    while lines[-1].startswith("250-"):
        lines.append(c.readline())
    assert lines[-1].startswith("250 "), lines
    return lines


def start_data(c):
    """Greeting, EHLO, the envelope and DATA: the client is in the pump,
    inside the message body."""
    assert c.readline().startswith("220 ")
    ehlo(c)
    assert c.command("MAIL FROM:<sender@example.org>").startswith("250")
    assert c.command("RCPT TO:<one@example.net>").startswith("250")
    assert c.command("DATA").startswith("354")
    c.send("Subject: drain")
    c.send("")
    c.send("first half")


def test_sigterm_during_data_delivers_the_mail(host, tmp_path, relay):
    run = start_proxy(host, tmp_path, SmtpRelays=relay.address)
    with LineClient(run.port) as c:
        start_data(c)
        mark = host.mark()
        host.signal(signal.SIGTERM)
        host.wait_for_line(DRAINING, start=mark)
        # No new connection is taken any more.
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", run.port), timeout=2).close()
        # The pump carries the rest of the body and the relay's replies.
        c.send("second half")
        assert c.command(".").startswith("250")
        assert c.command("QUIT").startswith("221")
        assert c.read_rest() == b""
    [message] = relay.wait_for_messages(1)
    assert b"first half\r\nsecond half" in message.content.replace(b"\n", b"\r\n").replace(b"\r\r\n", b"\r\n")
    assert host.wait() == 0
    host.assert_clean()
    host.wait_for_line(r"drained: the last session has ended", start=mark)


def test_sigterm_answers_idle_command_phase_sessions(host, tmp_path, relay):
    run = start_proxy(host, tmp_path, SmtpRelays=relay.address)
    with LineClient(run.port) as greeted, LineClient(run.port) as introduced:
        # One only greeted, one whose EHLO the relay has answered: both wait
        # for a command line.
        assert greeted.readline().startswith("220 ")
        assert introduced.readline().startswith("220 ")
        ehlo(introduced)
        host.signal(signal.SIGTERM)
        for c in (greeted, introduced):
            assert c.readline() == SHUTTING_DOWN
            assert c.read_rest() == b""
        assert host.wait() == 0
    host.assert_clean()
    assert relay.messages == []


def test_command_after_sigterm_gets_421(host, tmp_path, relay):
    run = start_proxy(host, tmp_path, SmtpRelays=relay.address)
    with LineClient(run.port) as pump, LineClient(run.port) as c:
        # The session in the pump keeps the host draining meanwhile.
        start_data(pump)
        assert c.readline().startswith("220 ")
        ehlo(c)
        mark = host.mark()
        host.signal(signal.SIGTERM)
        host.wait_for_line(DRAINING, start=mark)
        assert c.command("MAIL FROM:<late@example.org>") == SHUTTING_DOWN
        assert c.read_rest() == b""
        assert host.running()
        assert pump.command(".").startswith("250")
        assert pump.command("QUIT").startswith("221")
        assert pump.read_rest() == b""
        # The pump's orderly close ends the session once the client has closed too.
        pump.close()
        assert host.wait() == 0
    host.assert_clean()
    [message] = relay.wait_for_messages(1)
    assert message.mail_from == b"sender@example.org"


def test_busy_command_phase_session_gets_421_at_its_next_command(host, tmp_path, relay):
    run = start_proxy(host, tmp_path, SmtpRelays=relay.address)
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ")
        # Over the line limit and unfinished: the session reads the line to
        # its end, so it is not waiting for a command when the drain comes.
        c.sock.sendall(b"d" * 5000)
        run.log.session(c.local_address).wait_for("Long line from client")
        mark = host.mark()
        host.signal(signal.SIGTERM)
        host.wait_for_line(DRAINING, start=mark)
        c.sock.sendall(b"\r\n")
        assert c.readline().startswith("500 ")
        assert host.running()
        assert c.command("NOOP") == SHUTTING_DOWN
        assert c.read_rest() == b""
        assert host.wait() == 0
    host.assert_clean()


def test_drain_time_ends_the_pump(host, tmp_path, relay):
    run = start_proxy(host, tmp_path, SmtpRelays=relay.address, extra=["--drain-timeout", "1"])
    with LineClient(run.port) as c:
        start_data(c)
        started = time.monotonic()
        host.signal(signal.SIGTERM)
        # The session is ended as by the immediate stop, once the time is over.
        assert c.read_rest() == b""
        assert host.wait() == 0
        assert 0.8 <= time.monotonic() - started < 10
    host.assert_clean()
    host.wait_for_line(r"drain time over, ending 1 sessions")
    assert relay.messages == []


def test_sigint_stops_during_data_at_once(host, tmp_path, relay):
    run = start_proxy(host, tmp_path, SmtpRelays=relay.address)
    with LineClient(run.port) as c:
        start_data(c)
        started = time.monotonic()
        host.signal(signal.SIGINT)
        # Cut at once: a close, or a reset when some of the body was still
        # unread in the proxy's socket as it closed.
        try:
            assert c.read_rest() == b""
        except ConnectionResetError:
            pass
        assert host.wait() == 0
        assert time.monotonic() - started < 5
    host.assert_clean()
    assert "draining" not in host.stderr_text()
    assert relay.messages == []

