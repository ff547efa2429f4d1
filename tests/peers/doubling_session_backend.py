"""A session backend stand-in that sends every reply twice: the reply, then the
same reply again `late` seconds later on the same connection (as a confused
proxy in front of an identity service might). The session document of the
token "tok-N" names project "p-N", so a caller confined to another
credential's project shows it.
"""
import json
import socket
import socketserver
import threading
import time


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def read_head(self):
        """The next request's header fields (lower-case names), or None once the proxy has closed."""
        while b"\r\n\r\n" not in self.pending:
            try:
                more = self.request.recv(65536)
            except OSError:
                return None
            if not more:
                return None
            self.pending += more
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        fields = {}
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        return fields

    def handle(self):
        while (fields := self.read_head()) is not None:
            token = fields.get("x-auth-token", "")
            body = json.dumps({"project_id": "p-" + token.removeprefix("tok-")}).encode()
            reply = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
                len(body), body)
            try:
                self.request.sendall(reply)
                with self.server.lock:
                    self.server.validations += 1
                time.sleep(self.server.late)
                self.request.sendall(reply)
            except OSError:
                return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


class DoublingSessionBackend:
    def __init__(self, late=0.03):
        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.late = late
        self.server.lock = threading.Lock()
        self.server.validations = 0
        self.url = "http://127.0.0.1:%d/whoami" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def set_late(self, seconds):
        self.server.late = seconds

    def validations(self):
        with self.server.lock:
            return self.server.validations

    def close(self):
        self.server.shutdown()
        self.server.server_close()
