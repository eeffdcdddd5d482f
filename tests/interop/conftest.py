"""Fixtures of the interoperability tests: the integration tests' own
(tests/integration/conftest.py: the host, the test certificates, the CI=true
skip check) and their Postfix and proxy fixtures, plus what these tests share:
a relay Postfix, the proxy with STARTTLS in front of it, and clients.

This file is the tests' `conftest` module, so it takes in every name of the
integration conftest: postfix_fixture and proxy_fixture, which import from
`conftest`, find them here.
"""
import importlib.util
import smtplib
import ssl
import sys
import time
from pathlib import Path

import pytest

INTEGRATION = Path(__file__).resolve().parents[1] / "integration"
sys.path.insert(0, str(INTEGRATION))
_spec = importlib.util.spec_from_file_location("integration_conftest", INTEGRATION / "conftest.py")
_integration = importlib.util.module_from_spec(_spec)
sys.modules["integration_conftest"] = _integration
_spec.loader.exec_module(_integration)
from integration_conftest import *  # noqa: E402,F401,F403  (fixtures, hooks and helpers)
from integration_conftest import IO_TIMEOUT, free_port  # noqa: E402

import postfix_fixture  # noqa: E402
from postfix_fixture import DOMAIN, PostfixServer  # noqa: E402
from proxy_fixture import start_proxy  # noqa: E402

# The client's own loopback address, so that the relay's log tells it from
# the proxy's (127.0.0.1).
CLIENT_ADDR = "127.0.0.7"
CLIENT_HELO = "client.example"
DIALECTS = ["xclient", "proxy"]
# Room for the 20 MB mail and its base64-free headers.
MESSAGE_LIMIT = 64 * 1024 * 1024
# The relay Postfix: one smtpd per dialect, SMTPUTF8 on, large mails taken.
RELAY_MAIN = {"smtputf8_enable": "yes", "message_size_limit": MESSAGE_LIMIT, "mailbox_size_limit": 0}


def relay_listeners(**params):
    """An smtpd for each dialect (params: more -o settings for both)."""
    return {
        "xclient": (free_port(), {"smtpd_authorized_xclient_hosts": "127.0.0.1", **params}),
        "proxy": (free_port(), {"smtpd_upstream_proxy_protocol": "haproxy", **params}),
    }


def need_postfix():
    if not postfix_fixture.available():
        pytest.skip("Postfix is not installed or the tests do not run as root (scripts/bootstrap installs it)")


@pytest.fixture(scope="module")
def relay():
    """The relay Postfix of a test file; every mail it takes is held."""
    need_postfix()
    with PostfixServer(relay_listeners(), main=RELAY_MAIN) as pf:
        yield pf


def relay_with(**main):
    """A relay Postfix with more main.cf settings."""
    need_postfix()
    return PostfixServer(relay_listeners(), main={**RELAY_MAIN, **main})


@pytest.fixture(scope="module")
def name_checking_relay():
    """A relay that looks the client up (in /etc/hosts: no DNS here) and refuses
    one without a name whose address leads back to it."""
    with relay_with(smtpd_peername_lookup="yes", smtpd_client_restrictions="reject_unknown_client_hostname") as pf:
        yield pf


def relay_setting(postfix, dialect):
    """The SmtpRelays value for the relay's smtpd of that dialect."""
    port = postfix.port(dialect)
    return {"SmtpRelays": f"127.0.0.1:{port}", "SmtpRelayDialect": "xclient"} if dialect == "xclient" \
        else {"SmtpRelays": f"proxy://127.0.0.1:{port}"}


@pytest.fixture
def tls_proxy(host, tmp_path, nss_certs):
    """start(postfix, dialect, **settings): the proxy with STARTTLS in front of
    that relay Postfix's smtpd of the dialect."""
    def start(postfix, dialect, system_resolver=False, **settings):
        values = {"SSLEnable": "yes", "SSLCacheDir": str(nss_certs / "db"), "SSLCertNicknames": "server",
                  **relay_setting(postfix, dialect)}
        values.update(settings)
        return start_proxy(host, tmp_path, system_resolver=system_resolver, **values)
    return start


def client_context(nss_certs):
    """A TLS client context that verifies the test CA."""
    return ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))


def tls_smtp(port, nss_certs, helo=CLIENT_HELO, source=CLIENT_ADDR):
    """An smtplib client of the proxy, after STARTTLS and a second EHLO."""
    s = smtplib.SMTP("127.0.0.1", port, timeout=IO_TIMEOUT, source_address=(source, 0))
    try:
        s.ehlo(helo)
        assert s.has_extn("starttls"), s.ehlo_resp
        s.starttls(context=client_context(nss_certs))
        code, reply = s.ehlo(helo)
        assert code == 250, reply
    except BaseException:
        s.close()
        raise
    return s


def held_message(postfix, sender, timeout=IO_TIMEOUT):
    """The held message of that sender in postqueue's JSON, once it is held."""
    deadline = time.monotonic() + timeout
    while True:
        for msg in postfix.queue():
            if msg["queue_name"] == "hold" and msg["sender"] == sender:
                return msg
        if time.monotonic() > deadline:
            raise AssertionError(f"no held message from {sender!r}: {postfix.queue()}\n{postfix.log_text()}")
        time.sleep(0.1)
