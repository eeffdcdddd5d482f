"""The server side of TLS on an SMTPS port: session resumption, the choice
between an RSA and an ECDSA certificate, the certificates read again at a
refresh, and the TLS policy keys, with clients nobody here wrote (openssl
s_client and Python's ssl).

OpenSSL's clients get a minimal OPENSSL_CONF whose groups put X25519 first
(this machine's system configuration puts P-384 first), so that the key
exchange is the one an ordinary client makes.

Covered: resumption by session ticket on TLS 1.3 and 1.2 and by session ID
on TLS 1.2 (s_client -sess_out/-sess_in and Python's ssl sessions), tickets
turned off; the ECDSA certificate for a client that offers ECDSA and the
RSA one for a client that offers only RSA, with either order of
SSLCertNicknames; a certificate replaced in the database and read again by
SIGHUP while clients keep connecting (new handshakes see the new serial, a
running session keeps its certificate, a nickname that is gone keeps its old
certificate with a log line, no session fails); the policy keys'
effect on what a client can negotiate.
"""
import re
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import IO_TIMEOUT, free_port
from proxy_fixture import PASSWORD, start_proxy
from xpehlo_relay import XpehloRelay

BYE = b"221 2.3.0 Bye received. Goodbye."
OPENSSL_CONF = "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n[sys]\nGroups = X25519:P-256:P-384\n"
ECDSA_SUBJECT = "OU = ECDSA"


@pytest.fixture
def relay():
    with XpehloRelay(password=PASSWORD, name="relay.test") as r:
        yield r


@pytest.fixture
def smtps(host, tmp_path, nss_certs, relay):
    """start(**settings): the module with an SMTPS port on db-dual; its port."""
    def start(**settings):
        port = free_port()
        values = {"SSLEnable": "yes", "SSLCacheDir": str(nss_certs / "db-dual"), "SSLCertNicknames": "server",
                  "SSLPorts": str(port), "SmtpRelays": relay.address}
        values.update(settings)
        start_proxy(host, tmp_path, listens=[port], **values)
        return port
    return start


@pytest.fixture
def s_client(tmp_path, nss_certs):
    """s_client(port, *args): one SMTPS session by openssl s_client that says
    QUIT; its output (the handshake's summary and the server's replies)."""
    conf = tmp_path / "openssl.cnf"
    conf.write_text(OPENSSL_CONF)

    def run(port, *args):
        proc = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile",
                               str(nss_certs / "ca.pem"), "-verify_return_error", "-crlf", "-ign_eof", *args],
                              input=b"QUIT\n", capture_output=True, timeout=IO_TIMEOUT,
                              env={"OPENSSL_CONF": str(conf), "PATH": "/usr/bin:/bin"})
        return proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace")
    return run


def session_summary(out):
    """'New' or 'Reused', and the version, from s_client's summary line."""
    m = re.search(r"^(New|Reused), (TLSv1\.[23]),", out, re.M)
    assert m, out
    return m.group(1), m.group(2)


VERSIONS = {"TLSv1.3": "-tls1_3", "TLSv1.2": "-tls1_2"}


@pytest.mark.parametrize("version,ticket", [("TLSv1.3", True), ("TLSv1.2", True), ("TLSv1.2", False)],
                         ids=["tls1.3 ticket", "tls1.2 ticket", "tls1.2 session id"])
def test_s_client_resumes(smtps, s_client, tmp_path, version, ticket):
    port = smtps()
    sess = tmp_path / "session.pem"
    args = [VERSIONS[version]] + ([] if ticket else ["-no_ticket"])
    first = s_client(port, *args, "-sess_out", str(sess))
    assert session_summary(first) == ("New", version)
    assert "221 2.3.0" in first, first
    # The server gave a ticket, or (TLS 1.2 without one) a session ID only.
    assert ("TLS session ticket lifetime hint" in first) == ticket, first
    second = s_client(port, *args, "-sess_in", str(sess))
    assert session_summary(second) == ("Reused", version), second
    assert "221 2.3.0" in second, second


def smtps_session(port, ctx, session=None):
    """One SMTPS session with Python's ssl: greeting, QUIT. (ssl socket
    closed, its session, whether it was resumed, the peer's serial)."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
            f = tls.makefile("rb")
            assert f.readline().startswith(b"220 "), "no greeting"
            tls.sendall(b"QUIT\r\n")
            assert f.readline().rstrip(b"\r\n") == BYE
            # TLS 1.3's ticket came after the handshake, with the greeting.
            return tls.session, tls.session_reused, tls.getpeercert()["serialNumber"]


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2], ids=["tls1.3", "tls1.2"])
def test_python_ssl_resumes_across_the_threads(smtps, nss_certs, version):
    # Four dispatcher threads; a new session goes to the one with the fewest
    # sessions, so each connection left open (waiting for its handshake)
    # sends the next resumption to another thread. The session cache and
    # the ticket keys are the whole process's.
    port = smtps(threads=4)
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    ctx.minimum_version = ctx.maximum_version = version
    session, reused, _ = smtps_session(port, ctx)
    assert not reused and session is not None
    held = []
    try:
        for _ in range(4):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT))
            _, reused, _ = smtps_session(port, ctx, session)
            assert reused
    finally:
        for s in held:
            s.close()


def test_tickets_off_leaves_session_ids(smtps, s_client, tmp_path):
    # TLS 1.2 still resumes, by session ID; TLS 1.3 resumes only by ticket,
    # so s_client gets no session to write.
    port = smtps(SSLSessionTickets="no")
    sess = tmp_path / "session.pem"
    first = s_client(port, "-tls1_2", "-sess_out", str(sess))
    assert "TLS session ticket lifetime hint" not in first, first
    assert session_summary(s_client(port, "-tls1_2", "-sess_in", str(sess))) == ("Reused", "TLSv1.2")
    sess13 = tmp_path / "session13.pem"
    first = s_client(port, "-tls1_3", "-sess_out", str(sess13))
    assert session_summary(first) == ("New", "TLSv1.3") and "221 2.3.0" in first, first
    assert not sess13.exists()


@pytest.mark.parametrize("version,ticket", [("TLSv1.3", True), ("TLSv1.2", True), ("TLSv1.2", False)],
                         ids=["tls1.3 ticket", "tls1.2 ticket", "tls1.2 session id"])
def test_sessions_resume_across_a_refresh(host, smtps, s_client, tmp_path, version, ticket):
    # A refresh reads the certificates again; the session cache and the
    # ticket keys stay, so clients do not all fall back to full handshakes.
    port = smtps(SSLCertNicknames=["server", "server-ec"])
    sess = tmp_path / "session.pem"
    args = [VERSIONS[version]] + ([] if ticket else ["-no_ticket"])
    assert session_summary(s_client(port, *args, "-sess_out", str(sess))) == ("New", version)
    mark = host.mark()
    host.signal(signal.SIGHUP)
    host.wait_for_line(r"done refreshing config", start=mark)
    second = s_client(port, *args, "-sess_in", str(sess))
    assert session_summary(second) == ("Reused", version), second
    assert "221 2.3.0" in second, second


def test_ticket_keys_rotate(smtps, s_client, tmp_path):
    # Each key seals new tickets for 2 s and opens them for 4 s more: a
    # ticket opens for at least 4 s and at most 6 s after it was issued,
    # across a rotation.
    port = smtps(SSLEngine="openssl", SSLTicketKeyLifetime=2)
    for version in VERSIONS.values():
        sess = tmp_path / f"session{version}.pem"
        assert session_summary(s_client(port, version, "-sess_out", str(sess)))[0] == "New"
        time.sleep(2.5)
        out = s_client(port, version, "-sess_in", str(sess), "-msg")
        assert session_summary(out)[0] == "Reused", out
        # Opened with an older key: a TLS 1.2 client gets a new ticket in
        # the resuming handshake (TLS 1.3 gets new ones after every handshake).
        assert "NewSessionTicket" in out, out
        time.sleep(6.5)
        out = s_client(port, version, "-sess_in", str(sess))
        assert session_summary(out)[0] == "New", out
        assert "221 2.3.0" in out, out


RSA_ONLY = "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:RSA+SHA256"


@pytest.mark.parametrize("nicknames", [["server", "server-ec"], ["server-ec", "server"]], ids=["rsa first", "ec first"])
@pytest.mark.parametrize("version", ["TLSv1.3", "TLSv1.2"])
def test_the_best_certificate_the_client_supports(smtps, s_client, nicknames, version):
    port = smtps(SSLCertNicknames=nicknames)
    out = s_client(port, VERSIONS[version])
    assert re.search(r"^subject=.*" + ECDSA_SUBJECT, out, re.M), out
    assert "Peer signature type: ECDSA" in out, out
    out = s_client(port, VERSIONS[version], "-sigalgs", RSA_ONLY)
    assert re.search(r"^subject=", out, re.M) and not re.search(r"^subject=.*" + ECDSA_SUBJECT, out, re.M), out
    assert "Peer signature type: RSA-PSS" in out, out
    assert session_summary(out)[1] == version


def renew_certificate(certs, db, nickname, subject, section):
    """Replaces nickname's certificate and key in the NSS database db by new
    ones of the same subject from the test CA, as an ACME renewal does; the
    new serial as Python's ssl writes it."""
    work = db.parent / "renew"
    work.mkdir(exist_ok=True)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, timeout=60, cwd=work)
    (work / "ext.cnf").write_text(f"[{section}]\nbasicConstraints = CA:FALSE\n"
                                  "keyUsage = critical, digitalSignature, keyEncipherment\n"
                                  "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:localhost, IP:127.0.0.1\n")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "new.key", "-out", "new.csr", "-subj", subject)
    run("openssl", "x509", "-req", "-in", "new.csr", "-CA", str(certs / "ca.pem"), "-CAkey", str(certs / "ca.key"),
        "-set_serial", "0x7e57ab1e", "-days", "30", "-extfile", "ext.cnf", "-extensions", section, "-out", "new.pem")
    run("openssl", "pkcs12", "-export", "-in", "new.pem", "-inkey", "new.key", "-name", nickname, "-passout",
        "pass:renew", "-out", "new.p12")
    run("certutil", "-D", "-d", f"sql:{db}", "-n", nickname)
    run("pk12util", "-i", "new.p12", "-d", f"sql:{db}", "-W", "renew")
    return "7E57AB1E"


class Load:
    """Clients that make SMTPS sessions one after another until stopped; every
    session's (start time, serial) and every failure."""

    def __init__(self, port, ctx, clients=4):
        self.port, self.ctx = port, ctx
        self.seen, self.failures = [], []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._run) for _ in range(clients)]

    def _run(self):
        while not self.stopping.is_set():
            started = time.monotonic()
            try:
                _, _, serial = smtps_session(self.port, self.ctx)
                with self.lock:
                    self.seen.append((started, serial))
            except Exception as e:  # noqa: BLE001 -- every failure is the test's finding
                with self.lock:
                    self.failures.append(repr(e))

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(IO_TIMEOUT)

    def wait_for_serial(self, serial, after):
        deadline = time.monotonic() + IO_TIMEOUT
        while time.monotonic() < deadline:
            with self.lock:
                if any(s == serial and t >= after for t, s in self.seen):
                    return
            time.sleep(0.05)
        raise AssertionError(f"no handshake with serial {serial}")


def test_sighup_reads_a_renewed_certificate_under_load(host, smtps, s_client, nss_certs, tmp_path):
    # A copy of the database of the test's own, renewed while clients connect.
    db = tmp_path / "db"
    shutil.copytree(nss_certs / "db-dual", db)
    port = smtps(SSLCacheDir=str(db), SSLCertNicknames=["server", "server-ec"], threads=4)
    ctx = ssl.create_default_context(cafile=str(nss_certs / "ca.pem"))
    ctx.set_ciphers("ECDHE-RSA-AES128-GCM-SHA256")  # TLS 1.2: the RSA certificate
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    old_serial = smtps_session(port, ctx)[2]
    # A session that runs across the refresh keeps its certificate.
    running = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT),
                              server_hostname="localhost")
    running_file = running.makefile("rb")
    assert running_file.readline().startswith(b"220 ")
    with Load(port, ctx) as load:
        time.sleep(0.5)
        new_serial = renew_certificate(nss_certs, db, "server", "/O=Smtpproxy Tests/CN=localhost", "server")
        # The ECDSA certificate goes from the database: it keeps serving.
        subprocess.run(["certutil", "-D", "-d", f"sql:{db}", "-n", "server-ec"], check=True, timeout=60)
        mark = host.mark()
        refreshed = time.monotonic()
        host.signal(signal.SIGHUP)
        host.wait_for_line(r"done refreshing config", start=mark)
        load.wait_for_serial(new_serial, refreshed)
        time.sleep(0.5)
    assert load.failures == [], load.failures[:5]
    assert old_serial != new_serial
    # Once a handshake saw the new certificate, every later one did.
    first_new = min(t for t, s in load.seen if s == new_serial)
    assert all(s == new_serial for t, s in load.seen if t > first_new + 0.2), load.seen
    running.sendall(b"QUIT\r\n")
    assert running_file.readline().rstrip(b"\r\n") == BYE
    assert running.getpeercert()["serialNumber"] == old_serial
    running.close()
    log = (tmp_path / "log")
    text = "\n".join(p.read_text() for p in log.glob("SmtpProxy_*.log"))
    # NSS may still hold the deleted certificate itself, not its key.
    assert re.search(r'TLS: no (certificate with nickname|private key for certificate) "server-ec"; the certificate '
                     r"read before stays$", text, re.M), text
    out = s_client(port, "-tls1_3")
    assert re.search(r"^subject=.*" + ECDSA_SUBJECT, out, re.M), out


def negotiated(out):
    """(version, cipher, key exchange group) of an s_client run; None when
    the handshake failed."""
    m = re.search(r"^New, (TLSv1\.[23]), Cipher is (\S+)$", out, re.M)
    if not m or m.group(2) == "(NONE)":
        return None
    group = re.search(r"^(?:Server|Peer) Temp Key: (?:ECDH, )?([^,]+),", out, re.M)
    return m.group(1), m.group(2), group.group(1) if group else None


ONLY_AES256 = {"SSLCiphers": "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"}
# settings, s_client arguments, what is negotiated (None: the handshake fails).
POLICY_CASES = {
    "default: tls 1.2 and x25519": ({}, ["-tls1_2"], ("TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519")),
    "default: tls 1.3": ({}, ["-tls1_3"], ("TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519")),
    "tls 1.3 minimum refuses tls 1.2": ({"SSLMinVersion": "TLSv1.3"}, ["-tls1_2"], None),
    "tls 1.3 minimum takes tls 1.3": ({"SSLMinVersion": "TLSv1.3"}, ["-tls1_3"],
                                      ("TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519")),
    "ciphers: the one allowed": (ONLY_AES256, ["-tls1_2"], ("TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384", "X25519")),
    "ciphers: another refused": (ONLY_AES256, ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256:"
                                              "ECDHE-RSA-AES128-GCM-SHA256"], None),
    # The server picks among the allowed suites in the library's order, not the list's.
    "ciphers: the server's order": ({"SSLCiphers": "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 "
                                                   "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
                                    ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"],
                                    ("TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519")),
    "ciphers: tls 1.3 keeps its own": (ONLY_AES256, ["-tls1_3"], ("TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519")),
    # The client's key share is X25519; the server asks again for P-256.
    "groups: p-256 only": ({"SSLGroups": "P-256"}, ["-tls1_3", "-groups", "X25519:P-256"],
                           ("TLSv1.3", "TLS_AES_128_GCM_SHA256", "prime256v1")),
    # TLS 1.2 ties an ECDSA certificate to the client's groups: without
    # P-256 among them the RSA certificate serves.
    "groups: p-384 for tls 1.2": ({"SSLGroups": "P-384 X25519"}, ["-tls1_2", "-groups", "X25519:P-384"],
                                  ("TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", "secp384r1")),
    "groups: none in common": ({"SSLGroups": "P-384"}, ["-tls1_3", "-groups", "X25519"], None),
}


@pytest.mark.parametrize("case", POLICY_CASES.keys())
def test_policy_keys_decide_what_a_client_negotiates(smtps, s_client, case):
    settings, args, want = POLICY_CASES[case]
    port = smtps(SSLCertNicknames=["server", "server-ec"], **settings)
    out = s_client(port, *args)
    assert negotiated(out) == want, out
    if want is not None:
        assert "221 2.3.0" in out, out
