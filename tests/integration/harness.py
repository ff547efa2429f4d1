"""Runs the real quellar binary on loopback, in front of the peers of
tests/peers (stand-ins or real ones) that a test starts and stops itself.
"""
import http.client
import os
import socket
import subprocess
import threading
import time
import urllib.parse

from peers.stand_in import free_port

# Tests written before the peers had a package of their own ask the harness
# for them; these names keep working for them.
from peers.real import SOURCE_DIR  # noqa: F401
from peers.session_backend import SessionBackend  # noqa: F401
from peers.stand_in import Recorded, StandIn, echo_prometheus, wait_until  # noqa: F401

QUELLAR_BIN = os.environ.get("QUELLAR_BIN", "")


class Quellar:
    """The proxy as a child process; stderr is collected for log assertions."""

    def __init__(self, *flags, env=None):
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        args = [QUELLAR_BIN, f"--listen-address={self.address}", *flags]
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self._stderr = []
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("quellar exited: " + self.stderr())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("quellar did not start listening")

    def _read_stderr(self):
        for line in self.proc.stderr:
            self._stderr.append(line.decode("utf-8", "replace"))

    def stderr(self):
        return "".join(self._stderr)

    def log_lines(self, settle=0.2):
        time.sleep(settle)
        return [l for l in self.stderr().splitlines() if l.startswith("level=")]

    def request(self, method, target, headers=None, body=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)


def form(params):
    return urllib.parse.urlencode(params)


def forwarded_query(target):
    """The query string of a recorded request-target."""
    return urllib.parse.urlsplit(target).query
