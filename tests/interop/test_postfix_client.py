"""Postfix as the client: a second private Postfix whose relayhost is the
proxy submits a mail given to its sendmail; it takes STARTTLS from the proxy
(smtp_tls_security_level = may, with a TLS session cache) and the relay
Postfix behind the proxy, in the xclient and the proxy dialect, holds the
mail. The client Postfix binds 127.0.0.7, the address the relay must see.
"""
import re
import subprocess

import pytest

from conftest import CLIENT_ADDR, DIALECTS, DOMAIN, IO_TIMEOUT, held_message, need_postfix
from postfix_fixture import PostfixServer

SENDMAIL = "/usr/sbin/sendmail"
# What a Postfix that sends mail needs beside the fixture's services.
CLIENT_SERVICES = """\
pickup    unix  n - n 60 1 pickup
smtp      unix  - - n - - smtp
relay     unix  - - n - - smtp
tlsmgr    unix  - - n 1000? 1 tlsmgr
"""


def client_main(proxy_port, nss_certs):
    """main.cf of the client Postfix: everything to the proxy, TLS when offered."""
    return {
        "myhostname": "sender-postfix.test",
        "relayhost": f"[127.0.0.1]:{proxy_port}",
        "smtp_bind_address": CLIENT_ADDR,
        "relay_domains": "",
        "transport_maps": "",
        "default_transport": "smtp",
        "smtpd_end_of_data_restrictions": "",
        "smtp_tls_security_level": "may",
        "smtp_tls_CAfile": nss_certs / "ca.pem",
        "smtp_tls_session_cache_database": "btree:$data_directory/smtp_scache",
        "smtp_tls_loglevel": 1,
    }


@pytest.mark.parametrize("dialect", DIALECTS)
def test_postfix_relays_through_the_proxy_with_tls(relay, tls_proxy, nss_certs, dialect):
    need_postfix()
    run = tls_proxy(relay, dialect)
    sender = f"postfix-client-{dialect}@sender.example"
    with PostfixServer({}, main=client_main(run.port, nss_certs), services=CLIENT_SERVICES) as client:
        message = f"From: <{sender}>\nTo: <user@{DOMAIN}>\nSubject: postfix to postfix\n\nbody\n"
        r = subprocess.run([SENDMAIL, "-C", str(client.dir), "-f", sender, f"user@{DOMAIN}"], input=message,
                           capture_output=True, text=True, timeout=IO_TIMEOUT)
        assert r.returncode == 0, r.stdout + r.stderr
        tls = client.log_wait(rf"TLS connection established to 127\.0\.0\.1\[127\.0\.0\.1\]:{run.port}: "
                              r"(TLSv1\.[23]) with cipher (\S+)", timeout=30)
        client.log_wait(rf"to=<user@{re.escape(DOMAIN)}>, relay=127\.0\.0\.1\[127\.0\.0\.1\]:{run.port}, "
                        r".*status=sent", timeout=30)
        assert tls.group(1) == "TLSv1.3", tls.group(0)
        # The session went into the cache tlsmgr keeps.
        assert (client.dir / "data" / "smtp_scache.db").exists(), client.log_text()
    held = held_message(relay, sender)
    assert [r["address"] for r in held["recipients"]] == [f"user@{DOMAIN}"], held
    line = relay.log_wait(rf"hold: END-OF-MESSAGE from \S+: .*from=<{re.escape(sender)}> .*$").group(0)
    assert f"[{CLIENT_ADDR}]" in line and "helo=<sender-postfix.test>" in line, line
