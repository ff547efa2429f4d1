"""A Prometheus stand-in whose answer is named by the metric of the forwarded
query (the part before "{"): `big` 4 MiB, `mid` 2 MiB, `large` 16 MiB (more
than the kernel's socket buffers take for a caller), `huge` 160 MiB (more than
the whole answer budget), `endless` a chunked body that does not end; anything
else a small document.

An endless body goes on until the proxy closes the connection, or, with
`endless_limit`, stops after that many bytes without ending and holds the
connection open, so that a proxy without a ceiling cannot take the machine's
memory.

As a program (for benchmarks): answer_backend.py PORT, with an endless body
stopping after 1536 MiB.
"""
import functools
import socketserver
import sys
import threading
import urllib.parse

MIB = 1 << 20


def letters(count, size):
    """`size` bytes of the first `count` lower-case letters, over and over."""
    unit = bytes(ord("a") + i for i in range(count))
    return (unit * (size // count + 1))[:size]


class AnswerBackend(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    @staticmethod
    @functools.cache
    def answer(what):
        """The body answered for the metric `what`, built when first asked for."""
        big = b'{"status":"success","data":"' + letters(26, 4 * MIB) + b'"}'
        if what == "big":
            return big
        if what == "mid":
            return big[:2 * MIB - 2] + b'"}'
        if what == "large":
            return big[:-2] * 4 + b'"}'
        if what == "huge":
            return b'{"status":"success","data":"' + letters(23, 160 * MIB) + b'"}'
        return b'{"status":"success"}'

    def __init__(self, port=0, endless_limit=None):
        super().__init__(("127.0.0.1", port), AnswerHandler)
        self.endless_limit = endless_limit
        self.address = "127.0.0.1:%d" % self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class AnswerHandler(socketserver.BaseRequestHandler):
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
                    self.endless()
                    return
                body = AnswerBackend.answer(what)
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
        except OSError:
            return

    def endless(self):
        self.request.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"%x\r\n%s\r\n" % (MIB, b"z" * MIB)
        limit = self.server.endless_limit
        if limit is None:
            while True:  # until the proxy closes the connection
                self.request.sendall(chunk)
        for _ in range(limit // MIB):
            self.request.sendall(chunk)
        while self.request.recv(65536):  # holds the body open until the proxy closes
            pass


if __name__ == "__main__":
    AnswerBackend(int(sys.argv[1]), endless_limit=1536 * MIB)
    threading.Event().wait()  # it serves on its own thread until the process is ended
