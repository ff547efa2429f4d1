#!/usr/bin/env python3
"""A session backend for the proxy benchmarks, as a program of its own.

Answers every GET with 200 and {"project_id":"p1"} (a token that begins with
"honest" belongs to project "p2" instead, so that an honest caller is of
another project than the load; a token "project-N..." belongs to project
"qN", for rows with several projects) and appends the X-Auth-Token it was asked
about, one per line, to LOG, so the benchmark can count the validations it
received. A token that begins with "huge" is answered 200 with a body of
300 MB (a document padded with filler), sent as fast as the caller takes it:
an identity service that answers without end.

Usage: token_session_backend.py PORT LOG
"""
import http.server
import sys

LOG = None  # the file validations are counted in, set by main()
BODY = b'{"project_id":"p1"}'
HONEST_BODY = b'{"project_id":"p2"}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802 (the base class's naming)
        token = self.headers.get("X-Auth-Token") or ""
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(token + "\n")
        if token.startswith("huge"):
            self.huge()
            return
        body = HONEST_BODY if token.startswith("honest") else BODY
        if token.startswith("project-"):
            body = b'{"project_id":"q%s"}' % token[8:].split("-")[0].encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def huge(self, length=300_000_000):
        head = b'{"project_id":"p1","x":"'
        filler = b"x" * (1 << 20)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        try:
            self.wfile.write(head)
            sent = len(head)
            while sent < length - 2:
                piece = filler[:length - 2 - sent]
                self.wfile.write(piece)
                sent += len(piece)
            self.wfile.write(b'"}')
        except OSError:
            pass
        self.close_connection = True

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    # The default backlog of 5 drops connections when the first requests of
    # many credentials arrive at once; the retried SYN comes a second later,
    # long enough for a short warm-up to end and abandon the validation.
    request_queue_size = 1024
    daemon_threads = True


def main():
    global LOG
    port, LOG = int(sys.argv[1]), sys.argv[2]
    open(LOG, "w", encoding="utf-8").close()
    Server(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    main()
