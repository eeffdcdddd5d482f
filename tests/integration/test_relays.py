"""The two test relays: relay-sink as built, and the aiosmtpd XpehloRelay.

Both are checked with XPEHLO lines whose digests Python's hmac computes, so
neither relay is checked against code of its own.
"""
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from conftest import (BUILD_BIN, IO_TIMEOUT, SANITIZER_REPORT, START_TIMEOUT, LineClient, first_cpus,
                      host_env)
from xpehlo_relay import XpehloRelay, xpehlo_digest

SINK_BIN = BUILD_BIN / "relay-sink"
PASSWORD = "s3cret"
# Fields 1 to 8 of a plain-TCP client: empty host name, cipher, user and channel.
FIELDS = ["1700000000-1f", "client.example", "", "tcp:127.0.0.1:40000-127.0.0.1:2525", "", "0", "", ""]
SINK_EHLO = ["250-relay-sink", "250-PIPELINING", "250-8BITMIME", "250-ENHANCEDSTATUSCODES",
             "250 SIZE 52428800"]


def xpehlo_line(fields=FIELDS, password=PASSWORD, digest=None):
    covered = " ".join(fields).encode()
    if digest is None:
        digest = xpehlo_digest(password, covered)
    return b"XPEHLO " + covered + b" " + digest.encode()


class RelaySink:
    """One relay-sink process; its stdout lines collected as they come."""

    def __init__(self, *args, threads=2, preexec_fn=None):
        threads_args = [] if threads is None else ["--threads", str(threads)]
        self.proc = subprocess.Popen([str(SINK_BIN), "--listen", "127.0.0.1:0", *threads_args, *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=host_env(), preexec_fn=preexec_fn)
        self._cond = threading.Condition()
        self._out = []   # guarded by _cond, like _err and _open
        self._err = []
        self._open = 2
        for stream, lines in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            threading.Thread(target=self._read, args=(stream, lines), daemon=True).start()
        m = self._wait(self._err, r"listening on 127\.0\.0\.1:(\d+) with (\d+) threads$", START_TIMEOUT)
        self.port = int(m.group(1))
        self.threads = int(m.group(2))

    def _read(self, stream, lines):
        for raw in stream:
            with self._cond:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._open -= 1
            self._cond.notify_all()

    def _wait(self, lines, pattern, timeout):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in lines:
                    if m := rx.search(line):
                        return m
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._open == 0:
                    raise AssertionError(f"no {pattern!r}; stdout {self._out}, stderr {self._err}")
                self._cond.wait(remaining)

    @property
    def stdout_lines(self):
        with self._cond:
            return list(self._out)

    @property
    def stderr(self):
        with self._cond:
            return "\n".join(self._err)

    def message_lines(self, n):
        """The first n per-message lines, once they are there."""
        self._wait(self._out, "^message %d " % n, IO_TIMEOUT)
        with self._cond:
            return [line for line in self._out if line.startswith("message ")][:n]

    def stop(self):
        """SIGTERM; asserts a clean exit 0. (messages, bytes, bad digests) of the summary."""
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(START_TIMEOUT)
        with self._cond:
            self._cond.wait_for(lambda: self._open == 0, IO_TIMEOUT)
            out, err = list(self._out), "\n".join(self._err)
        assert rc == 0, f"relay-sink exited with {rc}:\n{err}"
        assert not SANITIZER_REPORT.search(err), err
        m = re.fullmatch(r"relay-sink: (\d+) messages, (\d+) bytes, (\d+) bad digests", out[-1])
        assert m, out
        return tuple(int(g) for g in m.groups())

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def start_sink():
    sinks = []

    def start(*args, **kwargs):
        sinks.append(RelaySink(*args, **kwargs))
        return sinks[-1]
    yield start
    for s in sinks:
        s.kill()


def reply(client):
    """The lines of one (possibly multi-line) reply."""
    lines = [client.readline()]
    while lines[-1] is not None and len(lines[-1]) > 3 and lines[-1][3] == "-":
        lines.append(client.readline())
    return lines


def connect(port):
    client = LineClient(port)
    assert client.readline().startswith("220 ")
    return client


def tcp_queues(local_port, remote_port):
    """(tx_queue, rx_queue) of the loopback socket local_port -> remote_port."""
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            cols = row.split()
            local, remote = cols[1].split(":")[1], cols[2].split(":")[1]
            if int(local, 16) == local_port and int(remote, 16) == remote_port:
                tx, rx = cols[4].split(":")
                return int(tx, 16), int(rx, 16)
    raise AssertionError(f"no socket {local_port} -> {remote_port}")


def wait_consumed(client, server_port):
    """Waits until the server process has read every byte sent so far, so that
    the next send starts a read of its own."""
    client_port = client.sock.getsockname()[1]
    deadline = time.monotonic() + IO_TIMEOUT
    while tcp_queues(client_port, server_port)[0] or tcp_queues(server_port, client_port)[1]:
        assert time.monotonic() < deadline, "the relay does not read"
        time.sleep(0.001)


def start_message(client, rcpts=1):
    """MAIL, RCPT and DATA pipelined, and their replies read up to the 354."""
    client.sock.sendall(b"MAIL FROM:<from@example.org>\r\n" + b"RCPT TO:<to@example.net>\r\n" * rcpts
                        + b"DATA\r\n")
    for _ in range(1 + rcpts):
        assert client.readline().startswith("250 ")
    assert client.readline().startswith("354 ")


# relay-sink

def test_sink_checks_xpehlo_digest(start_sink):
    sink = start_sink("--password", PASSWORD)
    good = xpehlo_line()
    wrong = xpehlo_line(digest=xpehlo_digest(PASSWORD, b"something else"))
    cases = [
        (good, SINK_EHLO, "ok"),
        # The digest covers the line's bytes, spaces in the greeting name included.
        (xpehlo_line(["1700000000-2", "two words", *FIELDS[2:]]), SINK_EHLO, "ok"),
        (wrong, ["535 5.7.0 bad XPEHLO digest"], "none"),
        (xpehlo_line(password="other"), ["535 5.7.0 bad XPEHLO digest"], "none"),
        (good[:-32] + good[-32:].upper(), ["535 5.7.0 bad XPEHLO digest"], "none"),
        (good.rsplit(b" ", 1)[0], ["535 5.7.0 bad XPEHLO digest"], "none"),  # eight fields
        (b"XPEHLO", ["535 5.7.0 bad XPEHLO digest"], "none"),
    ]
    body = b"Subject: x\r\n\r\nhi\r\n"
    for line, expected, state in cases:
        with connect(sink.port) as client:
            client.sock.sendall(line + b"\r\n")
            assert reply(client) == expected, line
            start_message(client)
            client.sock.sendall(body + b".\r\n")
            assert client.readline() == "250 2.0.0 Ok"
    lines = sink.message_lines(len(cases))
    assert [line.rsplit("xpehlo=", 1)[1] for line in lines] == [state for _, _, state in cases]
    assert lines[0] == f"message 1 from=<from@example.org> rcpts=1 bytes={len(body)} xpehlo=ok"
    assert sink.stop() == (len(cases), len(body) * len(cases), 5)


def test_sink_without_password(start_sink):
    sink = start_sink("--name", "mx.test", "--ehlo-keywords", "PIPELINING, SIZE 1000 ,X-CUSTOM")
    assert "no --password" in sink.stderr
    with LineClient(sink.port) as client:
        assert client.readline().startswith("220 mx.test ")
        client.sock.sendall(b"XPEHLO anything at all\r\n")
        assert reply(client) == ["250-mx.test", "250-PIPELINING", "250-SIZE 1000", "250 X-CUSTOM"]
        start_message(client)
        client.sock.sendall(b".\r\n")
        assert client.readline() == "250 2.0.0 Ok"
    assert sink.message_lines(1) == ["message 1 from=<from@example.org> rcpts=1 bytes=0 xpehlo=unchecked"]
    assert sink.stop() == (1, 0, 0)


def test_sink_plain_ehlo_and_pipelining(start_sink):
    sink = start_sink("--password", PASSWORD)
    with connect(sink.port) as client:
        body1 = b"a\r\n..b\r\n"
        body2 = b"c\r\n"
        client.sock.sendall(b"EHLO direct.example\r\nMAIL FROM:<a@example.org> SIZE=10\r\n"
                            b"RCPT TO:<b@example.org>\r\nRCPT TO:<c@example.org>\r\nDATA\r\n"
                            + body1 + b".\r\nMAIL FROM:<>\r\nRCPT TO:<d@example.org>\r\nDATA\r\n"
                            + body2 + b".\r\nQUIT\r\n")
        assert reply(client) == SINK_EHLO
        replies = [client.readline() for _ in range(9)]
        assert [r[:3] for r in replies] == ["250", "250", "250", "354", "250", "250", "250", "354", "250"]
        assert client.readline().startswith("221 ")
        assert client.read_rest() == b""
    assert sink.message_lines(2) == [
        f"message 1 from=<a@example.org> rcpts=2 bytes={len(body1)} xpehlo=none",
        f"message 2 from=<> rcpts=1 bytes={len(body2)} xpehlo=none"]
    assert sink.stop() == (2, len(body1) + len(body2), 0)


def test_sink_command_replies(start_sink):
    sink = start_sink()
    cases = [
        ("NOOP", "250 2.0.0 Ok"),
        ("HELO old.example", "250 relay-sink"),
        ("RCPT TO:<a@example.org>", "503 5.5.1 MAIL first"),
        ("MAIL <a@example.org>", "501 5.5.4 Syntax: MAIL FROM:<address>"),
        ("MAIL FROM:<a@example.org>", "250 2.1.0 Ok"),
        ("DATA", "503 5.5.1 RCPT first"),
        ("RCPT TO:<b@example.org>", "250 2.1.5 Ok"),
        ("RSET", "250 2.0.0 Ok"),
        ("DATA", "503 5.5.1 RCPT first"),   # RSET ended the transaction
        ("VRFY someone", "500 5.5.2 command not recognized"),
        ("", "500 5.5.2 command not recognized"),
        ("X" * 20000, "500 5.5.2 line too long"),
        ("noop", "250 2.0.0 Ok"),
    ]
    with connect(sink.port) as client:
        for line, expected in cases:
            assert client.command(line) == expected, line[:40]
        assert client.command("QUIT") == "221 2.0.0 Bye"
        assert client.read_rest() == b""
    assert sink.stop() == (0, 0, 0)


def test_sink_finds_the_end_of_data_across_reads(start_sink):
    sink = start_sink("--password", PASSWORD)
    line = b"0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789\r\n"
    # Dot-stuffed lines, a lone CR and a bare LF before a dot are all no end,
    # and the body ends in a stuffed lone dot right before the terminator.
    tricky = b"..stuffed\r\n.\rx\r\nbare\n.\nx\r\n"
    body = (line * 1000 + tricky) * 66 + b"end\r\n..\r\n"
    assert len(body) > 5_000_000
    wire = body + b".\r\n"
    # Cut points counted from the end: every position in the last nine bytes,
    # one at a time, then all of them at once (five-byte and one-byte reads).
    cuts = [[k] for k in range(1, 10)] + [list(range(9, 0, -1))]
    with connect(sink.port) as client:
        client.sock.sendall(xpehlo_line() + b"\r\n")
        assert reply(client) == SINK_EHLO
        for points in cuts:
            start_message(client)
            start = 0
            for k in points:
                client.sock.sendall(wire[start:len(wire) - k])
                wait_consumed(client, sink.port)
                start = len(wire) - k
            client.sock.sendall(wire[start:])
            assert client.readline() == "250 2.0.0 Ok", points
    lines = sink.message_lines(len(cuts))
    assert lines == [f"message {i} from=<from@example.org> rcpts=1 bytes={len(body)} xpehlo=ok"
                     for i in range(1, len(cuts) + 1)]
    assert sink.stop() == (len(cuts), len(cuts) * len(body), 0)


def test_sink_survives_clients_that_leave(start_sink):
    sink = start_sink("--quiet")
    # Leaves in the middle of a message.
    with connect(sink.port) as client:
        start_message(client)
        client.sock.sendall(b"half a message\r\n.")
    # Pipelines until neither side can take more (the sink stops reading while
    # its replies are not taken), then leaves with replies unsent.
    with connect(sink.port) as client:
        client.sock.setblocking(False)
        with pytest.raises(BlockingIOError):
            while True:
                client.sock.send(b"NOOP\r\n" * 10_000)
    with connect(sink.port) as client:
        start_message(client)
        client.sock.sendall(b"whole\r\n.\r\n")
        assert client.readline() == "250 2.0.0 Ok"
        assert client.command("QUIT").startswith("221 ")
    assert sink.stop() == (1, 7, 0)
    assert not [line for line in sink.stdout_lines if line.startswith("message ")]


@pytest.mark.parametrize("ncpus", [1, 3])
def test_sink_default_threads_follow_the_affinity_mask(start_sink, ncpus):
    cpus = first_cpus(ncpus)
    sink = start_sink(threads=None, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    assert sink.threads == len(cpus)
    assert sink.stop() == (0, 0, 0)


@pytest.mark.parametrize("args, complaint", [
    (["--threads", "0"], "--threads"),
    (["--listen", "localhost"], "--listen"),
    (["--password"], "--password needs a value"),
    (["--name", "two words"], "--name"),
    (["--frobnicate"], "unknown option"),
])
def test_sink_refuses_a_bad_command_line(args, complaint):
    proc = subprocess.run([str(SINK_BIN), *args], capture_output=True, text=True, env=host_env(),
                          timeout=START_TIMEOUT)
    assert proc.returncode == 2
    assert complaint in proc.stderr


# XpehloRelay

def relay_xpehlo(relay, line):
    with connect(relay.port) as client:
        client.sock.sendall(line + b"\r\n")
        first = reply(client)
        client.sock.sendall(b"MAIL FROM:<a@example.org>\r\n")
        return first, client.readline()


def test_relay_checks_xpehlo_digest():
    with XpehloRelay(password=PASSWORD, keywords=["PIPELINING", "SIZE 1000"], name="mx.test") as relay:
        good = xpehlo_line(["1700000000-3", "two words", "host.example", *FIELDS[3:]])
        cases = [
            (good, ["250-mx.test", "250-PIPELINING", "250 SIZE 1000"], "250", True),
            (xpehlo_line(password="other"), ["535 5.7.0 bad XPEHLO digest"], "503", False),
            (good.rsplit(b" ", 1)[0], ["535 5.7.0 bad XPEHLO digest"], "503", False),
        ]
        for line, expected, mail_code, ok in cases:
            first, mail = relay_xpehlo(relay, line)
            assert first == expected, line
            assert mail[:3] == mail_code, line
        records = relay.wait_for_xpehlos(len(cases))
        assert [r.ok for r in records] == [ok for *_, ok in cases]
        assert records[0].line == good[len(b"XPEHLO "):]
        assert records[0].fields == dict(
            token="1700000000-3", helo="two words", host="host.example", transport=FIELDS[3],
            cipher="", bits="0", user="", channel="", digest=good.rsplit(b" ", 1)[1].decode())
        assert records[2].fields is None


def test_relay_records_message_bytes():
    with XpehloRelay(password=PASSWORD) as relay:
        binary = bytes(b for b in range(256) if b not in b"\r\n")
        wire = b"Subject: t\r\n\r\n" + binary + b"\r\n..leading dot\r\n..\r\nlast\r\n"
        with connect(relay.port) as client:
            client.sock.sendall(xpehlo_line() + b"\r\n")
            assert reply(client)[-1] == "250 SIZE 10240000"
            start_message(client, rcpts=2)
            client.sock.sendall(wire + b".\r\n")
            assert client.readline() == "250 2.0.0 Ok"
        [message] = relay.wait_for_messages(1)
        assert message.content == b"Subject: t\r\n\r\n" + binary + b"\r\n.leading dot\r\n.\r\nlast\r\n"
        assert message.mail_from == b"from@example.org"
        assert message.rcpt_tos == [b"to@example.net", b"to@example.net"]
        assert message.xpehlo.ok and message.xpehlo.fields["helo"] == FIELDS[1]
        assert [c.verb for c in relay.commands] == ["XPEHLO", "MAIL", "RCPT", "RCPT", "DATA"]
        with pytest.raises(AssertionError):
            relay.wait_for_messages(2, timeout=0.05)


@pytest.mark.parametrize("options, greeting, xpehlo_reply", [
    (dict(greet_code=554), ["554 relay.test no service here"], ["503 5.5.1 Error: no service here"]),
    (dict(greeting=["220-relay.test first", "220 relay.test ready"]),
     ["220-relay.test first", "220 relay.test ready"], None),
    (dict(xpehlo_code=500), None, ["500 XPEHLO refused"]),
])
def test_relay_failure_modes(options, greeting, xpehlo_reply):
    with XpehloRelay(password=PASSWORD, **options) as relay:
        with LineClient(relay.port) as client:
            got = reply(client)
            if greeting is not None:
                assert got == greeting
            client.sock.sendall(xpehlo_line() + b"\r\n")
            assert reply(client) == (xpehlo_reply or ["250-relay.test", "250-PIPELINING",
                                                      "250-8BITMIME", "250 SIZE 10240000"])
            assert client.command("QUIT").startswith("221")
