"""XpehloRelay: an aiosmtpd relay for the integration tests that checks every
XPEHLO digest with Python's hmac and records what it receives."""
import collections
import hmac
import threading
from dataclasses import dataclass
from typing import List, Optional

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, syntax

DEFAULT_KEYWORDS = ("PIPELINING", "8BITMIME", "SIZE 10240000")
FIELD_NAMES = ("token", "helo", "host", "transport", "cipher", "bits", "user", "channel", "digest")
DEFAULT_TIMEOUT = 15
# Long enough for an XPEHLO line with every field at its longest.
MAX_LINE = 8192


def _bytes(text):
    """aiosmtpd's text (UTF-8 with surrogate escapes) back to the bytes sent."""
    return None if text is None else text.encode("utf-8", "surrogateescape")


def xpehlo_digest(password, covered):
    """The digest a relay expects after the fields `covered` (bytes)."""
    key = password.encode() if isinstance(password, str) else password
    return hmac.new(key, covered, "md5").hexdigest()


@dataclass
class Xpehlo:
    session: int          # which connection sent it (numbered from 1)
    line: bytes           # everything after "XPEHLO ", as received
    fields: Optional[dict]  # FIELD_NAMES -> str; None when there are fewer than nine
    ok: Optional[bool]    # the digest matched; None when the relay has no password


@dataclass
class Message:
    session: int
    mail_from: bytes
    rcpt_tos: List[bytes]
    mail_options: List[str]
    content: bytes                 # as delivered: dot-stuffing undone
    xpehlo: Optional[Xpehlo]       # the connection's last good XPEHLO, if any


@dataclass
class Command:
    session: int
    verb: str             # upper case
    arg: Optional[bytes]  # as aiosmtpd hands it on (outer blanks stripped)


def parse_xpehlo(line):
    """(fields dict or None, covered bytes or None) of an XPEHLO argument."""
    covered, sep, digest = line.rpartition(b" ")
    parts = covered.split(b" ")
    if not sep or len(parts) < 8:
        return None, None
    # Only the greeting name (the client's own text) may hold spaces: the
    # fields after it are counted from the end.
    values = [parts[0], b" ".join(parts[1:-6]), *parts[-6:], digest]
    return dict(zip(FIELD_NAMES, (v.decode("utf-8", "surrogateescape") for v in values))), covered


class _RelaySMTP(SMTP):
    line_length_limit = MAX_LINE

    def __init__(self, relay, handler, **kwargs):
        self.relay = relay
        self.session_id = relay._new_session()
        self.last_xpehlo = None
        self._greeted = False
        super().__init__(handler, **kwargs)
        # Per connection, not aiosmtpd's class-wide table, and large enough
        # for XPEHLO also after an EHLO.
        self.command_size_limit = MAX_LINE
        self.command_size_limits = collections.defaultdict(lambda: MAX_LINE)
        for verb, method in list(self._smtp_methods.items()):
            self._smtp_methods[verb] = self._recorded(verb, method)

    def _recorded(self, verb, method):
        async def run(arg):
            self.relay._record("commands", Command(self.session_id, verb, _bytes(arg)))
            if not self.relay.greeting_ok and verb != "QUIT":
                await self.push("503 5.5.1 Error: no service here")
                return
            await method(arg)
        return run

    async def push(self, status):
        if not self._greeted:
            # aiosmtpd's first push is its greeting.
            self._greeted = True
            for line in self.relay.greeting_lines:
                await super().push(line)
            return
        await super().push(status)

    @syntax("XPEHLO token helo host transport cipher bits user channel digest")
    async def smtp_XPEHLO(self, arg):
        relay = self.relay
        line = _bytes(arg) or b""
        fields, covered = parse_xpehlo(line)
        if relay.password is None:
            ok = None
        elif fields is None:
            ok = False
        else:
            expected = xpehlo_digest(relay.password, covered).encode()
            ok = hmac.compare_digest(expected, fields["digest"].encode("utf-8", "surrogateescape"))
        record = Xpehlo(self.session_id, line, fields, ok)
        relay._record("xpehlos", record)
        if relay.xpehlo_code is not None:
            await self.push(f"{relay.xpehlo_code} XPEHLO refused")
            return
        self._set_rset_state()
        if ok is False:
            self.session.host_name = None
            self.last_xpehlo = None
            await self.push("535 5.7.0 bad XPEHLO digest")
            return
        # MAIL wants a greeting name; an unchecked line may have no fields.
        self.session.host_name = (fields["helo"] or fields["token"]) if fields else "unchecked"
        self.session.extended_smtp = True
        self.last_xpehlo = record
        lines = [relay.name, *relay.keywords]
        for i, text in enumerate(lines):
            await self.push(("250 " if i == len(lines) - 1 else "250-") + text)


class _Handler:
    def __init__(self, relay):
        self.relay = relay

    async def handle_DATA(self, server, session, envelope):
        self.relay._record("messages", Message(
            session=server.session_id,
            mail_from=_bytes(envelope.mail_from),
            rcpt_tos=[_bytes(r) for r in envelope.rcpt_tos],
            mail_options=list(envelope.mail_options),
            content=bytes(envelope.original_content),
            xpehlo=server.last_xpehlo))
        return "250 2.0.0 Ok"


class _Controller(Controller):
    def __init__(self, relay, host="127.0.0.1", **kwargs):
        self.relay = relay
        super().__init__(_Handler(relay), hostname=host, port=0, **kwargs)

    def factory(self):
        return _RelaySMTP(self.relay, self.handler, **self.SMTP_kwargs)

    def _create_server(self):
        return self._bind()

    async def _bind(self):
        # Port 0: the system picks; the Controller's own check connects to
        # self.port, so it must be the bound one before start() goes on.
        server = await self.loop.create_server(self._factory_invoker, host=self.hostname, port=0)
        self.port = server.sockets[0].getsockname()[1]
        return server


class XpehloRelay:
    """An SMTP relay that checks XPEHLO, on 127.0.0.1 at a port the system picks.

    An aiosmtpd server run by aiosmtpd's Controller in a background thread. It
    speaks ordinary SMTP (EHLO, HELO, MAIL, RCPT, DATA, RSET, NOOP, QUIT as
    aiosmtpd does) and adds the XPEHLO command:

        XPEHLO token helo host transport cipher bits user channel digest

    The digest is HMAC-MD5, keyed with the password, over everything between
    "XPEHLO " and the last space (the first eight fields and the seven spaces
    between them), as 32 lower-case hexadecimal digits; it is checked with
    Python's hmac on the exact bytes received. A good XPEHLO is answered like
    EHLO, with a multi-line 250 reply ("250-<name>", then one line per keyword),
    starts a new mail transaction and lets MAIL follow. A bad one (wrong digest,
    fewer than nine fields) gets "535 5.7.0 bad XPEHLO digest" and leaves the
    connection without a greeting name, so MAIL gets 503 until a good one.

    Arguments:
        password          str or bytes; None: XPEHLO accepted unchecked (ok None)
        keywords          the reply lines after "250-<name>"
        name              the server's name in the greeting and the reply
        greet_code=554    greets with "554 <name> ..." and then answers every
                          command but QUIT with 503
        greeting=[lines]  greets with these lines as they stand (a multi-line
                          "220-..." greeting, for example)
        xpehlo_code=500   answers every XPEHLO (recorded and checked as usual)
                          with "<code> XPEHLO refused"
        data_size_limit   larger messages get 552
        host              the address it listens on (default 127.0.0.1; "::1")

    Everything received is recorded in arrival order and may be read from any
    thread (each property returns a copy):

        xpehlos    [Xpehlo]   every XPEHLO line, good or bad
        messages   [Message]  every message accepted: envelope and content as
                              bytes, dot-stuffing undone, line ends as sent
        commands   [Command]  every command line aiosmtpd dispatched
                              (DATA's content excluded)

    wait_for_messages(n) and wait_for_xpehlos(n) wait on a condition until at
    least n have arrived and return them; when the timeout passes first they
    raise AssertionError showing what did arrive. Connections are numbered
    from 1 (the Controller's own start-up probe is not counted).

        with XpehloRelay(password="secret") as relay:
            ... connect to relay.port ...
            [message] = relay.wait_for_messages(1)
    """

    def __init__(self, password="secret", keywords=DEFAULT_KEYWORDS, name="relay.test",
                 greet_code=220, greeting=None, xpehlo_code=None, data_size_limit=33554432,
                 host="127.0.0.1"):
        self.password = password
        self.keywords = list(keywords)
        self.name = name
        if greeting is None:
            greeting = [f"{greet_code} {name} ESMTP xpehlo-relay" if greet_code == 220
                        else f"{greet_code} {name} no service here"]
        self.greeting_lines = list(greeting)
        self.greeting_ok = self.greeting_lines[-1].startswith("2")
        self.xpehlo_code = xpehlo_code
        self._cond = threading.Condition()
        # Guarded by _cond: the records and the connection counter.
        self._records = {"xpehlos": [], "messages": [], "commands": []}
        self._sessions = 0
        self.host = host
        self._controller = _Controller(self, host=host, server_hostname=name, decode_data=False,
                                       enable_SMTPUTF8=True, data_size_limit=data_size_limit)

    @property
    def port(self):
        return self._controller.port

    @property
    def address(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def start(self):
        self._controller.start()
        # The Controller's own check connection counted as one; the numbers
        # the tests see start at 1 with their first connection.
        with self._cond:
            self._sessions = 0
        return self

    def stop(self):
        self._controller.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _new_session(self):
        with self._cond:
            self._sessions += 1
            return self._sessions

    def _record(self, kind, record):
        with self._cond:
            self._records[kind].append(record)
            self._cond.notify_all()

    def _copy(self, kind):
        with self._cond:
            return list(self._records[kind])

    @property
    def sessions(self):
        """The connections made to the relay so far."""
        with self._cond:
            return self._sessions

    @property
    def xpehlos(self):
        return self._copy("xpehlos")

    @property
    def messages(self):
        return self._copy("messages")

    @property
    def commands(self):
        return self._copy("commands")

    def _wait_for(self, kind, n, timeout):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._records[kind]) >= n, timeout):
                raise AssertionError(f"{len(self._records[kind])} {kind} within {timeout} s, "
                                     f"not {n}: {self._records[kind]}")
            return list(self._records[kind])

    def wait_for_messages(self, n, timeout=DEFAULT_TIMEOUT):
        """The messages once at least n have arrived."""
        return self._wait_for("messages", n, timeout)

    def wait_for_xpehlos(self, n, timeout=DEFAULT_TIMEOUT):
        """The XPEHLO records once at least n have arrived."""
        return self._wait_for("xpehlos", n, timeout)
