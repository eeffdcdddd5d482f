"""A private Postfix for the integration tests: its smtpd on loopback ports,
with its configuration, queue, data and log under one temporary directory,
started with `postfix -c DIR start` and stopped at the end.

    with PostfixServer(listeners) as pf:   # {"name": (port, {"param": value})}
                                           # params: that smtpd's -o overrides of main.cf
        ... mail to anyone@test.example on pf.port("name") ...
        pf.log_wait(r"hold: END-OF-MESSAGE from .*")
        pf.held_headers()          # the headers of the messages it keeps

Every message accepted is put on hold (nothing is delivered), so that its
Received header can be read back with postcat.

main= sets main.cf parameters over the defaults (a Postfix that sends mail
drops transport_maps and adds services= for smtp). No instance looks a name
up in DNS: its smtp client has DNS off and takes names from /etc/hosts only.
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from conftest import IO_TIMEOUT

POSTFIX = shutil.which("postfix") or "/usr/sbin/postfix"
POSTCAT = shutil.which("postcat") or "/usr/sbin/postcat"
POSTQUEUE = shutil.which("postqueue") or "/usr/sbin/postqueue"
DOMAIN = "test.example"

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {dir}/queue
data_directory = {dir}/data
maillog_file = {dir}/maillog
maillog_file_prefixes = {dir}
mail_owner = postfix
setgid_group = postdrop
myhostname = postfix.test
mydomain = test
myorigin = postfix.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.1/32
relay_domains = {domain}
transport_maps = static:discard
alias_maps =
alias_database =
biff = no
smtputf8_enable = no
smtpd_helo_required = no
# No DNS on a test machine: the client's name is not looked up, but by a
# listener that sets smtpd_peername_lookup = yes for clients that /etc/hosts
# names (127.0.0.1, localhost); a client of this instance takes names from
# /etc/hosts only.
smtpd_peername_lookup = no
smtp_dns_support_level = disabled
smtp_host_lookup = native
lmtp_host_lookup = native
smtpd_client_restrictions =
smtpd_relay_restrictions = reject_unauth_destination
smtpd_end_of_data_restrictions = check_client_access static:HOLD
smtpd_authorized_xclient_hosts =
smtpd_upstream_proxy_protocol =
smtpd_upstream_proxy_timeout = 10s
master_service_disable =
"""

# The services a message needs to reach the hold queue, none chrooted.
MASTER_SERVICES = """\
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""


def available():
    return os.path.exists(POSTFIX) and os.path.exists("/usr/lib/postfix/sbin/smtpd") and os.geteuid() == 0


def main_cf(directory, params):
    """MAIN_CF with params set over its own (a None value drops a parameter)."""
    lines, seen = [], set()
    for line in MAIN_CF.format(dir=directory, domain=DOMAIN).splitlines():
        key = line.split("=", 1)[0].strip() if "=" in line and not line.startswith("#") else None
        if key in params:
            seen.add(key)
            if params[key] is None:
                continue
            line = f"{key} = {params[key]}"
        lines.append(line)
    lines += [f"{k} = {v}" for k, v in params.items() if k not in seen and v is not None]
    return "\n".join(lines) + "\n"


class PostfixServer:
    def __init__(self, listeners, main=None, services=""):
        self.listeners = listeners
        self.main = main or {}
        self.services = services
        self.dir = None

    def __enter__(self):
        # Postfix's daemons drop to the postfix user: the tree must be
        # readable to it, which a pytest temporary directory is not.
        self.dir = Path(tempfile.mkdtemp(prefix="smtpproxy-postfix-"))
        self.dir.chmod(0o755)
        (self.dir / "queue").mkdir(mode=0o755)
        (self.dir / "main.cf").write_text(main_cf(self.dir, self.main))
        lines = []
        for port, params in self.listeners.values():
            opts = "".join(f" -o {k}={v}" for k, v in params.items())
            lines.append(f"127.0.0.1:{port} inet n - n - - smtpd{opts}")
        (self.dir / "master.cf").write_text("\n".join(lines) + "\n" + MASTER_SERVICES + self.services)
        try:
            self._postfix("start")
            for port, _ in self.listeners.values():
                self._wait_listening(port)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.dir is None:
            return
        subprocess.run([POSTFIX, "-c", str(self.dir), "stop"], capture_output=True, timeout=60)
        # master leaves after its children; wait for its pid file to go.
        pid_file = self.dir / "queue" / "pid" / "master.pid"
        deadline = time.monotonic() + 30
        while pid_file.exists() and time.monotonic() < deadline:
            try:
                pid = int(pid_file.read_text().split()[0])
                os.kill(pid, 0)
            except (ValueError, ProcessLookupError, FileNotFoundError, IndexError):
                break
            time.sleep(0.1)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None

    def _postfix(self, *args):
        r = subprocess.run([POSTFIX, "-c", str(self.dir), *args], capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"postfix {' '.join(args)} failed ({r.returncode}):\n{r.stdout}{r.stderr}\n"
                                 + self.log_text())

    def _wait_listening(self, port):
        import socket
        deadline = time.monotonic() + IO_TIMEOUT
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"postfix is not listening on {port}:\n" + self.log_text())
                time.sleep(0.1)

    def port(self, name):
        return self.listeners[name][0]

    def log_text(self):
        try:
            return (self.dir / "maillog").read_text("utf-8", "replace")
        except (OSError, TypeError):
            return ""

    def log_wait(self, pattern, timeout=IO_TIMEOUT):
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.log_text())
            if m:
                return m
            if time.monotonic() > deadline:
                raise AssertionError(f"no Postfix log line matching {pattern!r}:\n{self.log_text()}")
            time.sleep(0.1)

    def queue(self):
        """The messages in its queues (hold included), as `postqueue -j` gives them."""
        r = subprocess.run([POSTQUEUE, "-c", str(self.dir), "-j"], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        return [json.loads(line) for line in r.stdout.splitlines() if line.strip()]

    def held_body(self, queue_id):
        """The body of a held message, as postcat shows it."""
        r = subprocess.run([POSTCAT, "-c", str(self.dir), "-b", "-q", queue_id], capture_output=True,
                           timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout

    def held_headers(self, queue_id):
        """The headers of a held message, as postcat shows them."""
        r = subprocess.run([POSTCAT, "-c", str(self.dir), "-h", "-q", queue_id], capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout
