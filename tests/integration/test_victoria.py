"""Confinement end to end against a real VictoriaMetrics (single node, served
under a path prefix) holding two projects' series and shared series without
any project_id: quellar runs unchanged in front of it."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from confinement import ask_series, check_confinement, projects_seen
from harness import Quellar
from peers.real import SOURCE_DIR
from peers.session_backend import SessionBackend
from peers.stand_in import free_port

P1, P2 = "p1-id", "p2-id"
PREFIX = "/vm"
DEMO_DATA = os.path.join(SOURCE_DIR, "scripts", "peers", "demo-data")


def prometheus_text(openmetrics):
    """The samples of an OpenMetrics text (timestamps in seconds) as Prometheus
    text format with timestamps in milliseconds, which is what VictoriaMetrics imports."""
    out = []
    for line in openmetrics.splitlines():
        if not line or line.startswith("#"):
            continue
        series_and_value, ts = line.rsplit(" ", 1)
        out.append(f"{series_and_value} {int(ts) * 1000}\n")
    return "".join(out).encode()


class VictoriaMetrics:
    """A VictoriaMetrics of the test's own on loopback, loaded with the demo data."""

    def __init__(self, project_ids, prefix=PREFIX):
        self.dir = tempfile.mkdtemp(prefix="quellar-vm-")
        self.proc = None
        try:
            self._start(project_ids, prefix)
        except BaseException:
            self.stop()
            raise

    def _start(self, project_ids, prefix):
        om = os.path.join(self.dir, "demo.om")
        times = subprocess.run([DEMO_DATA, "--out", om, "--project-ids", ",".join(project_ids)],
                               check=True, capture_output=True, text=True, timeout=60).stdout
        self.times = dict(line.split("=", 1) for line in times.splitlines() if "=" in line)
        port = free_port()
        self.url = f"http://127.0.0.1:{port}{prefix}"
        self.address = f"127.0.0.1:{port}{prefix}"
        self.log = open(os.path.join(self.dir, "vm.log"), "wb")
        self.proc = subprocess.Popen(
            ["victoria-metrics", f"-storageDataPath={self.dir}/data", "-retentionPeriod=100y",
             f"-httpListenAddr=127.0.0.1:{port}", f"-http.pathPrefix={prefix}",
             # no rollup cache: a query made before the import is visible must not be remembered
             "-search.disableCache", "-selfScrapeInterval=0", "-loggerLevel=ERROR"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self._until(lambda: self._get("/health") == b"OK", "VictoriaMetrics did not become healthy")
        with open(om) as f:
            body = prometheus_text(f.read())
        req = urllib.request.Request(self.url + "/api/v1/import/prometheus", data=body, method="POST")
        with urllib.request.urlopen(req, timeout=60) as resp:
            if resp.status not in (200, 204):
                raise RuntimeError(f"import answered {resp.status}")
        self._get("/internal/force_flush")
        want = self.times["DEMO_SERIES"]
        self._until(lambda: self.count_at_query_time() == want,
                    f"VictoriaMetrics does not show the {want} imported series")

    def _get(self, path):
        try:
            with urllib.request.urlopen(self.url + path, timeout=10) as resp:
                return resp.read()
        except (urllib.error.URLError, ConnectionError):
            return None

    def count_at_query_time(self):
        q = urllib.parse.urlencode({"query": 'count({__name__=~".+"})', "time": self.times["QUERY_TIME"]})
        body = self._get("/api/v1/query?" + q)
        if not body:
            return None
        result = json.loads(body)["data"]["result"]
        return result[0]["value"][1] if result else "0"

    def _until(self, ready, message, attempts=600):
        for _ in range(attempts):
            if self.proc.poll() is not None:
                raise RuntimeError("victoria-metrics exited: " + self.log_text())
            if ready():
                return
            time.sleep(0.1)
        raise RuntimeError(message + ": " + self.log_text())

    def log_text(self):
        try:
            with open(os.path.join(self.dir, "vm.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(shutil.which("victoria-metrics"), "victoria-metrics is not installed (scripts/install-deps)")
class VictoriaMetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vm = VictoriaMetrics((P1, P2))
        cls.backend = SessionBackend()
        cls.backend.member("t1", P1)
        cls.backend.member("t2", P2)
        cls.backend.admin("tadmin")
        try:
            cls.q = Quellar(f"--prometheus-address={cls.vm.address}", f"--backend-auth-url={cls.backend.url}")
        except BaseException:
            cls.vm.stop()
            cls.backend.close()
            raise
        t = cls.vm.times
        cls.instant = {"time": t["QUERY_TIME"]}
        cls.range = {"start": t["RANGE_START"], "end": t["RANGE_END"], "step": t["RANGE_STEP"]}

    @classmethod
    def tearDownClass(cls):
        cls.q.close()
        cls.vm.stop()
        cls.backend.close()

    def series(self, token, path, params, method="GET"):
        return ask_series(self, self.q, token, path, params, method)

    def test_each_member_sees_only_its_project(self):
        params = {"/api/v1/query": self.instant, "/api/v1/query_range": self.range}
        check_confinement(self, self.q, [("t1", P1, P2), ("t2", P2, P1)], params)

    def test_range_query_covers_the_range(self):
        # start, end and step reach VictoriaMetrics by either method: one point per step
        t = self.vm.times
        points = (int(t["RANGE_END"]) - int(t["RANGE_START"])) // int(t["RANGE_STEP"]) + 1
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                result = self.series("t1", "/api/v1/query_range", dict(self.range, query="up"), method)
                self.assertEqual(len(result), 2)
                for r in result:
                    self.assertEqual(len(r["values"]), points)

    def test_admin_sees_all_projects_and_shared_series_only_when_asking(self):
        cases = [
            # token, all_projects, projects seen
            ("tadmin", "1", {P1, P2, None}),
            ("t1", "1", {P1}),
        ]
        for token, all_projects, projects in cases:
            for method in ("GET", "POST"):
                with self.subTest(token=token, method=method):
                    result = self.series(token, "/api/v1/query",
                                         dict(self.instant, query="up", all_projects=all_projects), method)
                    self.assertEqual(projects_seen(result), projects)


if __name__ == "__main__":
    unittest.main()
