"""The host under systemd: readiness told over NOTIFY_SOCKET (sd_notify).

The datagrams are read on a socket with SO_PASSCRED, so that each carries the
pid of its sender: systemd takes them from the main process only."""
import signal
import socket
import struct
import subprocess
import time
import uuid

import pytest

from conftest import ECHO_MODULE, IO_TIMEOUT, LineClient, free_port, host_args, host_env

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
