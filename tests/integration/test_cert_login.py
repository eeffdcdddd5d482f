"""Certificate login end to end: a client on the SMTPS port with the test
client certificate (CN=Test Client) is mapped to a user of the test
directory, the user's entry names its mail host, and the session is
connected there.

Two XpehloRelay servers: the relay list (`SmtpRelays`) and the user's mail
host (found in `mailHost`, reached on `BacksidePort`). A mapped user's mail
arrives at the mail host, with the user in XPEHLO (xtext-encoded, digest
checked by the relay, in the XPEHLO for the client's EHLO too) and the
client greeted only after that; each failure on the way (no user, a uid that
two entries hold, an inactive hosted domain, an access rule against the
user, no mail host, a stopped directory) ends in the ordinary greeting and
the relay list. A first mail host that does not resolve (the test DNS
server) passes to the second; mail hosts that all refuse give the 421 mode.
"""
import socket
import ssl
import subprocess

import pytest

from conftest import IO_TIMEOUT, free_port
from proxy_fixture import PASSWORD, start_proxy
from slapd_fixture import BASE_DN, PROXY_DN, PROXY_PASSWORD, ROOT_DN, slapd  # noqa: F401  (a pytest fixture)
from test_access import dns_server  # noqa: F401  (a pytest fixture)
from xpehlo_relay import XpehloRelay

CERTMAP = "certmap default any\ndefault:FilterComps CN\n"
TEMPFAIL = b"421 4.3.0 Service not available now."
# A session's end line; where it names the backend, the relay group holds it.
SESSION_END = r"session end(?:, relay (?P<relay>[^,]+))?(?:, cipher \S+)?, ended by [a-zA-Z ]+$"

# The user the client certificate maps to; "+" and "=" are xtext-encoded in
# XPEHLO.
USER = "t+client=1"
USER_XTEXT = "t+2Bclient+3D1"


def dn_value(text):
    """An attribute value as it stands in an entry name (RFC 4514)."""
    return "".join("\\" + ch if ch in '+=,;<>"#\\' else ch for ch in text)


def user_entry(dn, uid, mail_hosts=("127.0.0.1",), extra=()):
    lines = [f"dn: {dn}", "objectClass: inetOrgPerson", "objectClass: mailProxyUser", f"uid: {uid}",
             "cn: Test Client", "sn: Client"]
    lines += [f"mailHost: {h}" for h in mail_hosts]
    lines += list(extra)
    return "\n".join(lines) + "\n"


def ldap_add(server, ldif):
    subprocess.run(["ldapadd", "-x", "-H", server.url, "-D", ROOT_DN, "-w", server.root_password],
                   input=ldif.encode(), check=True, capture_output=True, timeout=30)


@pytest.fixture
def relays():
    with XpehloRelay(password=PASSWORD, name="relay.test") as relay, \
            XpehloRelay(password=PASSWORD, name="mailhost.test") as mailhost:
        yield relay, mailhost


@pytest.fixture
def proxy(host, tmp_path, nss_certs, relays, slapd):  # noqa: F811
    """The module with an SMTPS port, certificate login against the test
    directory, the relay list and the mail host's port as the backside."""
    relay, mailhost = relays

    def start(extra=(), **settings):
        certmap = tmp_path / "certmap.conf"
        certmap.write_text(CERTMAP)
        tls_port = free_port()
        values = dict(SSLEnable="yes", SSLPorts=str(tls_port), SSLCacheDir=str(nss_certs / "db"),
                      SSLCertNicknames="server", SmtpRelays=relay.address, CertMapFile=str(certmap),
                      StoreAdmin="cn=admin", StoreAdminPass="secret",
                      LdapUrl=f"ldap://127.0.0.1:{slapd.port}/{BASE_DN}", BindDN=PROXY_DN,
                      BindPass=PROXY_PASSWORD, BacksidePort=str(mailhost.port))
        values.update(settings)
        return start_proxy(host, tmp_path, listens=[tls_port], extra=extra, **values), tls_port
    return start


def client_context(nss_certs, cert="client"):
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    ctx.load_cert_chain(str(nss_certs / f"{cert}.pem"), str(nss_certs / f"{cert}.key"))
    return ctx


class SmtpsClient:
    """A client on the SMTPS port with a client certificate (the test CA's
    client by default), resuming session when given one (made with ctx)."""

    def __init__(self, port, nss_certs, cert="client", ctx=None, session=None):
        raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        ctx = ctx or client_context(nss_certs, cert)
        self.tls = ctx.wrap_socket(raw, server_hostname="localhost", session=session)
        self.f = self.tls.makefile("rb")
        self.address = "%s:%d" % self.tls.getsockname()

    def reply(self):
        lines = []
        while True:
            line = self.f.readline()
            assert line, f"connection closed after {lines}"
            lines.append(line.rstrip(b"\r\n"))
            if line[3:4] != b"-":
                return lines

    def command(self, line):
        self.tls.sendall(line + b"\r\n")
        return self.reply()

    def send_mail(self, subject):
        for line in [b"MAIL FROM:<sender@example.org>", b"RCPT TO:<rcpt@example.net>", b"DATA"]:
            reply = self.command(line)
            assert reply[-1][:1] in (b"2", b"3"), (line, reply)
        assert self.command(b"Subject: " + subject + b"\r\n\r\nbody\r\n.")[-1].startswith(b"250 ")
        self.command(b"QUIT")

    def close(self):
        # The file keeps the socket open until it is closed too.
        self.f.close()
        self.tls.close()


def test_mapped_user_is_connected_to_its_mail_host(proxy, relays, nss_certs, slapd):  # noqa: F811
    relay, mailhost = relays
    ldap_add(slapd, user_entry(f"uid={dn_value(USER)},{BASE_DN}", USER))
    run, port = proxy()
    c = SmtpsClient(port, nss_certs)
    greeting = c.reply()
    # The mail host was introduced to before the client was greeted.
    [first] = mailhost.wait_for_xpehlos(1)
    assert len(greeting) == 1 and greeting[0].startswith(b"220 ESMTP "), greeting
    assert first.ok is True and first.fields["user"] == USER_XTEXT, first
    assert first.fields["cipher"] != ""
    ehlo = c.command(b"EHLO client.example")
    assert ehlo[0] == b"250-mailhost.test", ehlo
    c.send_mail(b"cert login")
    c.close()
    [message] = mailhost.wait_for_messages(1)
    # The XPEHLO for the client's EHLO names the user too.
    assert message.xpehlo.ok is True and message.xpehlo.fields["user"] == USER_XTEXT, message.xpehlo
    assert message.xpehlo.fields["helo"] == "client.example"
    assert relay.messages == [] and relay.xpehlos == []
    s = run.log.session(c.address)
    s.wait_for(rf"user {USER.replace('+', '[+]')} redirected to 127\.0\.0\.1$")
    assert s.wait_for(SESSION_END).group("relay") in (None, "127.0.0.1")


# An inactive hosted domain that the mapping finds for its user (by
# inetDomainBaseDn, its name in dc parts) and the domain map by
# associatedDomain.
INACTIVE_DOMAIN = """dn: dc=test,o=internet
objectClass: domain
dc: test

dn: dc=inactive,dc=test,o=internet
objectClass: domain
objectClass: inetDomain
objectClass: domainRelatedObject
dc: inactive
associatedDomain: inactive.test
inetDomainBaseDn: dc=inactive,dc=test,o=internet
inetDomainStatus: inactive

dn: ou=people,dc=inactive,dc=test,o=internet
objectClass: organizationalUnit
ou: people

"""

# How a certificate login fails, by case: the entries added, the settings,
# and the line of the session's log that says why.
FAILURES = {
    "no user": ("", {}, r"certificate mapping failure$"),  # a line without the session's prefix
    # The certificate maps to one entry, but its uid is another entry's too.
    "uid twice": (user_entry(f"uid=dup,{BASE_DN}", "dup") + "\n" +
                  user_entry(f"cn=other,{BASE_DN}", "dup").replace("cn: Test Client", "cn: other"),
                  {}, r"\(sid 0x[0-9a-f]+\) multiple LDAP matches for search \(uid=dup\)$"),
    "user denied": (user_entry(f"uid={dn_value(USER)},{BASE_DN}", USER,
                               extra=["mailAllowedServiceAccess: -smtps:ALL"]),
                    {}, r"\(sid 0x[0-9a-f]+\) TCP Access denied for "),
    "inactive domain": (INACTIVE_DOMAIN + user_entry("uid=tc,ou=people,dc=inactive,dc=test,o=internet", "tc"),
                        {"HostedDomains": "yes"},
                        r"\(sid 0x[0-9a-f]+\) inetDomain inactive\.test inactive or deleted$"),
    "no mail host": (user_entry(f"uid={dn_value(USER)},{BASE_DN}", USER, mail_hosts=()), {},
                     r"\(sid 0x[0-9a-f]+\) no server for user "),
    "directory down": (user_entry(f"uid={dn_value(USER)},{BASE_DN}", USER), {}, r"certificate mapping failure$"),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_failed_login_gets_the_greeting_and_the_relay_list(proxy, relays, nss_certs, slapd, case):  # noqa: F811
    relay, mailhost = relays
    ldif, settings, why = FAILURES[case]
    if ldif:
        ldap_add(slapd, ldif)
    run, port = proxy(**settings)
    if case == "directory down":
        slapd.stop()
    c = SmtpsClient(port, nss_certs)
    assert c.reply()[0].startswith(b"220 ESMTP ")
    assert c.command(b"EHLO client.example")[0] == b"250-relay.test"
    c.send_mail(case.encode())
    c.close()
    [message] = relay.wait_for_messages(1)
    assert message.xpehlo.ok is True
    assert mailhost.messages == [] and mailhost.xpehlos == []
    run.log.wait_for(why)
    # The mail host of a failed login never passes for the session's relay.
    assert run.log.session(c.address).wait_for(SESSION_END).group("relay") != "127.0.0.1"


def test_certificate_by_an_unknown_ca_is_never_mapped_nor_when_resumed(proxy, relays, nss_certs,
                                                                        slapd):  # noqa: F811
    # The directory has a user for the certificate's CN: only the
    # verification stands between it and a login. A resumed session skips
    # the handshake's verification and must still not count as verified
    # (TLS 1.2: both engines resume it from their session cache).
    relay, mailhost = relays
    ldap_add(slapd, user_entry(f"uid=stranger,{BASE_DN}", "stranger").replace("cn: Test Client", "cn: Stranger"))
    run, port = proxy()
    ctx = client_context(nss_certs, "other-client")
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    session = None
    for subject, resumed in [(b"first", False), (b"resumed", True)]:
        c = SmtpsClient(port, nss_certs, ctx=ctx, session=session)
        assert c.reply()[0].startswith(b"220 ESMTP ")
        assert c.command(b"EHLO client.example")[0] == b"250-relay.test"
        assert c.tls.session_reused == resumed
        c.send_mail(subject)
        session = c.tls.session
        c.close()
        s = run.log.session(c.address)
        s.wait_for(r"Bad client certificate, accepting anyway$")
        s.wait_for(SESSION_END)
    messages = relay.wait_for_messages(2)
    assert [m.xpehlo.fields["user"] for m in messages] == ["", ""]
    assert mailhost.messages == [] and mailhost.xpehlos == []


def test_all_mail_hosts_refusing_give_the_421_mode(proxy, relays, nss_certs, slapd):  # noqa: F811
    relay, mailhost = relays
    # Nothing listens on 127.0.0.3 or 127.0.0.4 at the mail host's port.
    # mailHost takes one value: the second host comes from another attribute.
    ldap_add(slapd, user_entry(f"uid={dn_value(USER)},{BASE_DN}", USER, mail_hosts=("127.0.0.3",),
                               extra=["mail: 127.0.0.4"]))
    run, port = proxy(MailHostAttrs=["mailHost", "mail"])
    c = SmtpsClient(port, nss_certs)
    assert c.reply() == [TEMPFAIL]
    assert c.command(b"EHLO client.example") == [TEMPFAIL]
    assert c.command(b"QUIT")[0].startswith(b"221")
    c.close()
    s = run.log.session(c.address)
    s.wait_for(r"unable to connect to 127\.0\.0\.3, error \d+$")
    s.wait_for(r"unable to connect to 127\.0\.0\.4, error \d+$")
    assert relay.xpehlos == [] and mailhost.xpehlos == []



def test_first_mail_host_unresolved_second_reached(proxy, relays, nss_certs, slapd, dns_server):  # noqa: F811
    relay, mailhost = relays
    dns = dns_server("mail2.test A 127.0.0.1")
    # mailHost takes one value: the second host comes from another attribute.
    ldap_add(slapd, user_entry(f"uid={dn_value(USER)},{BASE_DN}", USER, mail_hosts=("nohost.test",),
                               extra=["mail: mail2.test"]))
    run, port = proxy(extra=["--dns-servers", dns.address], MailHostAttrs=["mailHost", "mail"])
    c = SmtpsClient(port, nss_certs)
    assert c.reply()[0].startswith(b"220 ESMTP ")
    assert c.command(b"EHLO client.example")[0] == b"250-mailhost.test"
    c.send_mail(b"second host")
    c.close()
    [message] = mailhost.wait_for_messages(1)
    assert message.xpehlo.fields["user"] == USER_XTEXT
    s = run.log.session(c.address)
    user = USER.replace("+", "[+]")
    s.wait_for(rf"user {user} redirected to nohost\.test$")
    s.wait_for(r"unable to resolve server name nohost\.test$")
    s.wait_for(rf"user {user} redirected to mail2\.test$")
    assert s.wait_for(SESSION_END).group("relay") in (None, "mail2.test")
