"""A test directory server for the integration tests.

Runs tests/fixtures/slapd/start-slapd.sh and stop-slapd.sh: a slapd on
127.0.0.1 with the project's own schema and data (o=internet, the hosted
domain example.test and its users, uid=certuser with a certificate made at
start). Use the class directly, or the `slapd` fixture:

    from slapd_fixture import slapd  # noqa: F401  (a pytest fixture)

    def test_something(slapd):
        url = f"ldap://127.0.0.1:{slapd.port}/o=internet"
"""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("SOURCE_DIR", Path(__file__).resolve().parents[2]))
SCRIPTS = SOURCE_DIR / "tests" / "fixtures" / "slapd"

BASE_DN = "o=internet"
PROXY_DN = "cn=proxy,o=internet"
PROXY_PASSWORD = "proxy-secret"
ROOT_DN = "cn=admin,o=internet"


class Slapd:
    """One directory server in a directory of its own.

    start() may be called again after stop(): the server comes back on the
    same ports with the same data. The directory is removed by cleanup()
    (when this object made it)."""

    def __init__(self, directory=None):
        self._owned = directory is None
        self.dir = Path(directory or tempfile.mkdtemp(prefix="slapd-"))
        self.port = 0
        self.sslport = 0
        self.running = False

    def start(self, timeout=60):
        args = [str(SCRIPTS / "start-slapd.sh"), str(self.dir)]
        if self.port:
            args += [str(self.port), str(self.sslport)]
        subprocess.run(args, check=True, timeout=timeout)
        self.port = int((self.dir / "port").read_text())
        self.sslport = int((self.dir / "sslport").read_text())
        self.running = True
        return self

    def stop(self, timeout=60):
        if self.running:
            subprocess.run([str(SCRIPTS / "stop-slapd.sh"), str(self.dir)], check=True, timeout=timeout)
            self.running = False

    def cleanup(self):
        self.stop()
        if self._owned:
            shutil.rmtree(self.dir, ignore_errors=True)

    @property
    def url(self):
        return f"ldap://127.0.0.1:{self.port}/"

    @property
    def ssl_url(self):
        return f"ldaps://127.0.0.1:{self.sslport}/"

    @property
    def ca_file(self):
        """The CA that signed the server's TLS certificate (PEM)."""
        return self.dir / "ca.pem"

    @property
    def root_password(self):
        return (self.dir / "rootpw").read_text().strip()

    def cert_der(self):
        """The DER certificate stored as userCertificate;binary of uid=certuser."""
        return (self.dir / "certuser.der").read_bytes()

    def cert_key(self):
        """The private key of that certificate (PEM)."""
        return self.dir / "certuser.key"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


@pytest.fixture
def slapd():
    """A running test directory, stopped and removed after the test."""
    server = Slapd()
    try:
        yield server.start()
    finally:
        server.cleanup()
