"""A session backend stand-in that sends every reply twice: the reply, then the
same reply again `late` seconds later on the same connection (as a confused
proxy in front of an identity service might). The session document of the
token "tok-N" names project "p-N", so a caller confined to another
credential's project shows it.
"""
import json
import socketserver
import threading
import time

from peers.raw_requests import RawRequestHandler


class Handler(RawRequestHandler):
    def handle(self):
        while (request := self.read_head()) is not None:
            fields = request[1]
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
