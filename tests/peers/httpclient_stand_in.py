#!/usr/bin/env python3
"""Stand-in HTTP peer for the HTTP client tests.

Listens on two loopback ports (two origins), prints "PORTS <a> <b>" and
serves until its standard input closes, so it never outlives the test.
With --tls CERT KEY both ports speak HTTPS.

Routes:
  /echo                 the request as text: method, target, headers, body
  /status/<code>        that status with body "status <code>"
  /redirect/<n>?code=302&ms=0
                        n redirect replies (each after ms) down to /echo
  /to?url=U&code=302    one redirect reply to U
  /slow?ms=N&id=X       "slow X" after N ms
  /slow?ms=N&id=X&whole=1
                        the same, the whole reply in one write
  /asked?id=X           "yes" once a /slow request with id X has come in
  /hang                 never answers
  /gzip                 a gzip-encoded body, labelled as such
  /chunked?n=N          N bytes, chunked, without Content-Length
  /cut?code=C&length=L&body=B&reset=1
                        status C announcing L body bytes; sends B, then closes
                        (with reset=1: resets the connection instead)
  /endless?code=C       status C announcing a huge body that trickles forever
  /accepted?of=PORT     how many connections the server on PORT has accepted
  /tls-session          "resumed" when the connection's TLS handshake resumed
                        a session, "full" otherwise ("plain" without TLS)
  /then-close           "closing", then the connection is closed without
                        a word (as a backend closes an idle connection)
  /says-close           "said close" with "Connection: close", the
                        connection nevertheless kept open
  /http10               "old" as an HTTP/1.0 reply with keep-alive, the
                        connection kept open
  /interim?codes=100,103&body=B
                        the interim replies with those codes, then 200 with B
  /switch               101 Switching Protocols, then bytes that are not HTTP
  /chunk-line?n=N       a chunked reply whose first chunk-size line carries an
                        extension of N bytes; with end=0 the line never ends
  /trailer?n=N          a chunked "ok" with a trailer section of about N bytes;
                        with end=0 the section never ends
  /stray-after?ms=M&code=C
                        "first", then M ms later a whole second reply (C,
                        "stray") nobody asked for, on the same connection
  /late-bytes?code=C&length=L&body=B&ms=M
                        status C announcing L body bytes, sends B; M ms later
                        the bytes "late" follow on the same connection
  /half-close?id=X      "half", then ends its sending side and notes when
                        the client closes (see /closed)
  /hang-watch?id=X      never answers; notes when the client closes
  /closed?id=X          "closed" once the client of /hang-watch?id=X has
                        closed its connection, else "open"
An absolute-form target (a proxy request) is echoed. CONNECT host:port
opens a tunnel to 127.0.0.1:port whatever the host (for proxy tests).
"""
import gzip
import http.server
import os
import select
import socket
import ssl
import sys
import struct
import threading
import time
import urllib.parse


ACCEPTED = {}   # port -> connections accepted
CLOSED = {}     # /hang-watch id -> whether its client has closed
ASKED = set()   # ids of the /slow requests that have come in
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out in separate writes

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if code not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code not in (204, 304) and self.command != "HEAD":
            self.wfile.write(body)

    def echo(self, body):
        lines = ["method " + self.command, "target " + self.path,
                 "client_port " + str(self.client_address[1])]
        for name, value in self.headers.items():
            lines.append("header " + name.lower() + ": " + value)
        lines.append("body " + body.decode("latin-1"))
        self.reply(200, ("\n".join(lines) + "\n").encode("latin-1"),
                   [("Content-Type", "text/plain")])

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("http://") or self.path.startswith("https://"):
            return self.echo(body)
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.strip("/").split("/")
        route = parts[0]
        if route == "echo":
            return self.echo(body)
        if route == "status":
            code = int(parts[1])
            return self.reply(code, ("status %d" % code).encode())
        if route == "redirect":
            n = int(parts[1])
            time.sleep(int(query.get("ms", "0")) / 1000.0)
            if n == 0:
                return self.echo(body)
            target = "/redirect/%d?%s" % (n - 1, url.query)
            return self.reply(int(query.get("code", "302")), b"redirecting",
                              [("Location", target)])
        if route == "to":
            return self.reply(int(query.get("code", "302")), b"redirecting",
                              [("Location", query["url"])])
        if route == "slow":
            with LOCK:
                ASKED.add(query.get("id", ""))
            time.sleep(int(query.get("ms", "0")) / 1000.0)
            body = ("slow " + query.get("id", "")).encode()
            if query.get("whole") == "1":
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                return None
            return self.reply(200, body)
        if route == "hang":
            time.sleep(3600)
            return None
        if route == "accepted":
            with LOCK:
                count = ACCEPTED.get(int(query["of"]), 0)
            return self.reply(200, str(count).encode())
        if route == "tls-session":
            reused = getattr(self.connection, "session_reused", None)
            return self.reply(200, b"plain" if reused is None else b"resumed" if reused else b"full")
        if route == "then-close":
            self.reply(200, b"closing")
            self.close_connection = True
            return None
        if route == "says-close":
            self.reply(200, b"said close", [("Connection", "close")])
            self.close_connection = False
            return None
        if route == "http10":
            self.wfile.write(b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
                             b"Content-Length: 3\r\n\r\nold")
            return None
        if route == "hang-watch":
            key = query.get("id", "")
            with LOCK:
                CLOSED[key] = False
            self.await_close(key)
            return None
        if route == "interim":
            for code in query.get("codes", "100").split(","):
                self.wfile.write(b"HTTP/1.1 %s Interim\r\nLink: </x>; rel=preload\r\n\r\n" % code.encode())
                self.wfile.flush()
            return self.reply(200, query.get("body", "final").encode())
        if route == "switch":
            self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                             b"Upgrade: other\r\n\r\n\x00\x01not http")
            self.wfile.flush()
            self.close_connection = True
            return None
        if route in ("chunk-line", "trailer"):
            n = int(query.get("n", "0"))
            ends = query.get("end", "1") != "0"
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                if route == "chunk-line":
                    self.wfile.write(b"2;x=")
                    self.write_filler(b"y", n)
                    if ends:
                        self.wfile.write(b"\r\nok\r\n0\r\n\r\n")
                else:
                    self.wfile.write(b"2\r\nok\r\n0\r\n")
                    self.write_filler(b"X-Trailer: 0123456789abcdef\r\n", n)
                    if ends:
                        self.wfile.write(b"\r\n")
                self.wfile.flush()
                if not ends:
                    time.sleep(30)
            except OSError:
                pass
            self.close_connection = not ends
            return None
        if route == "stray-after":
            self.reply(200, b"first")
            self.wfile.flush()
            time.sleep(int(query.get("ms", "50")) / 1000.0)
            code = query.get("code", "200").encode()
            self.wfile.write(b"HTTP/1.1 " + code + b" OK\r\nContent-Length: 5\r\n\r\nstray")
            self.wfile.flush()
            return None
        if route == "late-bytes":
            self.send_response(int(query.get("code", "200")))
            self.send_header("Content-Length", query.get("length", "0"))
            self.end_headers()
            self.wfile.write(query.get("body", "").encode())
            self.wfile.flush()
            time.sleep(int(query.get("ms", "50")) / 1000.0)
            self.wfile.write(b"late")
            self.wfile.flush()
            return None
        if route == "half-close":
            key = query.get("id", "")
            with LOCK:
                CLOSED[key] = False
            self.reply(200, b"half")
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            self.await_close(key)
            return None
        if route == "asked":
            with LOCK:
                asked = query.get("id", "") in ASKED
            return self.reply(200, b"yes" if asked else b"no")
        if route == "closed":
            with LOCK:
                closed = CLOSED.get(query.get("id", ""), False)
            return self.reply(200, b"closed" if closed else b"open")
        if route == "gzip":
            return self.reply(200, gzip.compress(b"hello gzip"),
                              [("Content-Encoding", "gzip"),
                               ("Content-Type", "text/plain")])
        if route == "chunked":
            n = int(query.get("n", "0"))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            sent = 0
            while sent < n:
                size = min(7919, n - sent)
                chunk = bytes((sent + i) % 251 for i in range(size))
                self.wfile.write(b"%x\r\n%s\r\n" % (size, chunk))
                sent += size
            self.wfile.write(b"0\r\n\r\n")
            return None
        if route == "cut":
            self.send_response(int(query.get("code", "200")))
            self.send_header("Content-Length", query.get("length", "100"))
            self.end_headers()
            self.wfile.write(query.get("body", "").encode())
            self.wfile.flush()
            self.close_connection = True
            if query.get("reset") == "1":
                # Closed at once with no lingering: a reset, and no end of stream before it.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                os.close(self.connection.detach())
            return None
        if route == "endless":
            self.send_response(int(query.get("code", "200")))
            self.send_header("Content-Length", str(1 << 40))
            self.end_headers()
            try:
                for _ in range(1200):  # a minute at most
                    self.wfile.write(b"x" * 64)
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
            self.close_connection = True
            return None
        return self.reply(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

    def write_filler(self, unit, n):
        """`unit` repeated until at least n bytes are out, in writes of about 64 KiB."""
        per_block = max(1, 65536 // len(unit))
        units = -(-n // len(unit))
        while units > 0:
            k = min(units, per_block)
            self.wfile.write(unit * k)
            units -= k

    def await_close(self, key):
        """Waits until the client closes the connection, then notes it under `key`."""
        while True:
            select.select([self.connection], [], [])
            try:
                if not self.connection.recv(4096):
                    break
            except OSError:
                break
        with LOCK:
            CLOSED[key] = True
        self.close_connection = True

    def do_CONNECT(self):
        port = int(self.path.rsplit(":", 1)[1])
        upstream = socket.create_connection(("127.0.0.1", port))
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        sockets = [self.connection, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [])
                for source in readable:
                    data = source.recv(65536)
                    if not data:
                        return
                    (upstream if source is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass  # clients that give up early are part of the tests

    def get_request(self):
        request = super().get_request()
        with LOCK:
            port = self.server_address[1]
            ACCEPTED[port] = ACCEPTED.get(port, 0) + 1
        return request


def main():
    servers = []
    context = None
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    for _ in range(2):
        server = Server(("127.0.0.1", 0), Handler)
        if context is not None:
            server.socket = context.wrap_socket(server.socket, server_side=True)
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (servers[0].server_address[1], servers[1].server_address[1]), flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
