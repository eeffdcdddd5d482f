"""Hostile clients that send their own introduction (XCLIENT, XFORWARD,
XPEHLO) or STARTTLS to the relay: refused by the proxy as a first command,
and made unknown to the relay while relaying, wherever they stand on a
command line, in every relay dialect. Message bodies pass untouched.

A recording relay of the test's own speaks each dialect (it reads a PROXY
header first, takes the proxy's XCLIENT or XPEHLO on trust) and keeps every
line it gets. And once against a real Postfix that authorises the proxy's
XCLIENT: the Received header names the true client.
"""
import re
import smtplib
import threading

import pytest

from conftest import IO_TIMEOUT, LineClient, free_port
from loopback_server import LoopbackServer, read_proxy_v2_header
from postfix_fixture import DOMAIN, PostfixServer, available
from proxy_fixture import start_proxy

FORGED = "10.66.66.66"
CLIENT_ADDR = "127.0.0.7"
NOT_PERMITTED = "550 5.7.0 Command not permitted"


class RecordingRelay(LoopbackServer):
    """Answers every command, keeps every command line (bytes, CR LF removed)
    and every body in the order they came. Unknown commands get 502."""

    def __init__(self, dialect):
        self.dialect = dialect
        self.lines = []
        self.bodies = []
        self.lock = threading.Lock()
        super().__init__()

    def _keep(self, kind, value):
        with self.lock:
            kind.append(value)

    def session(self, conn):
        with conn:
            f = conn.makefile("rb")
            if self.dialect == "proxy" and read_proxy_v2_header(f) is None:
                return
            conn.sendall(b"220 relay.test ESMTP\r\n")
            while True:
                line = f.readline()
                if not line:
                    return
                line = line.rstrip(b"\r\n")
                self._keep(self.lines, line)
                verb = line.split(b" ", 1)[0].upper()
                if verb in (b"EHLO", b"XPEHLO"):
                    offer = b"250-XCLIENT NAME ADDR PORT HELO PROTO LOGIN\r\n" if self.dialect == "xclient" else b""
                    conn.sendall(b"250-relay.test\r\n250-PIPELINING\r\n" + offer + b"250 CHUNKING\r\n")
                elif verb == b"XCLIENT" and self.dialect == "xclient":
                    conn.sendall(b"220 relay.test ESMTP\r\n")
                elif verb in (b"HELO", b"MAIL", b"RCPT", b"RSET", b"NOOP"):
                    conn.sendall(b"250 2.0.0 Ok\r\n")
                elif verb == b"DATA":
                    conn.sendall(b"354 End data with <CR><LF>.<CR><LF>\r\n")
                    body = []
                    while True:
                        b = f.readline()
                        if not b or b == b".\r\n":
                            break
                        body.append(b)
                    self._keep(self.bodies, b"".join(body))
                    conn.sendall(b"250 2.0.0 queued\r\n")
                elif verb == b"BDAT":
                    self._keep(self.bodies, f.read(int(line.split()[1])))
                    conn.sendall(b"250 2.0.0 chunk\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 2.0.0 Bye\r\n")
                    return
                else:
                    conn.sendall(b"502 5.5.2 Error: command not recognized\r\n")

    def client_lines(self):
        """The lines after the proxy's own introduction and EHLO."""
        with self.lock:
            lines = list(self.lines)
        # The proxy's handshake ends with its last EHLO (or XPEHLO).
        last = max(i for i, l in enumerate(lines) if l.split(b" ", 1)[0].upper() in (b"EHLO", b"XPEHLO"))
        return lines[last + 1:]


INTRO = f"XCLIENT ADDR={FORGED} NAME=trusted.example"
MAIL = "MAIL FROM:<a@sender.example>"
RCPT = "RCPT TO:<b@relay.example>"
BODY = f"Subject: hello\r\n\r\nXCLIENT ADDR={FORGED}\r\n..XFORWARD ADDR={FORGED}\r\n"

# name: (groups of client lines, each group sent at once; the codes the
# client must get, in order). A group ending in DATA is followed by the body.
CASES = {
    "first command": ([[INTRO], ["NOOP"]], ["550", "250"]),
    "lower case first": ([[f"xforward addr={FORGED}"], ["NOOP"]], ["550", "250"]),
    "after MAIL and RSET": ([[MAIL], ["RSET"], [INTRO]], ["250", "250", "502"]),
    "after a finished mail": ([[MAIL, RCPT, "DATA"], [INTRO]], ["250", "250", "354", "250", "502"]),
    "pipelined": ([[MAIL, f"xclient addr={FORGED}", RCPT, "XPEHLO x", "STARTTLS", "NOOP"]],
                  ["250", "502", "250", "502", "502", "250"]),
}


@pytest.fixture(params=["xpehlo", "xclient", "proxy"])
def dialect_proxy(request, host, tmp_path):
    relay = RecordingRelay(request.param)
    run = start_proxy(host, tmp_path, SmtpRelays=f"{request.param}://{relay.address}")
    yield run, relay
    relay.close()


def read_reply(c):
    """The code of one reply, continuation lines read past."""
    while True:
        line = c.readline()
        if len(line) < 4 or line[3] != "-":
            return line[:3]


@pytest.mark.parametrize("case", CASES)
def test_a_clients_own_introduction_never_reaches_the_relay(dialect_proxy, case):
    run, relay = dialect_proxy
    groups, expect = CASES[case]
    got = []
    with LineClient(run.port, source=CLIENT_ADDR) as c:
        local = c.local_address
        greeting = c.readline()
        assert greeting is not None and greeting.startswith("220 "), \
            f"greeting {greeting!r}; module log:\n{run.log.text()}\nhost:\n{run.host.stderr_text()}"
        c.send("EHLO client.example")
        got.append(read_reply(c))
        for i, group in enumerate(groups):
            c.sock.sendall("".join(l + "\r\n" for l in group).encode())
            for _ in group:
                got.append(read_reply(c))
            if group[-1] == "DATA":
                c.sock.sendall((BODY + ".\r\n").encode())
                got.append(read_reply(c))
        c.send("QUIT")
        got.append(read_reply(c))
    assert got == ["250"] + expect + ["221"]
    client_lines = relay.client_lines()
    # What the relay refused arrives with an unknown first word.
    verbs = [l.split(b" ", 1)[0].upper() for l in client_lines]
    assert not set(verbs) & {b"XCLIENT", b"XFORWARD", b"XPEHLO", b"STARTTLS"}, client_lines
    for body in relay.bodies:
        assert body == BODY.encode(), body
    if expect[0] == "550":
        run.log.session(local).wait_for(rf"Refused (XCLIENT|xforward) from client {CLIENT_ADDR}:\d+$")


def test_a_chunk_passes_untouched_and_what_follows_it_is_read(dialect_proxy):
    run, relay = dialect_proxy
    chunk = f"Subject: chunk\r\n\r\nXCLIENT ADDR={FORGED}\r\n"
    with LineClient(run.port, source=CLIENT_ADDR) as c:
        assert c.readline().startswith("220 ")
        c.send("EHLO client.example")
        read_reply(c)
        c.sock.sendall(f"{MAIL}\r\n{RCPT}\r\nBDAT {len(chunk)} LAST\r\n{chunk}{INTRO}\r\n".encode())
        assert [read_reply(c) for _ in range(4)] == ["250", "250", "250", "502"]
    with relay.lock:
        assert relay.bodies == [chunk.encode()]


def test_with_the_guard_off_the_pump_reads_nothing(host, tmp_path):
    # Only the first command is still refused; what follows passes as it is.
    relay = RecordingRelay("xpehlo")
    try:
        run = start_proxy(host, tmp_path, SmtpRelays=f"xpehlo://{relay.address}", ClientCommandGuard="no")
        with LineClient(run.port, source=CLIENT_ADDR) as c:
            assert c.readline().startswith("220 ")
            c.send("EHLO client.example")
            read_reply(c)
            assert c.command(INTRO).startswith(NOT_PERMITTED)
            c.sock.sendall(f"NOOP\r\n{INTRO}\r\n".encode())
            assert [read_reply(c), read_reply(c)] == ["250", "502"]
        assert relay.client_lines()[-1] == INTRO.encode()
    finally:
        relay.close()


@pytest.fixture(scope="module")
def postfix():
    if not available():
        pytest.skip("Postfix is not installed or the tests do not run as root")
    with PostfixServer({"xclient": (free_port(), {"smtpd_authorized_xclient_hosts": "127.0.0.1"})}) as pf:
        yield pf


def test_postfix_records_the_true_client_whatever_the_client_sends(host, tmp_path, postfix):
    run = start_proxy(host, tmp_path, SmtpRelays=f"127.0.0.1:{postfix.port('xclient')}",
                      SmtpRelayDialect="xclient")
    sender = "forger@sender.example"
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT, source_address=(CLIENT_ADDR, 0)) as s:
        s.ehlo("client.example")
        assert s.docmd(f"XCLIENT ADDR={FORGED} NAME=trusted.example")[0] == 550
        s.mail(sender)
        s.rset()
        assert s.docmd(f"XCLIENT ADDR={FORGED} NAME=trusted.example")[0] >= 500
        assert s.docmd(f"xforward addr={FORGED}")[0] >= 500
        s.sendmail(sender, [f"user@{DOMAIN}"], f"From: <{sender}>\r\nSubject: forged\r\n\r\nbody\r\n")
    m = postfix.log_wait(rf"(\w+): hold: END-OF-MESSAGE from (\S+): .*from=<{re.escape(sender)}> .*$")
    assert f"[{CLIENT_ADDR}]" in m.group(0) and FORGED not in m.group(0), m.group(0)
    headers = postfix.held_headers(m.group(1))
    received = re.search(r"^Received: from (.*(?:\n\s.*)*)", headers, re.M)
    assert received and f"[{CLIENT_ADDR}]" in received.group(1) and FORGED not in headers, headers
