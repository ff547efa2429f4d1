"""Callers on raw sockets, for what an HTTP library would not send or would
not let a test watch: a body that stalls, a caller that reads nothing or goes
away with a reset, an answer's status timed from the send."""
import socket
import struct
import threading
import time


def status_of(data):
    """The status code in the first line of an answer, if it has arrived."""
    if not data.startswith(b"HTTP/") or b"\r\n" not in data:
        return None
    parts = data.split(b"\r\n", 1)[0].split()
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


class Caller:
    """One raw connection: a request head, then body bytes as fast as the proxy takes them."""

    def __init__(self, port, head, rcvbuf=None):
        self.sock = socket.socket()
        # A small send buffer, so that a body the proxy does not read stalls here at once
        # instead of filling our kernel's buffers first.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(head)
        self.ended = False

    def push(self, n, stall=1.5):
        """Sends n more body bytes; False when the proxy took none for `stall` seconds or ended
        the connection."""
        self.sock.settimeout(stall)
        chunk = memoryview(b"x" * 65536)
        while n > 0:
            try:
                n -= self.sock.send(chunk[:min(n, len(chunk))])
            except TimeoutError:
                return False
            except OSError:
                self.ended = True
                return False
        return True

    def answer(self, timeout=10.0):
        """The status of the proxy's answer; "ended" when the connection ended without one;
        None when nothing came in time."""
        self.sock.settimeout(timeout)
        data = b""
        try:
            while b"\r\n" not in data:
                more = self.sock.recv(65536)
                if not more:
                    return "ended"
                data += more
        except TimeoutError:
            return None
        except OSError:
            return "ended"
        return int(data.split()[1])

    def read_all(self, timeout=30.0):
        """The whole answer (status and body) to a request sent with Connection: close."""
        self.sock.settimeout(timeout)
        data = b""
        while more := self.sock.recv(1 << 20):
            data += more
        head, _, body = data.partition(b"\r\n\r\n")
        return int(head.split()[1]), body

    def close(self):
        self.sock.close()

    def abort(self):
        """Goes away with a reset. A plain close would queue its end behind body bytes the
        proxy has not taken, where the proxy cannot see it until it reads them."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


class WholeRequest:
    """A complete request sent on a thread of its own; `status` once it is answered."""

    def __init__(self, port, request):
        self.status = None
        self.thread = threading.Thread(target=self._run, args=(port, request), daemon=True)
        self.thread.start()

    def _run(self, port, request):
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(request)
            data = b""
            while b"\r\n" not in data and (more := s.recv(65536)):
                data += more
            self.status = int(data.split()[1]) if data.startswith(b"HTTP/") else data

    def wait(self):
        self.thread.join()
        return self.status


def query(port, token, timeout=60):
    """One query on its own connection: (status, seconds taken)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall((f"GET /api/v1/query?query=up HTTP/1.1\r\nHost: q\r\nX-Auth-Token: {token}\r\n"
                   "Connection: close\r\n\r\n").encode())
        answer = b""
        try:
            while more := s.recv(65536):
                answer += more
        except OSError:
            pass
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    return status, time.monotonic() - start


def answer_of(port, request, timeout=180.0):
    """Sends a whole request and reads the status of its answer: (status, seconds after the send)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        sent_at = time.monotonic()
        data = b""
        try:
            while b"\r\n" not in data:
                more = s.recv(65536)
                if not more:
                    break
                data += more
        except OSError as e:
            return type(e).__name__, time.monotonic() - sent_at
        code = status_of(data)
        return (str(code) if code is not None else "closed"), time.monotonic() - sent_at
