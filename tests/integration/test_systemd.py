"""The host under systemd: readiness told over NOTIFY_SOCKET (sd_notify), and
listening sockets taken from systemd (socket activation, here by
systemd-socket-activate, which works without systemd running).

The datagrams are read on a socket with SO_PASSCRED, so that each carries the
pid of its sender: systemd takes them from the main process only."""
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid

import pytest

from conftest import ECHO_MODULE, Host, IO_TIMEOUT, LineClient, free_port, host_args, host_env

SOCKET_ACTIVATE = shutil.which("systemd-socket-activate")
needs_socket_activate = pytest.mark.skipif(SOCKET_ACTIVATE is None, reason="no systemd-socket-activate")


def echo(instance, *listens):
    return (ECHO_MODULE, instance, list(listens))


class NotifySocket:
    """A unix datagram socket in the abstract namespace, as NOTIFY_SOCKET names it."""

    def __init__(self):
        self.name = f"@aservice-test-{uuid.uuid4().hex}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind("\0" + self.name[1:])
        self.sock.settimeout(IO_TIMEOUT)

    def receive(self, timeout=IO_TIMEOUT):
        """(sender's pid, {name: value}) of the next datagram."""
        self.sock.settimeout(timeout)
        data, ancdata, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
        pid = next(struct.unpack("iII", d)[0] for level, kind, d in ancdata
                   if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS)
        fields = dict(line.split("=", 1) for line in data.decode().splitlines() if line)
        return pid, fields

    def nothing_more(self, timeout=0.5):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except (socket.timeout, BlockingIOError):
            return True
        raise AssertionError(f"unexpected datagram {data!r}")

    def close(self):
        self.sock.close()


@pytest.fixture
def notify():
    n = NotifySocket()
    yield n
    n.close()


def test_ready_reloading_and_stopping_are_told_by_the_main_process(host, notify):
    port = free_port()
    host.start([echo("echo-a", port), echo("echo-b", free_port())], env={"NOTIFY_SOCKET": notify.name})
    pid, fields = notify.receive()
    assert (pid, fields) == (host.proc.pid, {"READY": "1"})
    with LineClient(port) as c:
        assert c.readline() == "220 echo ready"

    for _ in range(2):
        mark = host.mark()
        host.signal(signal.SIGHUP)
        pid, fields = notify.receive()
        assert pid == host.proc.pid and fields.get("RELOADING") == "1", fields
        # The time it was sent, on the monotonic clock (microseconds).
        assert abs(int(fields["MONOTONIC_USEC"]) - time_usec()) < IO_TIMEOUT * 1_000_000
        pid, fields = notify.receive()
        assert (pid, fields) == (host.proc.pid, {"READY": "1"})
        # READY=1 again only once every instance has refreshed.
        for instance in ("echo-a", "echo-b"):
            host.wait_for_line(rf"echo\({instance}\): refreshed", start=mark)

    host.stop()
    pid, fields = notify.receive()
    assert (pid, fields) == (host.proc.pid, {"STOPPING": "1"})
    notify.nothing_more()


def time_usec():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def test_a_host_that_fails_to_start_never_says_ready(notify):
    args = host_args([echo("echo-a", free_port()), echo("echo-fail", free_port())])
    proc = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          env={**host_env(), "NOTIFY_SOCKET": notify.name}, timeout=IO_TIMEOUT)
    assert proc.returncode == 1, proc.stderr
    notify.nothing_more()


# What systemd-socket-activate hands on to the program: it starts it with an
# environment of its own, given these (sanitizer options, NOTIFY_SOCKET).
PASSED_ENV = ("NOTIFY_SOCKET", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def activate(*ports):
    """systemd-socket-activate listening on 127.0.0.1 at ports; it starts the
    program at the first connection."""
    env = [a for name in PASSED_ENV for a in ("-E", name)]
    return [SOCKET_ACTIVATE, *env, *(a for p in ports for a in ("-l", f"127.0.0.1:{p}"))]


@needs_socket_activate
def test_with_no_listen_one_module_serves_every_socket_systemd_passes(host, notify):
    ports = [free_port(), free_port()]
    host.start([echo("echo-a")], log_level=2, wrapper=activate(*ports),
               also_wait=[("127.0.0.1", p) for p in ports], env={"NOTIFY_SOCKET": notify.name})
    assert notify.receive()[1] == {"READY": "1"}
    for port in ports:
        host.wait_for_line(rf"instance echo-a listening on 127\.0\.0\.1:{port} \(socket from systemd\)")
        with LineClient(port) as c:
            assert c.readline() == "220 echo ready"
            assert c.command("PING passed") == "250 PONG passed"
            host.wait_for_line(rf"echo\(echo-a\): session from {re.escape(c.local_address)} "
                               rf"to 127\.0\.0\.1:{port}$")
            assert c.command("QUIT") == "221 bye"
    host.stop()


@needs_socket_activate
def test_a_passed_socket_goes_to_the_group_that_names_its_address(host):
    passed_a, passed_b, own_b = free_port(), free_port(), free_port()
    # Had the host bound the passed addresses itself, it would fail: systemd's sockets hold them.
    host.start([echo("echo-a", passed_a), echo("echo-b", own_b, passed_b)], log_level=2,
               wrapper=activate(passed_b, passed_a))
    for instance, port, how in [("echo-a", passed_a, r" \(socket from systemd\)"),
                                ("echo-b", passed_b, r" \(socket from systemd\)"), ("echo-b", own_b, "$")]:
        host.wait_for_line(rf"instance {instance} listening on 127\.0\.0\.1:{port}{how}")
        with LineClient(port) as c:
            assert c.readline() == "220 echo ready"
            host.wait_for_line(rf"echo\({instance}\): session from {re.escape(c.local_address)} "
                               rf"to 127\.0\.0\.1:{port}$")
    host.stop()


@needs_socket_activate
@pytest.mark.parametrize("case", ["no group names it", "two modules, no listen", "one group without listen"])
def test_a_passed_socket_no_group_can_claim_stops_the_start(case):
    passed, own = free_port(), free_port()
    modules, want = {
        "no group names it": ([echo("echo-a", own)],
                              rf"systemd passed a socket on 127\.0\.0\.1:{passed}, which no --listen names"),
        "two modules, no listen": ([echo("echo-a"), echo("echo-b")], r"with 2 modules, each needs --listen"),
        "one group without listen": ([echo("echo-a", passed), echo("echo-b")],
                                     r"module .*echo-module\.so has no --listen to tell"),
    }[case]
    proc = subprocess.Popen([*activate(passed), *host_args(modules)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=host_env())
    try:
        connect_when_listening(passed)  # starts the host
        _, err = proc.communicate(timeout=IO_TIMEOUT)
    finally:
        proc.kill()
    err = err.decode()
    assert proc.returncode == 1 and re.search(want, err), err
    assert "Listening on" in err, "started by systemd-socket-activate"


def connect_when_listening(port):
    deadline = time.monotonic() + IO_TIMEOUT
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def passing_socket(sock):
    """Host.start's arguments that hand sock to the host as systemd would:
    descriptor 3, LISTEN_FDS=1 and LISTEN_PID the host's own pid."""
    fd = sock.fileno()
    return dict(wrapper=[sys.executable, "-c", PASS_AS_3, str(fd)], env={"LISTEN_FDS": "1"}, pass_fds=(fd,),
                also_wait=[sock.getsockname()])


# Moves descriptor argv[1] to 3, sets LISTEN_PID and execs argv[2:].
PASS_AS_3 = """import os, sys
fd = int(sys.argv[1])
os.dup2(fd, 3)
if fd != 3:
    os.close(fd)
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv(sys.argv[2], sys.argv[2:])
"""


def wait_for(condition, host):
    deadline = time.monotonic() + IO_TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, host.stderr_text()
        time.sleep(0.01)


def test_a_restart_on_the_same_socket_refuses_no_connection():
    """The socket outlives the host, as a .socket unit's does: clients that come
    while one host stops and the next starts wait in its queue."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    port = sock.getsockname()[1]
    results, stop = [], threading.Event()

    def clients():
        while not stop.is_set():
            try:
                with LineClient(port) as c:
                    banner = c.readline()
                    results.append(banner)
                    if banner:
                        c.command("QUIT")
            except ConnectionRefusedError:
                results.append("refused")
            except OSError as e:  # a session the stopping host ended
                results.append(f"ended: {e}")

    first, second = Host(), Host()
    loop = threading.Thread(target=clients, daemon=True)
    try:
        first.start([echo("echo-a")], **passing_socket(sock))
        loop.start()
        wait_for(lambda: len(results) >= 20, first)
        first.stop()
        before = len(results)
        second.start([echo("echo-a")], **passing_socket(sock))
        wait_for(lambda: len(results) >= before + 20, second)
        stop.set()
        loop.join(IO_TIMEOUT)
        second.stop()
    finally:
        stop.set()
        first.kill()
        second.kill()
        sock.close()
    assert "refused" not in results
    assert results[-1] == "220 echo ready" and results.count("220 echo ready") >= 40, results
