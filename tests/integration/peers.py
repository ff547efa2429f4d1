"""Real peers for the integration tests, started through scripts/peers."""
import os
import shlex
import subprocess
import tempfile

from harness import SOURCE_DIR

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
