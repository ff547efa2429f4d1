#!/usr/bin/env python3
"""A Prometheus stand-in for the answer-budget rows of run-hostile.sh.

The answer is named by the metric of the forwarded query: `big` 4 MiB, `mid`
2 MiB, `endless` a chunked body that does not end (it stops sending, without
ending, after ENDLESS_LIMIT bytes, so that a proxy without a ceiling cannot
take the machine's memory); anything else a small document.

Usage: answer_backend.py PORT
"""
import socketserver
import sys
import urllib.parse

MIB = 1 << 20
BIG = b'{"status":"success","data":"' + bytes(ord("a") + i % 26 for i in range(4 * MIB)) + b'"}'
MID = BIG[:2 * MIB - 2] + b'"}'
ENDLESS_LIMIT = 1536 * MIB


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        pending = b""
        try:
            while True:
                while b"\r\n\r\n" not in pending:
                    more = self.request.recv(65536)
                    if not more:
                        return
                    pending += more
                head, _, pending = pending.partition(b"\r\n\r\n")
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(head.split(b" ")[1].decode()).query)
                what = query.get("query", [""])[0].split("{")[0]
                if what == "endless":
                    self.request.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                    chunk = b"%x\r\n%s\r\n" % (MIB, b"z" * MIB)
                    for _ in range(ENDLESS_LIMIT // MIB):
                        self.request.sendall(chunk)
                    while self.request.recv(65536):  # holds the body open until the proxy closes
                        pass
                    return
                body = {"big": BIG, "mid": MID}.get(what, b'{"status":"success"}')
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
        except OSError:
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256


if __name__ == "__main__":
    Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
