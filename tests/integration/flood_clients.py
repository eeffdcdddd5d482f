"""Many distinct clients through PROXY v2 headers, each connecting once and
sending QUIT, for the tests of limits that must stay bounded under a flood:

    python3 flood_clients.py PORT FIRST COUNT SOURCE THREADS

Client number n (FIRST <= n < FIRST + COUNT) is 198.18.0.0 + n (the
benchmarking range 198.18.0.0/15 holds 131072 of them). The connections
come from the loopback address SOURCE (a /24 such as 127.0.1.0: thread t
uses SOURCE + t + 1, so that they spread over several addresses' ephemeral
ports). Prints one line: the count of each first line the proxy sent, as
JSON.
"""
import json
import socket
import struct
import sys
import threading

V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"
TIMEOUT = 30


def header(n):
    body = struct.pack("!I", (198 << 24 | 18 << 16) + n) + socket.inet_aton("192.0.2.10") + struct.pack("!HH", 1025, 25)
    return V2_SIG + bytes([0x21, 0x11]) + struct.pack("!H", len(body)) + body


def main():
    port, first, count, source, threads = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4],
                                           int(sys.argv[5]))
    base = source.rsplit(".", 1)[0]
    lines = {}
    errors = []
    lock = threading.Lock()

    def worker(t):
        mine = {}
        try:
            for n in range(first + t, first + count, threads):
                with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                              source_address=(f"{base}.{t + 1}", 0)) as s:
                    s.sendall(header(n) + b"QUIT\r\n")
                    f = s.makefile("rb")
                    line = f.readline().rstrip(b"\r\n").decode("utf-8", "replace")
                    f.read()
                    f.close()
                mine[line[:40]] = mine.get(line[:40], 0) + 1
        except Exception as e:  # noqa: BLE001 (reported in the output)
            errors.append(repr(e))
        with lock:
            for k, v in mine.items():
                lines[k] = lines.get(k, 0) + v

    ts = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for th in ts:
        th.start()
    for th in ts:
        th.join()
    print(json.dumps({"lines": lines, "errors": errors}))


if __name__ == "__main__":
    main()
