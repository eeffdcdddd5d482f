"""Configuration faults, told at start, at each refresh and by --check-config
on the host's standard error (and in the module log) with the file, the line,
the key and what is wrong. --check-config exits 1 when anything was wrong; a
fatal fault also stops a start before any address listens, and a refresh with
one keeps the running configuration."""
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import IO_TIMEOUT, SOURCE_DIR, START_TIMEOUT, free_port, host_args, host_env, run_host
from proxy_fixture import DEFAULTS, MODULE, PASSWORD, ModuleLog, start_proxy, write_map_file
from xpehlo_relay import XpehloRelay

RELAY = "127.0.0.1:2525"
BOM = "\ufeff"


def write_config(tmp_path, extra_lines=(), **settings):
    """A valid map file plus settings and raw lines at its end (a raw line
    that begins with a byte order mark goes first); (instance, path)."""
    log_dir = tmp_path / "log"
    log_dir.mkdir(exist_ok=True)
    values = dict(DEFAULTS, LogDir=str(log_dir), SmtpRelays=RELAY)
    values.update(settings)
    instance = write_map_file(tmp_path, values)
    path = Path(instance.split("|")[0])
    first = [line for line in extra_lines if line.startswith(BOM)]
    last = [line for line in extra_lines if not line.startswith(BOM)]
    path.write_text("".join(line + "\n" for line in first) + path.read_text() +
                    "".join(line + "\n" for line in last), encoding="utf-8")
    return instance, path


def lines_of(path, prefix):
    """The numbers of the map file's lines that start with prefix."""
    text = path.read_text(encoding="utf-8")
    return [n for n, line in enumerate(text.splitlines(), 1) if line.lstrip(BOM).startswith(prefix)]


class Case:
    """One mistake: the map file's settings and raw lines, the prefix of the
    line at fault, what is told ("{f}" the file, "{n}" the line at fault and
    "{first}" the first line with the prefix, "{tmp}" and "{nss}" the test's
    and the NSS databases' directories), and whether a start refuses."""

    def __init__(self, told, prefix=None, fatal=False, raw=(), no_map=False, **settings):
        self.told = (told,) if isinstance(told, str) else told
        self.prefix, self.fatal, self.raw, self.no_map, self.settings = prefix, fatal, raw, no_map, settings

    def write(self, tmp_path, nss):
        places = {"tmp": tmp_path, "nss": nss}
        settings = {k: v.format(**places) if isinstance(v, str) else v for k, v in self.settings.items()}
        instance, path = write_config(tmp_path, self.raw, **settings)
        at = lines_of(path, self.prefix) if self.prefix else [0]
        if self.no_map:
            path.unlink()
        return instance, [t.format(f=path, n=at[-1], first=at[0], **places) for t in self.told]


E = "Config error: {f} line {n}: "
OFF = "TLS is off: STARTTLS is not offered and the SSL ports refuse connections"
CASES = {
    "unknown key": Case(E + "SmtpRelay: unknown key, did you mean SmtpRelays?", "t:SmtpRelay ",
                        raw=["t:SmtpRelay 127.0.0.1:1"]),
    "unterminated quote": Case('CField warning: MapFile unterminated quote on line "t:Banner "no end" ({f} line {n}), '
                               "line skipped", "t:Banner", raw=['t:Banner "no end']),
    "byte order mark": Case(("CField warning: MapFile starts with a UTF-8 byte order mark ({f} line 1), read past it",
                             "Config error: {f} line 1: Frobnicate: unknown key"), raw=[BOM + "t:Frobnicate 1"]),
    "key given twice": Case(E + "Timeout: given again, this line wins over line {first}", "t:Timeout",
                            raw=["t:Timeout 30"]),
    "map file missing": Case("CField error: couldn't open MapFile file {f}: No such file or directory",
                             fatal=True, no_map=True),
    # Relays.
    "port not a number": Case(E + 'SmtpRelays: relay "h.example:notaport" skipped: the port is not a number from 1 '
                              "to 65535", "t:SmtpRelays", SmtpRelays=["h.example:notaport", RELAY]),
    "no usable relay": Case(E + "SmtpRelays: no usable entry: no relay, every session is refused", "t:SmtpRelays",
                            fatal=True, SmtpRelays="h.example:99999"),
    "dialect scheme with one slash": Case(E + 'SmtpRelays: relay "xclient:/h.example:2525" skipped: the scheme needs '
                                          '"//" before the host: xclient://host[:port]', "t:SmtpRelays",
                                          SmtpRelays=["xclient:/h.example:2525", RELAY]),
    "plain scheme": Case(E + 'SmtpRelays: relay "smtp://h.example": the scheme is passed over, the relay is plain TCP '
                         "in the list's dialect (write the host alone)", "t:SmtpRelays",
                         SmtpRelays=["smtp://h.example", RELAY]),
    "unbracketed ipv6 relay": Case(E + 'SmtpRelays: relay "2001:db8::1" skipped: an IPv6 address needs brackets: '
                                   "[2001:db8::1] or [2001:db8::1]:25", "t:SmtpRelays",
                                   SmtpRelays=["2001:db8::1", RELAY]),
    "unknown dialect": Case(E + 'SmtpRelayDialect: "haproxy" is not xpehlo, xclient or proxy, xpehlo applies',
                            "t:SmtpRelayDialect", SmtpRelayDialect="haproxy"),
    # Numbers.
    "not a number": Case(E + 'Timeout: "abc" is not a number, the default 1800 applies', "t:Timeout", Timeout="abc"),
    "timeout 0": Case(E + 'Timeout: "0" is out of range (1 to 86400), the default 1800 applies', "t:Timeout",
                      Timeout=0),
    "timeout negative": Case(E + 'Timeout: "-5" is out of range (1 to 86400), the default 1800 applies', "t:Timeout",
                             Timeout=-5),
    "timeout too large": Case(E + 'Timeout: "99999999999" is out of range (1 to 86400), the default 1800 applies',
                              "t:Timeout", Timeout=99999999999),
    "port out of range": Case(E + 'BacksidePort: "70000" is out of range (1 to 65535), the default 25 applies',
                              "t:BacksidePort", BacksidePort=70000),
    "failover timeout": Case(E + 'FailoverTimeout: "-1" is out of range (1 to 3600), the default 10 applies',
                             "t:FailoverTimeout", FailoverTimeout=-1),
    "bad-guys table size": Case(E + 'BGMax: "-1" is out of range (0 to 10000000), the default 10000 applies',
                                "t:BGMax", BGMax=-1),
    "ipv6 prefix": Case(E + 'ConnLimitIPv6Prefix: "129" is out of range (1 to 128), the default 64 applies',
                        "t:ConnLimitIPv6Prefix", ConnLimitIPv6Prefix=129),
    "relay check interval": Case(E + 'RelayCheckInterval: "-1" is out of range (0 to 3600), the default 0 applies',
                                 "t:RelayCheckInterval", RelayCheckInterval=-1),
    "relay check rise 0": Case(E + 'RelayCheckRise: "0" is out of range (1 to 100), the default 2 applies',
                               "t:RelayCheckRise", RelayCheckInterval=5, RelayCheckRise=0),
    "relay check timeout 0": Case(E + 'RelayCheckTimeout: "0" is out of range (1 to 3600), the default 5 applies',
                                  "t:RelayCheckTimeout", RelayCheckInterval=5, RelayCheckTimeout=0),
    "relay check fall without interval": Case(E + "RelayCheckFall: has no effect without RelayCheckInterval, relays "
                                              "are not checked", "t:RelayCheckFall", RelayCheckFall=2),
    "flag word": Case(E + 'SSLEnable: "on" is not yes, y, true, t, no, n, false or f, off applies', "t:SSLEnable",
                      SSLEnable="on"),
    "tls engine": Case(E + 'SSLEngine: "gnutls" is not nss or openssl, nss applies', "t:SSLEngine",
                       SSLEngine="gnutls"),
    "ticket key lifetime under nss": Case(E + "SSLTicketKeyLifetime: has no effect with SSLEngine nss",
                                          "t:SSLTicketKeyLifetime", SSLEngine="nss", SSLTicketKeyLifetime=3600),
    "ticket key lifetime 0": Case(E + 'SSLTicketKeyLifetime: "0" is out of range (1 to 604800), the default 43200 '
                                  "applies", "t:SSLTicketKeyLifetime", SSLEngine="openssl", SSLTicketKeyLifetime=0),
    # Addresses and access.
    "proxy protocol peer": Case(E + 'ProxyProtocolFrom: entry "lb.example" ignored: not an IPv4 or IPv6 address or '
                                "network", "t:ProxyProtocolFrom",
                                ProxyProtocolFrom="10.0.0.7,2001:db8::/32,lb.example"),
    "connection limits": Case((E + 'ConnLimits: entry "10.0.0.0/33=5" ignored: not an IPv4 or IPv6 address or network',
                               E + 'ConnLimits: entry "2001:db8::/48=x" ignored: the limit is not a number from 0',
                               E + 'ConnLimits: entry "10.0.0.9" ignored: no "=LIMIT" after the address or network'),
                              "t:ConnLimits", ConnLimits="default=50,10.0.0.0/33=5,2001:db8::/48=x,10.0.0.9"),
    "connection rate limits": Case((E + 'ConnRateLimits: entry "10.0.0.0/33=5" ignored: not an IPv4 or IPv6 address '
                                    "or network",
                                    E + 'ConnRateLimits: entry "default=-1" ignored: the limit is not a number from 0',
                                    E + 'ConnRateLimits: entry "2001:db8::7" ignored: no "=LIMIT" after the address or '
                                    "network"),
                                   "t:ConnRateLimits",
                                   ConnRateLimits="10.0.0.0/33=5,default=-1,2001:db8::7,[2001:db8::]/48=0"),
    "access rule": Case(E + 'TCPAccess: rule "-ALL: 127.0.0.1, 10.0.0.0/33" cannot be read, every client it applies '
                        "to gets the temporary failure", "t:TCPAccess", fatal=True,
                        TCPAccess="+smtps: ALL; -ALL: 127.0.0.1, 10.0.0.0/33"),
    # Files.
    "log directory missing": Case(E + "LogDir: {tmp}/nosuchdir: No such file or directory", "t:LogDir", fatal=True,
                                  LogDir="{tmp}/nosuchdir"),
    "log target unknown": Case(E + 'LogTarget: "journal" is not file, stderr or syslog, file applies', "t:LogTarget",
                               LogTarget="journal"),
    "log directory a file": Case(E + "LogDir: {f}: not a directory", "t:LogDir", fatal=True,
                                 LogDir="{tmp}/SmtpProxyAService.cfg"),
    "virtual-domain file missing": Case(E + "VirtualDomainFile: {tmp}/vd.txt: No such file or directory, virtual "
                                        "domains are off", "t:VirtualDomainFile", VirtualDomainFile="{tmp}/vd.txt"),
    "certificate map missing": Case(E + "CertMapFile: {tmp}/certmap: No such file or directory, certificate login is "
                                    "off", "t:CertMapFile", CertMapFile="{tmp}/certmap"),
    "spoof message file missing": Case(E + "SpoofMessageFile: {tmp}/spoof: No such file or directory, the message is "
                                       "not read", "t:SpoofMessageFile", SpoofMessageFile="{tmp}/spoof"),
    # TLS on but unusable: the host starts without it, the check fails.
    "tls without database directory": Case(E + "SSLEnable: on without SSLCacheDir, " + OFF, "t:SSLEnable",
                                           SSLEnable="yes", SSLCertNicknames="server"),
    "tls database cannot be opened": Case(E + "SSLCacheDir: {tmp}/nodb: the NSS database cannot be opened, " + OFF,
                                          "t:SSLCacheDir", SSLEnable="yes", SSLCacheDir="{tmp}/nodb",
                                          SSLCertNicknames="server"),
    # The TLS policy: what cannot be used is left out, the rest applies.
    "tls version too old": Case(E + 'SSLMinVersion: "TLSv1.1" is not TLSv1.2 or TLSv1.3, TLSv1.2 applies',
                                "t:SSLMinVersion", SSLMinVersion="TLSv1.1"),
    "tls version unknown": Case(E + 'SSLMinVersion: "1.2" is not TLSv1.2 or TLSv1.3, TLSv1.2 applies',
                                "t:SSLMinVersion", SSLMinVersion="1.2"),
    "tls cipher not offered": Case(E + 'SSLCiphers: "TLS_RSA_WITH_RC4_128_SHA" is not the IANA name of a TLS 1.2 '
                                   "cipher suite that can be offered, it is left out", "t:SSLCiphers",
                                   SSLCiphers="TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256:TLS_RSA_WITH_RC4_128_SHA"),
    "tls cipher in openssl's name": Case(E + 'SSLCiphers: "ECDHE-RSA-AES128-GCM-SHA256" is not the IANA name of a '
                                         "TLS 1.2 cipher suite that can be offered, it is left out", "t:SSLCiphers",
                                         SSLCiphers=["TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                                     "ECDHE-RSA-AES128-GCM-SHA256"]),
    "tls no usable cipher": Case((E + 'SSLCiphers: "TLS_AES_128_GCM_SHA256" is not the IANA name of a TLS 1.2 cipher '
                                  "suite that can be offered, it is left out",
                                  E + "SSLCiphers: no usable cipher suite, the TLS library's defaults apply"),
                                 "t:SSLCiphers", SSLCiphers="TLS_AES_128_GCM_SHA256"),
    "tls ciphers beside tls 1.3 only": Case(E + "SSLCiphers: has no effect with SSLMinVersion TLSv1.3 (TLS 1.3 has "
                                            "suites of its own)", "t:SSLCiphers", SSLMinVersion="TLSv1.3",
                                            SSLCiphers="TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"),
    "tls group not offered": Case(E + 'SSLGroups: "P-192" is not a key exchange group that can be offered (X25519, '
                                  "P-256, P-384, P-521, ffdhe2048 to ffdhe8192), it is left out", "t:SSLGroups",
                                  SSLGroups=["X25519", "P-192"]),
    "tls no usable group": Case((E + 'SSLGroups: "X448" is not a key exchange group that can be offered (X25519, '
                                 "P-256, P-384, P-521, ffdhe2048 to ffdhe8192), it is left out",
                                 E + "SSLGroups: no usable group, X25519 P-256 P-384 P-521 apply"),
                                "t:SSLGroups", SSLGroups="X448"),
    "tls tickets flag": Case(E + 'SSLSessionTickets: "sometimes" is not yes, y, true, t, no, n, false or f, off '
                             "applies", "t:SSLSessionTickets", SSLSessionTickets="sometimes"),
    "tls without certificate": Case(E + "SSLCertNicknames: no certificate with its key among nosuch, other in "
                                    "{nss}/db, " + OFF, "t:SSLCertNicknames", SSLEnable="yes", SSLCacheDir="{nss}/db",
                                    SSLCertNicknames=["nosuch", "other"]),
    # TLS required on ports where it cannot be offered: every client there is refused.
    "tls required with tls off": Case(E + "SSLRequiredPorts: 25 587: TLS cannot be offered (SSLEnable is off), every "
                                      "client on these ports is refused", "t:SSLRequiredPorts", fatal=True,
                                      SSLRequiredPorts=["25", "587"]),
    # Told after the finding on SSLCertNicknames, which says why.
    "tls required without certificate": Case(E + "SSLRequiredPorts: 587: TLS cannot be offered (TLS is not usable, "
                                             "above), every client on these ports is refused",
                                             "t:SSLRequiredPorts", fatal=True, SSLEnable="yes",
                                             SSLCacheDir="{nss}/db", SSLCertNicknames="nosuch",
                                             SSLRequiredPorts="587"),
    "tls required entries": Case((E + 'SSLRequiredPorts: entry "submission" ignored: the port is not a number from 1 '
                                  "to 65535",
                                  E + 'SSLRequiredPorts: entry "465" is in SSLPorts, which speak TLS from the first '
                                  "byte"),
                                 "t:SSLRequiredPorts", SSLEnable="yes", SSLCacheDir="{nss}/db",
                                 SSLCertNicknames="server", SSLPorts="465",
                                 SSLRequiredPorts=["587", "submission", "465", "127.0.0.1:2587"]),
}
FINDING = re.compile(r"(Config error|CField (warning|error)): ")


def check_config(instance, cwd):
    args = host_args([(MODULE, instance, [])], extra=["--check-config"])
    proc = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=host_env(),
                          cwd=cwd, timeout=START_TIMEOUT)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.parametrize("case", CASES.keys())
def test_check_config_tells_and_counts_the_mistake(tmp_path, nss_certs, case):
    instance, told = CASES[case].write(tmp_path, nss_certs)
    code, out, err = check_config(instance, tmp_path)
    assert code == 1, err
    for line in told:
        assert line + "\n" in err, err
    # Every finding is one problem, and nothing else is.
    n = sum(1 for line in err.splitlines() if FINDING.search(line))
    assert out == f"configuration check: {n} problem{'' if n == 1 else 's'}\n", err


@pytest.mark.parametrize("case", CASES.keys())
def test_a_start_refuses_only_a_fatal_mistake(host, tmp_path, nss_certs, case):
    c = CASES[case]
    instance, told = c.write(tmp_path, nss_certs)
    port = free_port()
    if c.fatal:
        code, lines = run_host(host_args([(MODULE, instance, [port])], log_level=1))
        err = "\n".join(lines)
        assert code == 1, err
        for line in told:
            assert any(text.endswith(line) for text in lines), err
        assert re.search(r"not started: its configuration has fatal problems \(above\)$", err, re.M), err
        # Refused before the listeners: the host never said it runs.
        assert "running 1 services" not in err
        return
    host.start([(MODULE, instance, [port])], log_level=1)
    for line in told:
        host.wait_for_line(re.escape(line) + "$")
        if not c.no_map:
            assert line in ModuleLog(tmp_path / "log").text()
    host.stop()


# Values of the TLS policy keys that the check takes without a word.
TLS_POLICY_ALLOWED = [
    {"SSLMinVersion": "TLSv1.2"},
    {"SSLMinVersion": "tlsv1.3"},
    {"SSLCiphers": ["TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "tls_ecdhe_rsa_with_chacha20_poly1305_sha256"]},
    {"SSLCiphers": "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,TLS_RSA_WITH_AES_128_CBC_SHA"},
    {"SSLGroups": ["X25519", "P-256", "secp384r1", "ffdhe2048"]},
    {"SSLGroups": "P-521:x25519"},
    {"SSLSessionTickets": "no"},
    {"SSLEngine": "openssl", "SSLTicketKeyLifetime": 3600},
]


@pytest.mark.parametrize("settings", TLS_POLICY_ALLOWED, ids=lambda s: " ".join(f"{k}={v}" for k, v in s.items()))
def test_tls_policy_values_are_taken(tmp_path, settings):
    instance, _ = write_config(tmp_path, **settings)
    code, out, err = check_config(instance, tmp_path)
    assert (code, out) == (0, "configuration check: 0 problems\n"), err


def test_a_virtual_domains_unreadable_access_rule_stops_the_start(tmp_path):
    vd_file = tmp_path / "vdomains.txt"
    vd_file.write_text('vdmap dom1 127.0.0.2:2525\ndom1:TCPAccess "+ALL: ALL"\n\n'
                       'dom2:TCPAccess "-ALL: 10.0.0.0/33"\ndom2:IP 127.0.0.3\n')
    instance, _ = write_config(tmp_path, VirtualDomainFile=str(vd_file))
    want = (f'Config error: {vd_file} line 4: dom2:TCPAccess: rule "-ALL: 10.0.0.0/33" cannot be read, every client '
            "it applies to gets the temporary failure")
    code, out, err = check_config(instance, tmp_path)
    assert (code, out) == (1, "configuration check: 1 problem\n"), err
    assert want in err and "dom1:TCPAccess" not in err
    code, lines = run_host(host_args([(MODULE, instance, [free_port()])], log_level=1))
    assert code == 1 and any(line.endswith(want) for line in lines), lines


def test_a_virtual_domain_that_requires_tls_without_tls_stops_the_start(tmp_path):
    vd_file = tmp_path / "vdomains.txt"
    vd_file.write_text("vdmap dom1 127.0.0.2:2525\ndom1:SSLRequired no\n\ndom2:SSLRequired yes\ndom2:IP 127.0.0.3\n")
    instance, _ = write_config(tmp_path, VirtualDomainFile=str(vd_file))
    want = (f"Config error: {vd_file} line 4: dom2:SSLRequired: TLS cannot be offered (SSLEnable is off or TLS is "
            "not usable), every client of the domain is refused")
    code, out, err = check_config(instance, tmp_path)
    assert (code, out) == (1, "configuration check: 1 problem\n"), err
    assert want in err and "dom1:SSLRequired" not in err
    code, lines = run_host(host_args([(MODULE, instance, [free_port()])], log_level=1))
    assert code == 1 and any(line.endswith(want) for line in lines), lines


def good_map_files(tmp_path):
    """The shipped map files as an operator fills them in: (instance, cwd)."""
    example = tmp_path / "example" / "SmtpProxyAService.cfg"
    example.parent.mkdir()
    shutil.copy(SOURCE_DIR / "examples" / "SmtpProxyAService-def.cfg", example)
    # The example's LogDir is relative to where the host runs.
    (example.parent / "demo-run" / "log").mkdir(parents=True)
    dist = tmp_path / "dist" / "SmtpProxyAService.cfg"
    dist.parent.mkdir()
    (dist.parent / "log").mkdir()
    text = (SOURCE_DIR / "dist" / "SmtpProxyAService.cfg").read_text()
    text, n = re.subn(r"^smtp:SmtpProxyPassword .*$", "smtp:SmtpProxyPassword secret", text, flags=re.M)
    text, m = re.subn(r"^smtp:LogDir .*$", f"smtp:LogDir {dist.parent / 'log'}", text, flags=re.M)
    assert (n, m) == (1, 1)
    dist.write_text(text)
    return [(f"{example}|demo", example.parent), (f"{dist}|smtp", dist.parent)]


def test_the_shipped_map_files_have_no_problem_and_start(tmp_path):
    for instance, cwd in good_map_files(tmp_path):
        code, out, err = check_config(instance, cwd)
        assert (code, out) == (0, "configuration check: 0 problems\n"), err
        assert not FINDING.search(err), err
        port = free_port()
        proc = subprocess.Popen(host_args([(MODULE, instance, [port])], log_level=1), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=host_env(), cwd=cwd)
        try:
            deadline = time.monotonic() + START_TIMEOUT
            while True:
                assert proc.poll() is None, proc.stderr.read().decode()
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    assert time.monotonic() < deadline, "not listening"
                    time.sleep(0.05)
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(START_TIMEOUT) == 0
            proc.stderr.close()


def test_a_fatal_refresh_keeps_the_running_configuration_while_mail_flows(host, tmp_path):
    with XpehloRelay(password=PASSWORD, name="relay.test") as relay:
        run = start_proxy(host, tmp_path, SmtpRelays=relay.address, Banner="first banner")
        failures, stop = [], threading.Event()

        def deliver():
            n = 0
            while not stop.is_set():
                n += 1
                try:
                    with smtplib.SMTP("127.0.0.1", run.port, timeout=IO_TIMEOUT) as s:
                        s.sendmail("a@example.org", ["b@example.net"], f"Subject: {n}\r\n\r\nhi\r\n")
                except (OSError, smtplib.SMTPException) as e:
                    failures.append(repr(e))
                time.sleep(0.2)

        sender = threading.Thread(target=deliver, daemon=True)
        sender.start()
        relay.wait_for_messages(2)
        path = tmp_path / "SmtpProxyAService.cfg"
        # Fatal: no usable relay. The banner would change with it.
        path.write_text(path.read_text().replace("first banner", "second banner")
                        .replace(f"t:SmtpRelays {relay.address}", "t:SmtpRelays h.example:99999"))
        mark, log_mark = host.mark(), run.log.mark()
        host.signal(signal.SIGHUP)
        refused = (rf"SmtpProxy\({re.escape(run.instance)}\): refresh not applied: 1 fatal configuration problem, "
                   "the running configuration stays$")
        host.wait_for_line(r"SmtpRelays: no usable entry: no relay, every session is refused$", start=mark)
        host.wait_for_line(refused, start=mark)
        run.log.wait_for(refused, start=log_mark)
        before = len(relay.messages)
        relay.wait_for_messages(before + 3)
        stop.set()
        sender.join(IO_TIMEOUT)
        assert not failures, failures
        with socket.create_connection(("127.0.0.1", run.port), timeout=IO_TIMEOUT) as c:
            assert c.makefile("rb").readline() == b"220 ESMTP first banner\r\n"


def test_a_refresh_without_a_fatal_finding_applies_and_tells(host, tmp_path):
    instance, path = write_config(tmp_path, Banner="first")
    port = free_port()
    host.start([(MODULE, instance, [port])], log_level=3)
    path.write_text(path.read_text().replace("t:Banner first", "t:Banner second") + "t:Timeout 0\n")
    mark = host.mark()
    host.signal(signal.SIGHUP)
    host.wait_for_line(re.escape(f'Config error: {path} line {lines_of(path, "t:Timeout")[-1]}: Timeout: given '
                                 f'again, this line wins over line {lines_of(path, "t:Timeout")[0]}') + "$",
                       start=mark)
    host.wait_for_line(r"done refreshing config", start=mark)
    assert "refresh not applied" not in host.stderr_text()
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as c:
        assert c.makefile("rb").readline() == b"220 ESMTP second\r\n"
