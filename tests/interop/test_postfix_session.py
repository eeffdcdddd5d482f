"""What a client sees of a relay Postfix through the proxy:

- a relay that rejects the client's EHLO with 550: the client must see that
  550 (in the proxy dialect, as the reply to its first command after the
  EHLO that the proxy answered itself), and the relay must stay in use: the
  next client with a good name is relayed;
- reject_unknown_client_hostname on an xclient relay, for a client whose
  name /etc/hosts gives (localhost for 127.0.0.1), with ClientLookup at its
  default: the relay must learn that name and take the mail;
- the EHLO round trip after STARTTLS with TLS 1.3: the median of 5 must be
  under 20 ms (a reply held back for the client's delayed ACK takes 40 ms).

Each runs against a relay Postfix (the EHLO one against one of its own), in
the xclient and the proxy dialect where both can go wrong, with STARTTLS
on at the proxy.
"""
import re
import smtplib
import socket
import ssl
import statistics
import time

import pytest

from conftest import (CLIENT_HELO, DIALECTS, DOMAIN, IO_TIMEOUT, LineClient, client_context, held_message,
                      relay_with, tls_smtp)

BAD_HELO = "bad.example"


@pytest.fixture(scope="module")
def helo_checking_relay():
    """A relay that answers the EHLO bad.example with 550 at once."""
    with relay_with(smtpd_delay_reject="no", smtpd_helo_required="yes", access_map_reject_code=550,
                    smtpd_helo_restrictions=f"check_helo_access inline:{{{BAD_HELO}=REJECT}}") as pf:
        yield pf


@pytest.mark.parametrize("dialect", DIALECTS)
def test_a_relay_that_rejects_the_helo_gives_the_client_its_550_and_stays_in_use(
        helo_checking_relay, tls_proxy, nss_certs, dialect):
    run = tls_proxy(helo_checking_relay, dialect)
    if dialect == "proxy":
        # A first plain-text client with a good name: its EHLO goes to the
        # relay, and the proxy learns what the relay offers.
        with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT, source_address=("127.0.0.7", 0)) as s:
            assert s.ehlo(CLIENT_HELO)[0] == 250 and s.has_extn("pipelining")
    with LineClient(run.port, source="127.0.0.7") as c:
        assert c.readline().startswith("220 ")
        reply = c.command(f"EHLO {BAD_HELO}")
        if dialect == "proxy":
            # With STARTTLS offered to a plain-text client the proxy answers
            # that EHLO itself (a header sent now would say plain TCP), with
            # the relay's keywords; the relay hears it before the client's
            # first command, and its verdict is the reply to that command.
            assert reply == f"250-{socket.gethostname()}", reply
            lines = [c.readline()]
            while lines[-1].startswith("250-"):
                lines.append(c.readline())
            assert "250-PIPELINING" in lines and lines[-1] == "250 STARTTLS", lines
            reply = c.command("MAIL FROM:<bad-helo@sender.example>")
        helo_checking_relay.log_wait(rf"reject: EHLO from \S+: 550 5\.7\.1 <{re.escape(BAD_HELO)}>")
        assert reply.startswith("550 5.7.1 "), reply
    sender = f"after-bad-helo-{dialect}@sender.example"
    with tls_smtp(run.port, nss_certs) as s:
        assert s.sendmail(sender, [f"user@{DOMAIN}"], f"From: <{sender}>\r\n\r\nbody\r\n") == {}
    held_message(helo_checking_relay, sender)


def test_a_client_named_in_etc_hosts_passes_reject_unknown_client_hostname(
        name_checking_relay, tls_proxy, nss_certs):
    # The proxy dialect lets Postfix look the client up itself: it passes
    # (test_postfix_relay.py), as does xclient with ClientLookup on.
    dialect = "xclient"
    # The name comes from /etc/hosts: the system's resolver files.
    run = tls_proxy(name_checking_relay, dialect, system_resolver=True)
    sender = f"named-client-{dialect}@sender.example"
    with tls_smtp(run.port, nss_certs, source="127.0.0.1") as s:
        assert s.sendmail(sender, [f"user@{DOMAIN}"], f"From: <{sender}>\r\n\r\nbody\r\n") == {}
    held_message(name_checking_relay, sender)
    line = name_checking_relay.log_wait(rf"hold: END-OF-MESSAGE from \S+: .*from=<{re.escape(sender)}> .*$")
    assert "from localhost[127.0.0.1]" in line.group(0), line.group(0)


def ehlo_after_starttls(port, ctx):
    """Seconds of the first EHLO round trip after STARTTLS in a new session."""
    with smtplib.SMTP("127.0.0.1", port, timeout=IO_TIMEOUT) as s:
        s.ehlo(CLIENT_HELO)
        s.starttls(context=ctx)
        assert s.sock.version() == "TLSv1.3"
        start = time.perf_counter()
        code, reply = s.ehlo(CLIENT_HELO)
        took = time.perf_counter() - start
        assert code == 250, reply
    return took


@pytest.mark.parametrize("dialect", DIALECTS)
def test_the_ehlo_round_trip_after_starttls_is_quick(relay, tls_proxy, nss_certs, dialect):
    run = tls_proxy(relay, dialect)
    ctx = client_context(nss_certs)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    times = [ehlo_after_starttls(run.port, ctx) for _ in range(5)]
    assert statistics.median(times) < 0.020, [f"{t * 1000:.1f} ms" for t in times]
