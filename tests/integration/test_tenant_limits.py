"""What one tenant, or a crowd of anonymous callers, may hold of the peers and of the process,
on the real binary: one project's queries cannot occupy a Prometheus that, like the real one,
runs 20 queries at once; a flood of made-up tokens opens a bounded number of validations; the
hang-ups of callers write a bounded number of records; out of descriptors, connections that
send nothing make way for new callers and the acceptor keeps working."""
import os
import socket
import threading
import time
import unittest

from harness import QUELLAR_BIN, Quellar
from peers.callers import query
from peers.gated_prometheus import QUERIES_AT_ONCE as PROMETHEUS_QUERIES_AT_ONCE, FifoGate, gated_prometheus
from peers.process import descriptors, raise_fd_limit
from peers.session_backend import CountingIdentity, SessionBackend
from peers.stand_in import StandIn, wait_until

QUERIES_PER_PROJECT = 15
VALIDATIONS_IN_FLIGHT = 64


class ProjectShareOfPrometheusTest(unittest.TestCase):
    def setUp(self):
        self.gate = FifoGate(PROMETHEUS_QUERIES_AT_ONCE)
        self.prom = gated_prometheus(self.gate, lambda project: 4.0 if project == "busy" else 0.05)
        self.sessions = SessionBackend()
        self.sessions.member("busy-token", "busy")
        self.sessions.member("quiet-token", "quiet")
        self.q = Quellar(f"--prometheus-address={self.prom.address}", f"--backend-auth-url={self.sessions.url}",
                         "--cache-item-ttl=600")

    def tearDown(self):
        self.q.close()
        self.prom.close()
        self.sessions.close()

    def test_another_project_is_answered_while_one_keeps_40_slow_queries_in_flight(self):
        self.assertEqual(query(self.q.port, "busy-token")[0], 200)  # the identity is cached
        results = []
        callers = [threading.Thread(target=lambda: results.append(query(self.q.port, "busy-token")))
                   for _ in range(40)]
        for t in callers:
            t.start()
        wait_until(lambda: self.gate.inside_of("busy") >= QUERIES_PER_PROJECT, timeout=10,
                   what="the busy project's share in flight")
        time.sleep(0.3)
        status, took = query(self.q.port, "quiet-token")
        self.assertEqual(status, 200)
        self.assertLessEqual(took, 2.0, "the other project waited for the busy one")
        for t in callers:
            t.join()
        self.assertEqual([s for s, _ in results], [200] * 40, "the busy project's queries all answered")
        self.assertLessEqual(self.gate.peak_by["busy"], QUERIES_PER_PROJECT)
        self.assertEqual(self.q.proc.poll(), None)


class AnonymousFloodTest(unittest.TestCase):
    def setUp(self):
        raise_fd_limit()
        self.identity = CountingIdentity(0.3, members={"honest-token": "honest"})
        self.prom = StandIn(lambda rec: (200, [], '{"status":"success"}'))
        self.q = Quellar(f"--prometheus-address={self.prom.address}", f"--backend-auth-url={self.identity.url}")

    def tearDown(self):
        self.q.close()
        self.prom.close()
        self.identity.close()

    def test_made_up_tokens_open_a_bounded_number_of_validations(self):
        callers = 1500
        statuses = []
        peak_fds = [0]
        done = threading.Event()

        def watch_fds():
            while not done.is_set():
                peak_fds[0] = max(peak_fds[0], descriptors(self.q.proc.pid))
                time.sleep(0.05)

        watcher = threading.Thread(target=watch_fds)
        watcher.start()
        threads = [threading.Thread(target=lambda i=i: statuses.append(query(self.q.port, f"made-up-{i}", 120)[0]))
                   for i in range(callers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.set()
        watcher.join()
        print(f"\nflood: {callers} callers, peak validations at the identity service {self.identity.peak}, "
              f"identity connections {self.identity.connections}, peak descriptors {peak_fds[0]}")
        self.assertEqual(self.q.proc.poll(), None)
        self.assertEqual(statuses.count(401), callers, "every made-up token refused")
        self.assertLessEqual(self.identity.peak, VALIDATIONS_IN_FLIGHT)
        status, _ = query(self.q.port, "honest-token")
        self.assertEqual(status, 200, "an honest caller is served after the flood")

    def test_hang_ups_write_a_bounded_number_of_records(self):
        start = time.monotonic()
        for i in range(2000):
            with socket.create_connection(("127.0.0.1", self.q.port), timeout=10) as s:
                s.sendall((f"GET /api/v1/query?query=up HTTP/1.1\r\nHost: q\r\nX-Auth-Token: junk-{i}\r\n\r\n")
                          .encode())
                if i % 4 == 0:
                    time.sleep(0.002)  # now and then the validation has begun
        time.sleep(1.0)
        seconds = time.monotonic() - start
        errors = [l for l in self.q.log_lines() if l.startswith("level=error")]
        print(f"\nhang-ups: 2000 in {seconds:.1f} s, {len(errors)} error records")
        # One a second per kind, and a first one.
        self.assertLessEqual(len(errors), int(seconds) + 2, "records written:\n" + "\n".join(errors[:20]))
        self.assertEqual(self.q.proc.poll(), None)
        status, _ = query(self.q.port, "honest-token")
        self.assertEqual(status, 200)


def sanitized_build():
    try:
        with open(QUELLAR_BIN, "rb") as f:
            data = f.read()
    except OSError:
        return False
    return b"__asan_init" in data or b"__ubsan_handle" in data or b"__tsan_init" in data


# The sanitizers check memory through a pipe of their own, which they cannot open once the
# process has no descriptor left: they then report sound objects as bad and end it.
@unittest.skipIf(sanitized_build(), "sanitizers misreport in a process out of descriptors")
class SilentConnectionsTest(unittest.TestCase):
    def test_out_of_descriptors_silent_connections_make_way_and_the_acceptor_survives(self):
        raise_fd_limit()
        prom = StandIn(lambda rec: (200, [], '{"status":"success"}'))
        sessions = SessionBackend()
        sessions.member("honest-token", "honest")
        q = Quellar(f"--prometheus-address={prom.address}", f"--backend-auth-url={sessions.url}")
        silent = []
        try:
            self.assertEqual(os.system(f"prlimit --pid {q.proc.pid} --nofile=128:128"), 0)
            for _ in range(300):  # more than the process may hold: the rest wait in the backlog
                silent.append(socket.create_connection(("127.0.0.1", q.port), timeout=5))
            # Out of descriptors shows as a full table or, once eviction has run
            # (with many workers it can run through the backlog between two looks),
            # as silent connections the proxy has ended.
            wait_until(lambda: descriptors(q.proc.pid) >= 120 or any(self._closed(s) for s in silent),
                       timeout=10, what="the descriptors filled")
            cpu_before = self._cpu(q.proc.pid)
            status, took = query(q.port, "honest-token", timeout=120)
            time.sleep(1.0)
            cpu = self._cpu(q.proc.pid) - cpu_before
            closed = sum(1 for s in silent if self._closed(s))
            print(f"\nsilent: honest caller answered {status} after {took:.1f} s; {cpu:.2f} s of CPU "
                  f"meanwhile; {closed} of 300 silent connections closed")
            self.assertEqual(status, 200)
            self.assertLessEqual(took, 10.0, "the honest caller waited for the silent ones' idle limit")
            self.assertEqual(q.proc.poll(), None)
            self.assertLess(cpu, 5.0, "the acceptor spun while out of descriptors")
            self.assertGreater(closed, 100, "silent connections made way")
            # What is left of the silent ones still gets its turn: accepted, then ended.
            more = query(q.port, "honest-token", timeout=60)
            self.assertEqual(more[0], 200)
        finally:
            for s in silent:
                s.close()
            q.close()
            prom.close()
            sessions.close()

    @staticmethod
    def _cpu(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def _closed(s):
        s.setblocking(False)
        try:
            return s.recv(1) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True


if __name__ == "__main__":
    unittest.main()
