"""Stand-in peers as small threaded HTTP servers inside the calling process.

A StandIn records every request it receives and answers from a function of
it; echo_prometheus is the Prometheus most tests need. Everything a test
starts is stopped by the test.
"""
import http.server
import json
import socket
import threading
import time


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
