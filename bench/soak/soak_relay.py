#!/usr/bin/python3
"""The soak's relays: several small asyncio SMTP servers in one process that
answer XPEHLO (checking its HMAC-MD5 digest), take mail and record the soak id
of every message they accept, each with a misbehaviour of its own.

  soak_relay.py --password SECRET --arrivals FILE --seed N RELAY...

RELAY is name:port[:key=value,...] with the keys
  die    chance that a session is aborted (no reply, connection dropped) while
         the message body comes in
  hang   chance that a session is accepted and never greeted (at most
         `hangmax` such sessions at once, default 2)
  greet  chance that a session is greeted with 554 (then 503 to all but QUIT)

A message is recorded, one line "relay-name id" in the arrivals file, before
its 250 is written; the 250 names the id ("250 2.0.0 Ok: queued as ID"), so a
sender can tell its own reply from someone else's. The header X-Soak-Sum
carries the CRC-32 of the body as sent; a message whose body does not match
is recorded as "relay-name id corrupt".

Standard input takes one command a line; each is answered on standard output
with one JSON line once done:
  stop NAME    stop listening (connects are refused); open sessions get 421 at
               their next command (at once when idle), a message under way
               is finished first, hung sessions are closed
  start NAME   listen again on the same port (nothing when it listens)
  quit         stop every relay; the answer carries every relay's counters
"""
import argparse
import asyncio
import hmac
import json
import os
import random
import socket
import sys
import zlib

MAX_LINE = 16384
READY_KEYWORDS = ("PIPELINING", "8BITMIME", "SIZE 52428800")


def parse_relay(text):
    name, port, *rest = text.split(":")
    opts = {"die": 0.0, "hang": 0.0, "greet": 0.0, "hangmax": 2}
    for item in (rest[0].split(",") if rest and rest[0] else []):
        key, value = item.split("=")
        if key not in opts:
            raise SystemExit(f"soak_relay: unknown key {key!r} in {text!r}")
        opts[key] = type(opts[key])(value)
    return name, int(port), opts


def soak_fields(body):
    """(id, crc text) from the X-Soak-Id and X-Soak-Sum headers of a message,
    and the body after the header block."""
    head, _, rest = body.partition(b"\r\n\r\n")
    sid = crc = None
    for line in head.split(b"\r\n"):
        if line.startswith(b"X-Soak-Id: "):
            sid = line[11:].decode("ascii", "replace")
        elif line.startswith(b"X-Soak-Sum: "):
            crc = line[12:].decode("ascii", "replace")
    return sid, crc, rest


class Stopping(Exception):
    pass


class Session:
    def __init__(self, relay, reader, writer):
        self.relay = relay
        self.reader = reader
        self.writer = writer
        self.generation = relay.generation
        self.idle = False    # waiting for a command: a stop may end it at once
        self.hung = False

    async def line(self):
        self.idle = True
        try:
            raw = await self.reader.readuntil(b"\r\n")
        finally:
            self.idle = False
        if self.relay.stopped_since(self.generation):
            raise Stopping()
        return raw[:-2]

    def send(self, text):
        self.writer.write(text.encode() + b"\r\n")


class Relay:
    def __init__(self, name, port, opts, password, arrivals_fd, rng):
        self.name = name
        self.port = port
        self.opts = opts
        self.password = password.encode()
        self.arrivals_fd = arrivals_fd
        self.rng = rng
        self.server = None
        self.generation = 0      # bumped by every stop
        self.sessions = set()    # (Session, task) of open sessions
        self.hung_now = 0
        self.counts = dict.fromkeys(("sessions", "hung", "greeted_554", "died_mid_data", "messages",
                                     "corrupt", "without_id", "bad_digest", "no_xpehlo",
                                     "closed_by_stop", "stops", "restart_failures"), 0)

    def stopped_since(self, generation):
        return self.generation != generation

    async def start(self):
        if self.server:
            return True
        for attempt in range(50):
            try:
                self.server = await asyncio.start_server(self.accept, "127.0.0.1", self.port,
                                                         reuse_address=True, limit=MAX_LINE, backlog=512)
                return True
            except OSError:
                # The port was taken meanwhile (rare: it lies outside the
                # ephemeral range); try again shortly.
                self.counts["restart_failures"] += 1
                await asyncio.sleep(0.1)
        return False

    async def stop(self):
        self.counts["stops"] += 1
        self.generation += 1
        if self.server:
            self.server.close()
            self.server = None
        for session, task in list(self.sessions):
            if session.hung or session.idle:
                task.cancel()

    async def accept(self, reader, writer):
        session = Session(self, reader, writer)
        entry = (session, asyncio.current_task())
        self.sessions.add(entry)
        self.counts["sessions"] += 1
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            await self.serve(session)
        except asyncio.CancelledError:
            # Stopped while idle or hung: what a shutting-down server says.
            self.counts["closed_by_stop"] += 1
            if not session.hung:
                session.send("421 4.3.2 shutting down")
        except Stopping:
            self.counts["closed_by_stop"] += 1
            session.send("421 4.3.2 shutting down")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            pass
        finally:
            if session.hung:
                self.hung_now -= 1
            self.sessions.discard(entry)
            try:
                writer.close()
            except Exception:
                pass

    async def serve(self, s):
        o, rng = self.opts, self.rng
        if self.hung_now < o["hangmax"] and rng.random() < o["hang"]:
            self.counts["hung"] += 1
            self.hung_now += 1
            s.hung = True
            while await s.reader.read(65536):
                pass
            return
        if rng.random() < o["greet"]:
            self.counts["greeted_554"] += 1
            s.send(f"554 {self.name}.soak no service here")
            while (line := await s.line()).upper() != b"QUIT":
                s.send("503 5.5.1 no service here")
            s.send("221 2.0.0 bye")
            return
        die = rng.random() < o["die"]
        s.send(f"220 {self.name}.soak ESMTP soak relay")
        greeted = False
        while True:
            line = await s.line()
            verb = line.split(b" ", 1)[0].upper()
            if verb == b"XPEHLO":
                if self.digest_ok(line[7:]):
                    greeted = True
                    self.ehlo_reply(s)
                else:
                    self.counts["bad_digest"] += 1
                    s.send("535 5.7.0 bad XPEHLO digest")
            elif verb in (b"EHLO", b"HELO"):
                self.counts["no_xpehlo"] += 1
                greeted = True
                self.ehlo_reply(s)
            elif verb in (b"MAIL", b"RCPT"):
                s.send("250 2.1.0 Ok" if greeted else "503 5.5.1 send XPEHLO first")
            elif verb == b"DATA":
                if not greeted:
                    s.send("503 5.5.1 send XPEHLO first")
                    continue
                s.send("354 End data with <CR><LF>.<CR><LF>")
                await self.data(s, die)
            elif verb in (b"RSET", b"NOOP"):
                s.send("250 2.0.0 Ok")
            elif verb == b"QUIT":
                s.send("221 2.0.0 Bye")
                await s.writer.drain()
                return
            else:
                s.send("500 5.5.2 command not recognized")

    def ehlo_reply(self, s):
        lines = [f"{self.name}.soak", *READY_KEYWORDS]
        for i, text in enumerate(lines):
            s.send(("250 " if i == len(lines) - 1 else "250-") + text)

    def digest_ok(self, arg):
        covered, sep, digest = arg.rpartition(b" ")
        if not sep or covered.count(b" ") < 7:
            return False
        expected = hmac.new(self.password, covered, "md5").hexdigest().encode()
        return hmac.compare_digest(expected, digest)

    async def data(self, s, die):
        lines = []
        while True:
            raw = await s.reader.readuntil(b"\r\n")
            if raw == b".\r\n":
                break
            lines.append(raw[1:] if raw.startswith(b".") else raw)
            if die and len(lines) >= 3:
                # Gone in the middle of the body: nothing recorded, no reply.
                self.counts["died_mid_data"] += 1
                s.writer.transport.abort()
                raise ConnectionAbortedError()
        body = b"".join(lines)
        sid, crc, rest = soak_fields(body)
        if sid is None:
            self.counts["without_id"] += 1
            s.send("250 2.0.0 Ok: queued without an id")
            return
        self.counts["messages"] += 1
        mark = ""
        if crc != f"{zlib.crc32(rest):08x}":
            self.counts["corrupt"] += 1
            mark = " corrupt"
        os.write(self.arrivals_fd, f"{self.name} {sid}{mark}\n".encode())
        s.send(f"250 2.0.0 Ok: queued as {sid}")


async def control(relays):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    by_name = {r.name: r for r in relays}
    print(json.dumps({"ready": [r.name for r in relays]}), flush=True)
    while line := await reader.readline():
        cmd, *args = line.decode().split()
        if cmd == "quit":
            break
        relay = by_name[args[0]]
        ok = await relay.start() if cmd == "start" else (await relay.stop(), True)[1]
        print(json.dumps({"done": cmd, "relay": relay.name, "ok": ok}), flush=True)
    for r in relays:
        await r.stop()
    await asyncio.sleep(0.2)
    print(json.dumps({"counts": {r.name: r.counts for r in relays}}), flush=True)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--password", required=True)
    p.add_argument("--arrivals", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("relays", nargs="+")
    args = p.parse_args()
    fd = os.open(args.arrivals, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    rng = random.Random(args.seed)
    relays = [Relay(*parse_relay(arg), args.password, fd, rng) for arg in args.relays]
    for r in relays:
        if not await r.start():
            raise SystemExit(f"soak_relay: cannot listen on 127.0.0.1:{r.port}")
    await control(relays)
    os.close(fd)


if __name__ == "__main__":
    asyncio.run(main())
