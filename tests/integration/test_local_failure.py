"""The proxy out of descriptors: relay connects that fail for the proxy's own
lack get the 421 and leave the relay as it was.

The host's descriptor limit is lowered while it runs (prlimit), once the
clients are greeted, to the number its next descriptor would get: its own
runtime descriptors and the client sockets exist, and only the relay
connects that the clients' EHLO start fail, with EMFILE. Once the clients have gone the same relay takes the
next session at once.
"""
import os
import re
import resource
import time

from conftest import IO_TIMEOUT, LineClient, free_port
from proxy_fixture import PASSWORD, SID, start_proxy
from test_bad_relays import BYE, TEMPFAIL, read_reply
from test_metrics import Scrape
from xpehlo_relay import XpehloRelay

CLIENTS = 8


def lowest_free_descriptor(pid):
    """The number the process's next descriptor gets: with the limit there,
    every new one fails (the limit bounds the number, and a gap below the
    highest open one would otherwise still be handed out)."""
    held = {int(name) for name in os.listdir(f"/proc/{pid}/fd")}
    return next(n for n in range(len(held) + 1) if n not in held)


def wait_until(predicate, what):
    deadline = time.monotonic() + IO_TIMEOUT
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.02)


def test_descriptor_exhaustion_is_no_relay_failure(host, tmp_path):
    with XpehloRelay(password=PASSWORD) as relay:
        metrics = free_port()
        run = start_proxy(host, tmp_path, SmtpRelays=relay.address, extra=["--metrics", f"127.0.0.1:{metrics}"])
        run.wait_probes_ended()
        series = dict(service=run.service, relay=relay.address)
        before = Scrape(metrics)
        pid = host.proc.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)

        clients = [LineClient(run.port) for _ in range(CLIENTS)]
        try:
            for c in clients:
                assert c.readline().startswith("220 ")
            # Every session is greeted and holds its client socket: nothing
            # more opens until a relay connect.
            wait_until(lambda: run.log.text().count("session start") >= host.probes + CLIENTS, "sessions started")
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free_descriptor(pid), hard))
            try:
                for c in clients:
                    c.send("EHLO client.example")
                for c in clients:
                    assert read_reply(c) == [TEMPFAIL]
            finally:
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
            for c in clients:
                assert c.command("QUIT") == BYE
        finally:
            for c in clients:
                c.close()

        cause = rf"{SID} Cannot connect to relay {re.escape(relay.address)}: local failure: Too many open files \(24\)$"
        wait_until(lambda: sum(bool(re.search(cause, line)) for line in run.log.lines()) == CLIENTS,
                   f"{CLIENTS} lines of the local cause:\n{run.log.text()}")
        wait_until(lambda: run.log.text().count("session end") >= host.probes + CLIENTS, "sessions ended")
        text = run.log.text()
        assert "all connections failed" not in text
        assert "load balance note" not in text

        after = Scrape(metrics)

        def delta(name, **labels):
            return after.get(name, **labels) - before.get(name, **labels)

        assert delta("smtpproxy_relay_connect_local_failures_total", **series) == CLIENTS
        assert delta("smtpproxy_relay_down_marks_total", **series) == 0
        assert delta("smtpproxy_relay_connect_failures_total", **series) == 0
        assert delta("smtpproxy_sessions_ended_total", service=run.service, how="relay_failed") == CLIENTS

        # Not marked down: the relay takes the next session at once.
        with LineClient(run.port) as c:
            assert c.readline().startswith("220 ")
            start = time.monotonic()
            c.send("EHLO client.example")
            lines = read_reply(c)
            assert lines[0] == "250-relay.test", lines
            assert time.monotonic() - start < 2
            assert c.command("QUIT").startswith("221 ")
        assert len(relay.wait_for_xpehlos(1)) == 1
        assert Scrape(metrics).get("smtpproxy_relay_down_marks_total", **series) == 0
