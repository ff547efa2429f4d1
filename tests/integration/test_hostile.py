"""Hostile callers on the real binary: each row is what such a caller does, and an honest caller
(a valid GET query with credentials of its own) must be answered while it happens and afterwards."""
import hashlib
import os
import socket
import threading
import time
import unittest
import urllib.parse

from harness import Quellar
from peers.answer_backend import AnswerBackend
from peers.callers import Caller, WholeRequest
from peers.process import status_kib
from peers.session_backend import SessionBackend
from peers.stand_in import StandIn

MIB = 1 << 20
BODY_LIMIT = 10 * MIB
HELD = 9 * MIB
BIG_ANSWER = b'{"status":"success","data":"' + b"x" * (8 * MIB) + b'"}'


def head(method, path, token=None, length=BODY_LIMIT, form=True, extra=b""):
    lines = [f"{method} {path} HTTP/1.1", "Host: quellar", f"Content-Length: {length}"]
    if token is not None:
        lines += [f"X-Auth-Token: {token}", f"Cookie: session=s-{token}"]
    if form:
        lines.append("Content-Type: application/x-www-form-urlencoded")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + extra


# all_projects is never forwarded, so a long value of it makes a big body that is still valid
FORM_START = b"query=up&all_projects="


def form_head(token):
    """The head of a valid 10 MiB form POST whose body goes on with filler bytes."""
    return head("POST", "/api/v1/query", token, extra=FORM_START)


def wide_form(expression):
    # commas need no escape in a form value, which is how 10 MiB holds 1.5 million arguments
    body = b"query=" + urllib.parse.quote(expression, safe=",").encode()
    assert len(body) <= BODY_LIMIT, len(body)
    return head("POST", "/api/v1/query", "tenant", length=len(body)) + body


class HostileCallersTest(unittest.TestCase):
    def setUp(self):
        def prometheus(rec):
            body = BIG_ANSWER if "big" in rec.path else b'{"status":"success"}'
            return 200, [("Content-Type", "application/json")], body

        self.prom = StandIn(prometheus)
        self.backend = StandIn(lambda rec: (200, [("Content-Type", "application/json")], '{"project_id":"p1"}'))
        self.q = Quellar(f"--prometheus-address={self.prom.address}",
                         f"--backend-auth-url=http://{self.backend.address}/whoami", "--cache-item-ttl=60")
        self.open = []

    def tearDown(self):
        for c in self.open:
            c.close()
        exit_status = self.q.proc.poll()
        self.q.close()
        self.prom.close()
        self.backend.close()
        self.assertIsNone(exit_status, "quellar ended during the test: " + self.q.stderr()[-2000:])

    def caller(self, head_bytes, **kwargs):
        c = Caller(self.q.port, head_bytes, **kwargs)
        self.open.append(c)
        return c

    def assert_honest_answered(self, when):
        status, _, _ = self.q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": "honest"},
                                      timeout=10)
        self.assertEqual(status, 200, f"an honest caller {when}")

    # --- rows: start() begins the load, finish(state) ends it and checks the hostile outcome

    def partial_bodies(self, method, path, token, count, status):
        def start():
            callers = [self.caller(head(method, path, token)) for _ in range(count)]
            for c in callers:
                c.push(HELD)
            return callers

        def finish(callers):
            # answered from the head alone: the last MiB of each body is never sent
            deadline = time.monotonic() + 5
            for c in callers:
                self.assertEqual(c.answer(max(0.1, deadline - time.monotonic())), status)
                c.close()

        return start, finish

    def held_form_body(self):
        def start():
            c = self.caller(form_head("tenant"))
            c.push(HELD)
            return c

        def finish(c):
            self.assertTrue(c.push(BODY_LIMIT - len(FORM_START) - HELD, stall=10))
            self.assertEqual(c.answer(), 200)

        return start, finish

    def wide_expression(self, expression):
        def start():
            return self.prom.count(), WholeRequest(self.q.port, wide_form(expression))

        def finish(state):
            forwarded_before, request = state
            self.assertEqual(request.wait(), 500)
            # the honest caller's queries are forwarded meanwhile, and no other
            forwarded = [r.path for r in self.prom.requests[forwarded_before:]]
            self.assertEqual([p for p in forwarded if "query=up%7Bproject_id" not in p], [], "nothing is forwarded")

        return start, finish

    def half_headers(self, count):
        def start():
            callers = []
            for _ in range(count):
                c = self.caller(b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: quellar\r\nX-Auth-To")
                callers.append(c)
            return callers

        def finish(callers):
            for c in callers:
                c.close()

        return start, finish

    def announced_bodies(self, count):
        def start():
            # the largest body kept, announced under a token nobody validates, and never sent
            return [self.caller(head("POST", "/api/v1/query", "garbage", length=BODY_LIMIT + 1)) for _ in range(count)]

        def finish(callers):
            started = time.monotonic()
            status, _, _ = self.q.request("POST", "/api/v1/query", body="query=up", timeout=10,
                                          headers={"X-Auth-Token": "honest",
                                                   "Content-Type": "application/x-www-form-urlencoded"})
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - started, 2.0, "an honest POST beside bodies that never come")
            for c in callers:
                c.close()

        return start, finish

    def fat_headers(self, count, fields):
        header = (b"POST /api/v1/query HTTP/1.1\r\nHost: quellar\r\nContent-Length: 1\r\n"
                  + b"".join(b"f: %02d\r\n" % (i % 100) for i in range(fields)) + b"\r\n")

        def send(results, i):
            try:
                with socket.create_connection(("127.0.0.1", self.q.port), timeout=10) as s:
                    try:
                        s.sendall(header)
                    except OSError:
                        pass  # refused before the header was whole: the answer came first
                    data = s.recv(65536)
                    results[i] = int(data.split()[1]) if data.startswith(b"HTTP/") else "ended"
            except OSError:
                results[i] = "ended"

        def start():
            results = [None] * count
            threads = [threading.Thread(target=send, args=(results, i), daemon=True) for i in range(count)]
            for t in threads:
                t.start()
            return results, threads

        def finish(state):
            results, threads = state
            for t in threads:
                t.join()
            # refused from its first fields; never a 401 after the whole header was parsed
            self.assertEqual(set(results) - {"ended"}, {431})

        return start, finish

    def slow_reader(self):
        def start():
            c = self.caller(b"GET /api/v1/query?query=big HTTP/1.1\r\nHost: quellar\r\n"
                            b"X-Auth-Token: tenant\r\nConnection: close\r\n\r\n", rcvbuf=64 * 1024)
            time.sleep(0.5)  # the answer is with the proxy, which cannot hand it over
            return c

        def finish(c):
            status, body = c.read_all()
            self.assertEqual((status, len(body)), (200, len(BIG_ANSWER)))

        return start, finish

    def test_rows(self):
        rows = [
            ("8 callers without a token, each 9 MiB into a 10 MiB POST body",
             self.partial_bodies("POST", "/api/v1/query", None, 8, 401)),
            ("8 such callers on a path that is not routed",
             self.partial_bodies("POST", "/api/v1/elsewhere", None, 8, 404)),
            ("2 such callers with an empty token",
             self.partial_bodies("POST", "/api/v1/query", "", 2, 401)),
            ("2 such callers with a method that is not allowed",
             self.partial_bodies("PUT", "/api/v1/query", "tenant", 2, 405)),
            ("2 such callers on a path that is redirected",
             self.partial_bodies("POST", "/api/v1/query/", "tenant", 2, 307)),
            ("an authenticated caller holding 9 MiB of a 10 MiB form body", self.held_form_body()),
            ("a 10 MiB form body label_join(up,\"a\",\"b\",\"\",\"\",...)",
             self.wide_expression('label_join(up,"a","b"' + ',""' * 1_490_000 + ")")),
            ("one selector with 300,000 regex matchers",
             self.wide_expression("up{" + ",".join(['a=~"x"'] * 300_000) + "}")),
            ("200 connections with a half-sent request header", self.half_headers(200)),
            ("a caller that reads nothing of an 8 MiB answer", self.slow_reader()),
            ("7 callers with a garbage token announce a 10 MiB + 1 form body and send nothing",
             self.announced_bodies(7)),
            ("150 connections, each a ~1 MB header of 120,000 fields and Content-Length: 1, no token",
             self.fat_headers(150, 120_000)),
        ]
        for what, (start, finish) in rows:
            with self.subTest(what):
                state = start()
                self.assert_honest_answered("during the load")
                finish(state)
                self.assert_honest_answered("after the load")

    def test_a_caller_that_goes_away_while_waiting_for_the_budget_frees_its_place(self):
        # 8 callers, each holding 9 MiB of a 10 MiB form body, need more than the proxy buffers
        # for bodies at once: the first ones are read, the later ones wait, in arrival order.
        callers, read = [], []
        for i in range(8):  # one after the other, so that the order of arrival is known
            callers.append(self.caller(form_head(f"t{i}")))
            read.append(callers[-1].push(HELD))
        served = read.count(True)
        self.assertGreater(served, 0)
        self.assertEqual(read, [True] * served + [False] * (8 - served), "bodies are read in arrival order")
        latecomer = self.caller(form_head("late"))
        self.assertFalse(latecomer.push(HELD), "a body that arrives while others wait, waits too")

        self.assert_honest_answered("while bodies wait")
        # a body that will not be read needs no room: it is refused from its head at once
        bodiless = self.caller(head("POST", "/api/v1/query", None))
        bodiless.push(HELD)
        self.assertEqual(bodiless.answer(), 401)

        # The waiters ahead of the latecomer go away; once the served bodies are whole and
        # answered, the latecomer is read.
        for c in callers[served:]:
            c.abort()
        rest = BODY_LIMIT - len(FORM_START) - HELD
        for c in callers[:served]:
            self.assertTrue(c.push(rest))
            self.assertEqual(c.answer(), 200)
        self.assertTrue(latecomer.push(HELD, stall=10), "the latecomer is read once room is free")
        self.assertTrue(latecomer.push(rest, stall=10),
                        "the latecomer's connection ended" if latecomer.ended else
                        "the proxy took none of the latecomer's rest for 10 s")
        self.assertEqual(latecomer.answer(), 200)

        # Nothing of the departed waiters is left holding room: as many bodies as before are read.
        for i in range(served):
            self.assertTrue(self.caller(form_head(f"again{i}")).push(HELD))
        self.assert_honest_answered("after the load")



def rss_mib(pid, key):
    return status_kib(pid, key) / 1024


class HeldMemoryCase(unittest.TestCase):
    """A proxy in front of `self.prom` and `self.sessions`, set by the subclass's setUp, whose
    held memory the test reads; it must still be running when the test ends."""

    def start_quellar(self):
        # A sanitizer build keeps freed memory in quarantine, which would count as held.
        asan = (os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0").lstrip(":")
        self.q = Quellar(f"--prometheus-address={self.prom.address}", f"--backend-auth-url={self.sessions.url}",
                         "--cache-item-ttl=600", env={"ASAN_OPTIONS": asan})
        self.callers = []

    def tearDown(self):
        for c in self.callers:
            c.close()
        alive = self.q.proc.poll() is None
        self.q.close()
        self.prom.close()
        self.sessions.close()
        self.assertTrue(alive, "quellar ended during the test: " + self.q.stderr()[-2000:])


class StalledReadersOfBigAnswersTest(HeldMemoryCase):
    """Callers of one project ask for big answers and read nothing; a caller of another project
    is answered meanwhile, the proxy holds only a bounded part of the answers, and every stalled
    caller gets its whole answer once it reads."""

    STALLED = 64
    ANSWER = b'{"status":"success","data":"' + bytes(ord("a") + i % 26 for i in range(4 * MIB)) + b'"}'

    def setUp(self):
        answer = self.ANSWER
        self.prom = StandIn(lambda rec: (200, [("Content-Type", "application/json")],
                                         answer if "big" in rec.path else b'{"status":"success"}'))
        self.sessions = SessionBackend()
        self.sessions.member("stalling", "p1")
        self.sessions.member("honest", "p2")
        self.start_quellar()

    def test_stalled_readers_leave_room_for_another_project(self):
        self.assertEqual(self.q.request("GET", "/api/v1/query?query=up", {"X-Auth-Token": "honest"})[0], 200)
        idle = rss_mib(self.q.proc.pid, "VmRSS")
        for _ in range(self.STALLED):
            self.callers.append(Caller(self.q.port, b"GET /api/v1/query?query=big HTTP/1.1\r\nHost: quellar\r\n"
                                       b"X-Auth-Token: stalling\r\nConnection: close\r\n\r\n", rcvbuf=64 * 1024))
        time.sleep(3)  # the answers the proxy takes are with it now, the rest wait at the backend

        status, _, _ = self.q.request("GET", "/api/v1/query?query=up", {"X-Auth-Token": "honest"}, timeout=10)
        self.assertEqual(status, 200, "a caller of another project is answered during the load")
        held = rss_mib(self.q.proc.pid, "VmHWM") - idle
        # Without the budget the proxy would hold all 64 answers (256 MiB); with it, one
        # project's share (32 MiB) and the one answer allowed beyond the budget.
        self.assertLess(held, 96, "MiB the proxy took on for the stalled answers")

        # Each caller reads on a thread of its own, as independent callers do: an answer
        # that waits for room gets it as the answers before it are taken.
        results = [None] * len(self.callers)

        def read(i):
            try:
                results[i] = self.callers[i].read_all(timeout=60)
            except OSError as e:
                results[i] = (type(e).__name__, b"")

        readers = [threading.Thread(target=read, args=(i,)) for i in range(len(self.callers))]
        for r in readers:
            r.start()
        for r in readers:
            r.join()
        for i, (status, body) in enumerate(results):
            self.assertEqual(status, 200, f"stalled caller {i}")
            self.assertTrue(body == self.ANSWER, f"stalled caller {i} got {len(body)} bytes, not its answer")
        self.assertEqual(self.q.request("GET", "/api/v1/query?query=up", {"X-Auth-Token": "honest"})[0], 200)


def ask(port, token, query, rcvbuf=None):
    """A raw connection that has asked for `query` with Connection: close and reads nothing yet."""
    c = Caller(port, b"GET /api/v1/query?query=%s HTTP/1.1\r\nHost: quellar\r\nX-Auth-Token: %s\r\n"
               b"Connection: close\r\n\r\n" % (query.encode(), token.encode()), rcvbuf=rcvbuf)
    return c


class AnswerBudgetBetweenProjectsTest(HeldMemoryCase):
    """The answer budget between projects whose callers leave answers unread or take them a few
    KiB at a time, and answers the backend never ends or makes larger than the whole budget."""

    def setUp(self):
        self.prom = AnswerBackend()
        self.sessions = SessionBackend()
        for p in range(1, 6):
            self.sessions.member(f"t{p}", f"p{p}")
        self.start_quellar()

    def timed(self, token, query, timeout=30):
        started = time.monotonic()
        status, _, body = self.q.request("GET", f"/api/v1/query?query={query}", {"X-Auth-Token": token},
                                         timeout=timeout)
        return status, body, time.monotonic() - started

    def test_four_projects_leaving_answers_unread_do_not_keep_a_fifth_waiting(self):
        for p in range(1, 5):
            self.callers += [ask(self.q.port, f"t{p}", "big", rcvbuf=64 * 1024) for _ in range(9)]
        time.sleep(3)  # the budget is full of their answers: each project's share
        for i in range(3):
            status, body, seconds = self.timed("t5", "mid")
            self.assertEqual((status, body == AnswerBackend.answer("mid")), (200, True), f"answer {i} of the fifth project")
            self.assertLessEqual(seconds, 2.0, f"answer {i} of the fifth project")

    def test_a_caller_that_takes_a_few_kib_every_few_seconds_loses_its_room(self):
        # Three trickle readers of 16 MiB answers (more than the kernel takes off the proxy's
        # hands) hold their project's share; another answer of the project waits until they
        # lose their room.
        trickles = [ask(self.q.port, "t1", "large", rcvbuf=64 * 1024) for _ in range(3)]
        self.callers += trickles
        outcome = {}

        def trickle(i, c):
            c.sock.settimeout(30)
            got, started, cut = 0, time.monotonic(), "ended"
            try:
                while more := c.sock.recv(4096):
                    got += len(more)
                    time.sleep(2)
            except ConnectionResetError:
                cut = True
            except OSError as e:
                cut = type(e).__name__
            outcome[i] = (got, time.monotonic() - started, cut)

        threads = [threading.Thread(target=trickle, args=(i, c), daemon=True) for i, c in enumerate(trickles)]
        for t in threads:
            t.start()
        time.sleep(1)
        status, body, seconds = self.timed("t1", "big", timeout=60)
        self.assertEqual((status, body == AnswerBackend.answer("big")), (200, True))
        for t in threads:
            t.join(240)
        self.assertEqual(len(outcome), 3, "every trickle reader lost its connection")
        for i, (got, held, cut) in outcome.items():
            self.assertIs(cut, True, f"trickle reader {i} was reset, not {cut} after {held:.1f} s with {got} bytes")
            self.assertLess(got, len(AnswerBackend.answer("large")) // 4, f"trickle reader {i}")
            # Each is cut about 12 s after its answer began to be sent; the later ones waited
            # for room first, as their project's share held the earlier ones, and each still
            # reads what its receive buffer held before it sees the reset.
            self.assertLess(held, 200, f"trickle reader {i}")
        print(f"\ntrickle readers cut after {min(o[1] for o in outcome.values()):.1f}-"
              f"{max(o[1] for o in outcome.values()):.1f} s; their project's next answer took {seconds:.1f} s",
              flush=True)

    def test_an_endless_answer_fails_and_one_larger_than_the_budget_arrives_whole(self):
        idle = rss_mib(self.q.proc.pid, "VmRSS")
        status, _, seconds = self.timed("t1", "endless", timeout=120)
        self.assertEqual(status, 500, "an answer that never ends fails its exchange")
        self.assertEqual(self.timed("t2", "up")[0], 200, "another caller is answered after it")
        status, body, _ = self.timed("t1", "huge", timeout=120)
        self.assertEqual(status, 200)
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(AnswerBackend.answer("huge")).hexdigest())
        peak = rss_mib(self.q.proc.pid, "VmHWM")
        print(f"\nendless answer failed after {seconds:.1f} s; peak (VmHWM) {peak:.0f} MiB, idle {idle:.0f} MiB",
              flush=True)
        # The budget (128 MiB) plus one answer at the ceiling (256 MiB), and the 160 MiB answer
        # once more on its way out of the handler, are well within this.
        self.assertLess(peak - idle, 128 + 256 + 160 + 64)


if __name__ == "__main__":
    unittest.main()
