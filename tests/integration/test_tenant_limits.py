"""What one tenant, or a crowd of anonymous callers, may hold of the peers and of the process,
on the real binary: one project's queries cannot occupy a Prometheus that, like the real one,
runs 20 queries at once; a flood of made-up tokens opens a bounded number of validations; the
hang-ups of callers write a bounded number of records; out of descriptors, connections that
send nothing make way for new callers and the acceptor keeps working."""
import os
import re
import resource
import socket
import threading
import time
import unittest
import urllib.parse

from harness import QUELLAR_BIN, Quellar, SessionBackend, StandIn, wait_until

PROMETHEUS_QUERIES_AT_ONCE = 20  # Prometheus's --query.max-concurrency default
QUERIES_PER_PROJECT = 15
VALIDATIONS_IN_FLIGHT = 64


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class FifoGate:
    """At most `slots` holders at once, served in arrival order, as Prometheus's query gate."""

    def __init__(self, slots):
        self.slots = slots
        self.cond = threading.Condition()
        self.next_ticket = 0
        self.serving = 0  # tickets below this may enter
        self.inside = 0
        self.inside_by = {}
        self.peak_by = {}

    def __enter__(self):
        return self

    def run(self, who, seconds):
        with self.cond:
            ticket = self.next_ticket
            self.next_ticket += 1
            self.cond.wait_for(lambda: ticket == self.serving and self.inside < self.slots)
            self.serving += 1
            self.inside += 1
            self.inside_by[who] = self.inside_by.get(who, 0) + 1
            self.peak_by[who] = max(self.peak_by.get(who, 0), self.inside_by[who])
            self.cond.notify_all()
        time.sleep(seconds)
        with self.cond:
            self.inside -= 1
            self.inside_by[who] -= 1
            self.cond.notify_all()

    def inside_of(self, who):
        with self.cond:
            return self.inside_by.get(who, 0)


def gated_prometheus(gate, seconds_of):
    """A Prometheus whose queries pass `gate`, each taking `seconds_of(project)`."""

    def respond(rec):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(rec.path).query).get("query", [""])[0]
        found = re.search(r'project_id="([^"]*)"', query)
        project = found.group(1) if found else ""
        gate.run(project, seconds_of(project))
        return 200, [("Content-Type", "application/json")], '{"status":"success","data":{}}'

    prom = StandIn(respond)
    # Room for every connection a burst opens at once: a full backlog would
    # drop connections, and their retries cost a second each.
    prom.server.socket.listen(1024)
    return prom


def query(port, token, timeout=60):
    """One query on its own connection: (status, seconds taken)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall((f"GET /api/v1/query?query=up HTTP/1.1\r\nHost: q\r\nX-Auth-Token: {token}\r\n"
                   "Connection: close\r\n\r\n").encode())
        answer = b""
        try:
            while more := s.recv(65536):
                answer += more
        except OSError:
            pass
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    return status, time.monotonic() - start


class CountingIdentity:
    """A session backend that answers validations after `delay` (401 unless a member's),
    counting the validations it has at once (from a request's arrival to its answer) and the
    connections."""

    def __init__(self, delay, members=()):
        self.delay = delay
        self.members = dict(members)
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/whoami"
        self.lock = threading.Lock()
        self.open = 0
        self.asked = 0
        self.peak = 0
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.open += 1
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(30)
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                head, data = data.split(b"\r\n\r\n", 1)
                token = re.search(rb"(?im)^x-auth-token: *(\S*)", head)
                project = self.members.get(token.group(1).decode() if token else "")
                with self.lock:
                    self.asked += 1
                    self.peak = max(self.peak, self.asked)
                time.sleep(self.delay)
                with self.lock:
                    self.asked -= 1
                if project:
                    body = ('{"project_id":"%s"}' % project).encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                 + str(len(body)).encode() + b"\r\n\r\n" + body)
                else:
                    conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass
        finally:
            conn.close()
            with self.lock:
                self.open -= 1

    def close(self):
        self.listener.close()


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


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
        self.assertLessEqual(len(errors), int(seconds) + 2)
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
            wait_until(lambda: descriptors(q.proc.pid) >= 120, timeout=10, what="the descriptors filled")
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
