"""Virtual domains in the host as built: the listening address picks the
domain whose settings a session runs with (here its TCPAccess), another
address runs with the configuration's, and a refresh on SIGHUP reads the
virtual-domain file again for the sessions that follow. 127.0.0.1 and
127.0.0.2 are both loopback addresses on Linux."""
import re
import signal

from conftest import LineClient, free_port
from proxy_fixture import SESSION_END, start_proxy

DENIED = "550 5.7.1 Access denied"
BYE = "221 2.3.0 Bye received. Goodbye."


def greeting_on(run, addr, port):
    """The first line a client on addr:port reads, and that session's log."""
    with LineClient(port, addr=addr) as c:
        line = c.readline()
        if line.startswith("220 "):
            assert c.command("QUIT") == BYE
        session = run.log.session(c.local_address)
        session.wait_for(SESSION_END)
    return line, session


def write_domains(path, port, access):
    path.write_text(f"vdmap dom2 127.0.0.2:{port}\n"
                    f'dom2:TCPAccess "{access}"\n'
                    "dom2:VDomain two.example\n"
                    # an address of this domain that nothing listens on
                    "dom3:IP 127.0.0.3\n")


def test_the_listening_address_picks_the_domains_settings(host, tmp_path):
    port = free_port()
    vd_file = tmp_path / "vdomains.txt"
    write_domains(vd_file, port, "-ALL: 127.0.0.1")
    run = start_proxy(host, tmp_path, listens=[f"127.0.0.1:{port}", f"127.0.0.2:{port}"],
                      VirtualDomainFile=str(vd_file), TCPAccess="+ALL: 127.0.0.1",
                      SmtpRelays=f"127.0.0.1:{free_port()}")
    line, session = greeting_on(run, "127.0.0.2", port)
    assert line == DENIED
    # Said at the spawn, before the session has its identity.
    run.log.wait_for(rf"Info: found VirtualDomain two\.example for server port 127\.0\.0\.2:{port}$")
    session.wait_for("session virtual domain two.example$")

    line, session = greeting_on(run, "127.0.0.1", port)
    assert line.startswith("220 ESMTP ")
    assert f"for server port 127.0.0.1:{port}" not in run.log.text()

    # The new file counts for sessions after the refresh.
    write_domains(vd_file, port, "+ALL: 127.0.0.1")
    mark = host.mark()
    host.signal(signal.SIGHUP)
    host.wait_for_line(r"done refreshing config", start=mark)
    line, _ = greeting_on(run, "127.0.0.2", port)
    assert line.startswith("220 ESMTP ")


def test_an_unreadable_file_is_logged_and_the_configuration_applies(host, tmp_path):
    port = free_port()
    missing = tmp_path / "absent.txt"
    run = start_proxy(host, tmp_path, listens=[f"127.0.0.2:{port}"], VirtualDomainFile=str(missing),
                      TCPAccess="-ALL: 127.0.0.1", SmtpRelays=f"127.0.0.1:{free_port()}")
    run.log.wait_for(rf"Virtual Domain file {re.escape(str(missing))} could not be opened: No such file or directory$")
    line, _ = greeting_on(run, "127.0.0.2", port)
    assert line == DENIED
