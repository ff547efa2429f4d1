"""A misbehaving backend behind the real binary, driven by two tenants at once.

Each row is one way a backend (or what stands between it and the proxy)
misbehaves. Callers of two projects ask many queries each, every query with a
nonce of its own; the backend echoes what it was asked, so every answer names
the caller it belongs to. No answer may reach another caller. Where the stray
bytes come late, HTTP/1.1 leaves one window (they may arrive only after the
next request has been written on the connection, where nothing tells them
from its answer). A connection carries one project's exchanges only, so the
window can only ever hand a caller an earlier answer of its own project:
those rows assert that no answer of the other project arrives and print how
often the window was hit.
"""
import http.client
import os
import re
import threading
import time
import unittest
import urllib.parse

from harness import Quellar
from peers.session_backend import SessionBackend
from peers.hostile_backend import HostileBackend

TENANTS = (("tok-a", "pA"), ("tok-b", "pB"))
REQUESTS = int(os.environ.get("HYGIENE_REQUESTS", "300"))

# Rows whose every answer must be the caller's own, and what an answer holds.
EXACT = ["plain", "interim_100", "interim_102", "interim_103", "interim_mix", "short_length", "half_close",
         "close_kept_open", "http10", "trailers", "redirect_1xx"]
# Rows whose stray bytes come a little (2 ms) late: the window's rate is reported.
LATE = ["stray", "late_204", "late_304", "short_length_late"]
# A second whole reply that comes this many ms after the reply, and how many queries each
# row asks (a 200 ms stray holds its connection that long).
LATER = {5: REQUESTS, 30: REQUESTS, 200: max(REQUESTS // 5, 20)}


def nonce_of(text):
    found = re.search(r'nonce="(\d+)"', text)
    return found.group(1) if found else None


def other_project(project):
    return next(p for _, p in TENANTS if p != project)


class Outcome:
    def __init__(self):
        self.own = 0          # the caller's own answer
        self.empty = 0        # an empty 200 (the backend's own 204/304)
        self.failed = 0       # 500
        self.foreign = []     # someone else's answer, or one nobody asked for
        self.lock = threading.Lock()

    def add(self, project, n, status, body):
        """Files one answer to query `n` of a caller of `project`."""
        decoded = urllib.parse.unquote_plus(body)
        with self.lock:
            if status == 500:
                self.failed += 1
            elif status == 200 and body == "":
                self.empty += 1
            elif (status == 200 and "unasked" not in body and nonce_of(decoded) == str(n)
                  and f'project_id="{project}"' in decoded):
                self.own += 1
            else:
                self.foreign.append((project, n, status, body[:200]))

    def of_other_project(self):
        """The answers that were not the caller's own and may have been the other project's."""
        return [f for f in self.foreign
                if f'project_id="{f[0]}"' not in urllib.parse.unquote_plus(f[3])
                or f'project_id="{other_project(f[0])}"' in urllib.parse.unquote_plus(f[3])]


def ask(port, row, callers, requests, fresh=False):
    """`requests` queries of `row` from `callers` keep-alive callers, alternating between the tenants.
    With `fresh`, each query comes on a connection of its own, so that both tenants' queries meet
    on every worker of the proxy (each worker has its own backend connections)."""
    outcome = Outcome()
    counter = iter(range(requests))
    counter_lock = threading.Lock()

    def caller(index):
        token, project = TENANTS[index % 2]
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            while True:
                with counter_lock:
                    n = next(counter, None)
                if n is None:
                    return
                if fresh:
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                expr = f'{row}{{nonce="{n}"}}'
                conn.request("GET", "/api/v1/query?" + urllib.parse.urlencode({"query": expr}),
                             headers={"X-Auth-Token": token})
                resp = conn.getresponse()
                outcome.add(project, n, resp.status, resp.read().decode("latin-1"))
        finally:
            conn.close()

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcome


def ask_alternating(port, row, requests, fresh=False):
    """Concurrency 1: one request at a time, the tenants taking turns (`fresh`: each query on a
    connection of its own)."""
    outcome = Outcome()
    conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=30) for _ in TENANTS]
    try:
        for n in range(requests):
            which = n % 2
            if fresh:
                conns[which].close()
                conns[which] = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            (token, project), conn = TENANTS[which], conns[which]
            expr = f'{row}{{nonce="{n}"}}'
            conn.request("GET", "/api/v1/query?" + urllib.parse.urlencode({"query": expr}),
                         headers={"X-Auth-Token": token})
            resp = conn.getresponse()
            outcome.add(project, n, resp.status, resp.read().decode("latin-1"))
    finally:
        for c in conns:
            c.close()
    return outcome


def status_mib(pid, key):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return None


class BackendHygieneTest(unittest.TestCase):
    def setUp(self):
        self.prom = HostileBackend()
        self.sessions = SessionBackend()
        for token, project in TENANTS:
            self.sessions.member(token, project)
        # A sanitizer build keeps freed memory in quarantine, which would count as held.
        self.q = Quellar(f"--prometheus-address={self.prom.address}", f"--backend-auth-url={self.sessions.url}",
                         "--cache-item-ttl=600",
                         env={"ASAN_OPTIONS": (os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0").lstrip(":")})

    def tearDown(self):
        alive = self.q.proc.poll() is None
        self.q.close()
        self.prom.close()
        self.sessions.close()
        self.assertTrue(alive, "quellar ended during the test: " + self.q.stderr()[-2000:])

    def run_row(self, row, concurrency, requests=REQUESTS, fresh=False):
        if concurrency == 1:
            return ask_alternating(self.q.port, row, requests, fresh)
        return ask(self.q.port, row, concurrency, requests, fresh)

    def test_no_answer_reaches_another_caller(self):
        for row in EXACT:
            for concurrency in (1, 8):
                with self.subTest(row=row, concurrency=concurrency):
                    o = self.run_row(row, concurrency)
                    self.assertEqual(o.foreign, [], "answers that went to another caller")
                    self.assertEqual((o.own, o.failed, o.empty), (REQUESTS, 0, 0))

    def test_late_stray_bytes_hit_only_the_window(self):
        for row in LATE:
            for concurrency in (1, 8):
                with self.subTest(row=row, concurrency=concurrency):
                    o = self.run_row(row, concurrency)
                    # Outside the window every answer is the caller's own (an empty one for 204/304).
                    expected_own = row not in ("late_204", "late_304")
                    hits = len(o.foreign) + o.failed + (o.empty if expected_own else o.own)
                    print(f"\n{row} at concurrency {concurrency}: window hit {hits}/{REQUESTS} "
                          f"({len(o.foreign)} answers the project's own earlier or unasked ones, "
                          f"{o.failed} failed)", flush=True)
                    self.assertEqual(o.of_other_project(), [], "answers of the other project")
                    self.assertEqual(len(o.foreign) + o.failed + o.empty + o.own, REQUESTS)

    def test_later_strays_reach_no_other_project(self):
        # Callers that keep their connection to the proxy stay on one of its workers; callers
        # that connect for every query meet the other tenant's queries on every worker.
        for fresh in (False, True):
            for late, requests in LATER.items():
                for concurrency in (1, 8):
                    with self.subTest(late_ms=late, concurrency=concurrency, fresh=fresh):
                        o = self.run_row(f"stray_{late}", concurrency, requests, fresh)
                        other = o.of_other_project()
                        print(f"\nstray {late} ms late at concurrency {concurrency}"
                              f"{', a connection per query' if fresh else ''}: "
                              f"{len(o.foreign) - len(other)}/{requests} answers the project's own earlier "
                              f"or unasked ones, {len(other)} the other project's, {o.failed} failed",
                              flush=True)
                        self.check_later(o, requests)

    def check_later(self, o, requests):
        self.assertEqual(o.of_other_project(), [], "answers of the other project")
        self.assertEqual(o.empty, 0)
        self.assertEqual(len(o.foreign) + o.failed + o.own, requests)

    def test_endless_replies_fail_with_bounded_memory(self):
        idle = status_mib(self.q.proc.pid, "VmRSS")
        for row in ("endless_chunk_line", "endless_trailer", "endless_body"):
            for concurrency in (1, 8):
                with self.subTest(row=row, concurrency=concurrency):
                    started = time.monotonic()
                    asked = 16  # each endless body takes the backend half a second to give up
                    o = self.run_row(row, concurrency, asked)
                    self.assertEqual((o.failed, o.own, o.foreign), (asked, 0, []))
                    print(f"\n{row} at concurrency {concurrency}: {asked} exchanges failed in "
                          f"{time.monotonic() - started:.1f} s", flush=True)
        peak = status_mib(self.q.proc.pid, "VmHWM")
        print(f"\nendless rows: quellar VmRSS {idle:.1f} MiB idle, peak (VmHWM) {peak:.1f} MiB", flush=True)
        # A bounded chunk-size line or trailer costs at most the read room (256 KiB) per
        # exchange; an endless body is what the backend sent before it gave up (4 MiB here).
        self.assertLess(peak, idle + 8 * 4 + 64)


if __name__ == "__main__":
    unittest.main()
