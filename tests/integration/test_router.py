"""The router's own answers on the real binary; none of them authenticates."""
import unittest

from harness import Quellar
from peers.stand_in import StandIn

NOT_FOUND = b"404 page not found\n"


class RouterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = StandIn(lambda rec: (500, [], ""))
        cls.q = Quellar(f"--backend-auth-url=http://{cls.backend.address}/whoami")

    @classmethod
    def tearDownClass(cls):
        cls.q.close()
        cls.backend.close()

    def test_answers(self):
        cases = [
            # method, target, status, Location, body
            ("GET", "/", 404, None, NOT_FOUND),
            ("GET", "/api/v1/series", 404, None, NOT_FOUND),
            ("OPTIONS", "/api/v1/labels", 404, None, NOT_FOUND),
            ("GET", "/api/v1/query/?query=up", 301, "/api/v1/query?query=up", None),
            ("POST", "/api/v1/query_range/?a=1", 307, "/api/v1/query_range?a=1", b""),
            ("GET", "/API/V1/Query?x=%41", 301, "/api/v1/query?x=%41", None),
            ("GET", "/api//v1/./query", 301, "/api/v1/query", None),
            ("PUT", "/api/v1/query", 405, None, b"Method Not Allowed\n"),
            ("DELETE", "/api/v1/query_range", 405, None, b"Method Not Allowed\n"),
            ("HEAD", "/api/v1/query", 405, None, b""),
            ("OPTIONS", "/api/v1/query_range", 200, None, b""),
            ("GET", "/api/v1/query", 401, None, b""),
        ]
        for method, target, status, location, body in cases:
            with self.subTest(method=method, target=target):
                got_status, headers, got_body = self.q.request(method, target)
                self.assertEqual(got_status, status)
                self.assertEqual(headers.get("Location"), location)
                if body is not None:
                    self.assertEqual(got_body, body)
                if status in (405, 200) and method != "GET":
                    self.assertRegex(headers["Allow"], r"^(GET, POST|POST, GET), OPTIONS$")
                if status in (404, 405):
                    self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
                    self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                if status == 401:
                    self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(self.backend.count(), 0, "no answer of the router validates anything")


if __name__ == "__main__":
    unittest.main()
