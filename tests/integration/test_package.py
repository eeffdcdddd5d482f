"""The Debian package: cpack -G DEB of the build tree, into a temporary
directory (the built programs are packaged as they are, as scripts/package
does with its own build tree for the prefix /usr). Its files, control fields
and conffiles as dpkg-deb shows them; the maintainer scripts run against
stand-ins of the programs they call; the extracted host checks the extracted
map file; lintian, when it is installed, finds no error and no warning."""
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD_BIN, START_TIMEOUT, host_env

BUILD_DIR = BUILD_BIN.parent
CPACK = shutil.which("cpack", path=str(Path(os.environ.get("CMAKE_COMMAND", "/usr/bin/cmake")).parent)) \
    or shutil.which("cpack")
CONFFILE = "/etc/aservice/SmtpProxyAService.cfg"
PASSWORD = "package-test-secret"


def cache(name):
    text = (BUILD_DIR / "CMakeCache.txt").read_text()
    return re.search(rf"^{name}:\w+=(.*)$", text, re.M).group(1)


PKGLIB = "usr/" + cache("SMTPPROXY_INSTALL_PKGLIBDIR")
VERSION = cache("CMAKE_PROJECT_VERSION")
# Every file of the package; anything else in it fails the test.
FILES = {
    "etc/aservice/SmtpProxyAService.cfg",
    "usr/sbin/aservice-host",
    "usr/bin/relay-sink",
    f"{PKGLIB}/libaservice-platform.so",
    f"{PKGLIB}/SmtpProxyAService.so",
    "usr/lib/systemd/system/aservice-smtpproxy.service",
    "usr/lib/systemd/system/aservice-smtpproxy.socket",
    "usr/lib/sysusers.d/aservice.conf",
    "usr/share/doc/smtpproxy/examples/SmtpProxyAService.cfg",
    "usr/share/doc/smtpproxy/README.md",
    "usr/share/doc/smtpproxy/configuration.md",
    "usr/share/doc/smtpproxy/access-rules.md",
    "usr/share/doc/smtpproxy/deployment.md",
    "usr/share/doc/smtpproxy/metrics.md",
    "usr/share/doc/smtpproxy/copyright",
    "usr/share/doc/smtpproxy/changelog.gz",
    "usr/share/man/man8/aservice-host.8.gz",
    "usr/share/man/man1/relay-sink.1.gz",
    "usr/share/man/man5/SmtpProxyAService.cfg.5.gz",
}
# A Depends entry for each library the ELF files link (c-ares, NSS and
# NSPR, OpenLDAP, the C and C++ runtimes), each with a lower version bound.
DEPENDS = ["libc-ares2", "libc6", "libldap-2.5-0", "libnspr4", "libnss3", "libstdc++6"]


def run(*args, **kw):
    proc = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120, **kw)
    assert proc.returncode == 0, f"{args}: {proc.stdout}{proc.stderr}"
    return proc.stdout


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    assert CPACK, "no cpack"
    if not shutil.which("dpkg-shlibdeps"):
        pytest.fail("no dpkg-shlibdeps: scripts/bootstrap installs dpkg-dev")
    out = tmp_path_factory.mktemp("cpack")
    run(CPACK, "--config", BUILD_DIR / "CPackConfig.cmake", "-G", "DEB", "-B", out)
    debs = list(out.glob("smtpproxy_*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    path = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", deb, path)
    return path


@pytest.fixture(scope="module")
def control(deb, tmp_path_factory):
    path = tmp_path_factory.mktemp("control")
    run("dpkg-deb", "-e", deb, path)
    return path


def test_the_package_holds_exactly_the_installation_owned_by_root(deb):
    listing = run("dpkg-deb", "-c", deb).splitlines()
    entries = [re.match(r"(\S+) (\S+)\s+\d+ \S+ \S+ \./(.*)$", line).groups() for line in listing]
    files = {path for mode, _, path in entries if not mode.startswith("d")}
    assert files - FILES == set(), "in the package but not part of the installation"
    assert FILES - files == set(), "part of the installation but not in the package"
    assert {owner for _, owner, _ in entries} == {"root/root"}
    modes = {path: mode for mode, _, path in entries}
    for program in ("usr/sbin/aservice-host", "usr/bin/relay-sink"):
        assert modes[program] == "-rwxr-xr-x", program
    assert modes["etc/aservice/SmtpProxyAService.cfg"] == "-rw-r--r--"


def test_the_control_fields_name_the_package_its_libraries_and_its_conffile(deb, control):
    info = run("dpkg-deb", "-I", deb)
    assert re.search(r"^\s+\d+ bytes,\s+1 lines\s+conffiles\s*$", info, re.M), info
    assert (control / "conffiles").read_text() == CONFFILE + "\n"
    fields = {f: run("dpkg-deb", "-f", deb, f).strip() for f in ("Package", "Version", "Depends", "Section",
                                                                   "Maintainer", "Architecture")}
    assert fields["Package"] == "smtpproxy" and fields["Version"] == VERSION
    assert fields["Section"] == "mail" and fields["Maintainer"]
    assert fields["Architecture"] == run("dpkg", "--print-architecture").strip()
    # A sanitizer build's runtime may come without a version.
    depends = dict(re.fullmatch(r"(\S+)(?: \((>= \S+)\))?", d.strip()).groups() for d in fields["Depends"].split(","))
    assert set(DEPENDS) <= set(depends), fields["Depends"]
    # The platform library is the package's own, not a dependency.
    assert not [d for d in depends if "aservice" in d]


def stand_ins(tmp_path):
    """A PATH of recording stand-ins for every program the maintainer scripts may call."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(parents=True)
    log = tmp_path / "calls"
    for name in ("systemd-sysusers", "useradd", "getent", "chgrp", "chmod", "systemctl", "rm",
                 "deb-systemd-helper", "deb-systemd-invoke", "invoke-rc.d", "ldconfig"):
        script = bin_dir / name
        script.write_text(f'#!/bin/sh\necho "{name} $*" >> {log}\nexit 0\n')
        script.chmod(0o755)
    return bin_dir, log


def maintainer_script(control, tmp_path, name, *args):
    """The package's maintainer script run by /bin/sh with only the stand-ins on PATH: their calls."""
    bin_dir, log = stand_ins(tmp_path)
    script = control / name
    assert stat.S_IMODE(script.stat().st_mode) == 0o755, name
    run("/bin/sh", "-n", script)
    run("/bin/sh", script, *args, env={"PATH": str(bin_dir)})
    return log.read_text().splitlines() if log.exists() else []


@pytest.mark.parametrize("previous", ["", "0.0.9"], ids=["first install", "upgrade"])
def test_postinst_creates_the_user_and_never_starts_or_enables_the_service(control, root, tmp_path, previous):
    calls = maintainer_script(control, tmp_path, "postinst", "configure", previous)
    assert calls[0] == "systemd-sysusers /usr/lib/sysusers.d/aservice.conf"
    assert (root / "usr/lib/sysusers.d/aservice.conf").is_file()
    assert (root / CONFFILE.lstrip("/")).is_file()
    # Only a first installation sets the map file's group; an upgrade keeps the operator's choice.
    modes = [c for c in calls if c.split()[0] in ("chgrp", "chmod")]
    assert modes == ([f"chgrp aservice {CONFFILE}", f"chmod 0640 {CONFFILE}"] if not previous else [])
    systemctl = [c for c in calls if c.startswith(("systemctl", "deb-systemd", "invoke-rc.d"))]
    assert systemctl in ([], ["systemctl daemon-reload"])
    assert systemctl == (["systemctl daemon-reload"] if Path("/run/systemd/system").is_dir() else [])


def test_prerm_and_postrm_stop_and_forget_the_service_and_keep_the_user(control, tmp_path):
    running = Path("/run/systemd/system").is_dir()
    assert maintainer_script(control, tmp_path / "a", "prerm", "upgrade", "0.2.0") == []
    stop = maintainer_script(control, tmp_path / "b", "prerm", "remove")
    assert stop == (["deb-systemd-invoke stop aservice-smtpproxy.service"] if running else [])
    purge = maintainer_script(control, tmp_path / "c", "postrm", "purge")
    assert [c for c in purge if not c.startswith("systemctl")] == [
        "rm -f /etc/systemd/system/multi-user.target.wants/aservice-smtpproxy.service",
        "rm -rf /var/log/aservice"]
    assert maintainer_script(control, tmp_path / "d", "postrm", "upgrade", "0.2.0") == []
    for calls in (stop, purge):
        assert not [c for c in calls if "userdel" in c or "start" in c.split() or "enable" in c.split()]


def filled_in(text, **values):
    for key, value in values.items():
        text, n = re.subn(rf"^smtp:{key} .*$", f"smtp:{key} {value}", text, flags=re.M)
        assert n == 1, key
    return text


def test_the_extracted_host_checks_the_extracted_map_file(root, tmp_path):
    host = root / "usr/sbin/aservice-host"
    module = root / PKGLIB / "SmtpProxyAService.so"
    env = host_env()
    version = subprocess.run([host, "--version"], capture_output=True, text=True, env=env, timeout=START_TIMEOUT)
    assert (version.returncode, version.stdout) == (0, f"aservice-host {VERSION}\n")
    # The host finds the platform library through its RPATH, not the build tree.
    ldd = run("ldd", host, env={k: v for k, v in env.items() if k != "LD_LIBRARY_PATH"})
    lib = re.search(r"libaservice-platform\.so => (\S+)", ldd).group(1)
    assert Path(lib).resolve() == root / PKGLIB / "libaservice-platform.so", ldd

    config = root / CONFFILE.lstrip("/")
    shipped = config.read_text()
    assert shipped == (root / "usr/share/doc/smtpproxy/examples/SmtpProxyAService.cfg").read_text()
    (tmp_path / "log").mkdir()

    def check(text):
        config.write_text(text)
        proc = subprocess.run([host, "--check-config", "--module", module, "--instance", f"{config}|smtp"],
                              capture_output=True, text=True, env=env, timeout=START_TIMEOUT)
        return proc.returncode, proc.stdout, re.findall(r"Config error: .*", proc.stderr)

    try:
        code, out, errors = check(filled_in(shipped, LogDir=tmp_path / "log"))
        assert (code, out) == (1, "configuration check: 1 problem\n")
        assert len(errors) == 1 and "SmtpProxyPassword: empty" in errors[0], errors
        assert check(filled_in(shipped, LogDir=tmp_path / "log", SmtpProxyPassword=PASSWORD)) == \
            (0, "configuration check: 0 problems\n", [])
    finally:
        config.write_text(shipped)


def test_the_unit_names_the_packaged_files(root):
    unit = (root / "usr/lib/systemd/system/aservice-smtpproxy.service").read_text()
    exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1)
    assert exec_start.startswith("/usr/sbin/aservice-host ")
    assert f"/{PKGLIB}/SmtpProxyAService.so" in exec_start and f'"{CONFFILE}|smtp"' in exec_start
    assert not re.search(r"/usr/local|" + re.escape(str(BUILD_DIR)), unit)


@pytest.mark.skipif(shutil.which("lintian") is None, reason="no lintian")
def test_lintian_finds_no_error_and_no_warning(deb):
    proc = subprocess.run(["lintian", "--tag-display-limit", "0", str(deb)], capture_output=True, text=True,
                          timeout=300)
    errors = [line for line in proc.stdout.splitlines() if line.startswith(("E:", "W:"))]
    assert errors == [], proc.stdout
