"""Clients that nobody here wrote, through the proxy with STARTTLS, to a
private Postfix as the relay in the xclient and the proxy dialect: what the
relay holds must be what the client sent.

Covered, in each dialect: a UTF-8 sender and recipient (SMTPUTF8, smtplib),
a mail in BDAT chunks (a raw client: neither smtplib nor swaks sends BDAT), a
20 MB mail (swaks), and a client named in /etc/hosts that a relay with
reject_unknown_client_hostname takes (ClientLookup on). The client connects from 127.0.0.7, so that the relay's
hold line shows it is the client's address that reached Postfix.
"""
import hashlib
import re
import socket
import ssl
import subprocess

import pytest

from conftest import (CLIENT_ADDR, CLIENT_HELO, DIALECTS, DOMAIN, IO_TIMEOUT, client_context, held_message,
                      tls_smtp)

pytestmark = pytest.mark.parametrize("dialect", DIALECTS)


def hold_line(relay, sender):
    return relay.log_wait(rf"hold: END-OF-MESSAGE from \S+: .*from=<{re.escape(sender)}> .*$").group(0)


def test_a_utf8_address_reaches_its_mailbox_unchanged(relay, tls_proxy, nss_certs, dialect):
    run = tls_proxy(relay, dialect)
    sender, rcpt = f"jörg-{dialect}@absender.example", f"пользователь-{dialect}@{DOMAIN}"
    message = f"From: <{sender}>\r\nTo: <{rcpt}>\r\nSubject: grüße\r\n\r\nÜber alles.\r\n".encode()
    with tls_smtp(run.port, nss_certs) as s:
        # The relay's SMTPUTF8 reaches the client through the proxy.
        assert s.has_extn("smtputf8"), s.ehlo_resp
        assert s.sendmail(sender, [rcpt], message, mail_options=["SMTPUTF8"]) == {}
    held = held_message(relay, sender)
    assert [r["address"] for r in held["recipients"]] == [rcpt], held
    line = hold_line(relay, sender)
    assert f"to=<{rcpt}>" in line and f"[{CLIENT_ADDR}]" in line, line


class TlsLineClient:
    """A raw SMTP client that starts TLS, for commands smtplib does not send."""

    def __init__(self, port, nss_certs):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT, source_address=(CLIENT_ADDR, 0))
        self.file = self.sock.makefile("rb")
        assert self.reply()[0].startswith("220")
        self.ehlo()
        self.send(b"STARTTLS\r\n")
        assert self.reply()[0].startswith("220")
        self.file.close()
        self.sock = client_context(nss_certs).wrap_socket(self.sock, server_hostname="localhost")
        self.file = self.sock.makefile("rb")
        self.keywords = self.ehlo()

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        lines = []
        while True:
            line = self.file.readline().decode("utf-8", "replace").rstrip("\r\n")
            assert line, lines
            lines.append(line)
            if line[3:4] != "-":
                return lines

    def ehlo(self):
        self.send(f"EHLO {CLIENT_HELO}\r\n".encode())
        lines = self.reply()
        assert lines[-1].startswith("250 "), lines
        return {line[4:].split(" ")[0].upper() for line in lines[1:]}

    def close(self):
        self.file.close()
        self.sock.close()


def test_a_mail_in_bdat_chunks_arrives_whole(relay, tls_proxy, nss_certs, dialect):
    run = tls_proxy(relay, dialect)
    sender = f"chunks-{dialect}@sender.example"
    chunks = [f"From: <{sender}>\r\nSubject: chunks\r\n\r\nfirst chunk, ".encode(),
              b"second chunk: a line with no dot stuffing\r\n.\r\nand a lone dot above\r\n"]
    c = TlsLineClient(run.port, nss_certs)
    try:
        assert "CHUNKING" in c.keywords, c.keywords
        c.send(f"MAIL FROM:<{sender}>\r\n".encode())
        assert c.reply()[0].startswith("250")
        c.send(f"RCPT TO:<user@{DOMAIN}>\r\n".encode())
        assert c.reply()[0].startswith("250")
        c.send(f"BDAT {len(chunks[0])}\r\n".encode() + chunks[0])
        assert c.reply()[0].startswith("250")
        c.send(f"BDAT {len(chunks[1])} LAST\r\n".encode() + chunks[1])
        assert c.reply()[0].startswith("250")
        c.send(b"QUIT\r\n")
        assert c.reply()[0].startswith("221")
    finally:
        c.close()
    held = held_message(relay, sender)
    body = relay.held_body(held["queue_id"])
    assert b"first chunk, second chunk: a line with no dot stuffing\n.\nand a lone dot above\n" in body, body
    assert f"[{CLIENT_ADDR}]" in hold_line(relay, sender)


def big_mail(path, sender, size=20 * 1000 * 1000):
    """Writes a mail of at least size bytes in CR LF lines, the last one without
    its CR LF (swaks ends the data with CR LF . CR LF); the SHA-256 of its body
    lines as Postfix keeps them (LF ends each)."""
    line = b"".join(bytes([33 + (i * 7) % 94]) for i in range(76))
    body = hashlib.sha256()
    lines = []
    n = 0
    while n < size:
        text = b"%08d " % n + line
        lines.append(text)
        body.update(text + b"\n")
        n += len(text) + 2
    with open(path, "wb") as f:
        f.write(f"From: <{sender}>\r\nTo: <user@{DOMAIN}>\r\nSubject: twenty megabytes\r\n\r\n".encode())
        f.write(b"\r\n".join(lines))
    return body.hexdigest()


def test_a_20_mb_mail_from_swaks_arrives_whole(relay, tls_proxy, nss_certs, tmp_path, dialect):
    run = tls_proxy(relay, dialect)
    sender = f"big-{dialect}@sender.example"
    digest = big_mail(tmp_path / "big.eml", sender)
    r = subprocess.run(["swaks", "--server", f"127.0.0.1:{run.port}", "--local-interface", CLIENT_ADDR,
                        "--helo", CLIENT_HELO, "--from", sender, "--to", f"user@{DOMAIN}",
                        "--tls", "--tls-verify", "--tls-ca-path", str(nss_certs / "ca.pem"),
                        "--data", f"@{tmp_path / 'big.eml'}", "--silent", "2", "--timeout", "120"],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    held = held_message(relay, sender)
    assert held["message_size"] > 20 * 1000 * 1000, held
    # postcat starts the body with the blank line that ends the headers.
    body = relay.held_body(held["queue_id"]).removeprefix(b"\n")
    assert hashlib.sha256(body).hexdigest() == digest, body[-300:]


def test_a_client_named_in_etc_hosts_passes_reject_unknown_client_hostname(
        name_checking_relay, tls_proxy, nss_certs, dialect):
    run = tls_proxy(name_checking_relay, dialect, system_resolver=True, ClientLookup="yes")
    sender = f"named-client-{dialect}@sender.example"
    with tls_smtp(run.port, nss_certs, source="127.0.0.1") as s:
        assert s.sendmail(sender, [f"user@{DOMAIN}"], f"From: <{sender}>\r\n\r\nbody\r\n") == {}
    held_message(name_checking_relay, sender)
    assert "from localhost[127.0.0.1]" in hold_line(name_checking_relay, sender)
