"""A Prometheus stand-in that misbehaves in one chosen way per request.

The behaviour is named by the metric of the forwarded expression (the part
before "{"), so one backend serves every row and the proxy chooses nothing.
Every answer it means to give echoes the forwarded request-target, which
carries the caller's expression with its project_id matcher: an answer that
reaches the wrong caller shows it. What it sends unasked (a second reply, a
late body) echoes the request that came before, so it shows as well.

Behaviours (metric names):
  plain            one ordinary reply
  interim_100, interim_102, interim_103, interim_mix
                   interim replies (mix: 100, 102 and 103) before the final one
  stray            the reply, then a second whole reply a little later
  stray_M          the same, M ms later (stray_5, stray_30, stray_200)
  late_204, late_304
                   204 or 304, then a little later a body that reads as a reply
  short_length     a Content-Length 10 bytes short, the rest in the same write
  short_length_late
                   the same, the rest a little later
  half_close       the reply, then the backend's sending side ends
  close_kept_open  the reply says Connection: close, the socket stays open
  http10           an HTTP/1.0 reply with Connection: keep-alive
  trailers         a chunked reply with a trailer section
  redirect_1xx     a redirect; the request it leads to gets 103, then the reply
  endless_chunk_line, endless_trailer
                   a chunk-size line or a trailer section that never ends
  endless_body     a chunked body that goes on until the backend gives up
"""
import json
import socket
import socketserver
import threading
import time
import urllib.parse

from peers.raw_requests import RawRequestHandler

LATE = 0.002  # how much later "a little later" is, in seconds


def reply(status, body, headers=(), version="HTTP/1.1"):
    head = f"{version} {status} X\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
    if status not in (204, 304):
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + (body if status not in (204, 304) else b"")


def echo(target, pad=0):
    doc = {"status": "success", "target": target}
    if pad:
        doc["pad"] = "x" * pad
    return json.dumps(doc).encode()


class Handler(RawRequestHandler):
    def read_request(self):
        """The request-target of the next request, or None once the proxy has closed."""
        request = self.read_head()
        if request is None or not self.skip_body(request[1]):
            return None
        return request[0].split(" ")[1]

    def await_close(self):
        """Keeps the connection open until the proxy closes it."""
        try:
            while self.request.recv(65536):
                pass
        except OSError:
            pass

    def send(self, data):
        self.request.sendall(data)

    def handle(self):
        previous = None
        while (target := self.read_request()) is not None:
            query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(target).query))
            behaviour = query.get("query", "").split("{")[0]
            try:
                if not self.serve(behaviour, target, previous):
                    return
            except OSError:
                return
            previous = target

    def serve(self, behaviour, target, previous):
        """Answers one request; False when the connection is done."""
        body = echo(target)
        unasked = reply(200, json.dumps({"unasked": True, "target": target}).encode())
        if behaviour.startswith("interim_"):
            codes = {"mix": ["100", "102", "103"]}.get(behaviour[8:], [behaviour[8:]])
            for code in codes:
                self.send(f"HTTP/1.1 {code} Interim\r\nLink: </style.css>; rel=preload\r\n\r\n".encode())
            self.send(reply(200, body))
        elif behaviour == "stray" or behaviour.startswith("stray_"):
            self.send(reply(200, body))
            time.sleep(int(behaviour[6:]) / 1000 if behaviour != "stray" else LATE)
            self.send(unasked)
        elif behaviour in ("late_204", "late_304"):
            self.send(reply(int(behaviour[5:]), b""))
            time.sleep(LATE)
            self.send(unasked)
        elif behaviour in ("short_length", "short_length_late"):
            whole = echo(target, pad=64)
            head = f"HTTP/1.1 200 OK\r\nContent-Length: {len(whole) - 10}\r\n\r\n".encode()
            if behaviour == "short_length":
                self.send(head + whole)
            else:
                self.send(head + whole[:-10])
                time.sleep(LATE)
                self.send(whole[-10:])
        elif behaviour == "half_close":
            self.send(reply(200, body))
            self.request.shutdown(socket.SHUT_WR)
            self.await_close()
            return False
        elif behaviour == "close_kept_open":
            self.send(reply(200, body, [("Connection", "close")]))
            self.await_close()
            return False
        elif behaviour == "http10":
            self.send(reply(200, body, [("Connection", "keep-alive")], version="HTTP/1.0"))
        elif behaviour == "trailers":
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
                      + b"%x\r\n%s\r\n0\r\nX-Checksum: 1234\r\n\r\n" % (len(body), body))
        elif behaviour == "redirect_1xx":
            if "hop=2" in target:
                self.send(b"HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n" + reply(200, body))
            else:
                self.send(reply(302, b"", [("Location", target + "&hop=2")]))
        elif behaviour in ("endless_chunk_line", "endless_trailer"):
            start = b"1;ext=" if behaviour == "endless_chunk_line" else b"1\r\nx\r\n0\r\n"
            unit = b"a" * 65536 if behaviour == "endless_chunk_line" else b"X-T: y\r\n" * 8192
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + start)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                self.send(unit)  # ends with an error once the proxy closes
            return False
        elif behaviour == "endless_body":
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n%s\r\n" % (65536, b"z" * 65536)
            for _ in range(64):  # 4 MiB, then the backend gives up without ending the body
                self.send(chunk)
                time.sleep(0.01)
            return False
        else:
            self.send(reply(200, body))
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    request_queue_size = 128


class HostileBackend:
    def __init__(self):
        self.server = Server(("127.0.0.1", 0), Handler)
        self.address = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
