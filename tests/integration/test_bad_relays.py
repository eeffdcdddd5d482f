"""Relays that take the connection and then fail: silent, refusing or closing
ones, each listed before a good XpehloRelay. The client gets its reply within
about FailoverTimeout (at once from a closing or refusing relay), a silent or
closing relay's session goes on to the good relay and delivers its mail there,
the bad relay is marked down so that the sessions after it all go to the good
one, and the log line names the relay with its port and its reply escaped. A TLS relay while TLS is off is named at start and at
every refresh.
"""
import re
import signal
import time

import pytest

from bad_relay import BadRelay
from conftest import LineClient, free_port
from loopback_server import LoopbackServer
from proxy_fixture import PASSWORD, SID, start_proxy
from test_metrics import Scrape
from xpehlo_relay import XpehloRelay

TEMPFAIL = "421 4.3.0 Service not available now."
BYE = "221 2.3.0 Bye received. Goodbye."
FAILOVER = 2
TLS_WARNING = (r"WARNING: TLS relay {relay} cannot be used: TLS is not available "
               r"\(SSLEnable is off or TLS did not start\)\.$")


def greeted(port):
    c = LineClient(port)
    greeting = c.readline()
    assert greeting.startswith("220 "), greeting
    return c


def read_reply(c):
    lines = [c.readline()]
    while lines[-1] is not None and len(lines[-1]) > 3 and lines[-1][3] == "-":
        lines.append(c.readline())
    return lines


def ehlo_and_quit(port, mail=None):
    """(reply lines to EHLO, seconds it took); mail: a message body to send
    after a good EHLO reply."""
    with greeted(port) as c:
        start = time.monotonic()
        c.send("EHLO client.example")
        lines = read_reply(c)
        elapsed = time.monotonic() - start
        if mail is None or lines[0] == TEMPFAIL:
            assert c.command("QUIT") == BYE
            return lines, elapsed
        assert c.command("MAIL FROM:<sender@example.org>").startswith("250 ")
        assert c.command("RCPT TO:<rcpt@example.net>").startswith("250 ")
        assert c.command("DATA").startswith("354 ")
        c.sock.sendall(mail + b"\r\n.\r\n")
        assert c.readline().startswith("250 ")
        assert c.command("QUIT").startswith("221 ")
    return lines, elapsed


# What the session does after the bad relay: goes on to the good relay once
# FailoverTimeout has passed (a silent relay) or at once (one that closed), or
# gets the 421 mode (one that answered with a failure).
AFTER_TIMEOUT, AT_ONCE, TEMPFAIL_MODE = "after-timeout", "at-once", "421"

# script of the bad relay (scheme: its SmtpRelays prefix), what the session
# does, the log line ({relay}: its host:port).
BAD_RELAYS = [
    pytest.param(dict(greeting=None), AFTER_TIMEOUT,
                 r"Timeout in response to SMTP banner from {relay}$", id="never-greets"),
    pytest.param(dict(greeting=b"220-bad.test\r\n"), AFTER_TIMEOUT,
                 r"Timeout in response to SMTP banner from {relay}$", id="stops-in-the-greeting"),
    pytest.param(dict(greeting=b"421 bad.test busy\x07now\r\n"), TEMPFAIL_MODE,
                 r"error in response to SMTP banner from {relay}: 421 bad\.test busy\\x07now$", id="greets-421"),
    pytest.param(dict(greeting=b"554 bad.test no\rservice\r\n"), TEMPFAIL_MODE,
                 r"error in response to SMTP banner from {relay}: 554 bad\.test no\\x0dservice$", id="greets-554"),
    pytest.param(dict(greeting=b"220 bad.test\r\n", reply=b"500 5.5.1 unknown XPEHLO\r\n"), TEMPFAIL_MODE,
                 r"error in response to XPEHLO command from {relay}: 500 5\.5\.1 unknown XPEHLO$",
                 id="refuses-xpehlo"),
    pytest.param(dict(greeting=b"220 bad.test\r\n", reply=b""), AFTER_TIMEOUT,
                 r"Timeout in response to XPEHLO command from {relay}$", id="never-answers-xpehlo"),
    pytest.param(dict(close="greeting"), AT_ONCE,
                 r"Zero read in response to SMTP banner from {relay}$", id="closes-before-greeting"),
    pytest.param(dict(greeting=b"220 bad.test\r\n", close="command"), AT_ONCE,
                 r"Zero read in response to XPEHLO command from {relay}$", id="closes-before-xpehlo-reply"),
    pytest.param(dict(greeting=b"220 bad.test\r\n", reply=b"250-bad.test\r\n", close="command"), AT_ONCE,
                 r"Zero read in response to XPEHLO filter from {relay}$", id="closes-in-the-xpehlo-reply"),
    # The XCLIENT dialect's introduction starts with the proxy's own EHLO.
    pytest.param(dict(scheme="xclient://", greeting=b"220 bad.test\r\n", reply=b"554 5.7.1 go away\r\n"),
                 TEMPFAIL_MODE, r"error in response to EHLO command from {relay}: 554 5\.7\.1 go away$",
                 id="xclient-refuses-ehlo"),
    pytest.param(dict(scheme="xclient://", greeting=b"220 bad.test\r\n", close="command"), AT_ONCE,
                 r"Zero read in response to EHLO command from {relay}$", id="xclient-closes-before-ehlo-reply"),
]


@pytest.mark.parametrize("script, outcome, line", BAD_RELAYS)
def test_bad_relay_is_marked_down(host, tmp_path, script, outcome, line):
    script = dict(script)
    scheme = script.pop("scheme", "")
    with BadRelay(**script) as bad, XpehloRelay(password=PASSWORD) as good:
        metrics = free_port()
        run = start_proxy(host, tmp_path, SmtpRelays=[scheme + bad.address, good.address], FailoverTimeout=FAILOVER,
                          extra=["--metrics", f"127.0.0.1:{metrics}"])
        lines, elapsed = ehlo_and_quit(run.port, mail=b"Subject: failover\r\n\r\nbody")
        if outcome == TEMPFAIL_MODE:
            # A relay that answers with a failure: the 421 mode, at once.
            assert lines == [TEMPFAIL]
            assert elapsed < FAILOVER, elapsed
        else:
            # The silent or closed relay is left for the next one, which
            # takes the mail.
            assert lines[0] == "250-relay.test", lines
            if outcome == AFTER_TIMEOUT:
                assert FAILOVER - 0.5 <= elapsed < FAILOVER + 3, elapsed
            else:
                assert elapsed < FAILOVER - 0.5, elapsed
            [message] = good.wait_for_messages(1)
            assert message.mail_from == b"sender@example.org" and b"failover" in message.content
        run.log.wait_for(rf"{SID} " + line.format(relay=re.escape(bad.address)))
        assert bad.connections == 1
        scrape = Scrape(metrics)
        assert scrape.get("smtpproxy_relay_down_marks_total", service=run.service, relay=bad.address) == 1
        assert scrape.get("smtpproxy_relay_up", service=run.service, relay=bad.address) == 0
        assert scrape.get("smtpproxy_relay_up", service=run.service, relay=good.address) == 1
        # A silent relay is a timeout, a failure reply a refused
        # introduction; one that closed is neither.
        failures = {kind: scrape.get("smtpproxy_failures_total", service=run.service, kind=kind)
                    for kind in ("relay_timeout", "introduction_refused")}
        assert failures == {"relay_timeout": int(outcome == AFTER_TIMEOUT),
                            "introduction_refused": int(outcome == TEMPFAIL_MODE)}, failures

        # Round robin alone would send every other session to the bad relay.
        for _ in range(3):
            lines, elapsed = ehlo_and_quit(run.port)
            assert lines[0] == "250-relay.test", lines
            assert elapsed < FAILOVER, elapsed
        assert bad.connections == 1
        n = 3 if outcome == TEMPFAIL_MODE else 4
        assert len(good.wait_for_xpehlos(n)) == n


def test_tls_relay_while_tls_is_off(host, tmp_path):
    with BadRelay(greeting=None) as tls_relay, XpehloRelay(password=PASSWORD) as good:
        run = start_proxy(host, tmp_path, SmtpRelays=["smtps://" + tls_relay.address, good.address],
                          FailoverTimeout=FAILOVER)
        pattern = TLS_WARNING.format(relay=re.escape(tls_relay.address))
        start_line, _ = run.log.find(pattern)
        mark = run.log.mark()
        host.signal(signal.SIGHUP)
        run.log.find(pattern, start=mark)
        # The connect's own line names the TLS handshake, and the session
        # goes on to the next relay.
        lines, _ = ehlo_and_quit(run.port)
        assert lines[0] == "250-relay.test", lines
        run.log.wait_for(rf"{SID} load balance note: TLS handshake with host {re.escape(tls_relay.address)} "
                         r"failed: ")
        assert sum(bool(re.search(pattern, x)) for x in run.log.lines()) == 2
        assert "WARNING: TLS relay " + good.address not in run.log.text()


def test_tls_relay_without_a_server_certificate_is_no_warning(host, tmp_path, nss_certs):
    # TLS is up for the relays' client side; only clients would need the
    # server certificate that is missing.
    with BadRelay(greeting=None) as tls_relay:
        run = start_proxy(host, tmp_path, SmtpRelays="smtps://" + tls_relay.address, SSLEnable="yes",
                          SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="nosuch")
        run.log.wait_for(r"WARNING: STARTTLS and SSL ports disabled since no server certificate")
        run.log.wait_for(r" started$")
        assert "WARNING: TLS relay" not in run.log.text()


class FloodRelay(LoopbackServer):
    """Greets, reads the introduction and answers it with a reply that never
    ends: kept lines one after another, or one line without an end, until
    the proxy closes the connection (or 64 MiB have gone)."""

    def __init__(self, shape):
        self.shape = shape
        self.sent = []  # bytes of reply per connection, once it has ended
        super().__init__(backlog=4)

    def session(self, conn):
        sent = 0
        with conn:
            f = conn.makefile("rb")
            conn.sendall(b"220 flood.test ESMTP\r\n")
            f.readline()
            block = b"250-8BITMIME\r\n" * 4096 if self.shape == "lines" else b"x" * 65536
            conn.sendall(b"250-flood.test\r\n" if self.shape == "lines" else b"250-")
            try:
                while sent < 64 << 20:
                    conn.sendall(block)
                    sent += len(block)
            except OSError:
                pass
        self.sent.append(sent)


def rss_kib(pid, field="VmRSS"):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(field)


@pytest.mark.parametrize("shape", ["lines", "long"])
def test_a_reply_that_never_ends_is_cut_off_and_its_memory_comes_back(host, tmp_path, shape):
    relay = FloodRelay(shape)
    try:
        run = start_proxy(host, tmp_path, SmtpRelays=relay.address)
        pid = host.proc.pid
        for n in (1, 2):  # the first session makes the host's pools
            if n == 2:
                before = rss_kib(pid)
            with greeted(run.port) as c:
                c.send("EHLO client.example")
                assert read_reply(c) == [TEMPFAIL]
        run.log.wait_for(r"(Reply too long|Long line) in response to XPEHLO (filter|command) from ")
        # Cut off long before the relay was done, and nothing of it is held.
        deadline = time.monotonic() + 10
        while len(relay.sent) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(relay.sent) == 2 and max(relay.sent) < 8 << 20, relay.sent
        peak, after = rss_kib(pid, "VmHWM"), rss_kib(pid)
        assert peak - before < 16 * 1024, (before, peak)
        assert after - before < 4 * 1024, (before, after)
    finally:
        relay.close()
