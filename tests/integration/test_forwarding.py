"""What reaches Prometheus: the exact forwarded request for a confined caller."""
import json
import unittest
import urllib.parse

from harness import Quellar, forwarded_query
from peers.stand_in import StandIn, echo_prometheus

TOKEN = "tok-member"  # short: session mode


def session_backend():
    docs = {TOKEN: {"project_id": "p1"}, "tok-admin": {"project_id": "adm", "is_superuser": True}}

    def respond(rec):
        doc = docs.get(rec.header("X-Auth-Token"))
        if doc is None:
            return 401, [], ""
        return 200, [("Content-Type", "application/json")], json.dumps(doc)

    return StandIn(respond)


class ForwardingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prom = echo_prometheus()
        cls.backend = session_backend()
        cls.q = Quellar(f"--prometheus-address={cls.prom.address}/prefix/",
                        f"--backend-auth-url=http://{cls.backend.address}/whoami", "--log-level=debug")

    @classmethod
    def tearDownClass(cls):
        cls.q.close()
        cls.prom.close()
        cls.backend.close()

    def forward(self, method, target, body=None, content_type=None, headers=None):
        h = {"X-Auth-Token": TOKEN}
        if content_type:
            h["Content-Type"] = content_type
        h.update(headers or {})
        before = self.prom.count()
        status, resp_headers, data = self.q.request(method, target, headers=h, body=body)
        self.assertEqual(self.prom.count(), before + 1, "exactly one exchange with Prometheus")
        self.assertEqual(status, 200)
        self.assertEqual(resp_headers["Content-Type"], "application/json")
        return self.prom.last(), data

    def test_forwarded_query_strings(self):
        cases = [
            # incoming target, forwarded request-target
            ("/api/v1/query_range?step=15&start=1&end=2&query=up&all_projects=1",
             "/prefix/api/v1/query_range?end=2&query=up%7Bproject_id%3D%22p1%22%7D&start=1&step=15"),
            ("/api/v1/query?query=up;time=5;;&",
             "/prefix/api/v1/query?query=up%7Bproject_id%3D%22p1%22%7D&time=5"),
            ("/api/v1/query?query=sum(rate(up[5m]))+by+(job)",
             "/prefix/api/v1/query?query=sum+by%28job%29+%28rate%28up%7Bproject_id%3D%22p1%22%7D%5B5m%5D%29%29"),
            ("/api/v1/query?query=up&query=down&bad=%zz&time=%41",
             "/prefix/api/v1/query?query=up%7Bproject_id%3D%22p1%22%7D&time=A"),
            ("/api/v1/query?query=up&b=2&a=1&b=1&%C3%A9=x~",
             "/prefix/api/v1/query?a=1&b=2&b=1&query=up%7Bproject_id%3D%22p1%22%7D&%C3%A9=x~"),
        ]
        for incoming, expected in cases:
            with self.subTest(incoming=incoming):
                rec, data = self.forward("GET", incoming)
                self.assertEqual(rec.method, "GET")
                self.assertEqual(rec.path, expected)
                self.assertEqual(json.loads(data)["target"], expected, "the body is relayed as received")

    def test_percent_escaped_route_is_forwarded_as_the_route(self):
        for incoming, path in [("/api/v1/%71uery?query=up", "/prefix/api/v1/query?"),
                               ("/api/v1/query%5Frange?query=up", "/prefix/api/v1/query_range?")]:
            with self.subTest(incoming=incoming):
                rec, _ = self.forward("GET", incoming)
                self.assertTrue(rec.path.startswith(path), rec.path)

    def test_multipart_all_projects_does_not_unrestrict_an_admin(self):
        boundary = "XyZ"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"all_projects\"\r\n\r\n1\r\n"
                f"--{boundary}--\r\n")
        rec, _ = self.forward("POST", "/api/v1/query?query=up", body=body,
                              content_type=f"multipart/form-data; boundary={boundary}",
                              headers={"X-Auth-Token": "tok-admin"})
        self.assertEqual(forwarded_query(rec.path), "query=up%7Bproject_id%3D%22adm%22%7D")

    def test_post_keeps_its_form_parameters(self):
        body = "query=rate(up[5m])&start=10&end=20&step=5&all_projects=1"
        rec, _ = self.forward("POST", "/api/v1/query_range?query=ignored&step=7", body=body,
                              content_type="application/x-www-form-urlencoded")
        self.assertEqual(rec.method, "POST")
        self.assertEqual(rec.body, b"", "a POST is forwarded with an empty body")
        self.assertEqual(rec.path, "/prefix/api/v1/query_range?end=20&query=rate%28up%7Bproject_id%3D%22p1%22%7D"
                                   "%5B5m%5D%29&start=10&step=5&step=7")

    def test_multipart_field_is_the_last_source(self):
        boundary = "XyZ"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\nnode_up\r\n"
                f"--{boundary}--\r\n")
        rec, _ = self.forward("POST", "/api/v1/query", body=body,
                              content_type=f"multipart/form-data; boundary={boundary}")
        self.assertEqual(forwarded_query(rec.path), "query=node_up%7Bproject_id%3D%22p1%22%7D")

    def test_no_credential_or_content_header_reaches_prometheus(self):
        rec, _ = self.forward("POST", "/api/v1/query?query=up", body="a=b",
                              content_type="application/x-www-form-urlencoded",
                              headers={"Cookie": "session=secret-cookie", "X-Session-Id": "1"})
        names = {k.lower() for k, _ in rec.headers}
        for forbidden in ("x-auth-token", "x-subject-token", "cookie", "x-session-id", "content-type"):
            self.assertNotIn(forbidden, names)

    def test_debug_record_holds_the_forwarded_url(self):
        self.forward("GET", "/api/v1/query?query=up&x=debug-marker")
        lines = [l for l in self.q.log_lines() if "debug-marker" in l]
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r'^level=debug ts=\S+ caller=\S+:\d+ msg="http://127\.0\.0\.1:\d+/prefix/api/v1/'
                                   r'query\?query=up%7Bproject_id%3D%22p1%22%7D&x=debug-marker"$')

    def test_bad_expressions_answer_500_without_forwarding(self):
        for target in ["/api/v1/query", "/api/v1/query?query=", "/api/v1/query?query=rate(up)",
                       "/api/v1/query?query=up%7B", "/api/v1/query?query=" + "(" * 100000]:
            with self.subTest(target=target[:60]):
                before = self.prom.count()
                status, headers, data = self.q.request("GET", target, headers={"X-Auth-Token": TOKEN})
                self.assertEqual((status, data), (500, b""))
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(self.prom.count(), before)


class UnreachablePrometheusTest(unittest.TestCase):
    def test_transport_failures_answer_500_and_log_one_error(self):
        backend = session_backend()
        dead = StandIn(lambda rec: (200, [], ""))
        dead_address = dead.address
        dead.close()  # nothing listens there any more
        try:
            for address in [dead_address, ""]:
                with self.subTest(address=address):
                    q = Quellar(f"--prometheus-address={address}",
                                f"--backend-auth-url=http://{backend.address}/whoami")
                    try:
                        status, _, data = q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": TOKEN})
                        self.assertEqual((status, data), (500, b""))
                        errors = [l for l in q.log_lines() if l.startswith("level=error")]
                        self.assertEqual(len(errors), 1, q.stderr())
                        self.assertIn(" err=", errors[0])
                    finally:
                        q.close()
        finally:
            backend.close()


if __name__ == "__main__":
    unittest.main()
