"""The service host with the echo module: sessions, signals, start failures
and the key store shared by the instances of one host.

Host lines used here: level 1 "stopped: N sessions started, M ended" at exit;
level 3 "session from ADDR:PORT ended (N started, M ended)" when the host's
continuation for a session has run.
"""
import os
import re
import resource
import signal
import socket

import pytest

from conftest import BUILD_BIN, ECHO_MODULE, LineClient, first_cpus, free_port, host_args, run_host

STOPPED = r"aservice-host: stopped: (\d+) sessions started, (\d+) ended"


def echo(instance, *listens):
    return (ECHO_MODULE, instance, list(listens))


def session_counts(host):
    m = host.wait_for_line(STOPPED)
    return int(m[1]), int(m[2])


@pytest.mark.parametrize("ending", ["quit", "client end of stream"])
def test_dialogue_and_host_continuation(host, ending):
    port, second_port = free_port(), free_port()
    host.start([echo("echo-a", port, second_port)], log_level=3)
    with LineClient(second_port) as c:
        assert c.readline() == "220 echo ready"
        # The module is told both ends of the connection.
        host.wait_for_line(rf"echo\(echo-a\): session from {re.escape(c.local_address)} "
                           rf"to 127\.0\.0\.1:{second_port}$")
        for sent, reply in [("PING x", "250 PONG x"),
                            ("PING", "250 PONG"),
                            ("PING  two  words ", "250 PONG  two  words "),
                            ("NOOP", "500 unknown command")]:
            assert c.command(sent) == reply
        if ending == "quit":
            assert c.command("QUIT") == "221 bye"
        else:
            c.shutdown_write()
        assert c.read_rest() == b""
        client = c.local_address
    host.wait_for_line(rf"aservice-host: session from {re.escape(client)} ended")
    host.stop()
    started, ended = session_counts(host)
    assert started == ended == 1 + host.probes


def test_many_clients_at_once(host):
    port = free_port()
    host.start([echo("echo-a", port)], threads=4)
    clients = [LineClient(port) for _ in range(50)]
    try:
        # All 50 sessions are open together before any of them ends.
        for c in clients:
            assert c.readline() == "220 echo ready"
        for i, c in enumerate(clients):
            c.send(f"PING {i}")
        for i, c in enumerate(clients):
            assert c.readline() == f"250 PONG {i}"
        for c in clients:
            c.send("QUIT")
        for c in clients:
            assert c.readline() == "221 bye"
            assert c.read_rest() == b""
    finally:
        for c in clients:
            c.close()
    host.stop()
    started, ended = session_counts(host)
    assert started == ended == 50 + host.probes


@pytest.mark.parametrize("ncpus", [1, 3])
def test_default_threads_follow_the_affinity_mask(host, ncpus):
    # Without --threads, one dispatcher thread per CPU the host may use, not
    # per CPU online.
    cpus = first_cpus(ncpus)
    host.start([echo("echo-a", free_port())], threads=None,
               preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    host.wait_for_line(rf"aservice-host: running 1 services on {len(cpus)} threads$")


def test_sighup_refreshes_every_service(host):
    port_a, port_b = free_port(), free_port()
    host.start([echo("echo-a", port_a), echo("echo-b", port_b)])
    for round_ in range(2):  # the host goes on catching SIGHUP after the first
        mark = host.mark()
        host.signal(signal.SIGHUP)
        for instance in ("echo-a", "echo-b"):
            host.wait_for_line(rf"echo\({instance}\): refreshed", start=mark)
    with LineClient(port_b) as c:
        assert c.readline() == "220 echo ready"
        assert c.command("PING after") == "250 PONG after"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_ends_open_sessions(host, tmp_path, sig):
    port = free_port()
    pid_file = tmp_path / "host.pid"
    # The echo module has no AService_Drain: after SIGTERM its sessions run
    # to the drain time, then the module's exit ends them as SIGINT's does.
    host.start([echo("echo-a", port)], log_level=2, extra=["--pid-file", pid_file, "--drain-timeout", "1"])
    assert pid_file.read_text() == f"{host.proc.pid}\n"
    with LineClient(port) as idle:
        assert idle.readline() == "220 echo ready"
        assert idle.command("PING") == "250 PONG"
        host.signal(sig)
        # The module's exit ends the session; the client sees the close.
        assert idle.read_rest() == b""
        assert host.wait() == 0
    host.assert_clean()
    m = host.wait_for_line(r"echo\(echo-a\): exiting, ending (\d+) sessions")
    assert int(m[1]) >= 1
    started, ended = session_counts(host)
    assert started == ended == 1 + host.probes
    assert not pid_file.exists()


def test_key_store_shared_by_instances(host):
    port_a, port_b = free_port(), free_port()
    host.start([echo("echo-a", port_a), echo("echo-b", port_b)], log_level=2)
    first = host.wait_for_line(r"echo\(echo-a\): shared record (\S+), instance (\d+) of this host")
    second = host.wait_for_line(r"echo\(echo-b\): shared record (\S+), instance (\d+) of this host")
    assert first[1] == second[1]
    assert (first[2], second[2]) == ("1", "2")
    host.wait_for_line(r"echo\(echo-a\): published echo\.first")
    found = host.wait_for_line(r"echo\(echo-b\): echo\.first is (\S+)")
    assert found[1] == first[1]


@pytest.mark.parametrize("instance, extra, root", [
    ("echo-a", [], "./"),
    ("{tmp}/conf/echo.cfg|section", [], "{tmp}/conf/"),
    ("{tmp}/conf/echo.cfg|section", ["--config-root", "{tmp}/other"], "{tmp}/other/"),
])
def test_configuration_root(host, tmp_path, instance, extra, root):
    def fill(text):
        return text.replace("{tmp}", str(tmp_path))
    instance = fill(instance)
    host.start([echo(instance, free_port())], log_level=2, extra=[fill(e) for e in extra])
    m = host.wait_for_line(r"echo\(.*\): started, configuration root (.*)$")
    assert m[1] == fill(root)


def test_accept_out_of_descriptors(host):
    """Accepting fails for want of descriptors: the host pauses, stays up and
    accepts again once sessions have ended."""
    port = free_port()
    limit = 64

    def low_fd_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    host.start([echo("echo-a", port)], preexec_fn=low_fd_limit)
    clients = []
    try:
        for _ in range(limit + 16):
            clients.append(LineClient(port))
        host.wait_for_line(rf"aservice-host: accept on 127\.0\.0\.1:{port}: Too many open files")
    finally:
        for c in clients:
            c.close()
    host.wait_for_line(rf"aservice-host: accepting on 127\.0\.0\.1:{port} again")
    with LineClient(port) as c:
        assert c.readline() == "220 echo ready"
        assert c.command("QUIT") == "221 bye"
    host.stop()
    started, ended = session_counts(host)
    assert started == ended


@pytest.fixture
def busy_port():
    """A loopback port some other socket listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


USAGE = 2
FAILED = 1


def start_failure_cases():
    # (name, modules and options builder, exit code, the one line expected)
    return [
        ("unknown option", lambda tmp, port, busy: host_args([echo("a", port)], extra=["--frob", "1"]),
         USAGE, r"unknown option '--frob'"),
        ("no module", lambda tmp, port, busy: host_args([], extra=["--threads", "2"]),
         USAGE, r"no --module given"),
        ("listen before module", lambda tmp, port, busy: host_args(
            [echo("a", port)], extra=["--listen", f"127.0.0.1:{port}"]),
         USAGE, r"--listen must follow a --module"),
        ("no instance", lambda tmp, port, busy: [*host_args([], extra=[]), "--module", str(ECHO_MODULE),
                                                  "--listen", f"127.0.0.1:{port}"],
         USAGE, r"module .*echo-module\.so has no --instance"),
        ("two instances", lambda tmp, port, busy: [*host_args([echo("a", port)]), "--instance", "b"],
         USAGE, r"has more than one --instance"),
        ("no listen", lambda tmp, port, busy: host_args([echo("a")]), USAGE, r"has no --listen"),
        ("port 0", lambda tmp, port, busy: host_args([echo("a", "127.0.0.1:0")]),
         USAGE, r"--listen wants an IPv4 ADDR:PORT .*not '127\.0\.0\.1:0'"),
        ("host name", lambda tmp, port, busy: host_args([echo("a", f"localhost:{port}")]),
         USAGE, r"--listen wants an IPv4 ADDR:PORT"),
        ("IPv6 without brackets", lambda tmp, port, busy: host_args([echo("a", f"::1:{port}")]),
         USAGE, r"--listen wants an IPv4 ADDR:PORT or \[IPV6\]:PORT"),
        ("IPv6 zone-less garbage", lambda tmp, port, busy: host_args([echo("a", f"[::g]:{port}")]),
         USAGE, r"--listen wants an IPv4 ADDR:PORT or \[IPV6\]:PORT"),
        ("no value", lambda tmp, port, busy: [*host_args([echo("a", port)]), "--listen"],
         USAGE, r"--listen needs a value"),
        ("bad threads", lambda tmp, port, busy: host_args([echo("a", port)], threads="2x"),
         USAGE, r"--threads wants a number"),
        ("missing module", lambda tmp, port, busy: host_args([(tmp / "missing.so", "a", [port])]),
         FAILED, r"cannot load module .*missing\.so: .*No such file or directory"),
        ("not a module", lambda tmp, port, busy: host_args([(not_a_module(tmp), "a", [port])]),
         FAILED, r"cannot load module .*not-a-module\.so: "),
        ("no entry points", lambda tmp, port, busy: host_args(
            [(BUILD_BIN / "libaservice-platform.so", "a", [port])]),
         FAILED, r"module .*libaservice-platform\.so lacks AService_Init"),
        ("init fails", lambda tmp, port, busy: host_args([echo("echo-fail", port)]),
         FAILED, r"AService_Init of instance echo-fail \(module .*echo-module\.so\) failed with -1"),
        ("second init fails", lambda tmp, port, busy: host_args(
            [echo("echo-a", port), echo("echo-fail", free_port())]),
         FAILED, r"AService_Init of instance echo-fail .* failed with -1"),
        ("address in use", lambda tmp, port, busy: host_args([echo("echo-a", busy)]),
         FAILED, r"cannot listen on 127\.0\.0\.1:{busy}: Address already in use"),
        ("second address in use", lambda tmp, port, busy: host_args(
            [echo("echo-a", port), echo("echo-b", free_port(), busy)]),
         FAILED, r"cannot listen on 127\.0\.0\.1:{busy}: Address already in use"),
        ("bad name servers", lambda tmp, port, busy: host_args(
            [echo("echo-a", port)], extra=["--dns-servers", "not an address"]),
         FAILED, r"cannot use the name servers not an address"),
        ("pid file not writable", lambda tmp, port, busy: host_args(
            [echo("echo-a", port)], extra=["--pid-file", tmp / "no-such-dir" / "host.pid"]),
         FAILED, r"cannot write pid file .*host\.pid: No such file or directory"),
    ]


def not_a_module(tmp):
    path = tmp / "not-a-module.so"
    path.write_text("not a shared object\n")
    return path


@pytest.mark.parametrize("build, code, expected", [c[1:] for c in start_failure_cases()],
                         ids=[c[0] for c in start_failure_cases()])
def test_start_failure(tmp_path, busy_port, build, code, expected):
    rc, lines = run_host(build(tmp_path, free_port(), busy_port))
    assert rc == code, lines
    assert len(lines) == 1, lines
    assert re.search(r" aservice-host: .*" + expected.replace("{busy}", str(busy_port)), lines[0]), lines
