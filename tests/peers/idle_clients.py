#!/usr/bin/env python3
"""Opens N keep-alive connections, sends one request on each, reads the
reply and keeps them all open until stdin closes. Prints "ready N" once all
replies are in.

Usage: idle_clients.py PORT N [PATH]
"""
import socket
import sys


def main():
    port = int(sys.argv[1])
    count = int(sys.argv[2])
    path = sys.argv[3] if len(sys.argv) > 3 else "/api/v1/query?query=up"
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        conns.append(s)
    for s in conns:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("connection closed early")
            data += chunk
    print(f"ready {len(conns)}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
