"""A thousand sessions at once through the SMTP proxy module to relay-sink.

Every client holds its session open after EHLO (so the proxy has its client
and its relay connection up) until all of them have got that far; then each
sends one small mail and quits. Every mail must reach the relay with a good
XPEHLO digest, and once every session has logged its end the host must be back
to the descriptors it had after a warm-up round of the same size, with its
resident memory near that level too: the warm-up lets the allocator and the
lazily made parts of the host reach their working size first, so what is left
is what the load itself kept. Leaks proper are LeakSanitizer's, at the host's
exit in the ASan build (the host fixture fails on its report).

The same with 500 sessions that each switch to TLS with STARTTLS (verifying
the test CA) before their EHLO over TLS: the handshakes run on the host's
threads while every other session is held.
"""
import asyncio
import os
import re
import resource
import signal
import ssl
import subprocess
import threading
import time

import pytest

from conftest import BUILD_BIN, SANITIZER_REPORT, START_TIMEOUT, free_port, host_env, sanitizer
from proxy_fixture import MODULE, PASSWORD, SESSION_END, ModuleLog, write_map_file

SINK_BIN = BUILD_BIN / "relay-sink"
SESSIONS = 1000
TLS_SESSIONS = 500
# Each session is a client socket here and two sockets in the host (client and
# relay), and one in the sink; the host's own files come on top.
FD_LIMIT = 8192
# Growth of the host's resident set allowed from after the warm-up round to
# after the same load again: what the allocator keeps cached between rounds
# (a few MB here). Over 20 kB kept per session fails it.
RSS_MARGIN = 20 * 1024 * 1024
# Allocators in sanitizer builds hold freed memory back for a while (the
# quarantine) and their resident set says little; their leak check decides.
CHECK_RSS = sanitizer() is None
# For the whole load round of slow (sanitizer) builds on two cores; nothing
# waits for it to pass.
ROUND_TIMEOUT = 180
BODY = b"Subject: load\r\n\r\n" + b"0123456789abcdef" * 64 + b"\r\n"


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = FD_LIMIT if hard == resource.RLIM_INFINITY else min(FD_LIMIT, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


class Sink:
    """relay-sink on a free port, its per-message lines counted."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [str(SINK_BIN), "--listen", "127.0.0.1:0", "--threads", "2", "--password", PASSWORD],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=host_env(), preexec_fn=raise_fd_limit)
        self._cond = threading.Condition()
        self.messages = []  # per-message lines; guarded by _cond like _err and _open
        self._err = []
        self._last = None   # the summary line
        self._open = 2
        threading.Thread(target=self._read, args=(self.proc.stdout, True), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, False), daemon=True).start()
        with self._cond:
            self._cond.wait_for(lambda: any("listening on" in l for l in self._err) or self._open == 0,
                                START_TIMEOUT)
            m = next((re.search(r"listening on (127\.0\.0\.1:\d+)", l) for l in self._err
                      if "listening on" in l), None)
        assert m, f"relay-sink did not start: {self._err}"
        self.address = m.group(1)

    def _read(self, stream, out):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                if not out:
                    self._err.append(line)
                elif line.startswith("message "):
                    self.messages.append(line)
                else:
                    self._last = line
                self._cond.notify_all()
        with self._cond:
            self._open -= 1
            self._cond.notify_all()

    def wait_messages(self, n, timeout):
        """All per-message lines once there are n (more would show too)."""
        with self._cond:
            self._cond.wait_for(lambda: len(self.messages) >= n or self._open == 0, timeout)
            return list(self.messages)

    def stop(self):
        """SIGTERM; asserts a clean exit. (messages, bad digests) of its summary."""
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(START_TIMEOUT)
        with self._cond:
            self._cond.wait_for(lambda: self._open == 0, START_TIMEOUT)
            err, last = "\n".join(self._err), self._last
        assert rc == 0 and not SANITIZER_REPORT.search(err), f"relay-sink exited with {rc}:\n{err}"
        m = re.fullmatch(r"relay-sink: (\d+) messages, \d+ bytes, (\d+) bad digests", last or "")
        assert m, last
        return int(m.group(1)), int(m.group(2))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


async def read_reply(reader):
    """The lines of one reply (several for a multi-line one), CR LF removed."""
    lines = []
    while True:
        raw = await reader.readline()
        assert raw.endswith(b"\r\n"), (lines, raw)
        lines.append(raw[:-2].decode())
        if len(lines[-1]) < 4 or lines[-1][3] != "-":
            return lines


async def command(reader, writer, line, code):
    writer.write(line + b"\r\n")
    reply = await read_reply(reader)
    assert reply[-1].startswith(code), (line, reply)


async def one_session(port, n, held, release, tls=None):
    """One mail; tls: a client context to switch to with STARTTLS first."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        assert (await read_reply(reader))[-1].startswith("220 "), n
        if tls is not None:
            await command(reader, writer, b"STARTTLS", "220 ")
            await writer.start_tls(tls, server_hostname="localhost")
        await command(reader, writer, b"EHLO load%d.example" % n, "250 ")
        held()
        await release.wait()
        await command(reader, writer, b"MAIL FROM:<load%d@example.org>" % n, "250 ")
        await command(reader, writer, b"RCPT TO:<sink@example.net>", "250 ")
        await command(reader, writer, b"DATA", "354 ")
        writer.write(BODY)
        await command(reader, writer, b".", "250 ")
        await command(reader, writer, b"QUIT", "221 ")
        assert await reader.read() == b"", n
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except (ssl.SSLError, ConnectionError):
            if tls is None:
                raise


async def load_round(port, at_peak, sessions=SESSIONS, tls=None):
    """sessions sessions held together after EHLO; at_peak() runs while all
    are held."""
    release = asyncio.Event()
    all_held = asyncio.Event()
    count = 0

    def held():
        nonlocal count
        count += 1
        if count == sessions:
            all_held.set()

    async def run():
        tasks = [asyncio.create_task(one_session(port, n, held, release, tls)) for n in range(sessions)]
        waiter = asyncio.create_task(all_held.wait())
        # A session that fails before it is held must not leave the rest waiting.
        done, _ = await asyncio.wait([waiter, *tasks], return_when=asyncio.FIRST_COMPLETED)
        if waiter in done:
            at_peak()
            release.set()
        else:
            waiter.cancel()
        await asyncio.gather(*tasks)

    await asyncio.wait_for(run(), ROUND_TIMEOUT)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(what())
        time.sleep(0.05)


@pytest.fixture
def sink():
    s = Sink()
    try:
        yield s
    finally:
        s.kill()


def check_load(host, sink, tmp_path, sessions, settings=(), tls=None):
    """Two rounds of sessions at once (a warm-up, then the measured one): every
    mail delivered, descriptors and memory back to their level after the
    warm-up, a clean stop."""
    limit = raise_fd_limit()
    assert limit >= 2 * sessions + 100, f"RLIMIT_NOFILE hard limit {limit} is too low for the load"
    log_dir = tmp_path / "log"
    log_dir.mkdir()
    # Level 2 gives every session its start and end lines and little more.
    # The relay's greeting may wait behind hundreds of handshakes in a
    # sanitizer build on a small machine: the failover time is not what is
    # tested here.
    instance = write_map_file(tmp_path, {
        "LogDir": str(log_dir), "LogLevel": 2, "Timeout": 60, "FailoverTimeout": 30,
        "SmtpProxyPassword": PASSWORD, "HostedDomains": "no", "SmtpRelays": sink.address, **dict(settings),
    })
    port = free_port()
    host.start([(MODULE, instance, [port])], log_level=1, threads=2, preexec_fn=raise_fd_limit)
    pid = host.proc.pid
    log = ModuleLog(log_dir)

    def ended():
        return sum(bool(re.search(" " + SESSION_END, line)) for line in log.lines())

    def settle(count):
        """Waits for the relay's mail and every session's end line; the
        per-message lines."""
        messages = sink.wait_messages(count, ROUND_TIMEOUT)
        assert len(messages) == count, f"{len(messages)} of {count} mails reached the relay"
        wait_until(lambda: ended() >= host.probes + count, ROUND_TIMEOUT,
                   lambda: f"{ended()} of {host.probes + count} sessions ended")
        assert ended() == host.probes + count
        return messages

    settle(0)
    fds_before, rss_before = open_fds(pid), rss(pid)

    peaks = []

    def at_peak():
        peaks.append(open_fds(pid))

    asyncio.run(load_round(port, at_peak, sessions, tls))
    settle(sessions)
    # The end lines come out around the closing of the sockets: the count
    # taken now may still hold one just closing, never one less than at rest.
    fds_warm, rss_warm = open_fds(pid), rss(pid)

    asyncio.run(load_round(port, at_peak, sessions, tls))
    messages = settle(2 * sessions)

    # Every session had its client and its relay connection open at once.
    assert all(p >= fds_before + 2 * sessions for p in peaks), (fds_before, peaks)
    assert all(" xpehlo=ok" in m for m in messages), [m for m in messages if " xpehlo=ok" not in m][:5]
    senders = {re.search(r"from=<load(\d+)@", m).group(1) for m in messages[sessions:]}
    assert len(senders) == sessions
    # Nothing else talks to the host now: its count only falls to where it rests.
    wait_until(lambda: open_fds(pid) <= fds_warm, 10,
               lambda: f"host descriptors {open_fds(pid)}, {fds_warm} after the warm-up "
                       f"({fds_before} before)")
    if CHECK_RSS:
        grown = rss(pid) - rss_warm
        assert grown <= RSS_MARGIN, (f"host resident set grew {grown >> 10} kB over the load round "
                                     f"(before {rss_before >> 10} kB, after warm-up {rss_warm >> 10} kB)")
    host.stop()
    assert sink.stop() == (2 * sessions, 0)
    return log


def test_thousand_concurrent_sessions_all_delivered(host, sink, tmp_path):
    check_load(host, sink, tmp_path, SESSIONS)


def test_five_hundred_concurrent_starttls_sessions_all_delivered(host, sink, tmp_path, nss_certs):
    tls = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    log = check_load(host, sink, tmp_path, TLS_SESSIONS, tls=tls, settings={
        "SSLEnable": "yes", "SSLCacheDir": str(nss_certs / "db"), "SSLCertNicknames": "server"})
    assert "STARTTLS failed" not in log.text()
