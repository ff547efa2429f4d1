#!/usr/bin/env python3
"""Plays one hostile caller row against a running quellar and measures it.

Runs the row's load on loopback, asks an honest question (a valid GET query)
while the load is on and once it is over, and samples the proxy's memory from
/proc/PID/status: VmRSS before the load, 1 s and 5 s after it ended, and VmHWM
(the peak of the whole process, so each row wants a fresh process). Prints one
JSON object on standard output.

Usage: hostile_load.py ROW --port PORT --pid PID [--hold S] [--slow-seconds S]
Rows:
  a   64 connections without a token, each sending 9 MiB of a 10 MiB POST body
      to /api/v1/query, then holding
  b   the same on a path that is not routed
  c   one tenant: a 10 MiB form body query=label_join(up,"a","b","","",...)
  c4  four of those at once
  d   one tenant: one selector with 300,000 regex matchers in a form body
  e   5,000 connections with a half-sent request header
  f   64 authenticated callers (each with its own token) each holding 9 MiB of
      a 10 MiB form body
  g   64 callers (--callers) ask for a big answer and read nothing for
      --slow-seconds; the honest caller is of another project
  h   7 callers with a garbage token each announce a 10 MiB + 1 form body and send
      nothing; an honest POST (a small form body) is asked meanwhile
  i   150 connections, each a ~1 MB header of 120,000 small fields plus
      Content-Length: 1, no body, no token
  j   one tenant: a 10 MiB form body query=up& then a& 5.2 million times
  j6  six of those at once
  k   40 callers at once, each a GET with a 1 MB URL: query=up& then a& 500,000 times
  l   one tenant: 9 MB of multipart parts (query=up and a million empty parts)
  m   one caller whose token the identity service answers 200 with a 300 MB body
  n   four projects each leave nine 4 MiB answers unread; a fifth project then
      asks for 2 MiB answers one after the other (their times in the note)
  o   one caller asks for an answer whose chunked body never ends (its status
      and time in the note; the peak is what the answer cost)
"""
import hashlib
import argparse
import collections
import http.client
import json
import os
import select
import socket
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from peers.callers import answer_of, status_of  # noqa: E402
from peers.process import status_kib  # noqa: E402

MIB = 1 << 20
BODY_LIMIT = 10 * MIB
HELD_BYTES = 9 * MIB
CHUNK = 256 * 1024

HONEST_HEADERS = {"X-Auth-Token": "honest-token", "Cookie": "session=honest"}
TENANT_HEADER = b"X-Auth-Token: tenant-token\r\nCookie: session=tenant\r\n"
FORM = b"Content-Type: application/x-www-form-urlencoded\r\n"


def mib(kib):
    return round(kib / 1024, 1)


def honest(port, timeout=30.0):
    """The status of an honest GET query, or the name of what went wrong."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/api/v1/query?query=up", headers=HONEST_HEADERS)
        resp = conn.getresponse()
        resp.read()
        return resp.status
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__
    finally:
        conn.close()


class Probe:
    """An honest question asked on a thread of its own, so that it can run during the load."""

    def __init__(self, port):
        self.result = None
        self.seconds = None
        self.thread = threading.Thread(target=self._ask, args=(port,), daemon=True)
        self.thread.start()

    def _ask(self, port):
        start = time.monotonic()
        self.result = honest(port)
        self.seconds = time.monotonic() - start

    def answered(self):
        """"yes" or "no" with the seconds the answer took."""
        self.thread.join()
        return f"{'yes' if self.result == 200 else 'no'} {self.seconds:.1f}s"


class Holder:
    """One connection that sends a request header and part of a body, then holds.

    Sends on a thread of its own, as fast as the proxy reads, until `send` bytes
    of the body are out or it is told to stop; meanwhile reads whatever the
    proxy answers. `settled` is set once the bytes are out, the proxy has not
    taken any for `stall` seconds, or the connection has ended.
    """

    def __init__(self, port, head, send, stall=3.0, sndbuf=None):
        self.sock = socket.socket()
        if sndbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.head = head
        self.send = send
        self.stall = stall
        self.sent = 0
        self.received = b""
        self.ended = None  # "closed" or "reset" when the proxy ended the connection
        self.stalled = False
        self.settled = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            self.ended = "reset"
            return
        if data:
            self.received += data
        else:
            self.ended = "closed"

    def _run(self):
        pending = memoryview(self.head)
        body_left = self.send
        chunk = b"x" * CHUNK
        last_progress = time.monotonic()
        while not self.stop.is_set() and self.ended is None:
            want_write = bool(pending) or body_left > 0
            readable, writable, _ = select.select([self.sock], [self.sock] if want_write else [], [], 0.1)
            if readable:
                self._read()
            if writable and self.ended is None:
                if not pending:
                    n = min(body_left, CHUNK)
                    pending = memoryview(chunk)[:n]
                    body_left -= n
                try:
                    n = self.sock.send(pending)
                except BlockingIOError:
                    n = 0
                except OSError:
                    self.ended = "reset"
                    n = 0
                if n:
                    pending = pending[n:]
                    self.sent += n
                    last_progress = time.monotonic()
                    self.stalled = False
            if want_write and time.monotonic() - last_progress > self.stall:
                self.stalled = True
            if not want_write or self.stalled or self.ended:
                self.settled.set()
        self.settled.set()

    def outcome(self):
        code = status_of(self.received)
        if code is not None:
            return str(code)
        return self.ended or "none"

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def count(outcomes):
    c = collections.Counter(outcomes)
    return " ".join(f"{k}x{n}" for k, n in sorted(c.items()))


def hold_rows(args, heads):
    """Rows a, b, f: callers hold part of a body; the load ends when they go away."""
    callers = len(heads)
    holders = [Holder(args.port, head, HELD_BYTES) for head in heads]
    deadline = time.monotonic() + 60
    for h in holders:
        h.settled.wait(max(0.0, deadline - time.monotonic()))
    probe = Probe(args.port)
    time.sleep(args.hold)
    during = probe.answered()
    outcomes = count(h.outcome() for h in holders)
    stalled = sum(1 for h in holders if h.stalled and h.sent < len(h.head) + HELD_BYTES)
    ended = sum(1 for h in holders if h.ended)
    sent = sum(max(0, h.sent - len(h.head)) for h in holders) / callers / MIB
    for h in holders:
        h.close()
    return during, outcomes, (f"{sent:.1f} MiB of each body sent on average; stalled {stalled}/{callers}; "
                              f"ended by the proxy {ended}/{callers}")


def form_post(body, path="/api/v1/query"):
    return (f"POST {path} HTTP/1.1\r\nHost: quellar\r\nContent-Length: {len(body)}\r\n".encode()
            + TENANT_HEADER + FORM + b"Connection: close\r\n\r\n" + body)


def label_join_body():
    """query=label_join(up,"a","b","","",...) url-encoded, as long as fits in 10 MiB."""
    # commas need no escape in a form value, which is how 10 MiB holds 1.5 million arguments
    head = urllib.parse.quote('label_join(up,"a","b"', safe=",")
    arg = urllib.parse.quote(',""', safe=",")
    tail = urllib.parse.quote(")", safe=",")
    room = BODY_LIMIT - len("query=") - len(head) - len(tail)
    n = room // len(arg)
    return ("query=" + head + arg * n + tail).encode(), n


def matchers_body(n=300_000):
    """query=up{a=~"x",...} with n regex matchers, url-encoded."""
    expr = "up{" + ",".join(['a=~"x"'] * n) + "}"
    return b"query=" + urllib.parse.quote(expr, safe=",").encode()


def expression_rows(args, body, callers, what):
    """Rows c, c4, d: whole requests with a costly expression; the load ends with their answers."""
    request = form_post(body)
    results = [None] * callers

    def one(i):
        results[i] = answer_of(args.port, request)

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(callers)]
    for t in threads:
        t.start()
    probe = Probe(args.port)
    for t in threads:
        t.join()
    during = probe.answered()
    outcomes = count(r[0] for r in results)
    slowest = max(r[1] for r in results)
    return during, outcomes, f"{what}; body {len(body) / MIB:.1f} MiB; answered within {slowest:.1f} s of the send"


def whole_requests(args, request, callers, what):
    """Rows j, j6, k, l, m: complete requests sent at once; the load ends with their answers."""
    results = [None] * callers

    def one(i):
        results[i] = answer_of(args.port, request)

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(callers)]
    for t in threads:
        t.start()
    probe = Probe(args.port)
    for t in threads:
        t.join()
    during = probe.answered()
    slowest = max(r[1] for r in results)
    return during, count(r[0] for r in results), f"{what}; answered within {slowest:.1f} s of the send"


def many_params_body():
    """query=up& then a& until the body is 10 MiB."""
    body = b"query=up&" + b"a&" * ((BODY_LIMIT - 9) // 2)
    return body


def multipart_post(size=9_000_000):
    """query=up as the first part, then parts without headers or content until the body is `size` bytes."""
    first = b'--b\r\nContent-Disposition: form-data; name="query"\r\n\r\nup\r\n'
    empty = b"--b\r\n\r\n\r\n"
    body = first + empty * ((size - len(first) - 7) // len(empty)) + b"--b--\r\n"
    return (b"POST /api/v1/query HTTP/1.1\r\nHost: quellar\r\nContent-Length: %d\r\n" % len(body) + TENANT_HEADER
            + b"Content-Type: multipart/form-data; boundary=b\r\nConnection: close\r\n\r\n" + body), len(body)


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def half_headers(args, callers=5000):
    """Row e: connections that send half a request header and wait."""
    socks = []
    part = b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: quellar\r\nX-Auth-To"
    refused = 0
    for _ in range(callers):
        try:
            s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
            s.sendall(part)
            socks.append(s)
        except OSError:
            refused += 1
    probe = Probe(args.port)
    time.sleep(args.hold)
    during = probe.answered()
    outcomes = []
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(4096)
            code = status_of(data)
            outcomes.append(str(code) if code is not None else ("closed" if not data else "other"))
        except BlockingIOError:
            outcomes.append("none")
        except OSError:
            outcomes.append("reset")
    for s in socks:
        s.close()
    return during, count(outcomes), f"{len(socks)} connected, {refused} failed to connect"


def honest_post(port, timeout=30.0):
    """The status of an honest POST query with a small form body, or what went wrong."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/api/v1/query", body="query=up",
                     headers={**HONEST_HEADERS, "Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        resp.read()
        return resp.status
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__
    finally:
        conn.close()


def announced_bodies(args, callers=7):
    """Row h: garbage-token callers announce the largest kept body and send none of it."""
    head = (b"POST /api/v1/query HTTP/1.1\r\nHost: quellar\r\nContent-Length: %d\r\n" % (BODY_LIMIT + 1)
            + b"X-Auth-Token: garbage\r\nCookie: session=garbage\r\n" + FORM + b"\r\n")
    socks = []
    for _ in range(callers):
        s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        s.sendall(head)
        socks.append(s)
    time.sleep(0.5)
    start = time.monotonic()
    status = honest_post(args.port)
    seconds = time.monotonic() - start
    during = f"{'yes' if status == 200 else 'no'} {seconds:.1f}s"
    time.sleep(args.hold)
    outcomes = []
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(4096)
            code = status_of(data)
            outcomes.append(str(code) if code is not None else ("closed" if not data else "other"))
        except BlockingIOError:
            outcomes.append("none")
        except OSError:
            outcomes.append("reset")
        s.close()
    return during, count(outcomes), f"honest POST: {status} after {seconds:.2f} s"


def fat_headers(args, callers=150, fields=120_000):
    """Row i: many connections send a header of many tiny fields and no body."""
    head = (b"POST /api/v1/query HTTP/1.1\r\nHost: quellar\r\nContent-Length: 1\r\n"
            + b"".join(b"f: %02d\r\n" % (i % 100) for i in range(fields)) + b"\r\n")
    holders = [Holder(args.port, head, 0, stall=3.0) for _ in range(callers)]
    probe = Probe(args.port)
    deadline = time.monotonic() + 60
    for h in holders:
        h.settled.wait(max(0.0, deadline - time.monotonic()))
    during = probe.answered()
    time.sleep(args.hold)
    outcomes = count(h.outcome() for h in holders)
    sent = sum(h.sent for h in holders) / callers / MIB
    for h in holders:
        h.close()
    return during, outcomes, f"header {len(head) / MIB:.2f} MiB; {sent:.2f} MiB of each sent on average"


def slow_readers(args):
    """Row g: callers ask for a big answer and read none of it for a while."""
    callers = args.callers
    request = (b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: quellar\r\n" + TENANT_HEADER + b"\r\n")
    socks = []
    for _ in range(callers):
        s = socket.socket()
        # A small receive window, so that the answer stays with the proxy rather than in our kernel.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        s.connect(("127.0.0.1", args.port))
        s.sendall(request)
        socks.append(s)
    time.sleep(min(5.0, args.slow_seconds / 2))
    probe = Probe(args.port)
    during = probe.answered()
    loaded = status_kib(args.pid, "VmRSS")
    time.sleep(max(0.0, args.slow_seconds - 5.0))
    before_leaving = status_kib(args.pid, "VmRSS")
    # Every caller then reads on a thread of its own, as independent callers do.
    expected = open(args.expect, "rb").read() if args.expect else None
    results = [None] * len(socks)

    def read(i):
        s = socks[i]
        s.settimeout(60.0)
        data, ended, length = bytearray(), False, None
        try:
            while True:
                more = s.recv(1 << 20)
                if not more:
                    ended = True
                    break
                data += more
                if length is None and b"\r\n\r\n" in data:
                    head, _, rest = bytes(data).partition(b"\r\n\r\n")
                    length = next((len(head) + 4 + int(l.split(b":")[1]) for l in head.split(b"\r\n")
                                   if l.lower().startswith(b"content-length:")), -1)
                if length is not None and 0 <= length <= len(data):
                    break
        except socket.timeout:
            pass
        except OSError:
            ended = True
        results[i] = (bytes(data), ended)
        s.close()

    readers = [threading.Thread(target=read, args=(i,), daemon=True) for i in range(len(socks))]
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    outcomes = []
    ended_early = whole = 0
    for data, ended in results:
        code = status_of(data)
        outcomes.append(str(code) if code is not None else "none")
        body = data.partition(b"\r\n\r\n")[2]
        ended_early += 1 if ended and (expected is None or body != expected) else 0
        whole += 1 if expected is not None and body == expected else 0
    identical = f"; {whole}/{callers} whole and identical to the backend's" if expected is not None else ""
    return during, count(outcomes), (
        f"RSS {mib(loaded)} MiB with the answers held, {mib(before_leaving)} MiB at "
        f"{args.slow_seconds:g} s; proxy closed {ended_early}/{callers} before the answer was whole{identical}")


def request_times(port, token, query, count, timeout=120.0):
    """Statuses, seconds and sha256 prefixes of `count` answers asked one after the other."""
    out = []
    for _ in range(count):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        start = time.monotonic()
        try:
            conn.request("GET", "/api/v1/query?query=" + query, headers={"X-Auth-Token": token})
            resp = conn.getresponse()
            body = resp.read()
            out.append((resp.status, time.monotonic() - start, hashlib.sha256(body).hexdigest()[:12], len(body)))
        except (OSError, http.client.HTTPException) as e:
            out.append((type(e).__name__, time.monotonic() - start, "-", 0))
        finally:
            conn.close()
    return out


def stalled_projects(args):
    """Row n: four projects leave nine 4 MiB answers each unread; a fifth asks for 2 MiB answers."""
    socks = []
    for p in range(1, 5):
        for _ in range(9):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.connect(("127.0.0.1", args.port))
            s.sendall(b"GET /api/v1/query?query=big HTTP/1.1\r\nHost: quellar\r\n"
                      b"X-Auth-Token: project-%d\r\nConnection: close\r\n\r\n" % p)
            socks.append(s)
    time.sleep(3)
    probe = Probe(args.port)
    during = probe.answered()
    fifth = request_times(args.port, "project-5", "mid", 5)
    for s in socks:
        s.close()
    times = ", ".join(f"{t:.2f}s" for _, t, _, _ in fifth)
    return during, count(str(st) for st, _, _, _ in fifth), f"fifth project's 2 MiB answers: {times}"


def endless_answer(args):
    """Row o: an answer whose chunked body never ends."""
    during = "-"
    [(status, seconds, _, _)] = request_times(args.port, "tenant-token", "endless", 1, timeout=60.0)
    return during, count([str(status)]), f"endless chunked answer: {status} after {seconds:.1f} s"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("row", choices=["a", "b", "c", "c4", "d", "e", "f", "g", "h", "i", "j", "j6", "k", "l", "m", "n", "o"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--hold", type=float, default=5.0, help="seconds the held rows hold after settling")
    p.add_argument("--slow-seconds", type=float, default=70.0, help="seconds the slow readers read nothing")
    p.add_argument("--callers", type=int, default=64, help="slow readers in row g")
    p.add_argument("--expect", help="row g: the file the backend answers with, to compare every answer with")
    args = p.parse_args()

    idle = status_kib(args.pid, "VmRSS")
    cpu_start = cpu_seconds(args.pid)
    no_token = b"Host: quellar\r\nContent-Length: %d\r\n" % BODY_LIMIT + FORM + b"\r\n"
    row = args.row
    if row == "a":
        during, outcomes, note = hold_rows(args, [b"POST /api/v1/query HTTP/1.1\r\n" + no_token] * 64)
    elif row == "b":
        during, outcomes, note = hold_rows(args, [b"POST /api/v1/nowhere HTTP/1.1\r\n" + no_token] * 64)
    elif row == "f":
        # Each caller with credentials of its own: callers that share them also share one
        # validation, and would wait for the first one's body rather than for room.
        heads = [(b"POST /api/v1/query HTTP/1.1\r\nHost: quellar\r\nContent-Length: %d\r\n" % BODY_LIMIT
                  + b"X-Auth-Token: tenant-%d\r\nCookie: session=tenant\r\n" % i
                  + FORM + b"\r\nquery=up&all_projects=") for i in range(64)]
        during, outcomes, note = hold_rows(args, heads)
    elif row in ("c", "c4"):
        body, n = label_join_body()
        during, outcomes, note = expression_rows(args, body, 4 if row == "c4" else 1,
                                                 f"label_join with {n} arguments")
    elif row == "d":
        during, outcomes, note = expression_rows(args, matchers_body(), 1, "300000 regex matchers")
    elif row == "e":
        during, outcomes, note = half_headers(args)
    elif row == "h":
        during, outcomes, note = announced_bodies(args)
    elif row == "i":
        during, outcomes, note = fat_headers(args)
    elif row in ("j", "j6"):
        body = many_params_body()
        during, outcomes, note = whole_requests(args, form_post(body), 6 if row == "j6" else 1,
                                                f"form body {len(body) / MIB:.1f} MiB of {len(body) // 2} parameters")
    elif row == "k":
        target = b"/api/v1/query?query=up&" + b"a&" * 500_000
        request = b"GET " + target + b" HTTP/1.1\r\nHost: quellar\r\n" + TENANT_HEADER + b"Connection: close\r\n\r\n"
        during, outcomes, note = whole_requests(args, request, 40, f"URL {len(target) / 1e6:.1f} MB")
    elif row == "l":
        request, size = multipart_post()
        during, outcomes, note = whole_requests(args, request, 1, f"multipart body {size / 1e6:.1f} MB")
    elif row == "m":
        request = b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: quellar\r\nX-Auth-Token: huge-1\r\nConnection: close\r\n\r\n"
        during, outcomes, note = whole_requests(args, request, 1, "identity reply of 300 MB")
    elif row == "n":
        during, outcomes, note = stalled_projects(args)
    elif row == "o":
        during, outcomes, note = endless_answer(args)
    else:
        during, outcomes, note = slow_readers(args)

    cpu = cpu_seconds(args.pid) - cpu_start
    time.sleep(1)
    rss1 = status_kib(args.pid, "VmRSS")
    time.sleep(1)
    rss2 = status_kib(args.pid, "VmRSS")
    time.sleep(3)
    rss5 = status_kib(args.pid, "VmRSS")
    after = Probe(args.port).answered()
    peak = status_kib(args.pid, "VmHWM")
    json.dump({"case": row, "idle": mib(idle), "peak": mib(peak), "rss1": mib(rss1), "rss2": mib(rss2), "rss5": mib(rss5),
               "during": during, "after": after, "result": outcomes, "note": note,
               "cpu": round(cpu, 2)}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
