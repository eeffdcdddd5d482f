"""Configuration faults, told at start on the host's standard error and in the
module log with the file, the line, the key and what is wrong; and
--check-config, which starts every instance without listening and exits 1 when
anything was wrong."""
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, START_TIMEOUT, free_port, host_args, host_env
from proxy_fixture import DEFAULTS, MODULE, ModuleLog, write_map_file

RELAY = "127.0.0.1:2525"


def write_config(tmp_path, extra_lines=(), **settings):
    """A valid map file plus settings and raw lines at its end; (instance, path)."""
    log_dir = tmp_path / "log"
    log_dir.mkdir(exist_ok=True)
    values = dict(DEFAULTS, LogDir=str(log_dir), SmtpRelays=RELAY)
    values.update(settings)
    instance = write_map_file(tmp_path, values)
    path = Path(instance.split("|")[0])
    if extra_lines:
        with path.open("a") as f:
            f.write("".join(line + "\n" for line in extra_lines))
    return instance, path


def line_of(path, prefix):
    """The number of the map file's line that starts with prefix."""
    for n, line in enumerate(path.read_text().splitlines(), 1):
        if line.startswith(prefix):
            return n
    raise AssertionError(f"no line {prefix!r} in {path}")


# (settings, raw lines, the line's prefix, what the finding says after "KEY: "
# or the reader's whole text; "{f}" and "{n}" are the file and the line).
CASES = {
    "unknown key": ({}, ["t:SmtpRelay 127.0.0.1:1"], "t:SmtpRelay ",
                    "Config error: {f} line {n}: SmtpRelay: unknown key, did you mean SmtpRelays?"),
    "port not a number": ({"SmtpRelays": ["h.example:notaport", RELAY]}, [], "t:SmtpRelays",
                          'Config error: {f} line {n}: SmtpRelays: relay "h.example:notaport" skipped: '
                          "the port is not a number from 1 to 65535"),
    "port out of range": ({"SmtpRelays": "h.example:99999"}, [], "t:SmtpRelays",
                          "Config error: {f} line {n}: SmtpRelays: no usable entry: no relay, every session is "
                          "refused"),
    "timeout": ({"Timeout": "abc"}, [], "t:Timeout",
                'Config error: {f} line {n}: Timeout: "abc" is not a number, the default 1800 applies'),
    "ipv6 prefix out of range": ({"ConnLimitIPv6Prefix": "129"}, [], "t:ConnLimitIPv6Prefix",
                                 'Config error: {f} line {n}: ConnLimitIPv6Prefix: "129" is not from 1 to 128, '
                                 "the default 64 applies"),
    "unknown dialect": ({"SmtpRelayDialect": "haproxy"}, [], "t:SmtpRelayDialect",
                        'Config error: {f} line {n}: SmtpRelayDialect: "haproxy" is not xpehlo, xclient or proxy, '
                        "xpehlo applies"),
    "proxy protocol peer": ({"ProxyProtocolFrom": "10.0.0.7,lb.example"}, [], "t:ProxyProtocolFrom",
                            'Config error: {f} line {n}: ProxyProtocolFrom: entry "lb.example" ignored: not an '
                            "IPv4 address or network"),
    "access rule": ({"TCPAccess": "+smtps: ALL; -ALL: 127.0.0.1, 10.0.0.0/33"}, [], "t:TCPAccess",
                    'Config error: {f} line {n}: TCPAccess: rule "-ALL: 127.0.0.1, 10.0.0.0/33" cannot be read, '
                    "every client it applies to gets the temporary failure"),
    "unterminated quote": ({}, ['t:Banner "no end'], "t:Banner",
                           'CField warning: MapFile unterminated quote on line "t:Banner "no end" '
                           "({f} line {n}), line skipped"),
}


@pytest.mark.parametrize("case", CASES.keys())
def test_a_fault_is_told_on_standard_error_and_in_the_module_log(host, tmp_path, case):
    settings, raw, prefix, text = CASES[case]
    instance, path = write_config(tmp_path, raw, **settings)
    want = text.format(f=path, n=line_of(path, prefix))
    host.start([(MODULE, instance, [free_port()])], log_level=1)
    host.wait_for_line(re.escape(want) + "$")
    assert want in ModuleLog(tmp_path / "log").text()


def test_a_missing_log_directory_is_told_on_standard_error(host, tmp_path):
    missing = tmp_path / "nosuchdir"
    instance, path = write_config(tmp_path, LogDir=str(missing))
    host.start([(MODULE, instance, [free_port()])], log_level=1)
    n = line_of(path, "t:LogDir")
    host.wait_for_line(re.escape(f"Config error: {path} line {n}: LogDir: {missing}: No such file or directory, "
                                 "the log goes to standard error") + "$")
    assert not missing.exists()


def test_a_valid_configuration_gives_no_finding(host, tmp_path):
    instance, _ = write_config(tmp_path)
    host.start([(MODULE, instance, [free_port()])], log_level=1)
    host.stop()
    assert not re.search(r"Config error|CField (warning|error)", host.stderr_text()), host.stderr_text()


def check_config(instance, cwd):
    args = host_args([(MODULE, instance, [])], extra=["--check-config"])
    proc = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=host_env(),
                          cwd=cwd, timeout=START_TIMEOUT)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.parametrize("case", CASES.keys())
def test_check_config_exits_1_with_the_finding(tmp_path, case):
    settings, raw, prefix, text = CASES[case]
    instance, path = write_config(tmp_path, raw, **settings)
    code, out, err = check_config(instance, tmp_path)
    assert code == 1, err
    assert text.format(f=path, n=line_of(path, prefix)) in err
    assert re.fullmatch(r"configuration check: [1-9]\d* problems?\n", out), out


def test_check_config_exits_0_for_the_example_configuration(tmp_path):
    shutil.copy(SOURCE_DIR / "examples" / "SmtpProxyAService-def.cfg", tmp_path / "SmtpProxyAService.cfg")
    # The example's LogDir is relative to where the host runs.
    (tmp_path / "demo-run" / "log").mkdir(parents=True)
    code, out, err = check_config(f"{tmp_path / 'SmtpProxyAService.cfg'}|demo", tmp_path)
    assert (code, out) == (0, "configuration check: 0 problems\n"), err
    assert "Config error" not in err


def test_the_dialects_and_their_schemes_give_no_finding(host, tmp_path):
    instance, _ = write_config(tmp_path, SmtpRelayDialect="xclient",
                               SmtpRelays=["proxy://127.0.0.1:2526", "xpehlo://127.0.0.1:2527", RELAY])
    host.start([(MODULE, instance, [free_port()])], log_level=1)
    host.stop()
    assert not re.search(r"Config error|CField (warning|error)", host.stderr_text()), host.stderr_text()


def write_domains(tmp_path, access):
    """A virtual-domain file whose second domain's TCPAccess is access; (path,
    its TCPAccess line)."""
    path = tmp_path / "vdomains.txt"
    path.write_text("# domains\n"
                    "vdmap dom1 127.0.0.2:2525\n"
                    'dom1:TCPAccess "+ALL: ALL"\n'
                    "\n"
                    f'dom2:TCPAccess "{access}"\n'
                    "dom2:IP 127.0.0.3\n")
    return path, 5


@pytest.mark.parametrize("access, bad", [
    ("-ALL: 10.0.0.0/33", "-ALL: 10.0.0.0/33"),
    ("+smtp: ALL; -ALL: 10.0.0.1-10.0.0.9", "-ALL: 10.0.0.1-10.0.0.9"),
])
def test_a_virtual_domains_unreadable_access_rule_is_a_finding(tmp_path, access, bad):
    vd_file, n = write_domains(tmp_path, access)
    instance, _ = write_config(tmp_path, VirtualDomainFile=str(vd_file))
    code, out, err = check_config(instance, tmp_path)
    assert code == 1, err
    assert (f'Config error: {vd_file} line {n}: dom2:TCPAccess: rule "{bad}" cannot be read, every client it '
            "applies to gets the temporary failure") in err
    assert "dom1:TCPAccess" not in err
    assert out == "configuration check: 1 problem\n", out


def test_a_refresh_reports_a_virtual_domains_unreadable_access_rule(host, tmp_path):
    vd_file, n = write_domains(tmp_path, "+ALL: ALL")
    instance, _ = write_config(tmp_path, VirtualDomainFile=str(vd_file))
    host.start([(MODULE, instance, [free_port()])], log_level=1)
    write_domains(tmp_path, "-ALL: 127.0.0.1 EXCEPT")
    mark = host.mark()
    host.signal(signal.SIGHUP)
    want = (f'Config error: {vd_file} line {n}: dom2:TCPAccess: rule "-ALL: 127.0.0.1 EXCEPT" cannot be read, '
            "every client it applies to gets the temporary failure")
    host.wait_for_line(re.escape(want) + "$", start=mark)
    assert want in ModuleLog(tmp_path / "log").text()
