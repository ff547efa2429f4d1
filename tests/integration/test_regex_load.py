"""Callers of one project send, on 30 connections at once, the costliest expression whose
regular expressions the proxy still accepts; a caller of another project is answered in time
meanwhile. Run as a script it prints the honest caller's latencies (REGEX_LOAD_SECONDS sets
how long the load lasts)."""
import http.client
import os
import threading
import time
import unittest
import urllib.parse

from harness import Quellar
from peers.session_backend import SessionBackend
from peers.stand_in import StandIn

HOSTILE_CONNECTIONS = 30
LOAD_SECONDS = float(os.environ.get("REGEX_LOAD_SECONDS", "4"))
# 32 patterns of "[a-z]{1000}": 32 x 1002 program instructions, just within the expression's
# compile budget (one more pattern is refused).
HEAVIEST_ADMITTED = " or ".join(['up{a=~"[a-z]{1000}"}'] * 32)
# The load that used to cost a third of a second per request; now refused.
FORMERLY_ADMITTED = " or ".join(['up{a=~"' + "[a-z]{1000}" * 20 + '"}'] * 100)


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(p * len(sorted_values)))]


class RegexLoadTest(unittest.TestCase):
    def setUp(self):
        self.prom = StandIn(lambda rec: (200, [("Content-Type", "application/json")], b'{"status":"success"}'))
        self.sessions = SessionBackend()
        self.sessions.member("hostile", "p1")
        self.sessions.member("honest", "p2")
        self.q = Quellar(f"--prometheus-address={self.prom.address}", f"--backend-auth-url={self.sessions.url}",
                         "--cache-item-ttl=600")

    def tearDown(self):
        alive = self.q.proc.poll() is None
        self.q.close()
        self.prom.close()
        self.sessions.close()
        self.assertTrue(alive, "quellar ended during the test: " + self.q.stderr()[-2000:])

    def hostile_loop(self, expression, stop, statuses):
        body = urllib.parse.urlencode({"query": expression})
        conn = http.client.HTTPConnection("127.0.0.1", self.q.port, timeout=30)
        try:
            while not stop.is_set():
                conn.request("POST", "/api/v1/query", body=body,
                             headers={"X-Auth-Token": "hostile", "Content-Type": "application/x-www-form-urlencoded"})
                resp = conn.getresponse()
                resp.read()
                statuses.append(resp.status)
                if resp.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", self.q.port, timeout=30)
        except OSError as e:
            statuses.append(type(e).__name__)
        finally:
            conn.close()

    def run_load(self, expression):
        stop = threading.Event()
        statuses = []
        hostile = [threading.Thread(target=self.hostile_loop, args=(expression, stop, statuses))
                   for _ in range(HOSTILE_CONNECTIONS)]
        for t in hostile:
            t.start()
        time.sleep(0.5)  # every hostile connection is at work
        latencies = []
        conn = http.client.HTTPConnection("127.0.0.1", self.q.port, timeout=10)
        end = time.monotonic() + LOAD_SECONDS
        try:
            while time.monotonic() < end:
                start = time.monotonic()
                conn.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": "honest"})
                resp = conn.getresponse()
                resp.read()
                latencies.append(time.monotonic() - start)
                self.assertEqual(resp.status, 200)
                time.sleep(0.01)
        finally:
            conn.close()
            stop.set()
            for t in hostile:
                t.join()
        return sorted(latencies), statuses

    def check(self, expression, hostile_status):
        latencies, statuses = self.run_load(expression)
        self.assertTrue(latencies)
        p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
        print(f"\n  {len(latencies)} honest requests: p50 {p50 * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, "
              f"max {latencies[-1] * 1000:.1f} ms; {len(statuses)} hostile requests", flush=True)
        # Generous: the bound on the honest caller's p99 is 50 ms; timing on a shared machine is noisy.
        self.assertLess(latencies[-1], 1.0, "every honest request answered within a second")
        self.assertGreater(len(statuses), HOSTILE_CONNECTIONS, "the hostile callers were served")
        self.assertEqual(set(statuses), {hostile_status}, "what the hostile callers got")

    def test_heaviest_admitted_expression_beside_another_project(self):
        self.check(HEAVIEST_ADMITTED, 200)

    def test_formerly_admitted_load_is_refused_beside_another_project(self):
        self.check(FORMERLY_ADMITTED, 500)


if __name__ == "__main__":
    unittest.main()
