"""Mail through the SMTP proxy module to a relay, end to end: the relay is the
aiosmtpd XpehloRelay, which checks every XPEHLO digest with Python's hmac, so
a message arriving there has passed the proxy's handshake and its pump.

The session's end line counts the bytes the pump copied: from the client
after the command that started the pump, and to the client from then on.
"""
import random
import re
import smtplib
import subprocess

import pytest

from conftest import IO_TIMEOUT, LineClient
from proxy_fixture import PASSWORD, SESSION_END, start_proxy
from xpehlo_relay import DEFAULT_KEYWORDS, XpehloRelay

TEMPFAIL = "421 4.3.0 Service not available now."
END_COUNTS = r"(\d+) C->S bytes, (\d+) S->C bytes in \d+ seconds$"


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test") as r:
        yield r


@pytest.fixture
def proxy(host, tmp_path):
    def start(relay, **settings):
        return start_proxy(host, tmp_path, SmtpRelays=relay.address, **settings)
    return start


def end_counts(session):
    m = session.wait_for(END_COUNTS)
    session.wait_for(SESSION_END)
    return int(m.group(1)), int(m.group(2))


def binary_content(size, seed):
    """About size bytes of CR LF lines of every byte value (NUL and 8-bit
    included), with lone CRs and LFs inside lines and lines that begin with
    dots, ending in CR LF."""
    rng = random.Random(seed)
    # Every byte value but CR and LF, which end lines here.
    no_line_ends = bytes.maketrans(b"\r\n", b"\x00\xff")
    lines = [b"Subject: binary", b""]
    total = 0
    while total < size:
        line = rng.randbytes(rng.randrange(0, 998)).translate(no_line_ends)
        kind = rng.randrange(20)
        if kind == 0:
            line = b"." + line[1:]
        elif kind == 1:
            line = b"."
        elif kind == 2:
            # Lone line ends are bytes of the line (never before a dot, which
            # clients and relays treat differently).
            line = line[:10] + b"\rx\nx" + line[10:]
        lines.append(line)
        total += len(line) + 2
    return b"\r\n".join(lines) + b"\r\n"


def test_mail_arrives_intact_through_smtplib(proxy, relay):
    run = proxy(relay)
    content = binary_content(3 * 1024 * 1024, seed=1)
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
        code, reply = s.ehlo("client.example")
        assert code == 250
        assert reply.split(b"\n")[0] == b"relay.test"
        assert s.has_extn("pipelining") and s.has_extn("8bitmime") and s.has_extn("size")
        # No TLS configured: the proxy does not offer STARTTLS.
        assert not s.has_extn("starttls")
        s.sendmail("sender@example.org", ["one@example.net", "two@example.net"], content)
    [message] = relay.wait_for_messages(1)
    assert message.mail_from == b"sender@example.org"
    assert message.rcpt_tos == [b"one@example.net", b"two@example.net"]
    assert message.content == content
    assert message.xpehlo is not None and message.xpehlo.ok is True
    assert message.xpehlo.fields["helo"] == "client.example"


def test_a_utf8_address_reaches_the_relay_as_it_is(proxy):
    # Without SMTPUTF8 in the proxy's EHLO reply a client must refuse the
    # address or rewrite it into another mailbox.
    with XpehloRelay(password=PASSWORD, keywords=(*DEFAULT_KEYWORDS, "SMTPUTF8", "CHUNKING")) as relay:
        run = proxy(relay)
        utf8_mail(run)
        [message] = relay.wait_for_messages(1)
    assert message.rcpt_tos == ["jürgen@example.net".encode()]
    assert "SMTPUTF8" in message.mail_options


def utf8_mail(run):
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
        s.ehlo("client.example")
        assert s.has_extn("smtputf8")
        assert s.has_extn("chunking")
        s.sendmail("sender@example.org", ["jürgen@example.net"], b"Subject: utf8\r\n\r\nbody\r\n",
                   mail_options=["SMTPUTF8"])


def test_byte_counts_are_what_the_pump_copied(proxy, relay):
    run = proxy(relay)
    content = binary_content(1024 * 1024, seed=2)
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        c.send("EHLO counted.example")
        while c.readline().startswith("250-"):
            pass
        # MAIL starts the pump; it is sent on by the proxy, not copied.
        c.send("MAIL FROM:<a@example.org>")
        sent = b"RCPT TO:<b@example.net>\r\nDATA\r\n"
        stuffed = re.sub(rb"(?m)^\.", b"..", content) + b".\r\nQUIT\r\n"
        received = bytearray()
        c.sock.sendall(sent)
        for _ in range(3):
            line = c.file.readline()
            received += line
        assert received.startswith(b"250") and received.endswith(b"354 End data with <CR><LF>.<CR><LF>\r\n")
        c.sock.sendall(stuffed)
        sent += stuffed
        received += c.read_rest()
        client = c.local_address
    assert received.endswith(b"221 Bye\r\n")
    [message] = relay.wait_for_messages(1)
    assert message.content == content
    assert end_counts(run.log.session(client)) == (len(sent), len(received))


def test_first_command_goes_to_the_relay_with_a_blank_for_its_tab(proxy, relay):
    run = proxy(relay)
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        # The relay's answer to XPEHLO stays with the proxy; this is MAIL's.
        assert c.command("MAIL\tFROM:<first@example.org>").startswith("250 ")
        assert c.command("RCPT TO:<x@example.net>").startswith("250 ")
        assert c.command("DATA").startswith("354 ")
        c.sock.sendall(b"Subject: first\r\n\r\nhello\r\n.\r\n")
        assert c.readline() == "250 2.0.0 Ok"
        assert c.command("QUIT").startswith("221 ")
        assert c.read_rest() == b""
    [message] = relay.wait_for_messages(1)
    assert message.mail_from == b"first@example.org"
    assert message.xpehlo.ok is True
    [mail] = [cmd for cmd in relay.commands if cmd.verb == "MAIL"]
    # The tab after the first word went on as a blank.
    assert mail.arg == b"FROM:<first@example.org>"


def test_helo_gets_one_line_and_mail_goes_through(proxy, relay):
    run = proxy(relay)
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("HELO old.example") == "250 relay.test"
        # A second HELO runs XPEHLO again on the same relay connection.
        assert c.command("HELO again.example") == "250 relay.test"
        assert c.command("MAIL FROM:<h@example.org>").startswith("250 ")
        assert c.command("RCPT TO:<x@example.net>").startswith("250 ")
        assert c.command("DATA").startswith("354 ")
        c.sock.sendall(b"\r\n.\r\n")
        assert c.readline() == "250 2.0.0 Ok"
    [message] = relay.wait_for_messages(1)
    xpehlos = relay.xpehlos
    assert [x.fields["helo"] for x in xpehlos] == ["old.example", "again.example"]
    assert all(x.ok for x in xpehlos) and len({x.session for x in xpehlos}) == 1
    assert message.xpehlo.fields["helo"] == "again.example"


def test_pump_idle_limit_ends_the_session(proxy, relay):
    # Timeout is both the session timer (gone once the pump runs) and the
    # pump's idle limit.
    run = proxy(relay, Timeout=2)
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("MAIL FROM:<idle@example.org>").startswith("250 ")
        client = c.local_address
        assert c.read_rest() == b""
    session = run.log.session(client)
    counts = end_counts(session)
    assert counts[0] == 0 and counts[1] > 0
    assert not [line for line in session.lines() if "session timeout" in line]


def test_quit_after_the_pump_reaches_the_relay(proxy, relay):
    run = proxy(relay)
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("NOOP").startswith("250 ")
        # The relay answers and closes; what it sent still reaches the client.
        assert c.command("QUIT") == "221 Bye"
        assert c.read_rest() == b""
        client = c.local_address
    session = run.log.session(client)
    end_counts(session)
    assert not [line for line in session.lines() if "got QUIT" in line]
    assert [cmd.verb for cmd in relay.commands] == ["XPEHLO", "NOOP", "QUIT"]


def test_auth_after_ehlo_goes_to_the_relay_unchanged(proxy, relay):
    run = proxy(relay)
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        c.send("EHLO client.example")
        while c.readline().startswith("250-"):
            pass
        reply = c.command("AUTH PLAIN AGFsaWNlAHNlY3JldA==")
        # The relay's answer, not one of the proxy's.
        assert reply not in (TEMPFAIL, None) and not reply.startswith("501 5.5.4")
        assert c.command("QUIT").startswith("221 ")
    auth = [cmd for cmd in relay.commands if cmd.verb == "AUTH"]
    assert [cmd.arg for cmd in auth] == [b"PLAIN AGFsaWNlAHNlY3JldA=="]


def test_client_closing_during_the_pump(proxy, relay):
    run = proxy(relay)
    c = LineClient(run.port)
    assert c.readline().startswith("220 ESMTP ")
    assert c.command("RSET").startswith("250 ")
    client = c.local_address
    c.close()
    assert end_counts(run.log.session(client)) == (0, len(b"250 OK\r\n"))


def test_commands_pipelined_behind_the_first_reach_the_relay(proxy, relay):
    run = proxy(relay)
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        c.send("EHLO pipelining.example")
        while c.readline().startswith("250-"):
            pass
        # One write: MAIL starts the pump, the rest already waits in the
        # proxy's input and must be copied, not lost.
        c.sock.sendall(b"MAIL FROM:<p@example.org>\r\nRCPT TO:<q@example.net>\r\nDATA\r\n"
                       b"Subject: pipelined\r\n\r\nbody\r\n.\r\nQUIT\r\n")
        replies = [c.readline() for _ in range(5)]
        assert [r[:3] for r in replies] == ["250", "250", "354", "250", "221"], replies
        assert c.read_rest() == b""
    [message] = relay.wait_for_messages(1)
    assert message.content == b"Subject: pipelined\r\n\r\nbody\r\n"
