"""STARTTLS on a plain port of the SMTP proxy module, with TLS clients that
nobody here wrote (Python's smtplib and ssl, openssl s_client, swaks) against
NSS databases made by certutil for the run, and the XpehloRelay checking every
XPEHLO digest.

Covered: STARTTLS then EHLO (no STARTTLS offered any more, the relay's new
XPEHLO carries the cipher and its key bits on the same relay connection), the
first EHLO over TLS 1.3 and 1.2 answered without a delayed-ACK stall, a
mail of several megabytes over TLS, the 454 refusals (a second STARTTLS, an
SMTPS port, SSLEnable off, no usable server certificate, which the start line
names), a client that closes or talks nonsense instead of its handshake,
plain text pipelined behind the command, client certificates presented
during STARTTLS (recorded, never a login), and a TLS 1.2 client's
renegotiation, after STARTTLS and on an SMTPS port (refused), and the STARTTLS
offer of EHLO after refreshes that turn SSLEnable off and on.

The session's orderly close of a TLS client ends with close_notify; a
session closed for a fault (the pipelined text) may end without one.
"""
import os
import re
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import IO_TIMEOUT, SOURCE_DIR, LineClient, free_port, sanitizer
from proxy_fixture import PASSWORD, SECTION, SESSION_END, SID, SessionLog, start_proxy
from test_smtp_relay import binary_content
from xpehlo_relay import XpehloRelay

GO_AHEAD = "220 2.5.0 Go ahead with TLS negotiation."
NO_TLS = "454 4.7.1 TLS library initialization failure."
BYE = "221 2.3.0 Bye received. Goodbye."
END_COUNTS = r"(\d+) C->S bytes, (\d+) S->C bytes in \d+ seconds$"
NO_SERVER_CERT = (r"WARNING: STARTTLS and SSL ports disabled since no server certificate with its key "
                  r"was found \(SSLCertNicknames: {}\)\.$")


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test") as r:
        yield r


@pytest.fixture
def proxy(host, tmp_path, nss_certs, relay):
    """The module with STARTTLS usable unless settings say otherwise."""
    def start(**settings):
        values = {"SSLEnable": "yes", "SSLCacheDir": str(nss_certs / "db"), "SSLCertNicknames": "server",
                  "SmtpRelays": relay.address}
        values.update(settings)
        return start_proxy(host, tmp_path, **values)
    return start


def client_context(nss_certs, cert=None):
    """A client context that verifies the test CA (and offers cert, a fixture name)."""
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    if cert is not None:
        ctx.load_cert_chain(str(nss_certs / f"{cert}.pem"), str(nss_certs / f"{cert}.key"))
    return ctx


def read_reply(c):
    lines = []
    while True:
        line = c.readline()
        assert line is not None, lines
        lines.append(line)
        if len(line) < 4 or line[3] != "-":
            return lines


def assert_tls_fields(x, cipher, bits):
    assert x.ok is True, x
    assert (x.fields["cipher"], x.fields["bits"]) == (cipher, str(bits)), x.fields
    assert x.fields["user"] == "", x.fields


def nss_cipher_name(client_cipher):
    """NSS's name of an OpenSSL/IANA suite name: TLS_AES_128_GCM_SHA256 or
    ECDHE-RSA-AES128-GCM-SHA256 -> AES-128-GCM."""
    for pattern, name in [(r"AES_?(128|256)_GCM|AES(128|256)-GCM", "AES-{}-GCM"),
                          (r"CHACHA20", "CHACHA20-POLY1305")]:
        m = re.search(pattern, client_cipher)
        if m:
            return name.format(next((g for g in m.groups() if g), ""))
    raise AssertionError(client_cipher)


def test_smtplib_starttls_then_ehlo_and_a_large_mail(proxy, relay, nss_certs):
    run = proxy()
    content = binary_content(4 * 1024 * 1024, seed=7)
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
        s.ehlo("client.example")
        assert s.has_extn("starttls")
        code, _ = s.starttls(context=client_context(nss_certs))
        assert code == 220
        name, _, bits = s.sock.cipher()
        code, reply = s.ehlo("client.example")
        assert code == 250 and reply.split(b"\n")[0] == b"relay.test"
        assert not s.has_extn("starttls")
        s.sendmail("sender@example.org", ["rcpt@example.net"], content)
        client = "%s:%d" % s.sock.getsockname()
    [message] = relay.wait_for_messages(1)
    assert message.content == content
    plain, tls = relay.wait_for_xpehlos(2)
    # The relay connection stayed: the second XPEHLO came on the same one.
    assert plain.session == tls.session == message.session
    assert (plain.fields["cipher"], plain.fields["bits"]) == ("", "0")
    assert tls.fields["helo"] == "client.example"
    assert_tls_fields(tls, nss_cipher_name(name), bits)
    session = run.log.session(client)
    session.wait_for("SSL promotion succeeded$")
    session.wait_for(SESSION_END)


def test_starttls_before_any_ehlo_keeps_the_greeting_name_for_later(proxy, relay, nss_certs):
    # STARTTLS first, no relay yet; the first EHLO over TLS connects it.
    run = proxy()
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("STARTTLS") == GO_AHEAD
        with client_context(nss_certs).wrap_socket(c.sock, server_hostname="localhost") as tls:
            f = tls.makefile("rb")
            tls.sendall(b"EHLO tls.example\r\n")
            reply = []
            while not reply or reply[-1][3:4] == b"-":
                reply.append(f.readline().rstrip(b"\r\n"))
            assert reply[0] == b"250-relay.test" and b"250 STARTTLS" not in reply, reply
            tls.sendall(b"STARTTLS\r\n")
            assert f.readline() == (NO_TLS + "\r\n").encode()
            tls.sendall(b"QUIT\r\n")
            assert f.readline() == (BYE + "\r\n").encode()
            name, _, bits = tls.cipher()
    [x] = relay.wait_for_xpehlos(1)
    assert x.fields["helo"] == "tls.example"
    assert_tls_fields(x, nss_cipher_name(name), bits)


def test_openssl_s_client_starttls_smtp(proxy, relay, nss_certs):
    run = proxy()
    out = subprocess.run(
        ["openssl", "s_client", "-starttls", "smtp", "-name", "sclient.example", "-connect",
         f"127.0.0.1:{run.port}", "-servername", "localhost", "-CAfile", str(nss_certs / "ca.pem"),
         "-verify_return_error", "-crlf", "-ign_eof"],
        input=b"EHLO after.example\nQUIT\n", capture_output=True, timeout=IO_TIMEOUT)
    text = out.stdout.decode("utf-8", "replace")
    assert "Verify return code: 0 (ok)" in text, text + out.stderr.decode()
    # The EHLO reply over TLS: the relay's lines without STARTTLS.
    after = text[text.index("250-relay.test", text.index("Verify return code")):]
    assert "STARTTLS" not in after and BYE in after, after
    m = re.search(r"Cipher is (\S+)", text)
    plain, tls = relay.wait_for_xpehlos(2)
    assert plain.fields["helo"] == "sclient.example" and tls.fields["helo"] == "after.example"
    assert tls.ok is True and tls.fields["cipher"] == nss_cipher_name(m.group(1)), tls.fields


@pytest.mark.parametrize("version", [
    "1.3",
    # In the ThreadSanitizer build the proxy resets the second TLS 1.2
    # STARTTLS session of a row during its handshake (with or without the
    # quick ACK); the plain and AddressSanitizer builds do not.
    pytest.param("1.2", marks=pytest.mark.xfail(sanitizer() == "thread", strict=False,
                                                reason="TLS 1.2 handshake reset in the TSan build")),
])
def test_first_ehlo_over_tls_waits_for_no_delayed_ack(proxy, nss_certs, version):
    # A client with Nagle on holds its EHLO until its last handshake flight
    # is acknowledged; a TLS 1.3 handshake ends on the client's Finished,
    # which nothing answers, so without an ACK at once the EHLO waits for the
    # proxy's delayed ACK (40 ms or more on Linux). Judged by the quickest of
    # a few sessions: a stall is 40 ms every time, while without one even a
    # sanitizer build on a loaded machine has sessions well under 35 ms.
    run = proxy()
    env = dict(os.environ, OPENSSL_CONF=str(SOURCE_DIR / "tests" / "fixtures" / "openssl-x25519.cnf"))
    out = subprocess.run([sys.executable, str(Path(__file__).with_name("ehlo_after_tls.py")), str(run.port),
                          str(nss_certs / "ca.pem"), version, "5"],
                         env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    times = [float(line.split()[1]) for line in out.stdout.splitlines() if line.startswith("MS ")]
    assert len(times) == 5 and set(l for l in out.stdout.splitlines() if l.startswith("VERSION ")) == \
        {f"VERSION TLSv{version}"}, out.stdout
    assert min(times) < 35, times


def test_swaks_tls_delivers(proxy, relay, nss_certs):
    run = proxy()
    out = subprocess.run(
        ["swaks", "--server", f"127.0.0.1:{run.port}", "--tls", "--tls-verify", "--tls-ca-path",
         str(nss_certs / "ca.pem"), "--ehlo", "swaks.example", "--from", "swaks@example.org",
         "--to", "rcpt@example.net", "--body", "over TLS"],
        capture_output=True, timeout=IO_TIMEOUT)
    text = out.stdout.decode("utf-8", "replace")
    assert out.returncode == 0, text + out.stderr.decode()
    assert "TLS started" in text, text
    [message] = relay.wait_for_messages(1)
    assert message.mail_from == b"swaks@example.org" and b"over TLS" in message.content
    assert message.xpehlo.fields["cipher"] != "" and message.xpehlo.fields["helo"] == "swaks.example"


@pytest.mark.parametrize("settings, start_line", [
    pytest.param({"SSLEnable": "no"}, None, id="ssl-enable-off"),
    pytest.param({"SSLCertNicknames": "nosuch"}, NO_SERVER_CERT.format("nosuch"), id="nickname-not-found"),
    pytest.param({"SSLCertNicknames": ["Test CA", "nosuch"]}, NO_SERVER_CERT.format("Test CA, nosuch"),
                 id="certificate-without-key"),
    pytest.param({"SSLCertNicknames": None}, NO_SERVER_CERT.format("none set"), id="no-nicknames"),
])
def test_starttls_refused_without_usable_tls(proxy, relay, settings, start_line):
    tls_port, plain_port = free_port(), free_port()
    run = proxy(listens=[plain_port, tls_port], SSLPorts=str(tls_port), **settings)
    if start_line is not None:
        run.log.wait_for(start_line)
    run.log.wait_for(" started$")
    with LineClient(plain_port) as c:
        assert c.readline().startswith("220 ESMTP ")
        assert c.command("STARTTLS") == NO_TLS
        c.send("EHLO client.example")
        assert "250 STARTTLS" not in read_reply(c)
        assert c.command("STARTTLS") == NO_TLS
        assert c.command("QUIT") == BYE
    with LineClient(tls_port) as c:
        if settings.get("SSLEnable") == "no":
            # Not a TLS port at all then.
            assert c.readline().startswith("220 ESMTP ")
        else:
            assert c.read_rest() == b""
            run.log.wait_for(rf"SSL enable on accepted socket 127\.0\.0\.1:{tls_port} failed$")


# What the failure line says, by TLS engine: NSS's name and text, or
# OpenSSL's error string (an end of stream reads as with NSS).
HANDSHAKE_FAILURE_REASONS = {
    "nss": {"closes": r"PR_END_OF_FILE_ERROR \(.+\)", "plain-text": r"SSL_ERROR_RX_RECORD_TOO_LONG \(.+\)"},
    "openssl": {"closes": r"PR_END_OF_FILE_ERROR \(.+\)", "plain-text": r"error:[0-9A-F]+:SSL routines::.+"},
}


@pytest.mark.parametrize("behaviour, case", [
    (b"", "closes"),
    (b"EHLO not-a-client-hello\r\n", "plain-text"),
], ids=["closes", "plain-text"])
def test_client_that_fails_its_handshake_ends_the_session(proxy, relay, behaviour, case):
    reason = HANDSHAKE_FAILURE_REASONS[os.environ.get("SMTPPROXY_TLS_ENGINE") or "nss"][case]
    run = proxy()
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        c.send("EHLO client.example")
        read_reply(c)
        assert c.command("STARTTLS") == GO_AHEAD
        session = run.log.session(c.local_address)
        c.sock.sendall(behaviour)
        c.shutdown_write()
        # No SMTP reply is possible any more.
        assert not c.read_rest().startswith(b"2")
    # The line says what went wrong.
    session.wait_for(rf"STARTTLS failed for IP 127\.0\.0\.1: {reason}$")
    assert session.wait_for(SESSION_END).group("how") == "TLS failure"
    # A handshake that failed promoted nothing.
    assert not [line for line in session.lines() if "SSL promotion succeeded" in line]
    assert len(relay.xpehlos) == 1


def test_plain_text_pipelined_behind_starttls_is_never_read(proxy, relay, nss_certs):
    run = proxy()
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        c.send("EHLO client.example")
        read_reply(c)
        session = run.log.session(c.local_address)
        c.sock.sendall(b"STARTTLS\r\nMAIL FROM:<injected@example.org>\r\n")
        assert c.readline() == GO_AHEAD
        with client_context(nss_certs).wrap_socket(c.sock, server_hostname="localhost") as tls:
            # The proxy closes right after the handshake.
            try:
                data = tls.recv(100)
            except (ssl.SSLError, ConnectionError):
                data = b""
            assert data == b""
    session.wait_for(r"unexpected outstanding SSL handshake\.  Terminating connection\.$")
    session.wait_for(SESSION_END)
    assert all(cmd.verb != "MAIL" for cmd in relay.commands), relay.commands
    assert len(relay.xpehlos) == 1


# "sub-client" comes with the certificate of its issuer, a CA that the
# trusted one signed and the database does not hold: the client's chain
# must reach the verification.
@pytest.mark.parametrize("cert, bad", [("client", False), ("other-client", True), ("sub-client", False)],
                         ids=["trusted-ca", "unknown-ca", "intermediate-ca"])
def test_client_certificate_during_starttls_is_recorded_not_mapped(proxy, relay, nss_certs, tmp_path, cert, bad):
    # With certificate login configured the server asks for a certificate.
    certmap = tmp_path / "certmap.conf"
    certmap.write_text("")
    run = proxy(CertMapFile=str(certmap), StoreAdmin="cn=admin", StoreAdminPass="secret")
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
        s.ehlo("client.example")
        s.starttls(context=client_context(nss_certs, cert))
        assert s.ehlo("client.example")[0] == 250
        s.sendmail("sender@example.org", ["rcpt@example.net"], b"Subject: cert\r\n\r\nbody\r\n")
        client = "%s:%d" % s.sock.getsockname()
    [message] = relay.wait_for_messages(1)
    # No user from the certificate: it was not mapped to a login.
    assert message.xpehlo.fields["user"] == "" and message.xpehlo.fields["cipher"] != ""
    session = run.log.session(client)
    session.wait_for(SESSION_END)
    assert any("Bad client certificate, accepting anyway" in line for line in session.lines()) == bad


def test_a_session_keeps_its_certificate_mapper_across_a_refresh(proxy, relay, nss_certs, tmp_path, host):
    # The session holds the mapper it started with; the refresh replaces the
    # service's and the old one goes when the session ends (in sanitizer
    # builds the harness reports a mapper freed too early or never).
    certmap = tmp_path / "certmap.conf"
    certmap.write_text("certmap default x\n")
    run = proxy(CertMapFile=str(certmap), StoreAdmin="cn=admin", StoreAdminPass="secret")
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
        s.ehlo("client.example")
        certmap.write_text("certmap other y\n")
        mark = host.mark()
        host.signal(signal.SIGHUP)
        host.wait_for_line(r"done refreshing config", start=mark)
        s.starttls(context=client_context(nss_certs, "client"))
        assert s.ehlo("client.example")[0] == 250
        s.sendmail("sender@example.org", ["rcpt@example.net"], b"Subject: before\r\n\r\nbody\r\n")
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
        s.sendmail("sender@example.org", ["rcpt@example.net"], b"Subject: after\r\n\r\nbody\r\n")
    assert len(relay.wait_for_messages(2)) == 2
    host.stop()


class SClient:
    """openssl s_client in its interactive mode, so that its command letter R
    can ask for a renegotiation; its output (standard error too) is read as
    it comes."""

    def __init__(self, args):
        self.proc = subprocess.Popen(["openssl", "s_client", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self._cv = threading.Condition()
        self._ended = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cv:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self._cv.notify_all()
        with self._cv:
            self._ended = True
            self._cv.notify_all()

    def wait_for(self, pattern, start=0):
        """The index of the first output line from start on matching pattern."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + IO_TIMEOUT
        with self._cv:
            while True:
                for i in range(start, len(self.lines)):
                    if rx.search(self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    raise AssertionError(f"no output line matching {pattern!r}:\n" + "\n".join(self.lines))
                self._cv.wait(left)

    def send(self, line):
        """Writes a line. Once the proxy has closed the connection s_client
        may have exited already: nothing reads the line, and what s_client
        wrote says what happened."""
        try:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass

    def wait_ended(self):
        """Everything it wrote, once it has exited."""
        try:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            self.proc.wait(IO_TIMEOUT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        with self._cv:
            while not self._ended:
                self._cv.wait(IO_TIMEOUT)
            return "\n".join(self.lines)


@pytest.mark.parametrize("mode", ["starttls", "smtps"])
def test_client_renegotiation_is_refused(proxy, relay, nss_certs, mode):
    tls_port, plain_port = free_port(), free_port()
    run = proxy(listens=[plain_port, tls_port], SSLPorts=str(tls_port))
    run.wait_probes_ended()
    mark = run.log.mark()
    port = plain_port if mode == "starttls" else tls_port
    args = ["-tls1_2", "-connect", f"127.0.0.1:{port}", "-servername", "localhost", "-CAfile",
            str(nss_certs / "ca.pem"), "-verify_return_error", "-crlf"]
    if mode == "starttls":
        args += ["-starttls", "smtp", "-name", "renego.example"]
    c = SClient(args)
    try:
        # Secure-renegotiation signalling is still answered: without it an
        # OpenSSL 3 client would not connect at all.
        c.wait_for(r"^Secure Renegotiation IS supported$")
        at = c.wait_for(r"Verify return code: 0 \(ok\)")
        if mode == "smtps":
            at = c.wait_for(r"^220 ", at)
        # A plain TLS 1.2 session works.
        c.send("EHLO renego.example")
        at = c.wait_for(r"^250 ", c.wait_for(r"^250-relay\.test", at))
        c.send("R")
        c.wait_for(r"^RENEGOTIATING$", at)
        c.send("NOOP")
        # Its reply, or the end of the connection.
        c.wait_for(r"^\d{3} |:error:|^DONE$", at)
    finally:
        text = c.wait_ended()
    after = text[text.index("RENEGOTIATING"):]
    # No second handshake: the certificate was verified once, and nothing
    # more came over the connection.
    assert text.count("CN = localhost\nverify return:1") == 1, text
    assert not re.search(r"^\d{3}[ -]", after, re.M), after
    # The session ended on the refused renegotiation, without a relay command.
    i, m = run.log.find(rf"({SID}) session start, client IP 127\.0\.0\.1:\d+, server IP 127\.0\.0\.1:{port}$",
                        start=mark)
    session = SessionLog(run.log, re.escape(m.group(1)), i)
    session.wait_for(r"Error \d+ from client during command read$")
    session.wait_for(SESSION_END)
    assert all(cmd.verb != "NOOP" for cmd in relay.commands), relay.commands


def refresh_with(host, run, **settings):
    """Rewrites those keys in the running instance's map file and waits for
    the host's SIGHUP refresh."""
    path = Path(run.instance.split("|")[0])
    text = path.read_text()
    for key, value in settings.items():
        text, n = re.subn(rf"^({re.escape(SECTION)}:{key}) .*$", rf"\g<1> {value}", text, flags=re.M)
        assert n == 1, (key, text)
    path.write_text(text)
    mark = host.mark()
    host.signal(signal.SIGHUP)
    host.wait_for_line(r"done refreshing config", start=mark)


# SSLEnable at start, then at each refresh; whether STARTTLS is on afterwards
# (turning it on takes a restart).
@pytest.mark.parametrize("first, refreshes, on", [
    pytest.param("yes", ["no"], False, id="turned-off"),
    pytest.param("yes", ["no", "yes"], True, id="off-and-on-again"),
    pytest.param("no", ["yes"], False, id="turned-on-needs-a-restart"),
])
def test_starttls_is_offered_exactly_when_it_is_taken(proxy, relay, nss_certs, host, first, refreshes, on):
    run = proxy(SSLEnable=first)
    for value in refreshes:
        refresh_with(host, run, SSLEnable=value)
    with LineClient(run.port) as c:
        assert c.readline().startswith("220 ESMTP ")
        c.send("EHLO client.example")
        assert ("250 STARTTLS" in read_reply(c)) == on
        if not on:
            assert c.command("STARTTLS") == NO_TLS
            assert c.command("QUIT") == BYE
            return
        assert c.command("STARTTLS") == GO_AHEAD
        with client_context(nss_certs).wrap_socket(c.sock, server_hostname="localhost") as tls:
            tls.sendall(b"QUIT\r\n")
            assert tls.makefile("rb").readline() == (BYE + "\r\n").encode()
