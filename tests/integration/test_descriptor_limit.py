"""The SMTP proxy in a host whose descriptor limit is low for its threads.

Every dispatcher thread's descriptors (its reactor and its poller) are taken
when the host starts: a limit too low for the threads stops the host at start,
and one that leaves room for a few sessions only makes the others wait in the
listen queue or fail with the temporary-failure reply, while the host goes on.
"""
import resource
import select
import smtplib
import subprocess

import pytest

from conftest import IO_TIMEOUT, START_TIMEOUT, LineClient, free_port, host_args, host_env, sanitizer
from proxy_fixture import MODULE, PASSWORD, start_proxy, write_map_file
from xpehlo_relay import XpehloRelay

THREADS = 15
# Room for the threads (four descriptors each) and the host's own, and a few
# sessions (two each: client and relay).
LIMIT = 80
SESSIONS = 40
TEMPFAIL = "421 4.3.0 Service not available now."


def descriptor_limit(n):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return apply


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test") as r:
        yield r


def outcome(client):
    """What a client opened past the limit got: 'queued' (not accepted yet),
    'closed', 'refused' (the temporary failure) or 'served'."""
    readable, _, _ = select.select([client.sock], [], [], 0.3)
    if not readable:
        return "queued"
    try:
        if client.readline() is None:
            return "closed"
        reply = client.command("EHLO client.example")
    except ConnectionResetError:
        return "closed"
    if reply is None:
        return "closed"
    if reply == TEMPFAIL:
        return "refused"
    assert reply.startswith("250"), reply
    return "served"


def test_sessions_past_the_limit_never_stop_the_host(host, tmp_path, relay):
    run = start_proxy(host, tmp_path, threads=THREADS, preexec_fn=descriptor_limit(LIMIT),
                      SmtpRelays=relay.address)
    run.wait_probes_ended()
    mark = host.mark()
    clients = [LineClient(run.port) for _ in range(SESSIONS)]
    try:
        host.wait_for_line(rf"accept on 127\.0\.0\.1:{run.port}: Too many open files; pausing", start=mark)
        seen = [outcome(c) for c in clients]
        assert host.running(), host.stderr_text()
        # Some were accepted and could not reach the relay; some never got in.
        assert "refused" in seen and "queued" in seen, seen
    finally:
        for c in clients:
            c.close()
    # Paused once for the whole run of failures, not once per attempt.
    assert sum("Too many open files; pausing" in line for line in host.lines()[mark:]) == 1
    host.wait_for_line(rf"accepting on 127\.0\.0\.1:{run.port} again", start=mark)
    run.log.wait_for(r"Cannot connect to relay \S+: local failure: Too many open files")

    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
        code, reply = s.ehlo("client.example")
        assert code == 250 and reply.split(b"\n")[0] == b"relay.test"
        s.sendmail("sender@example.org", ["rcpt@example.net"], b"Subject: after the limit\r\n\r\nhello\r\n")
    [message] = relay.wait_for_messages(1)
    assert message.rcpt_tos == [b"rcpt@example.net"]
    assert b"hello" in message.content

    # Exit 0 on SIGTERM, with every session ended.
    lines = host.stop()
    assert not any("did not end" in line for line in lines), "\n".join(lines)


# Asio throws the reactor's failure; UBSan's vptr check of that exception
# needs a descriptor of its own to read the memory map, and reports it.
@pytest.mark.skipif(sanitizer() == "address", reason="build: UBSan cannot check an exception at the descriptor limit")
def test_a_limit_too_low_for_the_threads_stops_the_host_at_start(tmp_path):
    instance = write_map_file(tmp_path, {"SmtpRelays": "127.0.0.1:25", "SmtpProxyPassword": PASSWORD,
                                         "LogDir": str(tmp_path)})
    args = host_args([(MODULE, instance, [free_port()])], threads=THREADS)
    proc = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          env=host_env(), timeout=START_TIMEOUT, preexec_fn=descriptor_limit(40))
    err = proc.stderr.decode("utf-8", "replace")
    assert proc.returncode == 1, err
    assert "aservice-host: cannot start the dispatcher threads: Too many open files" in err, err
    assert "terminate called" not in err
