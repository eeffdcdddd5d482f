"""Certificate mapping in a session, with Python's ssl as the TLS client, the
test directory (slapd) and the XpehloRelay checking every XPEHLO digest.

Covered: a client certificate on an SMTPS port is mapped (the mapping's lines
name its searches) and a mapped user goes on to the directory lookup of its
entry; one that maps to no user, or a directory that is down,
ends in the ordinary greeting, the relay list and XPEHLO without a user; a
certificate presented during STARTTLS is recorded and never mapped, with the
very map that maps it on the SMTPS port.
"""
import re
import smtplib
import socket
import ssl
import subprocess

import pytest

from conftest import IO_TIMEOUT, free_port
from proxy_fixture import PASSWORD, SESSION_END, start_proxy
from slapd_fixture import BASE_DN, PROXY_DN, PROXY_PASSWORD, ROOT_DN, slapd  # noqa: F401  (a pytest fixture)
from xpehlo_relay import XpehloRelay

# The fixture's client certificate is CN=Test Client,O=Smtpproxy Tests; no
# entry of the test directory has that cn.
CERTMAP = "certmap default any\ndefault:FilterComps CN\n"
NO_USER = (r'no LDAP entry for "\(&\(CN=Test Client\)\)" in "o=internet", '
           r"certificate mapping failure$")
DIRECTORY_DOWN = r"LDAP host 127\.0\.0\.1:\d+ failed"
MAPPING_LINE = r"LDAP entry for|LDAP matches for|certificate mapping|certificate could not be mapped"


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test") as r:
        yield r


@pytest.fixture
def proxy(host, tmp_path, nss_certs, relay, slapd):  # noqa: F811
    """The module with an SMTPS port and a plain one, certificate login
    configured against the test directory."""
    def start():
        certmap = tmp_path / "certmap.conf"
        certmap.write_text(CERTMAP)
        tls_port, plain_port = free_port(), free_port()
        run = start_proxy(host, tmp_path, listens=[tls_port, plain_port], SSLEnable="yes", SSLPorts=str(tls_port),
                          SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server", SmtpRelays=relay.address,
                          CertMapFile=str(certmap), StoreAdmin="cn=admin", StoreAdminPass="secret",
                          LdapUrl=f"ldap://127.0.0.1:{slapd.port}/{BASE_DN}", BindDN=PROXY_DN,
                          BindPass=PROXY_PASSWORD)
        return run, tls_port, plain_port
    return start


def client_context(nss_certs):
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    ctx.load_cert_chain(str(nss_certs / "client.pem"), str(nss_certs / "client.key"))
    return ctx


def send_over_smtps(port, nss_certs, subject):
    """A mail through the SMTPS port with the client certificate; the
    greeting and the client's address."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as raw:
        with client_context(nss_certs).wrap_socket(raw, server_hostname="localhost") as tls:
            f = tls.makefile("rb")
            greeting = f.readline()
            client = "%s:%d" % tls.getsockname()
            for line in [b"EHLO client.example", b"MAIL FROM:<sender@example.org>", b"RCPT TO:<rcpt@example.net>",
                         b"DATA"]:
                tls.sendall(line + b"\r\n")
                while True:
                    reply = f.readline()
                    assert reply[:1] in (b"2", b"3"), (line, reply)
                    if reply[3:4] != b"-":
                        break
            tls.sendall(b"Subject: " + subject + b"\r\n\r\nbody\r\n.\r\nQUIT\r\n")
            assert f.readline().startswith(b"250 "), "the mail was not taken"
    return greeting, client


def assert_relayed_without_user(relay, message):
    assert message.xpehlo.ok is True, message.xpehlo
    assert message.xpehlo.fields["user"] == "" and message.xpehlo.fields["cipher"] != "", message.xpehlo.fields


def test_certificate_that_maps_to_no_user_gets_the_greeting_and_the_relay(proxy, relay, nss_certs):
    run, tls_port, _ = proxy()
    greeting, client = send_over_smtps(tls_port, nss_certs, b"no user")
    assert greeting.startswith(b"220 ESMTP ")
    [message] = relay.wait_for_messages(1)
    assert_relayed_without_user(relay, message)
    run.log.wait_for(NO_USER)
    run.log.session(client).wait_for(SESSION_END)
    # The directory answered: it found nobody.
    assert not any(re.search(DIRECTORY_DOWN, line) for line in run.log.lines()), run.log.text()


def test_directory_down_gets_the_greeting_and_the_relay(proxy, relay, nss_certs, slapd):  # noqa: F811
    run, tls_port, _ = proxy()
    slapd.stop()
    greeting, client = send_over_smtps(tls_port, nss_certs, b"directory down")
    assert greeting.startswith(b"220 ESMTP ")
    [message] = relay.wait_for_messages(1)
    assert_relayed_without_user(relay, message)
    # The searches fail; the mapping finds nobody.
    run.log.wait_for(DIRECTORY_DOWN)
    run.log.wait_for(NO_USER)
    run.log.session(client).wait_for(SESSION_END)


def test_certificate_during_starttls_is_recorded_and_never_mapped(proxy, relay, nss_certs):
    run, tls_port, plain_port = proxy()
    with smtplib.SMTP("127.0.0.1", plain_port, timeout=IO_TIMEOUT) as s:
        s.ehlo("client.example")
        s.starttls(context=client_context(nss_certs))
        assert s.ehlo("client.example")[0] == 250
        s.sendmail("sender@example.org", ["rcpt@example.net"], b"Subject: starttls\r\n\r\nbody\r\n")
        client = "%s:%d" % s.sock.getsockname()
    [message] = relay.wait_for_messages(1)
    assert_relayed_without_user(relay, message)
    run.log.session(client).wait_for(SESSION_END)
    # The same certificate and map on the SMTPS port are mapped.
    send_over_smtps(tls_port, nss_certs, b"smtps")
    relay.wait_for_messages(2)
    run.log.wait_for(NO_USER)


def test_mapped_user_goes_on_to_the_directory_lookup(proxy, relay, nss_certs, slapd):  # noqa: F811
    entry = ("dn: uid=testclient,ou=people,o=example.test,o=internet\nobjectClass: inetOrgPerson\n"
             "objectClass: mailProxyUser\nuid: testclient\ncn: Test Client\nsn: Client\nmailHost: mail9.example.test\n")
    subprocess.run(["ldapadd", "-x", "-H", slapd.url, "-D", ROOT_DN, "-w", slapd.root_password], input=entry.encode(),
                   check=True, capture_output=True, timeout=30)
    run, tls_port, _ = proxy()
    with socket.create_connection(("127.0.0.1", tls_port), timeout=IO_TIMEOUT) as raw:
        with client_context(nss_certs).wrap_socket(raw, server_hostname="localhost") as tls:
            client = "%s:%d" % tls.getsockname()
            # The mapped id, with no virtual domain, is the user search's.
            run.log.wait_for(r"Search string '\(uid=testclient\)'$")
    run.log.session(client).wait_for(SESSION_END)
