"""The relay handshake of the SMTP proxy module, in the host as built, with
XpehloRelay relays that check every XPEHLO digest with Python's hmac.

Covered: the filtered EHLO reply (with and without usable TLS, EhloKeywords),
HELO, the XPEHLO fields of a plain TCP client, a second EHLO on the same
relay, another command as the first (the relay answers it), relay failures
(greeting 554, XPEHLO 500, no password) that end in the temporary-failure
mode, two relays in turn, a dead relay skipped, and POP-before-SMTP with a
second module of the host that publishes an authenticated-client list (also
with PreAuth on, loaded before or after the proxy, across refreshes), and the
client host name field filled by the client lookup.
"""
import re
import signal
import smtplib
import subprocess
import time

import pytest

from conftest import BUILD_BIN, IO_TIMEOUT, LineClient, free_port
from proxy_fixture import DEFAULTS, MODULE, PASSWORD, SID, ModuleLog, ProxyRun, write_map_file
from xpehlo_relay import XpehloRelay

AUTHPUB = BUILD_BIN / "authpub-module.so"
TEMPFAIL = "421 4.3.0 Service not available now."
BYE = "221 2.3.0 Bye received. Goodbye."
# The relay reply of the filter's example, after its "250-relay.test" line.
EXAMPLE_KEYWORDS = ["PIPELINING", "STARTTLS", "AUTH GSSAPI PLAIN", "X-CUSTOM", "SIZE 1000"]
TOKEN = re.compile(r"[0-9]+-[0-9a-f]+$")


def start(host, tmp_path, relays, modules=(), first=(), **settings):
    """The host with the proxy module, more modules ((path, instance)) after it
    and those of first before it; a ProxyRun."""
    log_dir = tmp_path / "log"
    log_dir.mkdir(exist_ok=True)
    values = dict(DEFAULTS)
    values["LogDir"] = str(log_dir)
    values["SmtpRelays"] = [r if isinstance(r, str) else r.address for r in relays]
    values.update(settings)
    instance = write_map_file(tmp_path, values)
    port = free_port()
    others = lambda mods: [(path, inst, [free_port()]) for path, inst in mods]
    # The site files stay beside the map file whichever module comes first.
    host.start(others(first) + [(MODULE, instance, [port])] + others(modules), log_level=3,
               extra=["--config-root", tmp_path])
    return ProxyRun(host, port, ModuleLog(log_dir), instance)


def greeted(port):
    c = LineClient(port)
    greeting = c.readline()
    assert greeting.startswith("220 ESMTP "), greeting
    return c


def read_reply(c):
    lines = []
    while True:
        line = c.readline()
        assert line is not None, lines
        lines.append(line)
        if len(line) < 4 or line[3] != "-":
            return lines


def assert_plain_fields(x, client, proxy_port, helo):
    """The XPEHLO fields of a plain TCP client without a host name or a channel."""
    assert x.ok is True, x
    f = x.fields
    assert TOKEN.match(f["token"]), f
    assert f["helo"] == helo
    assert f["host"] == ""
    assert f["transport"] == f"tcp:{client.local_address}-127.0.0.1:{proxy_port}"
    assert (f["cipher"], f["bits"], f["user"], f["channel"]) == ("", "0", "", "")
    # Each empty field shows as two blanks in a row.
    assert b" 0  " in x.line


@pytest.mark.parametrize("settings, expected", [
    pytest.param({}, ["250-relay.test", "250-PIPELINING", "250-AUTH PLAIN", "250 SIZE 1000"], id="plain"),
    pytest.param({"EhloKeywords": "X-CUSTOM"},
                 ["250-relay.test", "250-PIPELINING", "250-AUTH PLAIN", "250-X-CUSTOM", "250 SIZE 1000"],
                 id="ehlo-keywords"),
])
def test_ehlo_reply_is_filtered(host, tmp_path, settings, expected):
    with XpehloRelay(password=PASSWORD, keywords=EXAMPLE_KEYWORDS) as relay:
        run = start(host, tmp_path, [relay], **settings)
        with greeted(run.port) as c:
            c.send("EHLO client.example")
            assert read_reply(c) == expected
            [x] = relay.wait_for_xpehlos(1)
            assert_plain_fields(x, c, run.port, "client.example")

            # Again on the same relay connection: a fresh XPEHLO, the same reply.
            c.send("EHLO again.example")
            assert read_reply(c) == expected
            xs = relay.wait_for_xpehlos(2)
            assert xs[1].session == xs[0].session and xs[1].ok is True
            assert xs[1].fields["helo"] == "again.example"
            assert c.command("QUIT") == BYE


def test_starttls_offered_when_tls_is_usable(host, tmp_path, nss_certs):
    with XpehloRelay(password=PASSWORD, keywords=EXAMPLE_KEYWORDS) as relay:
        run = start(host, tmp_path, [relay], SSLEnable="yes", SSLCacheDir=str(nss_certs / "db"),
                    SSLCertNicknames="server")
        with greeted(run.port) as c:
            c.send("EHLO client.example")
            assert read_reply(c) == ["250-relay.test", "250-PIPELINING", "250-AUTH PLAIN", "250-SIZE 1000",
                                     "250 STARTTLS"]
            # HELO never offers it.
            c.send("HELO client.example")
            assert read_reply(c) == ["250 relay.test"]
        assert all(x.ok for x in relay.wait_for_xpehlos(2))


def test_keyword_edges(host, tmp_path):
    keywords = ["SIZEX 5", "AUTH", "LANG en", "8BITMIME", "AUTH=GSSAPI", "SIZE 7"]
    with XpehloRelay(password=PASSWORD, keywords=keywords) as relay:
        run = start(host, tmp_path, [relay])
        with greeted(run.port) as c:
            c.send("EHLO client.example")
            assert read_reply(c) == ["250-relay.test", "250-AUTH", "250-8BITMIME", "250 SIZE 7"]


def test_helo_gets_one_line(host, tmp_path):
    with XpehloRelay(password=PASSWORD, keywords=EXAMPLE_KEYWORDS) as relay:
        run = start(host, tmp_path, [relay])
        with greeted(run.port) as c:
            c.send("HELO client.example")
            assert read_reply(c) == ["250 relay.test"]
            [x] = relay.wait_for_xpehlos(1)
            assert_plain_fields(x, c, run.port, "client.example")


def test_mail_as_first_command_is_answered_by_the_relay(host, tmp_path):
    with XpehloRelay(password=PASSWORD) as relay:
        run = start(host, tmp_path, [relay])
        with greeted(run.port) as c:
            # No reply to XPEHLO reaches the client: its first line is the
            # relay's answer to MAIL.
            assert c.command("MAIL FROM:<alice@example.org>") == "250 OK"
            [x] = relay.wait_for_xpehlos(1)
            assert_plain_fields(x, c, run.port, "")
            assert c.command("RCPT TO:<bob@example.net>") == "250 OK"
            assert c.command("DATA").startswith("354")
            c.sock.sendall(b"Subject: first\r\n\r\nbody\r\n.\r\n")
            assert c.readline() == "250 2.0.0 Ok"
            assert c.command("QUIT").startswith("221")
        [m] = relay.wait_for_messages(1)
        assert m.mail_from == b"alice@example.org" and m.xpehlo is not None and m.xpehlo.ok


def test_smtplib_sends_a_message_through_the_proxy(host, tmp_path):
    with XpehloRelay(password=PASSWORD) as relay:
        run = start(host, tmp_path, [relay])
        with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
            code, _ = s.ehlo("smtplib.example")
            assert code == 250 and s.has_extn("size") and s.has_extn("pipelining")
            s.sendmail("alice@example.org", ["bob@example.net"], b"Subject: hi\r\n\r\nhello\r\n")
        [m] = relay.wait_for_messages(1)
        assert m.xpehlo.ok and m.xpehlo.fields["helo"] == "smtplib.example"
        assert b"hello" in m.content


def test_swaks_delivers_through_the_proxy(host, tmp_path):
    with XpehloRelay(password=PASSWORD) as relay:
        run = start(host, tmp_path, [relay])
        out = subprocess.run(["swaks", "--server", f"127.0.0.1:{run.port}", "--helo", "swaks.example",
                              "--from", "alice@example.org", "--to", "bob@example.net",
                              "--body", "from swaks", "--timeout", str(IO_TIMEOUT)],
                             capture_output=True, text=True, timeout=3 * IO_TIMEOUT)
        assert out.returncode == 0, out.stdout + out.stderr
        [m] = relay.wait_for_messages(1)
        assert m.xpehlo.ok and m.xpehlo.fields["helo"] == "swaks.example"


@pytest.mark.parametrize("relay_args, context", [
    pytest.param({"greet_code": 554}, "SMTP banner", id="greeting-554"),
    pytest.param({"xpehlo_code": 500}, "XPEHLO command", id="xpehlo-500"),
])
def test_relay_failure_is_a_temporary_failure(host, tmp_path, relay_args, context):
    with XpehloRelay(password=PASSWORD, **relay_args) as relay:
        run = start(host, tmp_path, [relay])
        with greeted(run.port) as c:
            assert c.command("EHLO client.example") == TEMPFAIL
            assert c.command("NOOP") == TEMPFAIL
            assert c.command("EHLO client.example") == TEMPFAIL
            assert c.command("QUIT") == BYE
            assert c.readline() is None
        run.log.wait_for(rf"{SID} error in response to {context} from 127\.0\.0\.1:{relay.port}: 5")
        if "xpehlo_code" in relay_args:
            [x] = relay.wait_for_xpehlos(1)
            assert x.ok is True
        else:
            assert relay.xpehlos == []


def test_multi_line_relay_greeting(host, tmp_path):
    greeting = ["220-relay.test first", "220-relay.test second", "220 relay.test third"]
    with XpehloRelay(password=PASSWORD, greeting=greeting) as relay:
        run = start(host, tmp_path, [relay])
        with greeted(run.port) as c:
            c.send("EHLO client.example")
            assert read_reply(c)[0] == "250-relay.test"
        assert len(relay.wait_for_xpehlos(1)) == 1


@pytest.mark.parametrize("password", [None, ""], ids=["absent", "empty"])
def test_without_password_no_xpehlo_is_sent(host, tmp_path, password):
    with XpehloRelay(password=PASSWORD) as relay:
        run = start(host, tmp_path, [relay], SmtpProxyPassword=password)
        with greeted(run.port) as c:
            assert c.command("EHLO client.example") == TEMPFAIL
            assert c.command("QUIT") == BYE
        run.log.wait_for(rf"{SID} XPEHLO not sent: SmtpProxyPassword is not set$")
        assert relay.xpehlos == []


def test_two_relays_take_turns(host, tmp_path):
    with XpehloRelay(password=PASSWORD, name="relay-a.test") as a, \
            XpehloRelay(password=PASSWORD, name="relay-b.test") as b:
        run = start(host, tmp_path, [a, b])
        names = []
        for i in range(4):
            with greeted(run.port) as c:
                c.send(f"EHLO client{i}.example")
                names.append(read_reply(c)[0])
                assert c.command("QUIT") == BYE
        assert set(names) == {"250-relay-a.test", "250-relay-b.test"}, names
        assert names[0] != names[1] and names[0] == names[2] and names[1] == names[3], names
        assert len(a.xpehlos) == 2 and len(b.xpehlos) == 2
        assert all(x.ok for x in a.xpehlos + b.xpehlos)


def test_dead_relay_is_skipped(host, tmp_path):
    dead = f"127.0.0.1:{free_port()}"
    with XpehloRelay(password=PASSWORD) as relay:
        run = start(host, tmp_path, [dead, relay], FailoverTimeout=2)
        for _ in range(2):
            with greeted(run.port) as c:
                c.send("EHLO client.example")
                assert read_reply(c)[0] == "250-relay.test"
                assert c.command("QUIT") == BYE
        run.log.wait_for(rf"{SID} load balance note: connect to host {re.escape(dead)} failed")
        assert all(x.ok for x in relay.wait_for_xpehlos(2))


@pytest.mark.parametrize("registered", ["127.0.0.1:1", "127.0.0.1"], ids=["other-port", "address-only"])
def test_pop_before_smtp_channel(host, tmp_path, registered):
    with XpehloRelay(password=PASSWORD) as relay:
        run = start(host, tmp_path, [relay], modules=[(AUTHPUB, registered)],
                    PopBeforeSmtpKludgeChannel="popchan")
        with greeted(run.port) as c:
            c.send("EHLO client.example")
            read_reply(c)
        [x] = relay.wait_for_xpehlos(1)
        assert x.ok is True and x.fields["channel"] == "popchan"
        assert "POP before SMTP failed" not in run.log.text()


# With PreAuth the proxy keeps a list of its own, which nothing registers in;
# the POP module's list must be the one read, whichever module loads first,
# after a refresh of both (SIGHUP) and when the POP module's refresh
# publishes a new list ("|renew").
@pytest.mark.parametrize("pop_first, pop_instance", [
    (True, "127.0.0.1:1"),
    (True, "127.0.0.1:1|renew"),
    (False, "127.0.0.1:1"),
], ids=["pop-first", "pop-first-renewing", "pop-last"])
def test_pop_before_smtp_with_preauth_reads_the_pop_modules_list(host, tmp_path, pop_first, pop_instance):
    pop = [(AUTHPUB, pop_instance)]
    with XpehloRelay(password=PASSWORD) as relay:
        run = start(host, tmp_path, [relay], modules=() if pop_first else pop, first=pop if pop_first else (),
                    PreAuth="yes", AuthServiceTTL=600, PopBeforeSmtpKludgeChannel="popchan")
        for n in range(3):
            if n > 0:
                mark = host.mark()
                host.signal(signal.SIGHUP)
                host.wait_for_line(r"SmtpProxy\(.*\): done refreshing config", start=mark)
                host.wait_for_line(r"authpub: refreshed", start=mark)
            with greeted(run.port) as c:
                c.send("EHLO client.example")
                read_reply(c)
            [x] = relay.wait_for_xpehlos(n + 1)[n:]
            assert x.ok is True and x.fields["channel"] == "popchan", (n, x)
        assert "POP before SMTP failed" not in run.log.text()


def test_pop_before_smtp_address_not_in_the_list(host, tmp_path):
    with XpehloRelay(password=PASSWORD) as relay:
        run = start(host, tmp_path, [relay], modules=[(AUTHPUB, "10.9.8.7:110")],
                    PopBeforeSmtpKludgeChannel="popchan")
        with greeted(run.port) as c:
            c.send("EHLO client.example")
            read_reply(c)
        [x] = relay.wait_for_xpehlos(1)
        assert x.ok is True and x.fields["channel"] == ""
        run.log.wait_for(rf"{SID} POP before SMTP failed, client IP 127\.0\.0\.1 not found in cache$")


def test_pop_before_smtp_without_a_published_list(host, tmp_path):
    with XpehloRelay(password=PASSWORD) as relay:
        run = start(host, tmp_path, [relay], PopBeforeSmtpKludgeChannel="popchan")
        with greeted(run.port) as c:
            for n in (1, 2):
                c.send("EHLO client.example")
                read_reply(c)
        xs = relay.wait_for_xpehlos(2)
        assert all(x.ok is True and x.fields["channel"] == "" for x in xs)
        # One line per XPEHLO.
        deadline = time.monotonic() + IO_TIMEOUT
        pattern = re.compile(SID + r" POP before SMTP failed, no POP authservice cache found$")
        while sum(bool(pattern.search(line)) for line in run.log.lines()) < 2:
            assert time.monotonic() < deadline, run.log.text()
            time.sleep(0.02)


def test_client_host_name_from_the_lookup(host, tmp_path):
    hosts = open("/etc/hosts").read().split("\n")
    if not any(line.split()[:2] == ["127.0.0.1", "localhost"] for line in hosts if line.strip()):
        pytest.skip("/etc/hosts does not name 127.0.0.1 localhost")
    with XpehloRelay(password=PASSWORD) as relay:
        run = start(host, tmp_path, [relay], ClientLookup="yes")
        with greeted(run.port) as c:
            c.send("EHLO client.example")
            read_reply(c)
        [x] = relay.wait_for_xpehlos(1)
        assert x.ok is True and x.fields["host"] == "localhost"
