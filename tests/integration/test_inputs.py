"""What a caller's parameters and an identity service's reply may cost, on the real binary.

Parameters (URL, form body and multipart parts together) are bounded in number; beyond the
bound a request is answered 500 before any exchange with a peer. The forwarded URL is bounded
by what Prometheus accepts as a request line (1 MiB); a longer one is not sent. An identity
reply body is read up to 1 MiB; a longer one is decided as a body cut short."""
import itertools
import json
import threading
import time
import unittest
import urllib.parse

from harness import Quellar
from peers.raw_listener import RawListener, read_head
from peers.stand_in import StandIn

MIB = 1 << 20
MAX_PARAMS = 1000
MAX_FORWARDED_URL = MIB
FORM = "application/x-www-form-urlencoded"


class RawPrometheus(RawListener):
    """Reads request heads of any length (the stand-in of the harness stops at 64 KiB lines),
    records each request line and answers a small JSON document."""

    def __init__(self):
        self.lines = []
        self.lock = threading.Lock()
        super().__init__(backlog=64)

    def serve(self, conn):
        with conn:
            data = read_head(conn, 1 << 20)
            if data is None:
                return
            with self.lock:
                self.lines.append(data.split(b"\r\n", 1)[0])
            body = b'{"status":"success","data":{"resultType":"vector","result":[]}}'
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

    def count(self):
        with self.lock:
            return len(self.lines)

    def last(self):
        with self.lock:
            return self.lines[-1]


def params(n):
    """n parameters of one decoded byte each, joined by "&"."""
    return "&".join(["a"] * n)


def multipart(fields):
    body = "".join(f'--b\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'
                   for name, value in fields)
    return body + "--b--\r\n"


class ParameterBoundsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prom = RawPrometheus()
        # every token is a member of p1
        cls.backend = StandIn(lambda rec: (200, [("Content-Type", "application/json")], '{"project_id":"p1"}'))
        cls.q = Quellar(f"--prometheus-address={cls.prom.address}",
                        f"--backend-auth-url=http://{cls.backend.address}/whoami")
        cls.tokens = (f"tok-{i}" for i in itertools.count())

    @classmethod
    def tearDownClass(cls):
        cls.q.close()
        cls.prom.close()
        cls.backend.close()

    def ask(self, method, target, body=None, content_type=None):
        """(status, identity exchanges, Prometheus exchanges) for a request with a fresh token,
        so that nothing comes from the identity cache."""
        headers = {"X-Auth-Token": next(self.tokens)}
        if content_type:
            headers["Content-Type"] = content_type
        validations, forwarded = self.backend.count(), self.prom.count()
        status, _, data = self.q.request(method, target, headers=headers, body=body, timeout=60)
        return status, self.backend.count() - validations, self.prom.count() - forwarded, data

    def test_the_number_of_parameters_is_bounded_before_any_exchange(self):
        half = MAX_PARAMS // 2
        mp = "multipart/form-data; boundary=b"
        cases = [
            # name, method, target, body, content type, accepted
            ("url at the bound", "GET", "/api/v1/query?query=up&" + params(MAX_PARAMS - 1), None, None, True),
            ("url past the bound", "GET", "/api/v1/query?query=up&" + params(MAX_PARAMS), None, None, False),
            ("a 1 MB url of a&", "GET", "/api/v1/query?query=up&" + params(500_000), None, None, False),
            ("body at the bound", "POST", "/api/v1/query", "query=up&" + params(MAX_PARAMS - 1), FORM, True),
            ("body past the bound", "POST", "/api/v1/query", "query=up&" + params(MAX_PARAMS), FORM, False),
            ("url and body together past it", "POST", "/api/v1/query?" + params(half),
             "query=up&" + params(MAX_PARAMS - half), FORM, False),
            ("10 MiB body of a&", "POST", "/api/v1/query", "query=up&" + params(5_200_000), FORM, False),
            ("multipart at the bound", "POST", "/api/v1/query?" + params(half),
             multipart([("query", "up")] + [("p", "")] * (MAX_PARAMS - half - 1)), mp, True),
            ("multipart past the bound", "POST", "/api/v1/query?" + params(half),
             multipart([("query", "up")] + [("p", "")] * (MAX_PARAMS - half)), mp, False),
            ("9 MB of multipart parts", "POST", "/api/v1/query",
             multipart([("query", "up")] + [("p", "")] * 200_000), mp, False),
        ]
        for name, method, target, body, content_type, accepted in cases:
            with self.subTest(name):
                status, validations, forwarded, data = self.ask(method, target, body, content_type)
                if accepted:
                    self.assertEqual((status, validations, forwarded), (200, 1, 1))
                    self.assertIn(b'"status":"success"', data)
                else:
                    self.assertEqual((status, validations, forwarded, data), (500, 0, 0, b""))
        self.assertIsNone(self.q.proc.poll())

    def forwarded_url(self, expression_length):
        """A POST whose confined expression makes a forwarded URL of about
        `expression_length` bytes more than the URL of a bare "up"."""
        body = urllib.parse.urlencode({"query": 'up{a="' + "x" * expression_length + '"}'})
        return self.ask("POST", "/api/v1/query", body, FORM)

    def test_a_forwarded_url_past_1_MiB_is_not_sent(self):
        base = len(f"http://{self.prom.address}/api/v1/query?query=")
        # the confined expression up{a="x...",project_id="p1"} encodes as 43 bytes and the x's
        overhead = base + 43
        status, validations, forwarded, _ = self.forwarded_url(MAX_FORWARDED_URL - overhead - 64)
        self.assertEqual((status, validations, forwarded), (200, 1, 1), "just within the bound")
        line = self.prom.last()
        self.assertLessEqual(len(line), MAX_FORWARDED_URL)
        self.assertGreater(len(line), MAX_FORWARDED_URL - 200)

        errors_before = [l for l in self.q.log_lines(settle=0) if l.startswith("level=error")]
        status, validations, forwarded, data = self.forwarded_url(MAX_FORWARDED_URL - overhead + 64)
        self.assertEqual((status, validations, forwarded, data), (500, 1, 0, b""), "just past it")
        errors = [l for l in self.q.log_lines() if l.startswith("level=error")][len(errors_before):]
        self.assertEqual(len(errors), 1, self.q.stderr()[-2000:])
        self.assertIn("forwarded URL", errors[0])


class BigIdentityReply(RawListener):
    """A session backend that answers 200 with a body of `length` bytes (sent as a
    Content-Length body, or chunked when `chunked`), as fast as the proxy takes it."""

    def __init__(self, length, chunked=False):
        self.length = length
        self.chunked = chunked
        self.sent = []
        super().__init__()
        self.url = "http://127.0.0.1:%d/whoami" % self.port

    def serve(self, conn):
        sent = 0
        with conn:
            if read_head(conn) is None:
                return
            framing = b"Transfer-Encoding: chunked" if self.chunked else b"Content-Length: %d" % self.length
            # one document: {"project_id":"p1","x":"xxx...x"}, of exactly `length` bytes
            head, tail = b'{"project_id":"p1","x":"', b'"}'
            filler = b"x" * (1 << 16)
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + framing + b"\r\n\r\n")
                while sent < self.length:
                    left = self.length - sent
                    if sent == 0:
                        piece = head
                    elif left <= len(tail):
                        piece = tail[len(tail) - left:]
                    else:
                        piece = filler[:left - len(tail)]
                    conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if self.chunked else piece)
                    sent += len(piece)
                if self.chunked:
                    conn.sendall(b"0\r\n\r\n")
            except OSError:
                pass
        self.sent.append(sent)


class IdentityReplyBoundTest(unittest.TestCase):
    def test_a_reply_body_past_1_MiB_is_decided_as_cut_short(self):
        prom = StandIn(lambda rec: (200, [("Content-Type", "application/json")], '{"status":"success"}'))
        self.addCleanup(prom.close)
        cases = [
            # name, body length, chunked, status
            ("300 MB announced", 300_000_000, False, 401),
            ("300 MB chunked", 300_000_000, True, 401),
            ("just past 1 MiB, chunked", MIB + 1, True, 401),
            ("within 1 MiB", MIB, False, 200),
            ("within 1 MiB, chunked", MIB, True, 200),
        ]
        for name, length, chunked, want in cases:
            with self.subTest(name):
                identity = BigIdentityReply(length, chunked)
                q = Quellar(f"--prometheus-address={prom.address}", f"--backend-auth-url={identity.url}")
                try:
                    start = time.monotonic()
                    status, _, _ = q.request("GET", "/api/v1/query?query=up", {"X-Auth-Token": "t"}, timeout=30)
                    elapsed = time.monotonic() - start
                    errors = [l for l in q.log_lines() if l.startswith("level=error")]
                    self.assertIsNone(q.proc.poll(), "quellar is alive")
                    self.assertEqual(status, want)
                    if want == 200:
                        self.assertEqual(errors, [], "a document within the bound is read whole")
                        continue
                    self.assertEqual(len(errors), 1, q.stderr()[-2000:])
                    self.assertIn("longer than 1048576 bytes", errors[0])
                    self.assertLess(elapsed, 5.0, "decided at the bound, not at the 10 s limit")
                finally:
                    q.close()
                    identity.close()


if __name__ == "__main__":
    unittest.main()
