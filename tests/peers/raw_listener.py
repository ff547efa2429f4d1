"""A loopback listener whose connections are each served on a thread of their own,
for stand-ins that write every byte of their replies themselves (cut short, never
ended, heads of any length)."""
import socket
import threading


class RawListener:
    """Subclasses set what `serve(conn)` needs before calling this constructor:
    connections may arrive as soon as it returns."""

    def __init__(self, backlog=16):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        raise NotImplementedError

    def close(self):
        self.sock.close()


def read_head(conn, chunk=65536):
    """What the caller sent up to the end of its request head (and whatever came
    with it in the same reads), or None if it closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(chunk)
        if not more:
            return None
        data += more
    return data
