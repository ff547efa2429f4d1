#!/usr/bin/env python3
"""A tiny session backend for proxy benchmarks.

Answers every GET with 200 and {"project_id":"p1"} and appends the X-Auth-Token
it was asked about, one per line, to LOG, so the benchmark can count the
validations it received.

Usage: session_backend.py PORT LOG
"""
import http.server
import sys

PORT = int(sys.argv[1])
LOG = sys.argv[2]
BODY = b'{"project_id":"p1"}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802 (the base class's naming)
        with open(LOG, "a", encoding="utf-8") as log:
            log.write((self.headers.get("X-Auth-Token") or "") + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    # The default backlog of 5 drops connections when the first requests of
    # many credentials arrive at once; the retried SYN comes a second later,
    # long enough for a short warm-up to end and abandon the validation.
    request_queue_size = 1024
    daemon_threads = True


open(LOG, "w", encoding="utf-8").close()
Server(("127.0.0.1", PORT), Handler).serve_forever()
