"""Confinement end to end against a real Prometheus holding two projects' series
and shared series without any project_id."""
import unittest

from confinement import ask_series, check_confinement, projects_seen
from harness import Quellar
from peers.session_backend import SessionBackend
from peers.stand_in import StandIn
from peers.real import Prometheus

P1, P2 = "p1-id", "p2-id"


class RealPrometheusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prom = Prometheus(project_ids=(P1, P2))
        cls.prefixed = Prometheus(project_ids=(P1, P2), prefix="/prom")
        cls.backend = SessionBackend()
        cls.backend.member("t1", P1)
        cls.backend.member("t2", P2)
        cls.backend.admin("tadmin")
        auth = f"--backend-auth-url={cls.backend.url}"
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

    def test_each_caller_sees_only_its_project(self):
        params = {"/api/v1/query": self.instant, "/api/v1/query_range": self.range}
        for proxy in (self.q, self.qp):
            check_confinement(self, proxy, [("t1", P1, P2), ("t2", P2, P1)], params)

    def test_admin_sees_all_projects_and_shared_series(self):
        params = dict(self.instant, query="up", all_projects="1")
        result = ask_series(self, self.q, "tadmin", "/api/v1/query", params)
        self.assertEqual(projects_seen(result), {P1, P2, None})

    def test_prometheus_down_answers_500(self):
        prom = Prometheus(project_ids=(P1,))
        q = Quellar(f"--prometheus-address={prom.address}",
                    f"--backend-auth-url={self.backend.url}")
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
        backend = SessionBackend()
        backend.member("t", "p1")
        q = Quellar(f"--prometheus-address={slow.address}", f"--backend-auth-url={backend.url}")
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
