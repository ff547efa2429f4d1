"""Callers that come and go on the real binary: a new connection for every request, callers
that hang up in the middle of an answer, after pipelining, or while their connection is idle.
The process must stay up, answer every caller that stays, and keep no connection of a caller
that has gone."""
import os
import socket
import struct
import threading
import time
import unittest

from harness import Quellar
from peers.raw_listener import RawListener, read_head
from peers.stand_in import StandIn, wait_until

MIB = 1 << 20
BIG_ANSWER = b'{"status":"success","data":"' + b"x" * (8 * MIB) + b'"}'
# Enough requests to have crashed an unsound event loop many times over; sized so that the
# sanitizer build runs them in about a minute.
CHURN_REQUESTS = int(os.environ.get("QUELLAR_CHURN_REQUESTS", "12000"))
CONCURRENCY = 8


def request(path, token=None, close=True):
    lines = [f"GET {path} HTTP/1.1", "Host: quellar"]
    if token is not None:
        lines.append(f"X-Auth-Token: {token}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def exchange_closing(port, data):
    """Sends a request on a new connection and reads until the proxy closes it: the status."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        answer = b""
        while more := s.recv(65536):
            answer += more
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else answer[:80]


def hard_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def close_wait_count(port):
    """Sockets of `port` in CLOSE-WAIT: the caller closed, the proxy did not."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "08":
                    count += 1
    return count


class SilentBackend(RawListener):
    """A Prometheus that reads each request and never answers; it notes when each of its
    connections got a request and when the proxy closed it."""

    def __init__(self):
        self.asked = []  # monotonic times
        self.closed = []
        self.lock = threading.Lock()
        super().__init__()

    def serve(self, conn):
        try:
            if read_head(conn) is None:
                return
            with self.lock:
                self.asked.append(time.monotonic())
            while conn.recv(65536):
                pass
        except OSError:
            pass
        finally:
            with self.lock:
                self.closed.append(time.monotonic())
            conn.close()


class HangupsTest(unittest.TestCase):
    def start(self, prometheus_address):
        self.backend = StandIn(lambda rec: (200, [("Content-Type", "application/json")], '{"project_id":"p1"}'))
        self.q = Quellar(f"--prometheus-address={prometheus_address}",
                         f"--backend-auth-url=http://{self.backend.address}/whoami", "--cache-item-ttl=600")

    def tearDown(self):
        exit_status = self.q.proc.poll()
        self.q.close()
        self.backend.close()
        self.assertIsNone(exit_status, "quellar ended during the test: " + self.q.stderr()[-2000:])

    def with_prometheus(self):
        def answer(rec):
            return 200, [("Content-Type", "application/json")], BIG_ANSWER if "big" in rec.path else b'{"s":1}'

        self.prom = StandIn(answer)
        self.addCleanup(self.prom.close)
        self.start(self.prom.address)

    def assert_honest_answered(self):
        status, _, body = self.q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": "honest"},
                                         timeout=10)
        self.assertEqual((status, body), (200, b'{"s":1}'))

    def churn(self, data, expected, count):
        """`count` requests, CONCURRENCY at a time, each on a connection of its own."""
        outcomes = {}
        lock = threading.Lock()
        per_thread = count // CONCURRENCY

        def run():
            seen = {}
            for _ in range(per_thread):
                try:
                    status = exchange_closing(self.q.port, data)
                except OSError as e:
                    status = type(e).__name__
                seen[status] = seen.get(status, 0) + 1
            with lock:
                for k, n in seen.items():
                    outcomes[k] = outcomes.get(k, 0) + n

        threads = [threading.Thread(target=run) for _ in range(CONCURRENCY)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(outcomes, {expected: per_thread * CONCURRENCY})

    def test_a_new_connection_for_every_request(self):
        self.with_prometheus()
        for what, data, expected in [
            ("proxied answers", request("/api/v1/query?query=up", "tenant"), 200),
            ("every answer a 401", request("/api/v1/query?query=up"), 401),
        ]:
            with self.subTest(what):
                self.churn(data, expected, CHURN_REQUESTS)
                self.assert_honest_answered()

    def test_callers_that_hang_up_in_the_middle_of_an_answer(self):
        self.with_prometheus()
        big = request("/api/v1/query?query=big", "tenant", close=False)
        failures = []

        def run(seed):
            for i in range(40):
                try:
                    s = socket.create_connection(("127.0.0.1", self.q.port), timeout=30)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
                    s.sendall(big)
                    # Some leave as soon as the answer starts, some part way, some with a reset.
                    got, wanted = 0, [1, 256 * 1024, 2 * MIB][(seed + i) % 3]
                    while got < wanted:
                        more = s.recv(65536)
                        if not more:
                            failures.append("the proxy ended the connection before the answer")
                            break
                        got += len(more)
                    if (seed + i) % 2:
                        hard_close(s)
                    else:
                        s.close()
                except OSError as e:
                    failures.append(repr(e))

        threads = [threading.Thread(target=run, args=(n,)) for n in range(CONCURRENCY)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assert_honest_answered()
        wait_until(lambda: close_wait_count(self.q.port) == 0, timeout=5, what="no connection in CLOSE-WAIT")

    def test_idle_callers_that_close_or_half_close_are_let_go(self):
        self.with_prometheus()
        for what, path, token, how in [
            ("close after an answer", "/api/v1/query?query=up", "tenant", "close"),
            ("half-close after an answer", "/api/v1/query?query=up", "tenant", "half"),
            ("close after a 401", "/api/v1/query?query=up", None, "close"),
            ("half-close after a 401", "/api/v1/query?query=up", None, "half"),
            ("close after a 404", "/elsewhere", None, "close"),
        ]:
            with self.subTest(what):
                socks = []
                for _ in range(50):
                    s = socket.create_connection(("127.0.0.1", self.q.port), timeout=10)
                    s.sendall(request(path, token, close=False))
                    head = b""
                    while b"\r\n\r\n" not in head:
                        head += s.recv(65536)
                    socks.append(s)
                time.sleep(0.1)  # every connection idle, its answer read
                for s in socks:
                    if how == "half":
                        s.shutdown(socket.SHUT_WR)
                    else:
                        s.close()
                wait_until(lambda: close_wait_count(self.q.port) == 0, timeout=3,
                           what=f"no connection in CLOSE-WAIT ({close_wait_count(self.q.port)} left)")
                for s in socks:
                    s.close()
        self.assert_honest_answered()

    def test_a_hang_up_after_pipelined_bytes_ends_the_backend_exchange(self):
        prom = SilentBackend()
        self.addCleanup(prom.close)
        self.start(prom.address)
        for pipelined in (0, 70 * 1000, 150 * 1000):
            with self.subTest(pipelined=pipelined):
                asked = len(prom.asked)
                s = socket.create_connection(("127.0.0.1", self.q.port), timeout=10)
                extra = b""
                while len(extra) < pipelined:
                    extra += request("/api/v1/query?query=next", "tenant", close=False)[:-2] + \
                             b"X-Pad: " + b"p" * 900 + b"\r\n\r\n"
                s.sendall(request("/api/v1/query?query=up", "tenant", close=False) + extra)
                wait_until(lambda: len(prom.asked) > asked, timeout=10, what="the exchange with Prometheus")
                time.sleep(0.3)
                closed = len(prom.closed)
                left = time.monotonic()
                s.close()
                wait_until(lambda: len(prom.closed) > closed, timeout=5, what="the backend exchange to end")
                self.assertLess(prom.closed[closed] - left, 1.0)

    def test_a_hang_up_early_in_the_exchange_ends_the_backend_exchange(self):
        # A caller is watched once its exchange has lasted a tenth of a second: a hang-up
        # before that is seen then, and the exchange with Prometheus still ends.
        prom = SilentBackend()
        self.addCleanup(prom.close)
        self.start(prom.address)
        for delay in (0.0, 0.05, 0.15):
            with self.subTest(delay=delay):
                asked = len(prom.asked)
                s = socket.create_connection(("127.0.0.1", self.q.port), timeout=10)
                s.sendall(request("/api/v1/query?query=up", "tenant", close=False))
                wait_until(lambda: len(prom.asked) > asked, timeout=10, what="the exchange with Prometheus")
                time.sleep(delay)
                closed = len(prom.closed)
                left = time.monotonic()
                s.close()
                wait_until(lambda: len(prom.closed) > closed, timeout=5, what="the backend exchange to end")
                self.assertLess(prom.closed[closed] - left, 1.0)


if __name__ == "__main__":
    unittest.main()
