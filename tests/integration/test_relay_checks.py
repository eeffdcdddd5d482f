"""Active relay checks (RelayCheckInterval and friends): a relay that stops
and comes back while no client connects is marked down and up again, in the
log and in its down-mark series; a session that starts while a relay is down
never tries it; each dialect's relay sees a probe it understands (a PROXY
relay a LOCAL header first), never a client's introduction; a session's
mark is lifted by good probes, not by the down time; the checks follow the
relay list at a refresh, and a probe under way does not hold up a stop.
"""
import re
import signal
import smtplib
import ssl
import threading
import time

import pytest

from bad_relay import BadRelay
from conftest import IO_TIMEOUT, free_port
from dialect_relay import DialectRelay
from loopback_server import LoopbackServer
from proxy_fixture import PASSWORD, SECTION, refresh_key, start_proxy
from test_metrics import Scrape, delta
from test_relay_refresh import refresh_relays
from xpehlo_relay import XpehloRelay

LOCAL_HEADER = b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00"
# Quick checks: probes every second, a probe given a second.
QUICK = dict(RelayCheckInterval=1, RelayCheckTimeout=1, RelayCheckRise=2, RelayCheckFall=2)


def marked(address, state):
    return rf"relay check: {re.escape(address)} marked {state}: (?P<result>.*)$"


def send_mail(port, subject):
    with smtplib.SMTP("127.0.0.1", port, timeout=IO_TIMEOUT) as s:
        assert s.ehlo("client.test")[0] == 250
        s.sendmail("a@example.test", ["b@example.test"], f"Subject: {subject}\r\n\r\nbody\r\n")


def wait_until(fn, what, timeout=IO_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not fn():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def down_marks(scrape, run, relay):
    return scrape.get("smtpproxy_relay_down_marks_total", service=run.service, relay=relay)


def test_a_relay_that_stops_and_comes_back_is_marked_down_then_up(host, tmp_path):
    metrics = free_port()
    relay = DialectRelay(header=False)
    address = relay.address
    try:
        run = start_proxy(host, tmp_path, SmtpRelays=address, extra=["--metrics", f"127.0.0.1:{metrics}"], **QUICK)
        wait_until(lambda: relay.connections >= 1, "no probe reached the relay")
        before = Scrape(metrics)
        mark = run.log.mark()
        relay.close()
        stopped = time.monotonic()
        i, m = run.log.find(marked(address, "down"), timeout=8, start=mark)
        took = time.monotonic() - stopped
        assert m.group("result") == "connect failed: Connection refused (111)"
        # Two failed probes a second apart: not at the first, and well
        # before the down time of a session's mark (300 s here).
        assert 0.9 <= took <= 6, took
        assert delta(before, Scrape(metrics), "smtpproxy_relay_down_marks_total", service=run.service,
                     relay=address) == 1

        relay = DialectRelay(header=False, port=relay.port)
        started = time.monotonic()
        _, m = run.log.find(marked(address, "up"), timeout=8, start=i)
        took = time.monotonic() - started
        assert m.group("result") == "greeting 220 relay.test ESMTP"
        assert 0.9 <= took <= 6, took
        after = Scrape(metrics)
        assert delta(before, after, "smtpproxy_relay_down_marks_total", service=run.service, relay=address) == 1
        # Probes are no sessions and no client connects.
        assert delta(before, after, "smtpproxy_sessions_started_total", service=run.service) == 0
        assert delta(before, after, "smtpproxy_relay_connects_total", service=run.service, relay=address) == 0
        # One line per change, nothing in between.
        lines = run.log.lines()[mark:]
        assert sum("relay check:" in line for line in lines) == 2, lines
    finally:
        relay.close()


def test_a_session_passes_over_a_relay_the_checks_found_down(host, tmp_path):
    metrics = free_port()
    # A relay that greets with a refusal (and a control byte, which the log
    # line shows escaped); a down relay is probed again only after 12 s.
    with BadRelay(greeting=b"421 4.3.2 busy\x1b[2J\r\n", close="greeting") as bad, \
            XpehloRelay(password=PASSWORD) as good:
        run = start_proxy(host, tmp_path, SmtpRelays=[bad.address, good.address],
                          extra=["--metrics", f"127.0.0.1:{metrics}"], RelayCheckInterval=60, RelayCheckFall=1)
        m = run.log.wait_for(marked(bad.address, "down"))
        assert m.group("result") == r"greeting 421 4.3.2 busy\x1b[2J"
        run.wait_probes_ended()
        accepted = bad.connections
        before = Scrape(metrics)
        # Three sessions: the round robin's cursor comes to the down relay.
        for n in range(3):
            send_mail(run.port, f"m{n}")
        good.wait_for_messages(3)
        assert bad.connections == accepted
        after = Scrape(metrics)
        assert delta(before, after, "smtpproxy_relay_connect_failures_total", service=run.service,
                     relay=bad.address) == 0
        assert delta(before, after, "smtpproxy_relay_down_marks_total", service=run.service, relay=bad.address) == 0
        assert down_marks(after, run, bad.address) == 1
        assert not [line for line in run.log.lines() if marked(good.address, "down")[:-1] in line]


def test_each_dialect_is_probed_as_its_relay_expects(host, tmp_path):
    metrics = free_port()
    with XpehloRelay(password=PASSWORD) as xpehlo, DialectRelay(header=False) as xclient, \
            DialectRelay(header=True) as proxy:
        relays = [f"xpehlo://{xpehlo.address}", f"xclient://{xclient.address}", f"proxy://{proxy.address}"]
        run = start_proxy(host, tmp_path, SmtpRelays=relays, extra=["--metrics", f"127.0.0.1:{metrics}"], **QUICK)
        wait_until(lambda: len(xpehlo.commands) >= 2 and xclient.connections >= 2 and len(proxy.headers) >= 2,
                   "the relays were not probed twice each")
        # Greeting and QUIT only: no client is introduced.
        assert {c.verb for c in xpehlo.commands} == {"QUIT"}
        assert xpehlo.xpehlos == [] and xclient.xclients == []
        assert set(proxy.headers) == {LOCAL_HEADER}
        scrape = Scrape(metrics)
        assert scrape.get("smtpproxy_sessions_started_total", service=run.service) == run.host.probes
        for address in (xpehlo.address, xclient.address, proxy.address):
            assert down_marks(scrape, run, address) == 0
        assert "marked down" not in run.log.text()


class TlsRelay(LoopbackServer):
    """TLS from the first byte with the certificate cert (a name of
    make-nss-db.sh's), then a greeting; quits counts the QUITs it read."""

    def __init__(self, certs, cert):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(certs / f"{cert}.pem", certs / f"{cert}.key")
        self.lock = threading.Lock()
        self.quits = 0  # guarded by lock
        super().__init__(backlog=4)

    def session(self, conn):
        try:
            with self.ctx.wrap_socket(conn, server_side=True) as tls:
                tls.sendall(b"220 tls.test ESMTP\r\n")
                if tls.makefile("rb").readline().upper().startswith(b"QUIT"):
                    with self.lock:
                        self.quits += 1
                    tls.sendall(b"221 bye\r\n")
        except (OSError, ssl.SSLError):
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def test_a_tls_relay_is_probed_over_tls_and_its_certificate_checked(host, tmp_path, nss_certs):
    with TlsRelay(nss_certs, "server") as trusted, TlsRelay(nss_certs, "other-server") as stranger:
        run = start_proxy(host, tmp_path, SmtpRelays=[f"smtps://{trusted.address}", f"smtps://{stranger.address}"],
                          SSLEnable="yes", SSLCacheDir=str(nss_certs / "db"), SSLCertNicknames="server",
                          RelayCheckInterval=1, RelayCheckFall=1)
        m = run.log.wait_for(marked(stranger.address, "down"))
        assert m.group("result").startswith("TLS handshake failed: "), m.group(0)
        assert "SEC_ERROR_UNKNOWN_ISSUER" in m.group("result"), m.group(0)
        wait_until(lambda: trusted.quits >= 2, "the trusted relay was not probed over TLS")
        assert stranger.quits == 0
        assert "marked down" not in "".join(line for line in run.log.lines() if trusted.address in line)


def test_a_sessions_mark_is_lifted_by_good_probes_not_by_the_down_time(host, tmp_path):
    # The relay greets (the probes pass) and refuses the XPEHLO line (the
    # session marks it down for 60 times FailoverTimeout).
    metrics = free_port()
    with XpehloRelay(password=PASSWORD, xpehlo_code=554) as relay:
        run = start_proxy(host, tmp_path, SmtpRelays=relay.address, FailoverTimeout=5,
                          extra=["--metrics", f"127.0.0.1:{metrics}"], **QUICK)
        with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
            assert s.ehlo("client.test")[0] != 250
        wait_until(lambda: down_marks(Scrape(metrics), run, relay.address) == 1, "the session did not mark the relay")
        marked_at = time.monotonic()
        m = run.log.wait_for(marked(relay.address, "up"), timeout=8)
        assert time.monotonic() - marked_at <= 6
        assert m.group("result") == "greeting 220 relay.test ESMTP xpehlo-relay"
        assert "marked down" not in run.log.text()


def test_the_checks_follow_the_relay_list_at_a_refresh(host, tmp_path):
    with DialectRelay(header=False) as old, DialectRelay(header=False) as new:
        run = start_proxy(host, tmp_path, SmtpRelays=old.address, **QUICK)
        wait_until(lambda: old.connections >= 1, "the listed relay was not probed")
        assert new.connections == 0
        refresh_relays(host, run, new.address)
        wait_until(lambda: new.connections >= 2, "the new relay was not probed")
        # A probe under way at the refresh ends; none starts after it.
        stopped = old.connections
        time.sleep(2.5)
        assert old.connections == stopped
        # Listed again, it is probed again.
        refresh_relays(host, run, old.address)
        wait_until(lambda: old.connections >= stopped + 2, "the relay listed again was not probed")


def test_a_probe_under_way_when_the_checks_are_turned_off_marks_nothing(host, tmp_path):
    metrics = free_port()
    # The probe waits 3 s for a greeting that never comes; the refresh comes
    # first. Were its failure taken, no check would ever lift the mark.
    with BadRelay(greeting=None) as silent:
        run = start_proxy(host, tmp_path, SmtpRelays=silent.address, RelayCheckInterval=1, RelayCheckTimeout=3,
                          RelayCheckFall=1, extra=["--metrics", f"127.0.0.1:{metrics}"])
        wait_until(lambda: silent.connections >= 1, "no probe reached the relay")
        refresh_key(host, run, "RelayCheckInterval", 0)
        time.sleep(4)
        assert silent.connections == 1
        assert down_marks(Scrape(metrics), run, silent.address) == 0
        assert "relay check:" not in run.log.text()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_probe_under_way_does_not_hold_up_a_stop(host, tmp_path, sig):
    # A relay that accepts and never greets: the probe waits for 30 s.
    with BadRelay(greeting=None) as silent:
        run = start_proxy(host, tmp_path, SmtpRelays=silent.address, RelayCheckInterval=1, RelayCheckTimeout=30)
        wait_until(lambda: silent.connections >= 1, "no probe reached the relay")
        run.wait_probes_ended()
        started = time.monotonic()
        host.stop(sig)
        assert time.monotonic() - started < 5
