"""The host's metrics endpoint (--metrics ADDR:PORT) with the SMTP proxy
module: scraped with urllib, parsed by prometheus_client's own parser and
checked line by line against the text format's grammar, while sessions run,
are refused and fail.

Every host start makes readiness probes (plain connections that close at
once), which are sessions too; the tests compare counters before and after
what they do.
"""
import os
import re
import shutil
import smtplib
import socket
import ssl
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import HOST_BIN, IO_TIMEOUT, LineClient, free_port, run_host
from proxy_fixture import (DEFAULTS, MODULE, PASSWORD, SECTION, SESSION_END, ModuleLog, ProxyRun, refresh_key,
                           start_proxy, write_map_file)
from test_starttls import nss_cipher_name
from xpehlo_relay import XpehloRelay

GREETING = re.compile(r"^220 ESMTP ")
END_COUNTS = r"(\d+) C->S bytes, (\d+) S->C bytes in \d+ seconds$"

# The text format, version 0.0.4, as strictly as it is written down.
NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"'
VALUE = r"(?:-?[0-9]+(?:\.[0-9]+)?(?:e[+-]?[0-9]+)?|[+-]Inf|NaN)"
SAMPLE = re.compile(rf"^({NAME})(\{{{LABEL}(?:,{LABEL})*\}})? ({VALUE})$")
HELP = re.compile(rf"^# HELP ({NAME}) (?:[^\\\n]|\\[\\n])*$")
TYPE = re.compile(rf"^# TYPE ({NAME}) (counter|gauge|histogram)$")
HISTOGRAM_SUFFIXES = ("_bucket", "_sum", "_count")


def check_grammar(text):
    """Every line is a HELP, a TYPE or a sample; each family's HELP and TYPE
    come once, before its samples, and its samples are not split up. A
    histogram's samples are its name with _bucket (with an le), _sum or
    _count."""
    assert text.endswith("\n"), text[-80:]
    seen = set()
    current = kind = None
    for line in text[:-1].split("\n"):
        m = HELP.match(line)
        if m:
            assert m.group(1) not in seen, f"family {m.group(1)} twice"
            seen.add(m.group(1))
            current = m.group(1)
            kind = None
            continue
        m = TYPE.match(line)
        if m:
            assert m.group(1) == current and kind is None, line
            kind = m.group(2)
            continue
        m = SAMPLE.match(line)
        assert m, f"not a line of the format: {line!r}"
        if kind == "histogram":
            suffix = m.group(1)[len(current):]
            assert m.group(1).startswith(current) and suffix in HISTOGRAM_SUFFIXES, f"not of {current}: {line!r}"
            assert ('le="' in (m.group(2) or "")) == (suffix == "_bucket"), line
        else:
            assert m.group(1) == current, f"sample outside its family: {line!r}"


def check_histograms(families):
    """Each histogram series: bounds ascending to +Inf, counts cumulative,
    the +Inf bucket equal to _count, a sum that is no negative number."""
    for family in families:
        if family.type != "histogram":
            continue
        series = {}
        for s in family.samples:
            rest = tuple(sorted((k, v) for k, v in s.labels.items() if k != "le"))
            series.setdefault(rest, []).append(s)
        for rest, samples in series.items():
            buckets = [(float(s.labels["le"]), s.value) for s in samples if s.name.endswith("_bucket")]
            [count] = [s.value for s in samples if s.name.endswith("_count")]
            [total] = [s.value for s in samples if s.name.endswith("_sum")]
            bounds = [b for b, _ in buckets]
            assert bounds == sorted(set(bounds)) and bounds[-1] == float("inf"), (family.name, rest, bounds)
            counts = [c for _, c in buckets]
            assert counts == sorted(counts), (family.name, rest, counts)
            assert counts[-1] == count, (family.name, rest)
            assert total >= 0 and (count > 0 or total == 0), (family.name, rest, total)


class Scrape:
    """One scrape: the values by (name, labels) as prometheus_client read them."""

    def __init__(self, port):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=IO_TIMEOUT) as r:
            assert r.status == 200
            assert r.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
            self.text = r.read().decode("utf-8")
        check_grammar(self.text)
        families = list(text_string_to_metric_families(self.text))
        check_histograms(families)
        self.values = {}
        for family in families:
            assert family.type in ("counter", "gauge", "histogram"), family
            for s in family.samples:
                key = (s.name, tuple(sorted(s.labels.items())))
                assert key not in self.values, key
                self.values[key] = s.value

    def get(self, name, **labels):
        return self.values[(name, tuple(sorted(labels.items())))]

    def series(self, name):
        return {k[1]: v for k, v in self.values.items() if k[0] == name}

    def count(self, name, **labels):
        """A histogram series' _count."""
        return self.get(name + "_count", **labels)

    def bucket(self, name, le, **labels):
        return self.get(name + "_bucket", le=le, **labels)


def delta(before, after, name, **labels):
    return after.get(name, **labels) - before.get(name, **labels)


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test") as r:
        yield r


@pytest.fixture
def metrics_proxy(host, tmp_path):
    """start(**settings) -> (run, metrics port, instance name)."""
    def start(directory=None, listens=None, **settings):
        # A configuration without a relay does not start.
        settings.setdefault("SmtpRelays", f"127.0.0.1:{free_port()}")
        port = free_port()
        run = start_proxy(host, directory or tmp_path, listens=listens, extra=["--metrics", f"127.0.0.1:{port}"],
                          **settings)
        run.wait_probes_ended()
        return run, port, run.service
    return start


def end_line(run, client_address):
    """The session's end line, after its identity."""
    return run.log.session(client_address).wait_for(SESSION_END).group(0).split(") ", 1)[1]


def ended_counts(run, client_address):
    m = run.log.session(client_address).wait_for(END_COUNTS)
    return int(m.group(1)), int(m.group(2))


def test_a_relayed_session_moves_its_counters(host, relay, tmp_path):
    # The service label is the instance's section: a backslash and non-ASCII
    # in it (a map file has no quotes in a section) reach the label escaped,
    # and the parser reads them back as they were. The map file's path is no
    # part of it.
    log_dir = tmp_path / "log"
    log_dir.mkdir()
    service = 'we\\ird\u00e9'
    path = tmp_path / "SmtpProxyAService.cfg"
    settings = {**DEFAULTS, "LogDir": str(log_dir), "SmtpRelays": relay.address}
    path.write_text("".join(f"{service}:{k} {v}\n" for k, v in settings.items() if v is not None), "utf-8")
    instance = f"{path}|{service}"
    port = free_port()
    listen = free_port()
    host.start([(MODULE, instance, [listen])], log_level=3, extra=["--metrics", f"127.0.0.1:{port}"])
    run = ProxyRun(host, listen, ModuleLog(log_dir), instance)
    assert run.service == service
    run.wait_probes_ended()
    before = Scrape(port)
    assert before.get("smtpproxy_sessions_current", service=service) == 0

    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
        client = "%s:%d" % s.sock.getsockname()
        s.ehlo("client.test")
        during = Scrape(port)
        assert during.get("smtpproxy_sessions_current", service=service) == 1
        s.sendmail("a@example.test", ["b@example.test"], "Subject: x\r\n\r\nbody\r\n")
    relay.wait_for_messages(1)
    assert end_line(run, client) == f"session end, relay {relay.address}, ended by quit"
    sent, received = ended_counts(run, client)
    after = Scrape(port)

    assert delta(before, after, "smtpproxy_sessions_started_total", service=service) == 1
    assert delta(before, after, "smtpproxy_sessions_ended_total", service=service, how="relayed") == 1
    assert after.get("smtpproxy_sessions_current", service=service) == 0
    assert delta(before, after, "smtpproxy_relay_connects_total", service=service, relay=relay.address) == 1
    assert delta(before, after, "smtpproxy_relay_sessions_total", service=service, relay=relay.address) == 1
    assert after.get("smtpproxy_relay_connect_failures_total", service=service, relay=relay.address) == 0
    # The byte counters take what the end line reports (the pump counts both).
    assert delta(before, after, "smtpproxy_relayed_bytes_total", service=service,
                 direction="client_to_relay") == sent > 0
    assert delta(before, after, "smtpproxy_relayed_bytes_total", service=service,
                 direction="relay_to_client") == received > 0
    # One connect to the relay and one session observed, each in the bucket
    # its time falls in (the session's end line gives whole seconds).
    relay_series = dict(service=service, relay=relay.address)
    assert after.count("smtpproxy_relay_connect_seconds", **relay_series) - \
        before.count("smtpproxy_relay_connect_seconds", **relay_series) == 1
    assert delta(before, after, "smtpproxy_session_duration_seconds_count", service=service) == 1
    assert delta(before, after, "smtpproxy_session_duration_seconds_bucket", service=service, le="+Inf") == 1
    assert after.get("smtpproxy_relay_up", **relay_series) == 1


def test_refusals_by_connection_limit_and_access_rule(metrics_proxy):
    run, port, service = metrics_proxy(ConnLimits="127.0.0.4=1", TCPAccess="-ALL: 127.0.0.3; +ALL: ALL")
    before = Scrape(port)

    with LineClient(run.port, source="127.0.0.3") as c:
        assert c.readline().startswith("550 ")
    with LineClient(run.port, source="127.0.0.4") as first:
        assert GREETING.match(first.readline())
        with LineClient(run.port, source="127.0.0.4") as second:
            assert second.readline() == "421 Connection limit reached for your IP address"
            assert second.readline() is None
        first.send("QUIT")
        assert first.readline().startswith("221 ")
    after = wait_until(lambda: settled_scrape(port, before, service))
    assert delta(before, after, "smtpproxy_sessions_refused_total", service=service, by="access_rule") == 1
    assert delta(before, after, "smtpproxy_sessions_refused_total", service=service, by="conn_limit") == 1
    assert delta(before, after, "smtpproxy_sessions_ended_total", service=service, how="refused") == 2
    assert delta(before, after, "smtpproxy_sessions_ended_total", service=service, how="quit") == 1
    assert delta(before, after, "smtpproxy_sessions_started_total", service=service) == 3
    # The same refusals by their kind of failure.
    assert delta(before, after, "smtpproxy_failures_total", service=service, kind="access_denied") == 1
    assert delta(before, after, "smtpproxy_failures_total", service=service, kind="limit") == 1
    assert delta(before, after, "smtpproxy_failures_total", service=service, kind="tls_error") == 0


def test_refusals_by_connection_rate(metrics_proxy):
    run, port, service = metrics_proxy(ConnRateLimits="127.0.0.5=1")
    before = Scrape(port)
    with LineClient(run.port, source="127.0.0.5") as first:
        assert GREETING.match(first.readline())
    for _ in range(3):
        with LineClient(run.port, source="127.0.0.5") as c:
            assert c.readline() == "421 4.7.0 Too many connections from your address, try again later"
            assert c.readline() is None
    after = wait_until(lambda: settled_scrape(port, before, service))
    assert delta(before, after, "smtpproxy_sessions_refused_total", service=service, by="conn_rate") == 3
    assert delta(before, after, "smtpproxy_sessions_refused_total", service=service, by="conn_limit") == 0
    assert delta(before, after, "smtpproxy_failures_total", service=service, kind="limit") == 3
    assert delta(before, after, "smtpproxy_sessions_ended_total", service=service, how="refused") == 3


def test_a_relay_that_is_down_is_counted_and_passed_over(host, metrics_proxy, relay):
    dead = f"127.0.0.1:{free_port()}"
    run, port, service = metrics_proxy(SmtpRelays=[dead, relay.address])
    before = Scrape(port)
    # The first session starts at the first relay, which refuses: marked
    # down, and the second one takes the session.
    with LineClient(run.port) as c:
        assert GREETING.match(c.readline())
        assert c.command("HELO client.test").startswith("250 ")
        assert c.command("QUIT").startswith("221 ")
    after = wait_until(lambda: settled_scrape(port, before, service))
    assert delta(before, after, "smtpproxy_relay_connect_failures_total", service=service, relay=dead) == 1
    assert delta(before, after, "smtpproxy_relay_down_marks_total", service=service, relay=dead) == 1
    assert after.get("smtpproxy_relay_connects_total", service=service, relay=dead) == 0
    assert delta(before, after, "smtpproxy_relay_connects_total", service=service, relay=relay.address) == 1
    # The gauge reads the list's down mark as it is at the scrape.
    assert before.get("smtpproxy_relay_up", service=service, relay=dead) == 1
    assert after.get("smtpproxy_relay_up", service=service, relay=dead) == 0
    assert after.get("smtpproxy_relay_up", service=service, relay=relay.address) == 1
    # A refused connect is no timeout.
    assert delta(before, after, "smtpproxy_failures_total", service=service, kind="relay_timeout") == 0

    # Taken off the list, the relay keeps its series and its mark; listed
    # again, it starts up, and the gauge follows.
    refresh_key(host, run, "SmtpRelays", relay.address)
    assert Scrape(port).get("smtpproxy_relay_up", service=service, relay=dead) == 0
    refresh_key(host, run, "SmtpRelays", f"{dead} {relay.address}")
    assert Scrape(port).get("smtpproxy_relay_up", service=service, relay=dead) == 1


def test_no_relay_to_use_ends_as_a_relay_failure(metrics_proxy):
    dead = f"127.0.0.1:{free_port()}"
    run, port, service = metrics_proxy(SmtpRelays=dead)
    before = Scrape(port)
    with LineClient(run.port) as c:
        client = c.local_address
        assert GREETING.match(c.readline())
        assert c.command("EHLO client.test").startswith("421 ")
        assert c.command("QUIT").startswith("221 ")
    # No relay was used: the end line names none.
    assert end_line(run, client) == "session end, ended by relay failure"
    after = wait_until(lambda: settled_scrape(port, before, service))
    assert delta(before, after, "smtpproxy_sessions_ended_total", service=service, how="relay_failed") == 1
    assert delta(before, after, "smtpproxy_sessions_ended_total", service=service, how="quit") == 0
    assert delta(before, after, "smtpproxy_relay_connect_failures_total", service=service, relay=dead) == 1
    assert after.get("smtpproxy_relay_sessions_total", service=service, relay=dead) == 0


def test_client_tls_handshakes_and_failures(metrics_proxy, relay, nss_certs):
    tls_port, plain_port = free_port(), free_port()
    run, port, service = metrics_proxy(listens=[tls_port, plain_port], SmtpRelays=relay.address, SSLEnable="yes",
                                       SSLPorts=str(tls_port), SSLCacheDir=str(nss_certs / "db"),
                                       SSLCertNicknames="server")
    before = Scrape(port)
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))

    # SMTPS: one handshake that works, one client that talks plain text.
    with socket.create_connection(("127.0.0.1", tls_port), timeout=IO_TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            client = "%s:%d" % tls.getsockname()
            f = tls.makefile("rb")
            assert GREETING.match(f.readline().decode())
            tls.sendall(b"EHLO client.test\r\n")
            while not f.readline().startswith(b"250 "):
                pass
            tls.sendall(b"QUIT\r\n")
            assert f.readline().startswith(b"221 ")
            smtps_cipher = tls.cipher()[0]
    assert end_line(run, client) == (f"session end, relay {relay.address}, cipher {nss_cipher_name(smtps_cipher)}"
                                     ", ended by quit")
    with LineClient(tls_port) as c:
        c.send("EHLO plain.test")
        assert not c.read_rest().startswith(b"220")  # an alert at most, then the close

    # STARTTLS on the plain port.
    with smtplib.SMTP("127.0.0.1", plain_port, timeout=IO_TIMEOUT) as s:
        client = "%s:%d" % s.sock.getsockname()
        s.starttls(context=ctx)
        s.ehlo("client.test")
        starttls_cipher = s.sock.cipher()[0]
    assert end_line(run, client) == (f"session end, relay {relay.address}, cipher {nss_cipher_name(starttls_cipher)}"
                                     ", ended by quit")

    after = wait_until(lambda: settled_scrape(port, before, service))
    assert delta(before, after, "smtpproxy_client_tls_handshakes_total", service=service, mode="smtps") == 1
    assert delta(before, after, "smtpproxy_client_tls_handshake_failures_total", service=service, mode="smtps") == 1
    assert delta(before, after, "smtpproxy_client_tls_handshakes_total", service=service, mode="starttls") == 1
    assert delta(before, after, "smtpproxy_sessions_ended_total", service=service, how="tls_failed") == 1
    assert delta(before, after, "smtpproxy_failures_total", service=service, kind="tls_error") == 1
    # Only the handshakes that succeeded are timed.
    for mode in ("smtps", "starttls"):
        assert delta(before, after, "smtpproxy_client_tls_handshake_seconds_count", service=service, mode=mode) == 1


def test_the_endpoint_answers_only_its_one_request(metrics_proxy):
    run, port, _ = metrics_proxy()

    def status(method, path):
        req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
        try:
            with urllib.request.urlopen(req, timeout=IO_TIMEOUT) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    assert status("GET", "/metrics?x=1") == 200
    assert status("GET", "/") == 404
    assert status("GET", "/metrics/more") == 404
    assert status("POST", "/metrics") == 405

    def raw(data):
        with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
            s.sendall(data)
            out = b""
            while chunk := s.recv(65536):
                out += chunk
            return out

    assert raw(b"nonsense\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    assert raw(b"GET /metrics SMTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    # A head that does not end within the bound is refused, not buffered.
    try:
        assert raw(b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 9000).startswith(b"HTTP/1.1 431 ")
    except ConnectionResetError:
        pass  # the unread rest of the head may reset the connection before the reply is read
    # A connection that says nothing holds up no other scrape.
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT):
        Scrape(port)


def test_metrics_address_in_use_stops_the_host(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        addr = "127.0.0.1:%d" % busy.getsockname()[1]
        cfg = tmp_path / "SmtpProxyAService.cfg"
        cfg.write_text(f"t:LogDir {tmp_path}\nt:SmtpProxyPassword x\nt:SmtpRelays 127.0.0.1:25\n")
        rc, lines = run_host([str(HOST_BIN), "--metrics", addr, "--module", str(MODULE), "--instance", f"{cfg}|t",
                              "--listen", f"127.0.0.1:{free_port()}"])
    assert rc != 0
    assert any(f"cannot serve metrics on {addr}" in line for line in lines), lines


def test_relayed_bytes_move_while_a_large_data_is_still_coming(metrics_proxy, relay):
    run, port, service = metrics_proxy(SmtpRelays=relay.address)
    before = Scrape(port)
    line = b"x" * 998 + b"\r\n"
    body = line * 1024  # 1 MiB, and no end of the data yet
    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
        client = "%s:%d" % s.sock.getsockname()
        s.ehlo("client.test")
        assert s.mail("a@example.test")[0] == 250
        assert s.rcpt("b@example.test")[0] == 250
        assert s.docmd("DATA")[0] == 354
        s.sock.sendall(body)

        def moved():
            during = Scrape(port)
            n = delta(before, during, "smtpproxy_relayed_bytes_total", service=service, direction="client_to_relay")
            return during if n >= len(body) else None
        during = wait_until(moved)
        assert during.get("smtpproxy_sessions_current", service=service) == 1
        assert delta(before, during, "smtpproxy_sessions_ended_total", service=service, how="relayed") == 0
        s.sock.sendall(b".\r\n")
        assert s.getreply()[0] == 250
    relay.wait_for_messages(1)
    after = wait_until(lambda: settled_scrape(port, before, service))
    # Nothing more is added at the end: the figures are the end line's.
    sent, _ = ended_counts(run, client)
    assert delta(before, after, "smtpproxy_relayed_bytes_total", service=service, direction="client_to_relay") == sent


def test_refresh_time_and_result(host, metrics_proxy, relay):
    run, port, service = metrics_proxy(SmtpRelays=relay.address)
    first = Scrape(port)
    assert first.get("smtpproxy_config_last_reload_successful", service=service) == 1
    assert first.get("smtpproxy_config_last_reload_timestamp_seconds", service=service) <= time.time()

    # seconds are whole: a refresh at t has a time of int(t) or later
    def refresh(value):
        start = int(time.time())
        refresh_key(host, run, "SmtpRelays", value)
        scrape = Scrape(port)
        assert start <= scrape.get("smtpproxy_config_last_reload_timestamp_seconds", service=service) \
            <= time.time()
        return scrape

    good = refresh(relay.address)
    assert good.get("smtpproxy_config_last_reload_successful", service=service) == 1
    # No usable relay: a fatal finding, the refresh is not applied.
    bad = refresh("127.0.0.1:99999")
    assert bad.get("smtpproxy_config_last_reload_successful", service=service) == 0
    assert delta(good, bad, "smtpproxy_failures_total", service=service, kind="config_fatal") == 1
    again = refresh(relay.address)
    assert again.get("smtpproxy_config_last_reload_successful", service=service) == 1
    assert delta(bad, again, "smtpproxy_failures_total", service=service, kind="config_fatal") == 0


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name, numbered as proc(5) numbers them."""
    text = Path(f"/proc/{pid}/stat").read_text()
    return dict(enumerate(text[text.rindex(")") + 2:].split(), start=3))


def test_process_series_are_the_hosts(host, metrics_proxy):
    run, port, _ = metrics_proxy()
    pid = host.proc.pid
    first = Scrape(port)
    second = Scrape(port)
    value = second.get
    tick = os.sysconf("SC_CLK_TCK")
    btime = next(int(line.split()[1]) for line in Path("/proc/stat").read_text().splitlines()
                 if line.startswith("btime "))
    stat = proc_stat(pid)
    assert value("process_start_time_seconds") == pytest.approx(btime + int(stat[22]) / tick, abs=0.02)
    assert 0 < value("process_resident_memory_bytes") <= value("process_virtual_memory_bytes")
    assert value("process_virtual_memory_bytes") == pytest.approx(int(stat[23]), rel=0.1)
    assert 0 <= first.get("process_cpu_seconds_total") <= value("process_cpu_seconds_total")
    # The host's descriptors, give or take the scrape's own connection.
    assert abs(value("process_open_fds") - len(os.listdir(f"/proc/{pid}/fd"))) <= 3
    assert value("process_open_fds") < value("process_max_fds")
    # The host's series are there once, with no service label.
    [(labels, one)] = second.series("smtpproxy_build_info").items()
    assert one == 1
    assert re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", dict(labels)["version"]), labels
    assert re.fullmatch(r"[0-9a-f]*", dict(labels)["commit"]), labels


def test_instances_of_one_section_are_told_apart(host, tmp_path):
    # The host runs a module file once: a second instance is a second copy.
    # Two map files with the same section, in start order: the second one's
    # label is numbered.
    copy = tmp_path / "copy" / MODULE.name
    copy.parent.mkdir()
    shutil.copy(MODULE, copy)
    dead = f"127.0.0.1:{free_port()}"
    instances = []
    for name in ("one", "two"):
        (tmp_path / name).mkdir()
        instances.append(write_map_file(tmp_path / name, {**DEFAULTS, "LogDir": str(tmp_path / name),
                                                          "SmtpRelays": dead}))
    port = free_port()
    host.start([(MODULE, instances[0], [free_port()]), (copy, instances[1], [free_port()])],
               extra=["--metrics", f"127.0.0.1:{port}"])
    services = {dict(labels)["service"] for labels in Scrape(port).series("smtpproxy_sessions_current")}
    assert services == {SECTION, SECTION + "#2"}, services


def settled_scrape(port, before, service):
    """A scrape once every session begun since before has ended, else None."""
    after = Scrape(port)
    started = delta(before, after, "smtpproxy_sessions_started_total", service=service)
    ended = sum(after.series("smtpproxy_sessions_ended_total").values()) - \
        sum(before.series("smtpproxy_sessions_ended_total").values())
    return after if started == ended else None


def wait_until(fn, timeout=IO_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        out = fn()
        if out is not None:
            return out
        assert time.monotonic() < deadline, "the counters did not settle"
        time.sleep(0.05)
