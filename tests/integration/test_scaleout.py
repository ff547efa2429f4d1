"""Two quellar replicas behind a round-robin nginx, in front of one real
Prometheus: confinement holds through the load balancer, and each replica
validates a credential at most once within the cache lifetime."""
import concurrent.futures
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import http.client

from confinement import ask_series, check_confinement, projects_seen
from harness import Quellar
from peers.session_backend import SessionBackend
from peers.stand_in import free_port
from peers.real import Prometheus

P1, P2 = "p1-id", "p2-id"
REPLICAS = ("r1", "r2")


def nginx_binary():
    return shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)


class Nginx:
    """An nginx of the test's own: one upstream of the given servers, round-robin,
    keep-alive; every file it uses lives in a temporary directory."""

    def __init__(self, servers):
        self.dir = tempfile.mkdtemp(prefix="quellar-lb-")
        self.port = free_port()
        user = ""
        if os.geteuid() == 0:  # keep the workers as the test's user, not nobody
            import grp
            import pwd
            user = f"user {pwd.getpwuid(os.geteuid()).pw_name} {grp.getgrgid(os.getegid()).gr_name};"
        upstream = "\n".join(f"        server {s} max_fails=0;" for s in servers)
        d = self.dir
        conf = f"""
{user}
worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {d}/client_body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    upstream quellar {{
{upstream}
        keepalive 16;
    }}
    server {{
        listen 127.0.0.1:{self.port};
        location / {{
            proxy_pass http://quellar;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_next_upstream off;
        }}
    }}
}}
"""
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen([nginx_binary(), "-p", d, "-e", f"{d}/error.log", "-c", f"{d}/nginx.conf"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(300):
            if self.proc.poll() is not None:
                err = self.proc.stderr.read().decode(errors="replace")
                shutil.rmtree(d, ignore_errors=True)
                raise RuntimeError("nginx exited: " + err)
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not start listening")

    def request(self, method, target, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.getheaders(), resp.read()
        finally:
            conn.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # fast shutdown of the master and its worker
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(nginx_binary(), "nginx is not installed (scripts/install-deps)")
class ScaleOutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.started = []
        try:
            cls.prom = Prometheus(project_ids=(P1, P2))
            cls.started.append(lambda: shutil.rmtree(cls.prom.dir, ignore_errors=True))
            cls.started.append(cls.prom.stop)
            cls.backend = SessionBackend()
            cls.started.append(cls.backend.close)
            # Each replica asks the backend at its own path, so the backend tells
            # which replica validated what.
            cls.replicas = []
            for name in REPLICAS:
                q = Quellar(f"--prometheus-address={cls.prom.address}",
                            f"--backend-auth-url=http://{cls.backend.server.address}/whoami/{name}",
                            "--cache-item-ttl=3600")
                cls.started.append(q.close)
                cls.replicas.append(q)
            cls.lb = Nginx([q.address for q in cls.replicas])
            cls.started.append(cls.lb.stop)
        except BaseException:
            cls.tearDownClass()
            raise
        env = cls.prom.env
        cls.instant = {"time": env["QUERY_TIME"]}
        cls.range = {"start": env["RANGE_START"], "end": env["RANGE_END"], "step": env["RANGE_STEP"]}

    @classmethod
    def tearDownClass(cls):
        for stop in reversed(cls.started):
            stop()

    def validations(self, token):
        """Validation requests the backend received for `token`, per replica."""
        with self.backend.server.lock:
            paths = [r.path for r in self.backend.server.requests if r.header("X-Auth-Token") == token]
        return {name: paths.count(f"/whoami/{name}") for name in REPLICAS}

    def ask(self, token, path, params, method="GET"):
        return projects_seen(ask_series(self, self.lb, token, path, params, method))

    def test_confinement_through_the_load_balancer(self):
        self.backend.member("lb-t1", P1)
        self.backend.member("lb-t2", P2)
        # twice, so that both replicas answer each case
        params = {"/api/v1/query": self.instant, "/api/v1/query_range": self.range}
        check_confinement(self, self.lb, [("lb-t1", P1, P2), ("lb-t2", P2, P1)], params, repeat=2)

    def test_all_projects_through_the_load_balancer(self):
        self.backend.member("lb-t2", P2)
        self.backend.admin("lb-admin")
        cases = [
            # token, expression, extra parameters, projects seen
            ("lb-t2", "rate(http_requests_total[5m])", {"all_projects": "1"}, {P2}),
            ("lb-admin", "up", {"all_projects": "1"}, {P1, P2, None}),
        ]
        for token, expr, extra, projects in cases:
            for path, params in (("/api/v1/query", self.instant), ("/api/v1/query_range", self.range)):
                for method in ("GET", "POST"):
                    # twice, so that both replicas answer each case
                    for attempt in range(2):
                        with self.subTest(token=token, q=expr, path=path, method=method, attempt=attempt):
                            self.assertEqual(self.ask(token, path, dict(params, query=expr, **extra), method),
                                             projects)

    def test_one_validation_per_replica_for_many_requests(self):
        # sequential requests alternate between the replicas; concurrent ones also
        # meet on one replica while its validation is under way
        cases = [("seq-t", 1), ("conc-t", 16)]
        for token, parallel in cases:
            with self.subTest(token=token, parallel=parallel):
                self.backend.member(token, P1)
                with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
                    seen = list(pool.map(lambda _: self.ask(token, "/api/v1/query", dict(self.instant, query="up")),
                                         range(40)))
                self.assertEqual(seen, [{P1}] * 40)
                per_replica = self.validations(token)
                self.assertLessEqual(max(per_replica.values()), 1, per_replica)
                if parallel == 1:
                    self.assertEqual(per_replica, {name: 1 for name in REPLICAS},
                                     "round-robin sends requests to both replicas")


if __name__ == "__main__":
    unittest.main()
