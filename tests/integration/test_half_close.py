"""Clients that shut their sending side once they have said everything (as
`nc -N` and many scripted senders do): the pump passes the end of stream on
to the relay and keeps copying the relay's replies back, so the client learns
that its mail was taken and has no reason to send it again.
"""
import socket

import pytest

from conftest import IO_TIMEOUT
from proxy_fixture import PASSWORD, start_proxy
from xpehlo_relay import XpehloRelay


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test") as r:
        yield r


def read_to_end(sock):
    """Everything until the proxy closes its side."""
    data = bytearray()
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return bytes(data)
        data += chunk


def test_replies_reach_a_client_that_half_closed_after_quit(host, tmp_path, relay):
    run = start_proxy(host, tmp_path, SmtpRelays=relay.address)
    with socket.create_connection(("127.0.0.1", run.port), timeout=IO_TIMEOUT) as s:
        f = s.makefile("rb")
        assert f.readline().startswith(b"220 ESMTP ")
        # Everything in one write, then the end of our stream: MAIL starts the
        # pump while the rest and the end of stream wait in the proxy's input.
        s.sendall(b"MAIL FROM:<h@example.org>\r\nRCPT TO:<c@example.net>\r\nDATA\r\n"
                  b"Subject: half-closed\r\n\r\nbody\r\n.\r\nQUIT\r\n")
        s.shutdown(socket.SHUT_WR)
        replies = read_to_end(s).split(b"\r\n")
    assert replies[-1] == b"", replies
    assert [r[:3] for r in replies[:-1]] == [b"250", b"250", b"354", b"250", b"221"], replies
    [message] = relay.wait_for_messages(1)
    assert message.content == b"Subject: half-closed\r\n\r\nbody\r\n"
    # One delivery: the client got its 250 and has nothing to send again.
    assert len(relay.messages) == 1
