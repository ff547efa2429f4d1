#!/usr/bin/env python3
"""How long a request with a token quellar has not seen takes, against a real
Keystone of its own behind TLS (started through scripts/peers, a minute or
more), with a stand-in Prometheus answering at once. Prints, in ms:
  - cold: a new token each, on a process whose connections and TLS session
    are already set up (three rounds);
  - first: the first request of a fresh process (new TLS connection);
  - cached: a token validated before, answered from the identity cache.

Usage: bench/keystone/cold_validation.py [BUILD_DIR]   (default build/release)
"""
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE_DIR, "build", "release")
os.environ.setdefault("QUELLAR_BIN", os.path.join(BUILD_DIR, "cmd", "quellar", "quellar"))
os.environ.setdefault("QUELLAR_SOURCE_DIR", SOURCE_DIR)
sys.path[:0] = [os.path.join(SOURCE_DIR, "tests"), os.path.join(SOURCE_DIR, "tests", "integration")]

from harness import Quellar  # noqa: E402
from peers.stand_in import echo_prometheus  # noqa: E402
from peers.real import Keystone  # noqa: E402


def main():
    dir = tempfile.mkdtemp(prefix="quellar-keystone-")
    started = []
    try:
        keystone = Keystone(dir)
        started.append(keystone.stop)
        prom = echo_prometheus()
        # Header and body go out in two writes: with Nagle's algorithm on, the
        # body waits for the delayed ACK of the header (40 ms a request).
        prom.server.RequestHandlerClass.disable_nagle_algorithm = True
        started.append(prom.close)
        env = keystone.env

        def quellar(*flags):
            q = Quellar(f"--prometheus-address={prom.address}", f"--keystone-address={env['KEYSTONE_ADDRESS']}",
                        *flags, env={"SSL_CERT_FILE": env["KEYSTONE_CA_FILE"]})
            started.append(q.close)
            return q

        def timed(q, token):
            start = time.monotonic()
            status = q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": token})[0]
            elapsed = time.monotonic() - start
            if status != 200:
                raise RuntimeError(f"quellar answered {status}")
            return elapsed * 1000

        q = quellar("--cache-item-ttl=0")
        warm = quellar()
        warmup = keystone.token("bob", "demo-b")
        timed(q, warmup)  # connections and TLS session set up
        cold = [timed(q, keystone.token("alice", "demo-a")) for _ in range(3)]
        timed(warm, warmup)
        cached = timed(warm, warmup)
        first = timed(quellar("--cache-item-ttl=0"), keystone.token("alice", "demo-a"))
        print(f"cold validation through quellar: {', '.join(f'{t:.0f} ms' for t in cold)}")
        print(f"first request of a fresh process, new TLS connection: {first:.0f} ms")
        print(f"cached: {cached:.1f} ms")
    finally:
        for stop in reversed(started):
            stop()
        Keystone.stop_dir(dir)
        shutil.rmtree(dir, ignore_errors=True)


if __name__ == "__main__":
    main()
