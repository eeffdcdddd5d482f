"""LogTarget stderr: the module's lines go to the host's standard error, one
per event, each behind the syslog priority journald reads ("<3>" failures,
"<6>" sessions, "<7>" details), then the instance name; no time stamp and no
file, and LogDir need not exist."""
import re

from conftest import LineClient
from proxy_fixture import PASSWORD, SESSION_END, SID, start_proxy
from xpehlo_relay import XpehloRelay


def test_a_sessions_lines_reach_the_hosts_stderr_with_their_priorities(host, tmp_path):
    missing = tmp_path / "no-log-dir"
    with XpehloRelay(password=PASSWORD) as relay:
        run = start_proxy(host, tmp_path, SmtpRelays=relay.address, LogTarget="stderr", LogDir=str(missing))
        host.wait_listening()
        head = "^<(?P<prio>[0-9])>" + re.escape(run.instance) + " "
        host.wait_for_line(head + r".* started$")
        with LineClient(run.port) as c:
            assert c.readline().startswith("220 ")
            c.send("EHLO client.test")
            while not c.readline().startswith("250 "):
                pass
            assert c.command("QUIT").startswith("221 ")
            start = host.wait_for_line(head + rf"({SID}) session start, client IP {re.escape(c.local_address)}, ")
        sid = re.escape(start.group(2))
        end = host.wait_for_line(head + sid + " " + SESSION_END)
        assert end.group("how") == "quit"
        host.stop()

    session = [line for line in host.lines() if re.search(sid, line)]
    prios = {}
    for line in session:
        m = re.match(head + sid + " ", line)
        assert m, f"not a priority, the instance and the session: {line!r}"
        prios.setdefault(m.group("prio"), []).append(line)
    # Start and end at level 2, the steps between at level 3 (LogLevel 9).
    assert start.group("prio") == end.group("prio") == "6"
    assert "7" in prios, session
    assert set(prios) <= {"3", "6", "7"}, session
    assert re.search(head.replace("(?P<prio>[0-9])", "3") + r".* started$", host.stderr_text(), re.M)
    assert not missing.exists()
