"""Session backend stand-ins inside the calling process: one answering from a
table, one that holds every validation for a while and counts them."""
import json
import re
import socket
import threading
import time

from peers.stand_in import StandIn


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


class CountingIdentity:
    """A session backend that answers validations after `delay` (401 unless a member's),
    counting the validations it has at once (from a request's arrival to its answer) and the
    connections."""

    def __init__(self, delay, members=()):
        self.delay = delay
        self.members = dict(members)
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/whoami"
        self.lock = threading.Lock()
        self.open = 0
        self.asked = 0
        self.peak = 0
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.open += 1
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(30)
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                head, data = data.split(b"\r\n\r\n", 1)
                token = re.search(rb"(?im)^x-auth-token: *(\S*)", head)
                project = self.members.get(token.group(1).decode() if token else "")
                with self.lock:
                    self.asked += 1
                    self.peak = max(self.peak, self.asked)
                time.sleep(self.delay)
                with self.lock:
                    self.asked -= 1
                if project:
                    body = ('{"project_id":"%s"}' % project).encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                 + str(len(body)).encode() + b"\r\n\r\n" + body)
                else:
                    conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass
        finally:
            conn.close()
            with self.lock:
                self.open -= 1

    def close(self):
        self.listener.close()
