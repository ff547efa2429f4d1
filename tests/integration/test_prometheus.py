"""Confinement end to end against a real Prometheus holding two projects' series
and shared series without any project_id."""
import json
import unittest
import urllib.parse

from harness import Quellar, StandIn
from peers import Prometheus
from test_access import Backend

P1, P2 = "p1-id", "p2-id"


class RealPrometheusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prom = Prometheus(project_ids=(P1, P2))
        cls.prefixed = Prometheus(project_ids=(P1, P2), prefix="/prom")
        cls.backend = Backend()
        cls.backend.docs[("session=", "t1")] = {"project_id": P1}
        cls.backend.docs[("session=", "t2")] = {"project_id": P2}
        cls.backend.docs[("session=", "tadmin")] = {"project_id": "admin", "is_superuser": True}
        auth = f"--backend-auth-url=http://{cls.backend.server.address}/whoami"
        cls.q = Quellar(f"--prometheus-address={cls.prom.address}", auth)
        cls.qp = Quellar(f"--prometheus-address={cls.prefixed.address}/", auth)
        env = cls.prom.env
        cls.instant = {"time": env["QUERY_TIME"]}
        cls.range = {"start": env["RANGE_START"], "end": env["RANGE_END"], "step": env["RANGE_STEP"]}

    @classmethod
    def tearDownClass(cls):
        for q in (cls.q, cls.qp):
            q.close()
        cls.prom.stop()
        cls.prefixed.stop()
        cls.backend.close()

    def series(self, proxy, token, path, params, method="GET"):
        if method == "GET":
            status, _, body = proxy.request("GET", path + "?" + urllib.parse.urlencode(params),
                                            headers={"X-Auth-Token": token})
        else:
            status, _, body = proxy.request("POST", path, body=urllib.parse.urlencode(params),
                                            headers={"X-Auth-Token": token,
                                                     "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200, body)
        doc = json.loads(body)
        self.assertEqual(doc["status"], "success", doc)
        return [r["metric"] for r in doc["data"]["result"]]

    def test_each_caller_sees_only_its_project(self):
        # expression, and whether its answer holds the caller's series (each labelled with
        # the caller's project) or nothing at all
        queries = [
            ("up", "own"),
            ("rate(http_requests_total[5m])", "own"),
            ("sum by (project_id) (node_cpu_seconds_total)", "own"),
            ('up{project_id="p1-id"}', {P1: "own", P2: "none"}),
            ('up{project_id="p2-id"}', {P1: "none", P2: "own"}),
            # a project matcher other than the caller's own equality never widens the query
            ('up{project_id=~".*"}', "none"),
            ('up{project_id=""}', "none"),
            ("shared_infra_up", "none"),
            ('up{job="infra"}', "none"),
            ("count(up) + on() group_left count(shared_infra_up)", "none"),
        ]
        for proxy in (self.q, self.qp):
            for token, project in (("t1", P1), ("t2", P2)):
                for path, params in (("/api/v1/query", self.instant), ("/api/v1/query_range", self.range)):
                    for method in ("GET", "POST"):
                        for expr, expect in queries:
                            if isinstance(expect, dict):
                                expect = expect[project]
                            with self.subTest(proxy=proxy.address, token=token, path=path, method=method, q=expr):
                                metrics = self.series(proxy, token, path, dict(params, query=expr), method)
                                if expect == "none":
                                    self.assertEqual(metrics, [])
                                else:
                                    self.assertGreater(len(metrics), 0)
                                    self.assertEqual({m.get("project_id") for m in metrics}, {project})

    def test_admin_sees_all_projects_and_shared_series(self):
        params = dict(self.instant, query="up", all_projects="1")
        metrics = self.series(self.q, "tadmin", "/api/v1/query", params)
        projects = {m.get("project_id") for m in metrics}
        self.assertEqual(projects, {P1, P2, None})

    def test_prometheus_down_answers_500(self):
        prom = Prometheus(project_ids=(P1,))
        q = Quellar(f"--prometheus-address={prom.address}",
                    f"--backend-auth-url=http://{self.backend.server.address}/whoami")
        try:
            self.assertEqual(q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": "t1"})[0], 200)
            prom.stop()
            status, _, body = q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": "t1"})
            self.assertEqual((status, body), (500, b""))
            self.assertEqual(len([l for l in q.log_lines() if l.startswith("level=error")]), 1)
        finally:
            q.close()
            prom.stop()


class CallerHangsUpTest(unittest.TestCase):
    def test_exchange_abandoned_and_service_goes_on(self):
        import socket
        import time
        slow = StandIn(lambda rec: (200, [], "{}"), delay=3)
        backend = Backend()
        backend.docs[("session=", "t")] = {"project_id": "p1"}
        q = Quellar(f"--prometheus-address={slow.address}",
                    f"--backend-auth-url=http://{backend.server.address}/whoami")
        try:
            s = socket.create_connection(("127.0.0.1", q.port))
            s.sendall(b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: x\r\nX-Auth-Token: t\r\n\r\n")
            deadline = time.time() + 2
            while slow.count() == 0 and time.time() < deadline:
                time.sleep(0.02)
            s.close()
            deadline = time.time() + 2.5
            errors = []
            while not errors and time.time() < deadline:
                errors = [l for l in q.log_lines(settle=0.05) if l.startswith("level=error")]
            self.assertEqual(len(errors), 1, "the exchange ends when the caller goes away, before the peer answers")
            slow.delay = 0
            self.assertEqual(q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": "t"})[0], 200)
        finally:
            q.close()
            slow.close()
            backend.close()


if __name__ == "__main__":
    unittest.main()
