"""The installation: cmake --install with DESTDIR into a temporary root, then
the installed host, module and relay-sink run from there with the installed
example map file, and the systemd unit is checked as systemd reads it."""
import configparser
import os
import re
import shlex
import shutil
import smtplib
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD_BIN, IO_TIMEOUT, SANITIZER_REPORT, SOURCE_DIR, START_TIMEOUT, free_port, host_env
from dialect_relay import DialectRelay
from proxy_fixture import ModuleLog

BUILD_DIR = BUILD_BIN.parent
CMAKE = os.environ.get("CMAKE_COMMAND") or shutil.which("cmake")
PREFIX = "usr/local"
UNIT = f"{PREFIX}/lib/systemd/system/aservice-smtpproxy.service"
SOCKET_UNIT = f"{PREFIX}/lib/systemd/system/aservice-smtpproxy.socket"
CONFIG = f"{PREFIX}/etc/aservice/SmtpProxyAService.cfg"
PASSWORD = "install-test-secret"

# Everything an installation holds; a test module, a test or benchmark
# program, or anything else showing up here fails the test.
INSTALLED = {
    f"{PREFIX}/sbin/aservice-host",
    f"{PREFIX}/bin/relay-sink",
    f"{PREFIX}/lib/aservice/libaservice-platform.so",
    f"{PREFIX}/lib/aservice/SmtpProxyAService.so",
    UNIT,
    SOCKET_UNIT,
    f"{PREFIX}/lib/sysusers.d/aservice.conf",
    CONFIG,
    f"{PREFIX}/share/doc/smtpproxy/examples/SmtpProxyAService.cfg",
    f"{PREFIX}/share/doc/smtpproxy/README.md",
    f"{PREFIX}/share/doc/smtpproxy/configuration.md",
    f"{PREFIX}/share/doc/smtpproxy/access-rules.md",
    f"{PREFIX}/share/doc/smtpproxy/deployment.md",
    f"{PREFIX}/share/doc/smtpproxy/metrics.md",
    f"{PREFIX}/share/man/man8/aservice-host.8",
    f"{PREFIX}/share/man/man1/relay-sink.1",
    f"{PREFIX}/share/man/man5/SmtpProxyAService.cfg.5",
}
PROGRAMS = [  # (installed program, its manual page)
    (f"{PREFIX}/sbin/aservice-host", f"{PREFIX}/share/man/man8/aservice-host.8"),
    (f"{PREFIX}/bin/relay-sink", f"{PREFIX}/share/man/man1/relay-sink.1"),
]


def cmake_install(root):
    env = dict(os.environ, DESTDIR=str(root))
    proc = subprocess.run([CMAKE, "--install", str(BUILD_DIR), "--prefix", "/" + PREFIX],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """The installation's DESTDIR."""
    assert CMAKE, "no cmake"
    path = tmp_path_factory.mktemp("destdir")
    cmake_install(path)
    return path


def installed_files(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink()}


def test_exactly_the_installation_is_installed(root):
    files = installed_files(root)
    assert files - INSTALLED == set(), "installed but not part of the installation"
    assert INSTALLED - files == set(), "part of the installation but not installed"


def dynamic_entries(path):
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"\((RUNPATH|RPATH|SONAME)\)\s+\S+ \S+: \[(.*)\]", out))


def test_the_installed_programs_find_their_libraries_in_the_installation(root):
    host = root / PREFIX / "sbin/aservice-host"
    assert dynamic_entries(host).get("RUNPATH") == "$ORIGIN/../lib/aservice"
    assert dynamic_entries(root / PREFIX / "lib/aservice/SmtpProxyAService.so").get("RUNPATH") == "$ORIGIN"
    for elf in [host, root / PREFIX / "bin/relay-sink", *(root / PREFIX / "lib/aservice").glob("*.so")]:
        for key in ("RUNPATH", "RPATH"):
            assert str(BUILD_DIR) not in dynamic_entries(elf).get(key, ""), f"{elf} {key} names the build tree"
    ldd = subprocess.run(["ldd", str(host)], capture_output=True, text=True, check=True).stdout
    m = re.search(r"libaservice-platform\.so => (\S+)", ldd)
    assert m and Path(m.group(1)).resolve() == root / PREFIX / "lib/aservice/libaservice-platform.so", ldd


def options(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text))


@pytest.mark.parametrize("program, manual", PROGRAMS, ids=lambda p: Path(p).name)
def test_version_help_and_manual_page_agree(root, program, manual):
    name = Path(program).name
    run = lambda *a: subprocess.run([str(root / program), *a], capture_output=True, text=True,
                                    env=host_env(), timeout=START_TIMEOUT)
    version = run("--version")
    assert version.returncode == 0
    m = re.fullmatch(rf"{name} (\d+\.\d+\.\d+)\n", version.stdout)
    assert m, version.stdout
    page = (root / manual).read_text()
    th = re.search(r'^\.TH (\S+) (\d) "[^"]*" "smtpproxy ([^"]+)"', page, re.M)
    assert th and th.group(1) == name.upper() and th.group(3) == m.group(1), page[:200]

    help_ = run("--help")
    assert help_.returncode == 0
    # Every option --help names is explained in it (its own line) and in the manual page.
    explained = {o for o in options(help_.stdout) if re.search(rf"^\s+{o}\b", help_.stdout, re.M)}
    assert options(help_.stdout) == explained, "options --help names without a line of their own"
    assert explained >= {"--help", "--version"}
    # The page writes dashes as \-.
    assert options(page.replace("\\-", "-")) == explained


def unit_section(root, unit, section):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read_string((root / unit).read_text())
    return parser[section]


def unit_service(root):
    return unit_section(root, UNIT, "Service")


def unit_values(root, unit, key):
    """Every value of a key that may be given more than once, in order."""
    return re.findall(rf"^{key}=(.*)$", (root / unit).read_text(), re.M)


def in_root(root, command):
    """A command line of the unit as words, its installed paths moved into the DESTDIR."""
    return [w.replace(f"/{PREFIX}/", f"{root}/{PREFIX}/") for w in shlex.split(command)]


def test_the_unit_runs_the_installed_proxy_unprivileged_on_the_sockets_of_its_socket_unit(root):
    service = unit_service(root)
    assert service["Type"] == "notify"
    assert service["ExecReload"] == "/bin/kill -HUP $MAINPID"
    assert service["Restart"] == "on-failure"
    assert service["User"] not in ("", "root", "0")
    # systemd binds the ports: no capability is left to the proxy.
    assert service["CapabilityBoundingSet"] == "" and service.get("AmbientCapabilities", "") == ""
    exec_start = service["ExecStart"]
    assert "--listen" not in exec_start, "every socket comes from the socket unit"
    # The check runs the same module and instance first.
    assert service["ExecStartPre"] == exec_start.replace("aservice-host ", "aservice-host --check-config ", 1)
    # Every path it names is one of the installation.
    paths = re.findall(r"(/\S*?)(?:\||\"|\s|$)", exec_start)
    assert {"/" + PREFIX + "/sbin/aservice-host", "/" + PREFIX + "/lib/aservice/SmtpProxyAService.so",
            "/" + CONFIG} <= set(paths), paths
    for path in paths:
        assert (root / path.lstrip("/")).exists(), path
    assert unit_section(root, UNIT, "Unit")["Requires"] == Path(SOCKET_UNIT).name
    assert unit_values(root, SOCKET_UNIT, "ListenStream") == ["0.0.0.0:25", "[::]:25", "0.0.0.0:465", "[::]:465"]
    assert unit_section(root, SOCKET_UNIT, "Socket")["BindIPv6Only"] == "ipv6-only"
    assert unit_section(root, SOCKET_UNIT, "Install")["WantedBy"] == "sockets.target"


def units_in(root, tmp_path):
    """Both units in tmp_path, their paths moved into the DESTDIR, where the files are: the service's path."""
    for unit in (UNIT, SOCKET_UNIT):
        (tmp_path / Path(unit).name).write_text((root / unit).read_text().replace(f"/{PREFIX}/", f"{root}/{PREFIX}/"))
    return tmp_path / Path(UNIT).name


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="no systemd-analyze")
def test_systemd_analyze_verifies_the_units(root, tmp_path):
    unit = units_in(root, tmp_path)
    env = dict(os.environ, MANPATH=str(root / PREFIX / "share/man"))  # man:aservice-host(8)
    proc = subprocess.run(["systemd-analyze", "verify", str(unit), str(tmp_path / Path(SOCKET_UNIT).name)],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert proc.returncode == 0 and proc.stdout + proc.stderr == "", proc.stdout + proc.stderr


# The unit's sandbox: systemd-analyze security rates what is left open.
HARDENING = {
    "ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes", "PrivateDevices": "yes",
    "ProtectKernelTunables": "yes", "ProtectKernelModules": "yes", "ProtectKernelLogs": "yes",
    "ProtectControlGroups": "yes", "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX",
    "NoNewPrivileges": "yes", "LogsDirectory": "aservice", "StateDirectory": "aservice",
}


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="no systemd-analyze")
def test_the_unit_is_sandboxed_to_an_exposure_of_2_or_lower(root, tmp_path):
    service = unit_service(root)
    assert {k: service.get(k) for k in HARDENING} == HARDENING
    assert unit_values(root, UNIT, "SystemCallFilter")[0] == "@system-service"
    # Writable beyond its own directories: only the NSS database of the example's SSLCacheDir.
    nss = re.search(r"^#smtp:SSLCacheDir (\S+)$", shipped_example(root), re.M)[1]
    assert unit_values(root, UNIT, "ReadWritePaths") == [f"-{nss}"]
    unit = units_in(root, tmp_path)
    proc = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(unit)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    out = proc.stdout + proc.stderr
    m = re.search(rf"Overall exposure level for {re.escape(unit.name)}: (\d+\.\d+)", out)
    assert m, out
    assert float(m[1]) <= 2.0, out


def shipped_example(root):
    """The example map file as shipped; cmake --install put the same text into etc."""
    return (root / PREFIX / "share/doc/smtpproxy/examples/SmtpProxyAService.cfg").read_text()


def filled_in(text, **values):
    """The map file with the value of each smtp:KEY line replaced, as an
    operator's sed -i 's/^smtp:KEY .*/smtp:KEY VALUE/' would; each key has
    exactly one such line."""
    for key, value in values.items():
        text, n = re.subn(rf"^smtp:{key} .*$", f"smtp:{key} {value}", text, flags=re.M)
        assert n == 1, f"{n} lines smtp:{key} in the installed map file"
    return text


def line_of(text, key):
    return next(n for n, line in enumerate(text.splitlines(), 1) if line.startswith(f"smtp:{key} "))


def check_config(root, text):
    """--check-config of the installed host and module on the installed map
    file, rewritten as text: (exit code, standard output, standard error)."""
    config = root / CONFIG
    config.write_text(text)
    proc = subprocess.run([str(root / PREFIX / "sbin/aservice-host"), "--check-config",
                           "--module", str(root / PREFIX / "lib/aservice/SmtpProxyAService.so"),
                           "--instance", f"{config}|smtp"],
                          capture_output=True, text=True, env=host_env(), timeout=START_TIMEOUT)
    return proc.returncode, proc.stdout, proc.stderr


# What the operator has done to the installed map file (LogDir: "made", the
# test's own directory; "missing", one that does not exist), and the findings
# of --check-config: (key whose line is named, what follows "KEY: ").
CHECKS = {
    "as installed": ({"LogDir": "made"}, [
        ("SmtpProxyPassword", "empty: fill in a secret, or remove the line while no relay speaks xpehlo")]),
    "password filled in": ({"LogDir": "made", "SmtpProxyPassword": PASSWORD}, []),
    "password filled in, no log directory": ({"LogDir": "missing", "SmtpProxyPassword": PASSWORD}, [
        ("LogDir", "{missing}: No such file or directory")]),
    "xpehlo relays, password not filled in": ({"LogDir": "made", "SmtpRelayDialect": "xpehlo"}, [
        ("SmtpProxyPassword", "empty, XPEHLO is disabled: fill in the relays' secret")]),
}


@pytest.mark.parametrize("case", CHECKS.keys())
def test_check_config_of_the_installed_map_file_names_the_line_to_fill_in(root, tmp_path, case):
    edits, findings = CHECKS[case]
    (tmp_path / "made").mkdir()
    dirs = {"made": tmp_path / "made", "missing": tmp_path / "missing"}
    edits = {k: dirs[v] if k == "LogDir" else v for k, v in edits.items()}
    text = filled_in(shipped_example(root), **edits)
    code, out, err = check_config(root, text)
    config = root / CONFIG
    want = [f"Config error: {config} line {line_of(text, key)}: {key}: {what.format(**dirs)}\n"
            for key, what in findings]
    assert re.findall(r"Config error: .*\n", err) == want, err
    n = len(want)
    assert (code, out) == (1 if n else 0, f"configuration check: {n} problem{'' if n == 1 else 's'}\n"), err


def test_the_installed_map_file_names_its_relay_dialect_and_leaves_no_secret(root):
    text = shipped_example(root)
    assert re.search(r"^smtp:SmtpRelayDialect xclient$", text, re.M), "the dialect for Postfix, named"
    assert re.search(r'^smtp:SmtpProxyPassword ""$', text, re.M), "the secret is the operator's to fill in"
    for setting in ("smtpd_authorized_xclient_hosts", "smtpd_upstream_proxy_protocol=haproxy", "hosts_proxy"):
        assert setting in text, f"the relay's own setting {setting} is not told"


def start_installed(root, host, text):
    """The installed host with the installed module and the installed map
    file, rewritten as text, which must pass --check-config: its port."""
    code, out, err = check_config(root, text)
    assert (code, out) == (0, "configuration check: 0 problems\n"), err
    port = free_port()
    host.start([(root / PREFIX / "lib/aservice/SmtpProxyAService.so", f"{root / CONFIG}|smtp", [port])],
               host_bin=root / PREFIX / "sbin/aservice-host")
    return port


def test_the_installed_proxy_introduces_the_client_to_an_xclient_relay(root, tmp_path, host):
    """The example with the secret filled in and its relay moved to the
    test's: the dialect as shipped reaches a relay that offers XCLIENT."""
    relay = DialectRelay(header=False)
    text = filled_in(shipped_example(root), LogDir=tmp_path, SmtpProxyPassword=PASSWORD, SmtpRelays=relay.address)
    port = start_installed(root, host, text)
    with smtplib.SMTP("127.0.0.1", port, timeout=IO_TIMEOUT) as smtp:
        assert smtp.ehlo("client.example")[0] == 250
    host.stop()
    ours = [x for x in relay.xclients if "HELO=client.example" in x.split()]
    assert len(ours) == 1 and "ADDR=127.0.0.1" in ours[0].split(), relay.xclients


def test_the_installed_proxy_relays_a_mail_to_the_installed_relay_sink(root, tmp_path, host):
    """The same file with an xpehlo:// entry for the installed relay-sink,
    which checks every digest keyed with the secret filled in."""
    sink_port = free_port()
    text = filled_in(shipped_example(root), LogDir=tmp_path, SmtpProxyPassword=PASSWORD,
                     SmtpRelays=f"xpehlo://127.0.0.1:{sink_port}")
    sink = subprocess.Popen([str(root / PREFIX / "bin/relay-sink"), "--listen", f"127.0.0.1:{sink_port}",
                             "--threads", "1", "--password", PASSWORD],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=host_env())
    try:
        port = start_installed(root, host, text)
        with smtplib.SMTP("127.0.0.1", port, timeout=IO_TIMEOUT) as smtp:
            refused = smtp.sendmail("a@example.org", ["b@example.net"],
                                    b"Subject: installed\r\n\r\nthrough the installed proxy\r\n")
            assert refused == {}
        ModuleLog(tmp_path).wait_for(r"session end")
        host.stop()
    finally:
        if sink.poll() is None:
            sink.terminate()
        out, err = sink.communicate(timeout=START_TIMEOUT)
    assert sink.returncode == 0 and not SANITIZER_REPORT.search(err), err
    assert out.splitlines()[-1].startswith("relay-sink: 1 messages,") and out.endswith(" 0 bad digests\n"), out


@pytest.mark.skipif(shutil.which("systemd-socket-activate") is None, reason="no systemd-socket-activate")
def test_the_units_command_lines_check_and_then_serve_a_socket_systemd_passes(root, tmp_path, host):
    """ExecStartPre and ExecStart as installed, the second under
    systemd-socket-activate on a free port in place of the socket unit."""
    relay = DialectRelay(header=False)
    config = root / CONFIG
    config.write_text(filled_in(shipped_example(root), LogDir=tmp_path, SmtpProxyPassword=PASSWORD,
                                SmtpRelays=relay.address))
    service = unit_service(root)
    check = subprocess.run(in_root(root, service["ExecStartPre"]), capture_output=True, text=True,
                           env=host_env(), timeout=START_TIMEOUT)
    assert (check.returncode, check.stdout) == (0, "configuration check: 0 problems\n"), check.stderr
    so, instance = root / PREFIX / "lib/aservice/SmtpProxyAService.so", f"{config}|smtp"
    host_bin = root / PREFIX / "sbin/aservice-host"
    # The command line host.start makes is the unit's (it adds only the log level and threads).
    assert in_root(root, service["ExecStart"]) == [str(host_bin), "--module", str(so), "--instance", instance]
    port = free_port()
    wrapper = ["systemd-socket-activate", "-l", f"127.0.0.1:{port}",
               *(a for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS") for a in ("-E", name))]
    host.start([(so, instance, [])], host_bin=host_bin, wrapper=wrapper, also_wait=[("127.0.0.1", port)])
    with smtplib.SMTP("127.0.0.1", port, timeout=IO_TIMEOUT) as smtp:
        assert smtp.ehlo("client.example")[0] == 250
    host.stop()
    assert any("HELO=client.example" in x.split() for x in relay.xclients), relay.xclients


def test_a_second_install_keeps_the_operators_map_file(root):
    config = root / CONFIG
    edited = config.read_text() + "smtp:Banner edited by the operator\n"
    config.write_text(edited)
    cmake_install(root)
    assert config.read_text() == edited
    example = root / PREFIX / "share/doc/smtpproxy/examples/SmtpProxyAService.cfg"
    assert example.read_text() == (SOURCE_DIR / "dist/SmtpProxyAService.cfg").read_text()
