"""A refresh (SIGHUP) that changes SmtpRelays: sessions that start afterwards
go to the new relays, a session already relaying finishes on the relay it
has, and each relay's metrics series are there for as long as the process
runs. A new list without a usable relay leaves the running one in place.

The relays are aiosmtpd XpehloRelays, so a message that arrives has passed
the proxy's XPEHLO handshake with that relay.
"""
import smtplib

from conftest import IO_TIMEOUT, LineClient, free_port
from proxy_fixture import PASSWORD, SECTION, refresh_key, start_proxy
from test_metrics import Scrape, delta
from xpehlo_relay import XpehloRelay

# No usable relay is a fatal finding: the whole running configuration stays.
REFUSED_NOTE = r"SmtpProxy\(.*\): refresh not applied: 1 fatal configuration problem, the running configuration stays$"


def refresh_relays(host, run, value):
    """Rewrites SmtpRelays in the running instance's map file and waits for
    the host's SIGHUP refresh; the host's lines from the refresh on."""
    return refresh_key(host, run, "SmtpRelays", value)


def send_mail(port, subject):
    """One message through the proxy; the EHLO reply's first line (the relay's name)."""
    with smtplib.SMTP("127.0.0.1", port, timeout=IO_TIMEOUT) as s:
        code, reply = s.ehlo("client.test")
        assert code == 250
        s.sendmail("a@example.test", ["b@example.test"], f"Subject: {subject}\r\n\r\nbody\r\n")
        return reply.split(b"\n")[0].decode()


def reply(c):
    lines = [c.readline()]
    while lines[-1] is not None and lines[-1][3:4] == "-":
        lines.append(c.readline())
    return lines


def test_new_sessions_take_the_new_relay_while_a_running_one_finishes_on_the_old(host, tmp_path):
    metrics = free_port()
    with XpehloRelay(password=PASSWORD, name="old.test") as old, \
            XpehloRelay(password=PASSWORD, name="new.test") as new:
        run = start_proxy(host, tmp_path, SmtpRelays=old.address, extra=["--metrics", f"127.0.0.1:{metrics}"])
        run.wait_probes_ended()
        service = run.service
        before = Scrape(metrics)
        with LineClient(run.port) as c:
            assert c.readline().startswith("220 ")
            c.send("EHLO client.test")
            assert reply(c)[0] == "250-old.test"
            assert c.command("MAIL FROM:<running@example.test>").startswith("250")
            assert c.command("RCPT TO:<b@example.test>").startswith("250")
            assert c.command("DATA").startswith("354")
            c.sock.sendall(b"Subject: running\r\n\r\nbefore the refresh\r\n")

            refresh_relays(host, run, new.address)
            assert send_mail(run.port, "after") == "new.test"
            [after_refresh] = new.wait_for_messages(1)
            assert b"Subject: after" in after_refresh.content

            # The session that was in DATA goes on with its relay.
            c.sock.sendall(b"after the refresh\r\n.\r\n")
            assert c.readline().startswith("250")
            assert c.command("QUIT").startswith("221")
        [running] = old.wait_for_messages(1)
        assert running.content == b"Subject: running\r\n\r\nbefore the refresh\r\nafter the refresh\r\n"
        assert running.mail_from == b"running@example.test"
        assert len(new.messages) == 1

        # The old relay's series stay (counters do not go back); the new
        # relay has its own from the refresh on.
        after = Scrape(metrics)
        assert delta(before, after, "smtpproxy_relay_sessions_total", service=service, relay=old.address) == 1
        assert after.get("smtpproxy_relay_sessions_total", service=service, relay=new.address) == 1
        assert after.get("smtpproxy_relay_connects_total", service=service, relay=new.address) == 1


def test_a_list_without_a_usable_relay_keeps_the_running_one(host, tmp_path):
    with XpehloRelay(password=PASSWORD, name="old.test") as old:
        run = start_proxy(host, tmp_path, SmtpRelays=old.address)
        mark = refresh_relays(host, run, "smtp://:25 relay.example:notaport")
        host.wait_for_line(REFUSED_NOTE, start=mark)
        run.log.wait_for(REFUSED_NOTE)
        assert send_mail(run.port, "kept") == "old.test"
        old.wait_for_messages(1)
