"""Real peers of the tests and benchmarks of their own, started through
scripts/peers."""
import os
import shlex
import shutil
import subprocess
import tempfile
import time

SOURCE_DIR = os.environ.get("QUELLAR_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

PEERS = os.path.join(SOURCE_DIR, "scripts", "peers")


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                parts = shlex.split(v)
                env[k] = parts[0] if parts else ""
    return env


class Prometheus:
    """A real Prometheus of the test's own, loaded with two projects and shared series."""

    def __init__(self, project_ids=("p1-id", "p2-id"), prefix=None):
        self.dir = tempfile.mkdtemp(prefix="quellar-prom-")
        args = [os.path.join(PEERS, "prometheus-up"), "--dir", self.dir, "--project-ids", ",".join(project_ids)]
        if prefix:
            args += ["--prefix", prefix]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, timeout=180)
        self.env = read_env(os.path.join(self.dir, "env"))
        self.address = self.env["PROMETHEUS_ADDRESS"]

    def stop(self):
        subprocess.run([os.path.join(PEERS, "prometheus-down"), "--dir", self.dir], check=False,
                       stdout=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


class Keystone:
    """A real Keystone of the test's own behind TLS (nginx), with demo projects and users.

    Starting it takes a minute or more (and installs the packages when they are
    missing): start one per test module and always call stop().
    """

    def __init__(self, dir=None):
        self.dir = dir or tempfile.mkdtemp(prefix="quellar-keystone-")
        self.up_seconds = None
        start = time.monotonic()
        subprocess.run([os.path.join(PEERS, "keystone-up"), "--dir", self.dir], check=True,
                       stdout=subprocess.DEVNULL, timeout=900)
        self.up_seconds = time.monotonic() - start
        self.env = read_env(os.path.join(self.dir, "env"))
        self.address = self.env["KEYSTONE_ADDRESS"]

    def token(self, user, project=None, scope="project"):
        """A fresh token of `user`: scope is "project" (by name), "unscoped" or "system"."""
        args = [os.path.join(PEERS, "keystone-token"), "--dir", self.dir, "--user", user]
        args += ["--project", project] if scope == "project" else ["--" + scope]
        out = subprocess.run(args, check=True, stdout=subprocess.PIPE, timeout=120)
        return out.stdout.decode().strip()

    def revoke(self, token):
        subprocess.run([os.path.join(PEERS, "keystone-revoke"), "--dir", self.dir, token], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)

    def access_log(self):
        """nginx's access log lines: '<addr> [<time>] "<request>" <status> <bytes> <secs> <server port>'."""
        try:
            with open(self.env["KEYSTONE_NGINX_ACCESS_LOG"]) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    @staticmethod
    def stop_dir(dir):
        subprocess.run([os.path.join(PEERS, "keystone-down"), "--dir", dir], check=False,
                       stdout=subprocess.DEVNULL, timeout=120)

    def stop(self):
        self.stop_dir(self.dir)
