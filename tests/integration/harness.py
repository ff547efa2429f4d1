"""Runs the real quellar binary against stand-in or real peers on loopback.

Stand-ins are small threaded HTTP servers inside the test process: an echoing
Prometheus that records every request it receives, and a session backend that
answers from a table. Everything a test starts is stopped by the test.
"""
import http.client
import http.server
import json
import os
import socket
import subprocess
import threading
import time
import urllib.parse

QUELLAR_BIN = os.environ.get("QUELLAR_BIN", "")
SOURCE_DIR = os.environ.get("QUELLAR_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path  # request-target as received
        self.headers = headers  # list of (name, value)
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class StandIn:
    """A threaded HTTP server whose answers come from `respond(recorded) -> (status, headers, body)`."""

    def __init__(self, respond, delay=0.0, tls_context=None):
        self.requests = []
        self.lock = threading.Lock()
        self.respond = respond
        self.delay = delay
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                rec = Recorded(self.command, self.path, list(self.headers.items()), body)
                with outer.lock:
                    outer.requests.append(rec)
                if outer.delay:
                    time.sleep(outer.delay)
                status, headers, out = outer.respond(rec)
                if isinstance(out, str):
                    out = out.encode()
                try:
                    self.send_response(status)
                    for k, v in headers:
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(out)))
                    self.end_headers()
                    self.wfile.write(out)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = _serve
            do_POST = _serve

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls_context is not None:  # an HTTPS stand-in
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        # A connection reset between the listener's readiness and its accept
        # would otherwise block the serving loop in accept for good, and
        # close() with it.
        self.server.socket.setblocking(False)
        self.port = self.server.server_address[1]
        self.address = f"127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def count(self):
        with self.lock:
            return len(self.requests)

    def last(self):
        with self.lock:
            return self.requests[-1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SessionBackend:
    """A session backend answering from a table keyed by (Cookie header, token)."""

    def __init__(self, delay=0.0):
        self.docs = {}
        self.status = {}

        def respond(rec):
            token = rec.header("X-Auth-Token")
            cookie = rec.header("Cookie") or ""
            key = (cookie, token)
            if key in self.status:
                return self.status[key], [], "{}"
            doc = self.docs.get(key)
            if doc is None:
                return 404, [], ""
            return 200, [("Content-Type", "application/json")], doc if isinstance(doc, str) else json.dumps(doc)

        self.server = StandIn(respond, delay=delay)

    @property
    def url(self):
        return f"http://{self.server.address}/whoami"

    def member(self, token, project):
        """`token`, sent without a session cookie, belongs to a member of `project`."""
        self.docs[("session=", token)] = {"project_id": project}

    def admin(self, token, project="admin"):
        self.docs[("session=", token)] = {"project_id": project, "is_superuser": True}

    def close(self):
        self.server.close()


def wait_until(ready, timeout=5.0, what="the condition"):
    """Polls `ready` until it holds; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def echo_prometheus():
    """Answers with a JSON document naming the request it received."""

    def respond(rec):
        return 200, [("Content-Type", "application/json")], json.dumps(
            {"status": "success", "method": rec.method, "target": rec.path})

    return StandIn(respond)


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
