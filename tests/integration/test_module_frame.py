"""The SMTP proxy module's frame in the real host: its start-up line in its own
daily log, the refresh on SIGHUP, TLS set up once for two instances, and a clean
exit on SIGTERM (the harness checks exit 0 and, in sanitizer builds, no report)."""
import re
import signal
import time

from conftest import IO_TIMEOUT, LineClient, free_port
from proxy_fixture import MODULE, ModuleLog, start_proxy, write_map_file

BANNER = r"Tarnwell \(Corvalis [^ ]+ \(built [A-Z][a-z]{2} [ 0-9]\d \d{4}\)\)"


def log_file_name():
    return "SmtpProxy_" + time.strftime("%Y%m%d") + ".log"


def test_start_line_refresh_and_exit(host, tmp_path):
    run = start_proxy(host, tmp_path, Banner="configured banner", SmtpRelays="127.0.0.1:1")
    # The built-in banner, not the configured one, names what started.
    run.log.wait_for(rf"^\d{{8}} \d{{6}} {re.escape(run.instance)} {BANNER} started$")
    assert (tmp_path / "log" / log_file_name()).exists()
    assert "configured banner started" not in run.log.text()

    mark = host.mark()
    host.signal(signal.SIGHUP)
    host.wait_for_line(rf"SmtpProxy\({re.escape(run.instance)}\): refreshing config", start=mark)
    host.wait_for_line(rf"SmtpProxy\({re.escape(run.instance)}\): done refreshing config", start=mark)
    host.stop()
    assert re.search(rf"SmtpProxy\({re.escape(run.instance)}\): exiting", host.stderr_text())


def test_refresh_after_the_map_file_was_deleted_keeps_the_running_configuration(host, tmp_path):
    run = start_proxy(host, tmp_path, Banner="configured banner", SmtpRelays="127.0.0.1:1")
    with LineClient(run.port) as c:
        assert c.readline() == "220 ESMTP configured banner"
    (tmp_path / "SmtpProxyAService.cfg").unlink()
    mark = host.mark()
    host.signal(signal.SIGHUP)
    host.wait_for_line(r"refresh not applied: \d+ fatal configuration problems?, the running configuration stays$",
                       start=mark)
    host.wait_for_line(r"done refreshing config", start=mark)
    with LineClient(run.port) as c:
        assert c.readline() == "220 ESMTP configured banner"


def test_two_instances_with_tls_initialise_it_once(host, tmp_path):
    # Both name a certificate that is not there: only the instance that sets
    # TLS up meets it and logs the warning in its own log.
    settings = {"SSLEnable": "yes", "SSLCacheDir": str(tmp_path / "no-db"), "SSLCertNicknames": "nosuch",
                "SmtpProxyPassword": "x", "SmtpRelays": "127.0.0.1:1", "LogLevel": 3}
    instances = []
    for name in ("a", "b"):
        d = tmp_path / name
        (d / "log").mkdir(parents=True)
        values = dict(settings, LogDir=str(d / "log"))
        instances.append((d, write_map_file(d, values)))
    host.start([(MODULE, inst, [free_port()]) for _, inst in instances], log_level=3)
    logs = [ModuleLog(d / "log") for d, _ in instances]
    for log in logs:
        log.wait_for(r" started$")
    assert re.search(r"TLS: ", logs[0].text()), logs[0].text()
    assert "TLS: " not in logs[1].text(), logs[1].text()
    host.stop()
