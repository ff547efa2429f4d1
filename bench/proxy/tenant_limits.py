#!/usr/bin/env python3
"""Rows of what one tenant or a crowd of anonymous callers holds, for one binary or several
(before/after), session mode against stand-ins on loopback:

  burst   a lone project's dashboard: BURST (30) queries at once against a Prometheus that,
          like the real one, runs 20 queries at once in arrival order, each QUERY_SECONDS (1.0);
          the wait each query sees (mean, max), ROUNDS (3) times
  flood   1,500 callers with distinct made-up tokens against an identity service answering in
          0.3 s: validations in flight at it (peak), its connections, quellar's peak descriptors
  hangups 2,000 junk-token requests, each hung up at once: error records written

Usage: bench/proxy/tenant_limits.py QUELLAR_BIN [QUELLAR_BIN...]
Environment: ROWS ("burst flood hangups"), BURST, QUERY_SECONDS, ROUNDS
"""
import os
import statistics
import sys
import threading
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests")
sys.path[:0] = [TESTS, os.path.join(TESTS, "integration")]
import harness  # noqa: E402
from peers.callers import query  # noqa: E402
from peers.gated_prometheus import QUERIES_AT_ONCE, FifoGate, gated_prometheus  # noqa: E402
from peers.process import descriptors, raise_fd_limit  # noqa: E402
from peers.session_backend import CountingIdentity, SessionBackend  # noqa: E402
from peers.stand_in import StandIn  # noqa: E402


def burst_row(binary):
    burst = int(os.environ.get("BURST", "30"))
    seconds = float(os.environ.get("QUERY_SECONDS", "1.0"))
    rounds = int(os.environ.get("ROUNDS", "3"))
    gate = FifoGate(QUERIES_AT_ONCE)
    prom = gated_prometheus(gate, lambda project: seconds)
    sessions = SessionBackend()
    sessions.member("dash-token", "dash")
    q = harness.Quellar(f"--prometheus-address={prom.address}", f"--backend-auth-url={sessions.url}",
                        "--cache-item-ttl=600")
    try:
        query(q.port, "dash-token")
        waits = []
        for _ in range(rounds):
            got = []
            threads = [threading.Thread(target=lambda: got.append(query(q.port, "dash-token")))
                       for _ in range(burst)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            assert all(s == 200 for s, _ in got), got
            waits += [w for _, w in got]
        return (f"burst {burst} x {seconds}s: mean {statistics.mean(waits):.2f} s, "
                f"max {max(waits):.2f} s, Prometheus peak {gate.peak_by.get('dash')}")
    finally:
        q.close()
        prom.close()
        sessions.close()


def flood_row(binary):
    raise_fd_limit()
    identity = CountingIdentity(0.3)
    prom = StandIn(lambda rec: (200, [], '{"status":"success"}'))
    q = harness.Quellar(f"--prometheus-address={prom.address}", f"--backend-auth-url={identity.url}")
    try:
        peak_fds = [0]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak_fds[0] = max(peak_fds[0], descriptors(q.proc.pid))
                time.sleep(0.05)

        watcher = threading.Thread(target=watch)
        watcher.start()
        threads = [threading.Thread(target=lambda i=i: query(q.port, f"made-up-{i}", 120)) for i in range(1500)]
        start = time.monotonic()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        done.set()
        watcher.join()
        return (f"flood 1500: validations in flight peak {identity.peak}, identity connections "
                f"{identity.connections}, descriptors peak {peak_fds[0]}, {time.monotonic() - start:.1f} s")
    finally:
        q.close()
        prom.close()
        identity.close()


def hangups_row(binary):
    import socket
    identity = CountingIdentity(0.2)
    prom = StandIn(lambda rec: (200, [], '{"status":"success"}'))
    q = harness.Quellar(f"--prometheus-address={prom.address}", f"--backend-auth-url={identity.url}")
    try:
        start = time.monotonic()
        for i in range(2000):
            with socket.create_connection(("127.0.0.1", q.port), timeout=10) as s:
                s.sendall(f"GET /api/v1/query?query=up HTTP/1.1\r\nHost: q\r\nX-Auth-Token: junk-{i}\r\n\r\n".encode())
                if i % 4 == 0:
                    time.sleep(0.002)
        time.sleep(1.0)
        errors = [l for l in q.log_lines() if l.startswith("level=error")]
        return f"hangups 2000 in {time.monotonic() - start:.1f} s: {len(errors)} error records"
    finally:
        q.close()
        prom.close()
        identity.close()


def main():
    rows = os.environ.get("ROWS", "burst flood hangups").split()
    for binary in sys.argv[1:]:
        harness.QUELLAR_BIN = binary
        for row in rows:
            print(f"{binary}: {globals()[row + '_row'](binary)}", flush=True)


if __name__ == "__main__":
    main()
