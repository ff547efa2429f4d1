"""Reading requests off a raw connection, for stand-ins that must control every
byte they send back (stray replies, broken framing) and so cannot use
http.server."""
import socket
import socketserver


class RawRequestHandler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def _receive_more(self):
        try:
            more = self.request.recv(65536)
        except OSError:
            return False
        self.pending += more
        return bool(more)

    def read_head(self):
        """The next request's line and header fields (lower-case names), or
        None once the proxy has closed; its body, if any, is still unread."""
        while b"\r\n\r\n" not in self.pending:
            if not self._receive_more():
                return None
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        return lines[0], fields

    def skip_body(self, fields):
        """Reads past the body the fields announce; False once the proxy has closed."""
        length = int(fields.get("content-length", "0"))
        while len(self.pending) < length:
            if not self._receive_more():
                return False
        self.pending = self.pending[length:]
        return True
