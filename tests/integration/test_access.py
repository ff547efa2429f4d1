"""Access control end to end in session mode, against a stand-in session backend."""
import json
import socket
import threading
import time
import unittest

from harness import Quellar, forwarded_query
from peers.raw_listener import RawListener, read_head
from peers.session_backend import SessionBackend as Backend
from peers.stand_in import StandIn, echo_prometheus, wait_until


def restriction_of(rec):
    return forwarded_query(rec.path)


class SessionModeTest(unittest.TestCase):
    def setUp(self):
        self.prom = echo_prometheus()
        self.backend = Backend()
        self.q = None

    def tearDown(self):
        if self.q:
            self.q.close()
        self.prom.close()
        self.backend.close()

    def start(self, *flags):
        self.q = Quellar(f"--prometheus-address={self.prom.address}",
                         f"--backend-auth-url=http://{self.backend.server.address}/whoami", *flags)

    def ask(self, token=None, query="up", extra="", headers=None):
        h = dict(headers or {})
        if token is not None:
            h["X-Auth-Token"] = token
        before = self.prom.count()
        status, _, data = self.q.request("GET", f"/api/v1/query?query={query}{extra}", headers=h)
        forwarded = self.prom.last().path if self.prom.count() > before else None
        return status, data, forwarded

    def test_outcomes(self):
        b = self.backend
        b.docs[("session=", "t-member")] = {"project_id": "p1"}
        b.docs[("session=", "t-super")] = {"project_id": "p9", "is_superuser": True}
        b.docs[("session=", "t-super-noproj")] = {"is_superuser": True}
        b.docs[("session=", "t-empty")] = {"project_id": ""}
        b.docs[("session=", "t-empty-admin")] = {"project_id": "", "roles": [{"id": "viewer"}]}
        b.docs[("session=", "t-html")] = "<html>"
        b.status[("session=", "t-201")] = 201
        self.start("--cache-item-ttl=0")
        confined = "query=up%7Bproject_id%3D%22{}%22%7D"
        cases = [
            # token, extra parameters, status, forwarded query string (None: nothing forwarded)
            (None, "", 401, None),
            ("", "", 401, None),
            ("t-member", "", 200, confined.format("p1")),
            ("t-member", "&all_projects=1", 200, confined.format("p1")),
            ("t-super", "&all_projects=true", 200, "query=up"),
            ("t-super", "&all_projects=yes", 200, confined.format("p9")),
            ("t-super-noproj", "&all_projects=1", 401, None),
            ("t-empty", "", 401, None),
            ("t-empty-admin", "", 401, None),
            ("t-empty-admin", "&all_projects=T", 200, "query=up"),
            ("t-html", "", 401, None),
            ("t-201", "", 401, None),
            ("t-unknown", "", 401, None),
        ]
        for token, extra, status, forwarded in cases:
            with self.subTest(token=token, extra=extra):
                got_status, data, got_forwarded = self.ask(token, extra=extra)
                self.assertEqual(got_status, status)
                if status != 200:
                    self.assertEqual(data, b"")
                self.assertEqual(got_forwarded and forwarded_query(got_forwarded), forwarded)

    def test_cache_keeps_the_identity_and_every_request_asks_for_itself(self):
        # Within one TTL, in both orders: whether an admin is unrestricted is
        # the request's own choice, never that of the request validated first.
        self.backend.docs[("session=", "t-admin-asks-first")] = {"project_id": "p1", "is_superuser": True}
        self.backend.docs[("session=", "t-admin-asks-later")] = {"project_id": "p1", "is_superuser": True}
        self.backend.docs[("session=", "t-member")] = {"project_id": "p2"}
        self.start("--cache-item-ttl=120")
        unrestricted, confined = "/api/v1/query?query=up", "/api/v1/query?query=up%7Bproject_id%3D%22p1%22%7D"
        sequences = [
            ("t-admin-asks-first", [("&all_projects=1", unrestricted), ("", confined), ("&all_projects=1", unrestricted)]),
            ("t-admin-asks-later", [("", confined), ("&all_projects=1", unrestricted), ("", confined)]),
            ("t-member", [("&all_projects=1", "/api/v1/query?query=up%7Bproject_id%3D%22p2%22%7D"),
                          ("", "/api/v1/query?query=up%7Bproject_id%3D%22p2%22%7D")]),
        ]
        for token, requests in sequences:
            for extra, forwarded in requests:
                with self.subTest(token=token, extra=extra):
                    self.assertEqual(self.ask(token, extra=extra)[2], forwarded)
        self.assertEqual(self.backend.server.count(), 3, "one validation per credential within the TTL")

    def test_huge_ttl_still_caches(self):
        # seconds beyond what nanoseconds can hold saturate instead of wrapping into the past
        self.backend.docs[("session=", "t")] = {"project_id": "p1"}
        self.start("--cache-item-ttl=1e12")
        for _ in range(3):
            self.assertEqual(self.ask("t")[0], 200)
        self.assertEqual(self.backend.server.count(), 1)

    def test_ttl_zero_validates_every_request(self):
        self.backend.docs[("session=", "t")] = {"project_id": "p1"}
        self.start("--cache-item-ttl=0")
        for _ in range(3):
            self.assertEqual(self.ask("t")[0], 200)
        self.assertEqual(self.backend.server.count(), 3)

    def test_cookie_name_and_credential_key(self):
        b = self.backend
        b.docs[("session=c1", "t")] = {"project_id": "from-session"}
        b.docs[("session=c3", "t")] = {"project_id": "from-session3"}
        b.docs[("session=ab", "c")] = {"project_id": "owner-ab-c"}
        b.docs[("session=a", "bc")] = {"project_id": "owner-a-bc"}
        self.start()
        cases = [
            ({"Cookie": "session=c1; session3=c3"}, "t", "from-session"),
            ({"Cookie": "session=c1; session3=c3", "X-Session-Id": "3x"}, "t", "from-session3"),
            ({"Cookie": "session=c1; session3=c3", "X-Session-Id": ""}, "t", "from-session"),
            ({"Cookie": 'session="c1"'}, "t", "from-session"),
            # same concatenation, different callers: never one cache entry
            ({"Cookie": "session=ab"}, "c", "owner-ab-c"),
            ({"Cookie": "session=a"}, "bc", "owner-a-bc"),
        ]
        for headers, token, project in cases:
            with self.subTest(headers=headers, token=token):
                status, _, forwarded = self.ask(token, headers=headers)
                self.assertEqual(status, 200)
                self.assertIn(f"%22{project}%22", forwarded)

    def test_token_length_decides_the_mode(self):
        # Up to 100 bytes a token goes with the session cookie to the session
        # backend; a longer one is a Keystone token, checked over TLS at
        # --keystone-address. There a plain listener stands, counting the
        # connections it is offered: the TLS handshake fails, so the request
        # ends in 500 without the session backend being asked.
        keystone = socket.socket()
        keystone.bind(("127.0.0.1", 0))
        keystone.listen(8)
        offered = []

        def accept():
            while True:
                try:
                    conn, _ = keystone.accept()
                except OSError:
                    return
                offered.append(1)
                conn.close()

        threading.Thread(target=accept, daemon=True).start()
        try:
            session_token, keystone_token = "s" * 100, "k" * 101
            self.backend.member(session_token, "p1")
            self.backend.member(keystone_token, "p1")
            self.start(f"--keystone-address=127.0.0.1:{keystone.getsockname()[1]}", "--cache-item-ttl=0")

            status, _, forwarded = self.ask(session_token)
            self.assertEqual(status, 200)
            self.assertIn("%22p1%22", forwarded)
            self.assertEqual(self.backend.server.count(), 1)
            self.assertEqual(offered, [])

            status, _, forwarded = self.ask(keystone_token)
            self.assertEqual((status, forwarded), (500, None))
            self.assertEqual(self.backend.server.count(), 1, "a 101-byte token never reaches the session backend")
            self.assertGreaterEqual(len(offered), 1, "a 101-byte token is taken to Keystone")
        finally:
            keystone.close()

    def test_outgoing_cookie_is_quoted_when_it_holds_a_blank_or_a_comma(self):
        cases = [
            # session cookie as the caller sends it, Cookie header the backend receives
            ("plain", "session=plain"),
            ("a b", 'session="a b"'),
            ("a,b", 'session="a,b"'),
            ('"x, y"', 'session="x, y"'),  # sent quoted: the quotes are not part of the value
        ]
        for i, (value, sent) in enumerate(cases):
            self.backend.docs[(sent, f"t{i}")] = {"project_id": f"p{i}"}
        self.start()
        for i, (value, sent) in enumerate(cases):
            with self.subTest(value=value):
                status, _, forwarded = self.ask(f"t{i}", headers={"Cookie": f"session={value}"})
                self.assertEqual(self.backend.server.last().header("Cookie"), sent)
                self.assertEqual(status, 200)
                self.assertIn(f"%22p{i}%22", forwarded)

    def test_secrets_never_logged(self):
        # The token and, in session mode, the cookie are masked where the
        # reply quotes them as values; the other members stay as they are.
        token, cookie = "secret-token-123456", "secret-cookie-abcdef"
        self.backend.docs[(f"session={cookie}", token)] = {
            "project_id": "p1", "token": token, "session": cookie, "sessions": [cookie, "other"]}
        self.start("--log-level=debug", "--cache-item-ttl=0")
        self.assertEqual(self.ask(token, headers={"Cookie": f"session={cookie}"})[0], 200)
        self.assertEqual(self.ask("wrong-token-99999", headers={"Cookie": f"session={cookie}"})[0], 401)
        log = "\n".join(self.q.log_lines())
        self.assertIn('msg="Validate token"', log)
        self.assertIn('level=info ', log)
        self.assertIn(r'msg="{\"project_id\": \"p1\", \"token\": \"[REDACTED]\", \"session\": \"[REDACTED]\", '
                      r'\"sessions\": [\"[REDACTED]\", \"other\"]}"', log)
        self.assertNotIn(token, log)
        self.assertNotIn(cookie, log)


class RawBackend(RawListener):
    """A session backend writing scripted replies by hand, to cut them short or never end them.

    `script` maps a token to (status, announced length, body sent, "close" | "never").
    """

    def __init__(self):
        self.script = {}
        self.stopping = threading.Event()
        super().__init__()

    def serve(self, conn):
        with conn:
            data = read_head(conn, 4096)
            if data is None:
                return
            token = ""
            for line in data.split(b"\r\n"):
                name, _, value = line.decode("latin-1").partition(":")
                if name.lower() == "x-auth-token":
                    token = value.strip()
            status, length, body, ends = self.script[token]
            try:
                conn.sendall(("HTTP/1.1 %d Scripted\r\nContent-Type: application/json\r\n"
                              "Content-Length: %d\r\n\r\n" % (status, length)).encode() + body)
                while ends == "never" and not self.stopping.wait(0.05):
                    conn.sendall(b" ")
            except OSError:
                pass

    def close(self):
        self.stopping.set()
        super().close()


class BrokenValidationReplyTest(unittest.TestCase):
    """Replies whose body never ends or breaks off: decided on the status, then on what was read."""

    def setUp(self):
        self.prom = echo_prometheus()
        self.backend = RawBackend()
        self.q = Quellar(f"--prometheus-address={self.prom.address}",
                         f"--backend-auth-url=http://{self.backend.address}/whoami",
                         "--log-level=debug", "--cache-item-ttl=0")

    def tearDown(self):
        self.q.close()
        self.prom.close()
        self.backend.close()

    def test_outcomes_and_records(self):
        doc = b'{"project_id":"p1"}'
        validate = r'^level=debug ts=\S+ caller=\S+ msg="Validate token"$'
        cases = [
            # token, scripted reply, records written for the request (regular expressions)
            ("t-404-endless", (404, 1 << 40, doc, "never"), [validate]),
            ("t-404-cut", (404, 100, doc, "close"), [validate]),
            ("t-200-cut", (200, 100, doc, "close"),
             [validate, r'^level=info ts=\S+ caller=\S+ msg="\{\\"project_id\\":\\"p1\\"\}"$']),
            ("t-200-cut-empty", (200, 100, b"", "close"), [validate, r"^level=info ts=\S+ caller=\S+ msg=$"]),
            # the same document whole is a success, so the cut alone decides the cases above
            ("t-200-whole", (200, len(doc), doc, "close"),
             [validate, r'^level=info ts=\S+ caller=\S+ msg="\{\\"project_id\\":\\"p1\\"\}"$',
              r'^level=debug ts=\S+ caller=\S+ msg=http://\S+/api/v1/query\?query=up%7Bproject_id%3D%22p1%22%7D$|'
              r'^level=debug ts=\S+ caller=\S+ msg="http://\S+/api/v1/query\?query=up%7Bproject_id%3D%22p1%22%7D"$']),
        ]
        for token, reply, records in cases:
            self.backend.script[token] = reply
        for token, reply, records in cases:
            with self.subTest(token=token):
                before = len(self.q.log_lines(settle=0.1))
                started = time.monotonic()
                status, _, data = self.q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": token})
                elapsed = time.monotonic() - started
                self.assertEqual(status, 200 if token == "t-200-whole" else 401)
                self.assertLess(elapsed, 2.0, "answered without waiting for the body")
                written = self.q.log_lines()[before:]
                self.assertEqual(len(written), len(records), written)
                for line, pattern in zip(written, records):
                    self.assertRegex(line, pattern)


class UnreachableBackendTest(unittest.TestCase):
    def test_500_and_an_error_record(self):
        prom = echo_prometheus()
        dead = StandIn(lambda rec: (200, [], ""))
        dead_address = dead.address
        dead.close()
        cases = [f"http://{dead_address}/whoami", "http://bad host/", "::not a url", ""]
        try:
            for url in cases:
                with self.subTest(url=url):
                    q = Quellar(f"--prometheus-address={prom.address}", f"--backend-auth-url={url}")
                    try:
                        status, _, data = q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": "t"})
                        self.assertEqual((status, data), (500, b""))
                        errors = [l for l in q.log_lines() if l.startswith("level=error")]
                        self.assertEqual(len(errors), 1, q.stderr())
                        # the service goes on: the same request is answered again
                        self.assertEqual(q.request("GET", "/api/v1/query?query=up",
                                                   headers={"X-Auth-Token": "t"})[0], 500)
                    finally:
                        q.close()
        finally:
            prom.close()


class CoalescingTest(unittest.TestCase):
    def setUp(self):
        self.prom = echo_prometheus()
        self.backend = Backend(delay=0.5)
        self.q = Quellar(f"--prometheus-address={self.prom.address}",
                         f"--backend-auth-url=http://{self.backend.server.address}/whoami")

    def tearDown(self):
        self.q.close()
        self.prom.close()
        self.backend.close()

    def test_concurrent_requests_share_one_validation(self):
        self.backend.docs[("session=", "t")] = {"project_id": "p1"}
        self.backend.docs[("session=x", "t")] = {"project_id": "p2"}
        results = []

        def call(headers):
            results.append(self.q.request("GET", "/api/v1/query?query=up", headers=headers)[0])

        threads = [threading.Thread(target=call, args=({"X-Auth-Token": "t"},)) for _ in range(20)]
        threads += [threading.Thread(target=call, args=({"X-Auth-Token": "t", "Cookie": "session=x"},))
                    for _ in range(5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * 25)
        self.assertEqual(self.backend.server.count(), 2, "one validation per credential key")

    def test_one_caller_hanging_up_fails_nobody_else(self):
        self.backend.docs[("session=", "t")] = {"project_id": "p1"}
        starter = socket.create_connection(("127.0.0.1", self.q.port))
        sent = time.monotonic()
        starter.sendall(b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: x\r\nX-Auth-Token: t\r\n\r\n")
        wait_until(lambda: self.backend.server.count() == 1, what="the starter's validation to be under way")
        result = []
        joiner = threading.Thread(target=lambda: result.append(
            self.q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": "t"})[0]))
        joiner.start()
        # Nothing outside the proxy shows that the joiner has joined: it sends
        # the backend nothing and the proxy logs nothing for it. So it is given
        # 0.1 s. Later than that, the starter's hang-up abandons the
        # validation and the joiner starts one of its own: two validations,
        # a failure. A hang-up after the validation has ended would prove
        # nothing, so a test stalled that long fails here instead.
        time.sleep(0.1)
        self.assertLess(time.monotonic() - sent, self.backend.server.delay,
                        "the starter would hang up after its validation ended")
        starter.close()
        joiner.join()
        self.assertEqual(result, [200])
        # the completed validation was cached
        self.assertEqual(self.q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": "t"})[0], 200)
        self.assertEqual(self.backend.server.count(), 1)


if __name__ == "__main__":
    unittest.main()
