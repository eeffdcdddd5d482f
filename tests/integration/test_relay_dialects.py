"""The relay dialects against a real Postfix smtpd: XCLIENT to a Postfix that
authorises the proxy's address, the PROXY protocol to one that expects
haproxy's header, and XCLIENT to one that does not authorise the proxy; a
Postfix of either dialect that refuses the client's HELO name, whose refusal
reaches the client while the relay stays in service, also when Postfix gives
up on that client at its next EHLO. And
the PROXY header's TLS fields, read by a relay of the test's own: one header
that says TLS for a client that starts TLS after EHLO (the proxy answers that
EHLO itself), a second one for a client that starts TLS after its HELO went to
the relay; and a Postfix that gets one connection per mail from such clients.
A plain-text client whose EHLO the proxy answers itself is shown the
keywords the relay showed the first such client (SIZE with its value,
SMTPUTF8, 8BITMIME...), and its SMTPUTF8 mail reaches the relay as sent; a
refresh that changes the relays or EhloKeywords makes the proxy ask again.
The relay checks pass against Postfix in both dialects (a PROXY v2 LOCAL
header for the proxy one) and leave the client's mail its own address.

The client connects from 127.0.0.7 and the proxy from 127.0.0.1, so that
Postfix's log line and the Received header of the message it keeps tell the
client's address from the proxy's. The Postfix tests are skipped where
Postfix is not installed or the tests do not run as root (scripts/bootstrap
--bench installs it).
"""
import concurrent.futures
import re
import smtplib
import socket
import ssl
import struct
import time

import pytest

from conftest import IO_TIMEOUT, LineClient, free_port
from dialect_relay import DialectRelay
from postfix_fixture import DOMAIN, PostfixServer, available
from proxy_fixture import start_proxy
from test_metrics import Scrape
from test_starttls import refresh_with

CLIENT_ADDR = "127.0.0.7"
CLIENT_HELO = "client.example"
TEMPFAIL = "421 4.3.0 Service not available now."
# A Postfix that refuses this HELO name at the EHLO itself.
BAD_HELO = "badhelo.test"
HELO_CHECKS = {"smtpd_helo_required": "yes", "smtpd_delay_reject": "no", "access_map_reject_code": "550",
               "smtpd_helo_restrictions": f"check_helo_access,inline:{{{BAD_HELO}=reject}}"}


@pytest.fixture(scope="module")
def postfix():
    if not available():
        pytest.skip("Postfix is not installed or the tests do not run as root")
    listeners = {
        "xclient": (free_port(), {"smtpd_authorized_xclient_hosts": "127.0.0.1"}),
        "proxy": (free_port(), {"smtpd_upstream_proxy_protocol": "haproxy"}),
        # As a Postfix of compatibility level 3 and newer offers it.
        "proxy-utf8": (free_port(), {"smtpd_upstream_proxy_protocol": "haproxy", "smtputf8_enable": "yes"}),
        "refuse": (free_port(), {}),
        # A relay that looks the client's name up itself and defers a client
        # without one, as a Postfix facing the Internet does.
        "named": (free_port(), {"smtpd_authorized_xclient_hosts": "127.0.0.1", "smtpd_peername_lookup": "yes",
                                "smtpd_client_restrictions": "reject_unknown_client_hostname"}),
        "xclient-helo": (free_port(), {"smtpd_authorized_xclient_hosts": "127.0.0.1", **HELO_CHECKS}),
        "proxy-helo": (free_port(), {"smtpd_upstream_proxy_protocol": "haproxy", **HELO_CHECKS}),
        # Done with a client after its first error: 421 and the connection closed.
        "xclient-limit": (free_port(), {"smtpd_authorized_xclient_hosts": "127.0.0.1", "smtpd_hard_error_limit": "1",
                                        **HELO_CHECKS}),
        "proxy-limit": (free_port(), {"smtpd_upstream_proxy_protocol": "haproxy", "smtpd_hard_error_limit": "1",
                                      **HELO_CHECKS}),
    }
    with PostfixServer(listeners) as pf:
        yield pf


def send_mail(proxy_port, sender):
    """A message from the client's address through the proxy; Postfix's reply to its end."""
    with smtplib.SMTP("127.0.0.1", proxy_port, timeout=IO_TIMEOUT, source_address=(CLIENT_ADDR, 0)) as s:
        code, _ = s.ehlo(CLIENT_HELO)
        assert code == 250
        s.sendmail(sender, [f"user@{DOMAIN}"], f"From: <{sender}>\r\nSubject: dialect\r\n\r\nbody\r\n")


def held(postfix, sender):
    """Postfix's hold line for the sender's message and that message's headers."""
    m = postfix.log_wait(rf"(\w+): hold: END-OF-MESSAGE from (\S+): .*from=<{re.escape(sender)}> .*$")
    return m.group(0), postfix.held_headers(m.group(1))


@pytest.mark.parametrize("dialect", ["xclient", "proxy"])
def test_postfix_sees_the_clients_address_and_helo(host, tmp_path, postfix, dialect):
    port = postfix.port(dialect)
    if dialect == "xclient":
        run = start_proxy(host, tmp_path, SmtpRelays=f"127.0.0.1:{port}", SmtpRelayDialect="xclient")
    else:
        # The per-relay scheme, with the list's dialect left at XPEHLO.
        run = start_proxy(host, tmp_path, SmtpRelays=f"proxy://127.0.0.1:{port}")
    sender = f"{dialect}-test@sender.example"
    send_mail(run.port, sender)
    line, headers = held(postfix, sender)
    assert f"[{CLIENT_ADDR}]" in line and f"helo=<{CLIENT_HELO}>" in line, line
    assert "[127.0.0.1]" not in line, line
    received = re.search(r"^Received: from (.*(?:\n\s.*)*)", headers, re.M)
    assert received, headers
    assert re.match(rf"{re.escape(CLIENT_HELO)} \(\S+ \[{re.escape(CLIENT_ADDR)}\]\)", received.group(1)), headers
    if dialect == "proxy":
        # The header comes before the greeting: the connection itself is the client's.
        postfix.log_wait(rf"connect from \S+\[{re.escape(CLIENT_ADDR)}\]")


@pytest.mark.parametrize("dialect", ["xclient", "proxy"])
def test_postfix_takes_the_relay_checks_as_the_proxys_own_connections(host, tmp_path, postfix, dialect):
    # A PROXY v2 LOCAL header says the connection is the proxy's: Postfix
    # greets it from the proxy's address, and the check passes.
    port = postfix.port(dialect)
    # A check's line: the proxy's address, QUIT its only command.
    check = re.compile(r"disconnect from \S+\[127\.0\.0\.1\] quit=1 commands=1$", re.M)
    before = len(check.findall(postfix.log_text()))
    run = start_proxy(host, tmp_path, SmtpRelays=f"{dialect}://127.0.0.1:{port}", RelayCheckInterval=1,
                      RelayCheckFall=1)
    deadline = time.monotonic() + IO_TIMEOUT
    while len(check.findall(postfix.log_text())) < before + 2:
        assert time.monotonic() < deadline, postfix.log_text()
        time.sleep(0.1)
    # A mail still goes through, with the client's own address.
    sender = f"{dialect}-check@sender.example"
    send_mail(run.port, sender)
    line, _ = held(postfix, sender)
    assert f"[{CLIENT_ADDR}]" in line, line
    assert "relay check:" not in run.log.text()


@pytest.mark.parametrize("lookup", ["no", "yes"])
def test_postfix_that_wants_a_client_name_gets_the_one_it_would_find(host, tmp_path, postfix, lookup):
    # No --dns-servers: the proxy reads /etc/hosts first, as Postfix's C
    # library does, and 127.0.0.1 is localhost there (and nowhere off this
    # machine is asked).
    run = start_proxy(host, tmp_path, SmtpRelays=f"127.0.0.1:{postfix.port('named')}", SmtpRelayDialect="xclient",
                      ClientLookup=lookup, system_resolver=True)
    sender = f"named-{lookup}@sender.example"
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT, source_address=("127.0.0.1", 0)) as s:
        assert s.ehlo(CLIENT_HELO)[0] == 250
        refused = s.sendmail(sender, [f"user@{DOMAIN}"], "Subject: named\r\n\r\nbody\r\n")
        assert refused == {}
    line, _ = held(postfix, sender)
    assert "from localhost[127.0.0.1]" in line, line


def test_a_postfix_that_does_not_authorise_the_proxy_gives_421(host, tmp_path, postfix):
    port = postfix.port("refuse")
    run = start_proxy(host, tmp_path, SmtpRelays=f"127.0.0.1:{port}", SmtpRelayDialect="xclient")
    with LineClient(run.port, source=CLIENT_ADDR) as c:
        assert c.readline().startswith("220 ")
        assert c.command("EHLO client.example") == TEMPFAIL
        session = run.log.session(c.local_address)
        session.wait_for(rf"XCLIENT not offered by 127\.0\.0\.1:{port}: 250-postfix\.test$")
        # The mode stays: a new EHLO gets the same answer.
        assert c.command("EHLO client.example") == TEMPFAIL


def dialect_settings(dialect, relay):
    return {"SmtpRelays": relay, "SmtpRelayDialect": "xclient"} if dialect == "xclient" else \
        {"SmtpRelays": f"proxy://{relay}"}


def read_reply(c):
    """The lines of one reply."""
    lines = [c.readline()]
    while lines[-1] is not None and lines[-1][3:4] == "-":
        lines.append(c.readline())
    return lines


@pytest.mark.parametrize("dialect", ["xclient", "proxy"])
def test_postfix_refusing_the_clients_helo_answers_the_client(host, tmp_path, postfix, dialect):
    port = postfix.port(f"{dialect}-helo")
    relay = f"127.0.0.1:{port}"
    metrics = free_port()
    run = start_proxy(host, tmp_path, extra=["--metrics", f"127.0.0.1:{metrics}"], **dialect_settings(dialect, relay))
    with LineClient(run.port, source=CLIENT_ADDR) as c:
        assert c.readline().startswith("220 ")
        # Postfix's own verdict, not the proxy's 421.
        refusal = f"550 5.7.1 <{BAD_HELO}>: Helo command rejected: Access denied"
        assert c.command(f"EHLO {BAD_HELO}") == refusal
        run.log.session(c.local_address).wait_for(rf"EHLO refused by {re.escape(relay)}: {re.escape(refusal)}$")
        # The session goes on with the same relay: a new EHLO is taken.
        c.send(f"EHLO {CLIENT_HELO}")
        reply = read_reply(c)
        assert reply[0] == "250-postfix.test" and reply[-1].startswith("250 "), reply
        assert c.command("QUIT").startswith("221 ")
    assert Scrape(metrics).get("smtpproxy_relay_down_marks_total", service=run.service, relay=relay) == 0
    # The next client's mail goes through the same relay.
    sender = f"{dialect}-after-badhelo@sender.example"
    send_mail(run.port, sender)
    line, _ = held(postfix, sender)
    assert f"[{CLIENT_ADDR}]" in line and f"helo=<{CLIENT_HELO}>" in line, line


@pytest.mark.parametrize("dialect", ["xclient", "proxy"])
def test_postfix_done_with_a_refused_client_is_not_marked_down(host, tmp_path, postfix, dialect):
    relay = f"127.0.0.1:{postfix.port(f'{dialect}-limit')}"
    metrics = free_port()
    run = start_proxy(host, tmp_path, extra=["--metrics", f"127.0.0.1:{metrics}"], **dialect_settings(dialect, relay))
    with LineClient(run.port, source=CLIENT_ADDR) as c:
        assert c.readline().startswith("220 ")
        assert c.command(f"EHLO {BAD_HELO}").startswith("550 5.7.1 ")
        # Postfix's 421 "too many errors" is about the client.
        assert c.command(f"EHLO {BAD_HELO}") == TEMPFAIL
        run.log.session(c.local_address).wait_for(
            rf"error in response to EHLO command from {re.escape(relay)}: 421 4\.7\.0 .*too many errors$")
    assert Scrape(metrics).get("smtpproxy_relay_down_marks_total", service=run.service, relay=relay) == 0


def tls_fields(header):
    """The TLS field of a PROXY v2 header: (client flags, {sub-type: value}), or None."""
    body = header[16:]
    tlvs = body[12:] if header[13] == 0x11 else body[36:] if header[13] == 0x21 else body
    while len(tlvs) >= 3:
        kind, n = tlvs[0], struct.unpack("!H", tlvs[1:3])[0]
        value, tlvs = tlvs[3:3 + n], tlvs[3 + n:]
        if kind == 0x20:
            subs, rest = {}, value[5:]
            while len(rest) >= 3:
                sub, m = rest[0], struct.unpack("!H", rest[1:3])[0]
                subs[sub], rest = rest[3:3 + m], rest[3 + m:]
            return value[0], subs
    return None


def learn_keywords(run, relay):
    """A plain-text session's EHLO and QUIT, the first since the proxy
    started or forgot the relay's keywords: the EHLO goes to the relay. Its
    reply's keywords and parameters (smtplib's esmtp_features)."""
    relay.closed.clear()
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT, source_address=(CLIENT_ADDR, 0)) as s:
        code, reply = s.ehlo(CLIENT_HELO)
        assert code == 250 and reply.startswith(b"relay.test"), reply
        features = dict(s.esmtp_features)
    assert relay.closed.wait(IO_TIMEOUT)
    relay.closed.clear()
    return features


def test_a_client_that_starts_tls_after_ehlo_gets_one_header_that_says_so(host, tmp_path, nss_certs):
    # The plain-text EHLO is the proxy's to answer once a session has learnt
    # the relay's keywords: a header sent then would say plain TCP, and the
    # connection would go at the STARTTLS.
    relay = DialectRelay()
    try:
        run = start_proxy(host, tmp_path, SmtpRelays=f"proxy://{relay.address}", SSLEnable="yes",
                          SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server")
        ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
        learn_keywords(run, relay)
        relay.headers.clear()
        with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT, source_address=(CLIENT_ADDR, 0)) as s:
            code, reply = s.ehlo(CLIENT_HELO)
            assert code == 250 and reply.split(b"\n")[0] == socket.gethostname().encode(), reply
            assert s.has_extn("starttls") and s.has_extn("pipelining")
            assert relay.headers == []
            s.starttls(context=ctx)
            code, reply = s.ehlo(CLIENT_HELO)
            assert code == 250 and b"relay.test" in reply and s.has_extn("pipelining")
            s.noop()
        [header] = relay.headers
        assert header[16:20] == socket.inet_aton(CLIENT_ADDR)
        flags, subs = tls_fields(header)
        assert flags & 0x01
        assert subs.get(0x23), subs
        assert not relay.closed.is_set()
    finally:
        relay.close()


def test_a_client_that_starts_tls_after_helo_gets_a_new_header_that_says_so(host, tmp_path, nss_certs):
    # HELO offers no STARTTLS, so it goes to the relay; a STARTTLS after it
    # is still taken, and the next greeting needs a header that says TLS.
    relay = DialectRelay()
    try:
        run = start_proxy(host, tmp_path, SmtpRelays=f"proxy://{relay.address}", SSLEnable="yes",
                          SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server")
        ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
        with LineClient(run.port, source=CLIENT_ADDR) as c:
            assert c.readline().startswith("220 ")
            assert c.command(f"HELO {CLIENT_HELO}") == "250 ok"
            assert c.command("STARTTLS").startswith("220 ")
            with ctx.wrap_socket(c.sock, server_hostname="localhost") as tls:
                f = tls.makefile("rb")
                tls.sendall(f"EHLO {CLIENT_HELO}\r\n".encode())
                assert f.readline() == b"250-relay.test\r\n"
                assert f.readline() == b"250 PIPELINING\r\n"
                tls.sendall(b"QUIT\r\n")
                assert f.readline().startswith(b"221")
        assert len(relay.headers) == 2, relay.headers
        first, second = relay.headers
        # Both name the client's address; only the second says TLS, with the cipher.
        assert first[16:20] == socket.inet_aton(CLIENT_ADDR) and second[16:20] == socket.inet_aton(CLIENT_ADDR)
        assert tls_fields(first) is None
        flags, subs = tls_fields(second)
        assert flags & 0x01
        assert subs.get(0x23), subs
        # The first connection, made before TLS, was dropped.
        assert relay.closed.wait(IO_TIMEOUT)
    finally:
        relay.close()


def test_postfix_behind_the_proxy_dialect_gets_one_connection_per_mail(host, tmp_path, postfix, nss_certs):
    # A first plain-text client, whose EHLO goes to Postfix (the proxy has
    # not yet seen what Postfix offers); then clients that start TLS after
    # EHLO, and one that stays in plain text: the latter's relay is greeted
    # with its EHLO when its first command comes. Every connection delivers;
    # none is lost after EHLO. The EHLOs the proxy answers itself show what
    # Postfix showed the first client.
    client = "127.0.0.9"
    run = start_proxy(host, tmp_path, SmtpRelays=f"proxy://127.0.0.1:{postfix.port('proxy-utf8')}",
                      SSLEnable="yes", SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server")
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    senders = (["plain-first@sender.example"] + [f"tls{i}-once@sender.example" for i in range(3)] +
               ["plain-once@sender.example"])
    learnt = None
    for sender in senders:
        with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT, source_address=(client, 0)) as s:
            code, reply = s.ehlo(CLIENT_HELO)
            assert s.has_extn("starttls")
            if learnt is None:
                assert code == 250 and reply.startswith(b"postfix.test"), reply
                learnt = dict(s.esmtp_features)
                for keyword in ("size", "pipelining", "8bitmime", "smtputf8", "enhancedstatuscodes", "dsn"):
                    assert keyword in learnt, reply
            else:
                assert code == 250 and reply.split(b"\n")[0] == socket.gethostname().encode(), reply
                assert dict(s.esmtp_features) == learnt, reply
            if sender.startswith("tls"):
                s.starttls(context=ctx)
                code, reply = s.ehlo(CLIENT_HELO)
                assert code == 250 and reply.startswith(b"postfix.test") and not s.has_extn("starttls"), reply
            # The plain-text client after the first one sends a UTF-8
            # address, which it may only with SMTPUTF8 offered.
            utf8 = sender.startswith("plain-once")
            s.sendmail(sender, [f"jürgen@{DOMAIN}" if utf8 else f"user@{DOMAIN}"],
                       f"From: <{sender}>\r\nSubject: once\r\n\r\nbody\r\n".encode(),
                       mail_options=["SMTPUTF8"] if utf8 else [])
    for sender in senders:
        line, _ = held(postfix, sender)
        assert f"[{client}]" in line and f"helo=<{CLIENT_HELO}>" in line, line
        if sender.startswith("plain-once"):
            assert f"to=<jürgen@{DOMAIN}>" in line, line
    rx = rf"\[{re.escape(client)}\]"
    deadline = time.monotonic() + IO_TIMEOUT
    while len(re.findall(rf": disconnect from \S+{rx}", postfix.log_text())) < len(senders):
        assert time.monotonic() < deadline, postfix.log_text()
        time.sleep(0.1)
    log = postfix.log_text()
    assert len(re.findall(rf"smtpd\[\d+\]: connect from \S+{rx}", log)) == len(senders), log
    assert not re.search(rf"lost connection after \w+ from \S+{rx}", log), log


def plain_ehlo(run):
    """A plain-text client's EHLO and QUIT: the reply's first line and its
    keywords with their parameters (smtplib's esmtp_features)."""
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT, source_address=(CLIENT_ADDR, 0)) as s:
        code, reply = s.ehlo(CLIENT_HELO)
        assert code == 250, reply
        return reply.split(b"\n")[0].decode(), dict(s.esmtp_features)


def tls_proxy_for(host, tmp_path, nss_certs, relays, **settings):
    return start_proxy(host, tmp_path, SmtpRelays=" ".join(f"proxy://{r.address}" for r in relays),
                       SSLEnable="yes", SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server", **settings)


# What the relay offers (its last line last), and what a plain-text client
# is then shown besides STARTTLS: the EHLO filter's work, whether the relay
# or the proxy answers. SIZE as the relay's last line must not end the
# proxy's reply before its STARTTLS line.
@pytest.mark.parametrize("offered, shown", [
    pytest.param(["PIPELINING", "8BITMIME", "SMTPUTF8", "CHUNKING", "DSN", "ENHANCEDSTATUSCODES",
                  "AUTH GSSAPI PLAIN", "X-HIDDEN", "STARTTLS", "SIZE 12345"],
                 {"pipelining": "", "8bitmime": "", "smtputf8": "", "chunking": "", "dsn": "",
                  "enhancedstatuscodes": "", "auth": " PLAIN", "size": "12345"}, id="postfix-like"),
    pytest.param(["X-HIDDEN"], {}, id="nothing-passes"),
])
def test_a_plain_text_client_sees_the_relays_keywords_in_the_proxys_own_reply(
        host, tmp_path, nss_certs, offered, shown):
    with DialectRelay(keywords=offered) as relay:
        run = tls_proxy_for(host, tmp_path, nss_certs, [relay])
        # Nothing learnt yet: the relay answers, and the proxy learns.
        first, features = plain_ehlo(run)
        assert first == "relay.test" and features == {**shown, "starttls": ""}, features
        assert len(relay.headers) == 1
        for _ in range(2):
            first, features = plain_ehlo(run)
            assert first == socket.gethostname() and features == {**shown, "starttls": ""}, features
        # Those two EHLOs, and the QUITs after them, reached no relay.
        assert len(relay.headers) == 1


def test_an_smtputf8_mail_from_a_plain_text_client_reaches_the_relay_intact(host, tmp_path, nss_certs):
    content = "Subject: grüße\r\n\r\nbody ü\r\n".encode()
    with DialectRelay(keywords=["8BITMIME", "SMTPUTF8", "SIZE 100000"]) as relay:
        run = tls_proxy_for(host, tmp_path, nss_certs, [relay])
        plain_ehlo(run)
        with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT, source_address=(CLIENT_ADDR, 0)) as s:
            code, reply = s.ehlo(CLIENT_HELO)
            assert code == 250 and reply.split(b"\n")[0] == socket.gethostname().encode(), reply
            # smtplib refuses SMTPUTF8 where the reply does not offer it.
            s.sendmail("sender@example.org", ["jürgen@example.net"], content,
                       mail_options=["SMTPUTF8", "BODY=8BITMIME"])
        # One connection per session: the one that learnt, the one that mailed.
        assert len(relay.headers) == 2
        mail, rcpt = relay.commands[-2:]
    assert mail.upper().startswith(b"MAIL FROM:<SENDER@EXAMPLE.ORG>") and b" SMTPUTF8" in mail, mail
    assert rcpt.upper().startswith(b"RCPT TO:") and rcpt[8:] == "<jürgen@example.net>".encode(), rcpt
    assert relay.messages == [content]


# A refresh that changes what a relay would show a plain-text client forgets
# what the proxy learnt; one that changes nothing of it does not.
@pytest.mark.parametrize("key, forgets", [
    pytest.param("SmtpRelays", True, id="relays"),
    pytest.param("EhloKeywords", True, id="ehlo-keywords"),
    pytest.param("Timeout", False, id="other-key"),
])
def test_a_refresh_that_changes_the_relays_forgets_their_keywords(host, tmp_path, nss_certs, key, forgets):
    with DialectRelay(keywords=["X-OLD", "SIZE 1000"]) as old, \
            DialectRelay(keywords=["X-NEW", "SIZE 2000"]) as new:
        run = tls_proxy_for(host, tmp_path, nss_certs, [old], EhloKeywords="X-OLD", Timeout=60)
        assert plain_ehlo(run)[1] == {"x-old": "", "size": "1000", "starttls": ""}
        assert plain_ehlo(run)[0] == socket.gethostname()
        value = {"SmtpRelays": f"proxy://{new.address}", "EhloKeywords": "X-NEW", "Timeout": 61}[key]
        refresh_with(host, run, **{key: value})
        first, features = plain_ehlo(run)
        if not forgets:
            assert first == socket.gethostname() and features == {"x-old": "", "size": "1000", "starttls": ""}
            return
        # Asked again, and learnt anew.
        assert first == "relay.test", features
        learnt = features
        first, features = plain_ehlo(run)
        assert first == socket.gethostname() and features == learnt
    expected = {"SmtpRelays": {"size": "2000"}, "EhloKeywords": {"size": "1000"}}[key]
    assert learnt == {**expected, "starttls": ""}, learnt


def test_plain_text_clients_at_once_all_see_the_relays_keywords(host, tmp_path, nss_certs):
    # Several sessions learn at the same time while others read what was
    # learnt: each sees the relay's keywords, however it was answered.
    with DialectRelay(keywords=["PIPELINING", "SIZE 4242"]) as relay:
        run = tls_proxy_for(host, tmp_path, nss_certs, [relay], threads=4)
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda _: plain_ehlo(run), range(32)))
    for first, features in results:
        assert first in ("relay.test", socket.gethostname())
        assert features == {"pipelining": "", "size": "4242", "starttls": ""}, features
