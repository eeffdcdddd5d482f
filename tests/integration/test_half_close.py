"""How the ends of a relayed session's two streams travel. A client that shuts
its sending side once it has said everything (as `nc -N` and many scripted
senders do) still gets every reply: the proxy passes the end of stream on to
the relay and keeps copying the replies back, so the client learns that its
mail was taken and has no reason to send it again. The relay's end reaches
the client the same way; under TLS it arrives as a clean end (close_notify),
not as a bare end of stream.
"""
import socket
import ssl

import pytest

from conftest import IO_TIMEOUT, free_port
from proxy_fixture import PASSWORD, SESSION_END, start_proxy
from xpehlo_relay import XpehloRelay

MAIL = b"MAIL FROM:<h@example.org>\r\n"
REST = b"RCPT TO:<c@example.net>\r\nDATA\r\nSubject: half-closed\r\n\r\nbody\r\n.\r\nQUIT\r\n"
END_COUNTS = r"(\d+) C->S bytes, (\d+) S->C bytes in \d+ seconds$"


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test") as r:
        yield r


def read_to_end(sock):
    """Everything until the proxy ends its stream."""
    data = bytearray()
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return bytes(data)
        data += chunk


def check_delivered_once(relay, replies):
    lines = replies.split(b"\r\n")
    assert lines[-1] == b"", replies
    assert [r[:3] for r in lines[:-1]] == [b"250", b"250", b"354", b"250", b"221"], replies
    [message] = relay.wait_for_messages(1)
    assert message.content == b"Subject: half-closed\r\n\r\nbody\r\n"
    # One delivery: the client got its 250 and has nothing to send again.
    assert len(relay.messages) == 1


def check_session_ended(run, client, replies):
    """The pump's counts (MAIL, the command that started it, went from the
    front end) and the end of the session."""
    session = run.log.session(client)
    m = session.wait_for(END_COUNTS)
    assert (int(m.group(1)), int(m.group(2))) == (len(REST), len(replies))
    session.wait_for(SESSION_END)


@pytest.mark.parametrize("half_close", [True, False], ids=["client-ends-first", "relay-ends-first"])
def test_every_reply_reaches_the_client_and_each_end_is_passed_on(host, tmp_path, relay, half_close):
    run = start_proxy(host, tmp_path, SmtpRelays=relay.address)
    with socket.create_connection(("127.0.0.1", run.port), timeout=IO_TIMEOUT) as s:
        assert s.recv(4096).startswith(b"220 ESMTP ")
        # Everything in one write: MAIL starts the pump while the rest (and
        # the end of our stream) wait in the proxy's input.
        s.sendall(MAIL + REST)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        # Client first: the relay's end after QUIT ends the session. Relay
        # first: its end reaches us, and ours (the close) ends the session.
        replies = read_to_end(s)
        client = "%s:%d" % s.getsockname()
    check_delivered_once(relay, replies)
    check_session_ended(run, client, replies)


def test_relay_end_reaches_a_tls_client_as_a_clean_end(host, tmp_path, relay, nss_certs):
    port = free_port()
    run = start_proxy(host, tmp_path, listens=[port], SmtpRelays=relay.address, SSLEnable="yes",
                      SSLPorts=str(port), SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server")
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    # Debian's OpenSSL takes a bare end of stream for a clean one unless told.
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False) as tls:
            assert tls.recv(4096).startswith(b"220 ESMTP ")
            tls.sendall(MAIL + REST)
            # A bare end of stream raises here.
            replies = read_to_end(tls)
            client = "%s:%d" % tls.getsockname()
    check_delivered_once(relay, replies)
    check_session_ended(run, client, replies)
