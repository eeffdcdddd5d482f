"""scripts/demo as a user runs it, on ports of the test's choice: `--tls
--port N` puts the proxy on N, relay-sink on N+1 and SMTPS on N+2. One mail
over STARTTLS on N and one over SMTPS on N+2, each with swaks, must reach
relay-sink with good XPEHLO digests, and SIGTERM stops the demo with 0.

The demo builds build/ first and runs what is there: the test runs only when
build/bin is the build under test (the plain build of scripts/test), where
that build is a quick no-op. It writes demo-run/ in the source tree, as the
demo always does. swaks runs under tests/fixtures/openssl-x25519.cnf, so that
it and the proxy's NSS agree on X25519 whatever this machine's OpenSSL
configuration puts first.
"""
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import BUILD_BIN, IO_TIMEOUT, SOURCE_DIR, free_port

START_TIMEOUT = 120  # the demo's bootstrap and its no-op build come first


def free_run_of_ports():
    """N with N, N+1 and N+2 all free on loopback."""
    for _ in range(50):
        n = free_port()
        with socket.socket() as a, socket.socket() as b:
            try:
                a.bind(("127.0.0.1", n + 1))
                b.bind(("127.0.0.1", n + 2))
            except OSError:
                continue
        return n
    raise RuntimeError("no three free ports in a row")


def wait_listening(port, proc, out):
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        assert proc.poll() is None, f"the demo exited with {proc.returncode}:\n{out.read_text()}"
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            assert time.monotonic() < deadline, f"nothing listens on {port}:\n{out.read_text()}"
            time.sleep(0.1)


@pytest.mark.skipif(BUILD_BIN.resolve() != (SOURCE_DIR / "build" / "bin").resolve(),
                    reason="build: the demo builds and runs build/, not the build under test")
def test_demo_on_other_ports_relays_over_starttls_and_smtps(tmp_path):
    n = free_run_of_ports()
    out = tmp_path / "demo.out"
    with out.open("wb") as f:
        proc = subprocess.Popen([str(SOURCE_DIR / "scripts" / "demo"), "--tls", "--port", str(n)],
                                stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                start_new_session=True)
    try:
        for port in (n, n + 1, n + 2):
            wait_listening(port, proc, out)
        text = out.read_text()
        assert f"the proxy listens on 127.0.0.1:{n} and relays to relay-sink on 127.0.0.1:{n + 1}." in text, text
        assert f"SMTPS on 127.0.0.1:{n + 2};" in text, text
        ca = SOURCE_DIR / "demo-run" / "tls" / "ca.pem"
        env = dict(os.environ, OPENSSL_CONF=str(SOURCE_DIR / "tests" / "fixtures" / "openssl-x25519.cnf"))
        for port, tls in ((n, "--tls"), (n + 2, "--tls-on-connect")):
            r = subprocess.run(["swaks", "--server", f"127.0.0.1:{port}", tls, "--tls-verify", "--tls-ca-path",
                                str(ca), "--from", "me@example.org", "--to", "you@example.net"],
                               env=env, capture_output=True, text=True, timeout=IO_TIMEOUT)
            assert r.returncode == 0 and "TLS started" in r.stdout, r.stdout + r.stderr
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(IO_TIMEOUT) == 0, out.read_text()
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    # relay-sink's summary, printed as it stops.
    m = re.search(r"relay-sink: (\d+) messages, \d+ bytes, (\d+) bad digests", out.read_text())
    assert m and (m.group(1), m.group(2)) == ("2", "0"), out.read_text()
