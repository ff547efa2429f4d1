#!/usr/bin/env python3
"""Cold validations per second against a real Keystone of its own behind TLS
(started through scripts/peers, a minute or more), with a stand-in Prometheus
answering at once, for one or more quellar binaries in turn (interleaved
rounds, so that the machine's drift falls on all of them alike).

Every request is validated afresh (--cache-item-ttl=0). Each caller thread has
a token of its own, so no two validations coalesce: tokens that validate
(Keystone answers 200) and tokens that do not (Keystone answers 401: a token
that validates itself is refused as the caller's own token first). Callers
keep their connection to quellar; what quellar does towards Keystone is what
is measured, as validations per second and as quellar's CPU time per
validation (user + system; steadier than the rate on a machine shared with
other work). Also prints each process's VmRSS and RssAnon, idle after start
and after the rounds.

Usage: bench/keystone/validation_rate.py [--seconds S] [--rounds R] [--callers 1,8] BINARY...
       (default: build/release/cmd/quellar/quellar)
"""
import argparse
import http.client
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
DEFAULT_BIN = os.path.join(SOURCE_DIR, "build", "release", "cmd", "quellar", "quellar")
os.environ.setdefault("QUELLAR_BIN", DEFAULT_BIN)
os.environ.setdefault("QUELLAR_SOURCE_DIR", SOURCE_DIR)
sys.path[:0] = [os.path.join(SOURCE_DIR, "tests"), os.path.join(SOURCE_DIR, "tests", "integration")]

import harness  # noqa: E402
from harness import Quellar  # noqa: E402
from peers.stand_in import echo_prometheus  # noqa: E402
from peers.real import Keystone  # noqa: E402


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon"):
                fields[name] = int(value.split()[0])
    return fields


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rate(q, tokens, want, seconds):
    """(validations per second, quellar's CPU microseconds per validation) with one caller
    thread per token, each on its own connection."""
    cpu_before = cpu_seconds(q.proc.pid)
    stop = time.monotonic() + seconds
    counts = [0] * len(tokens)
    failures = []

    def caller(i):
        conn = http.client.HTTPConnection("127.0.0.1", q.port, timeout=30)
        try:
            while time.monotonic() < stop:
                conn.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": tokens[i]})
                resp = conn.getresponse()
                resp.read()
                if resp.status != want:
                    failures.append(resp.status)
                    return
                counts[i] += 1
        finally:
            conn.close()

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(len(tokens))]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    if failures:
        raise RuntimeError(f"expected {want}, got {failures[:5]}")
    done = sum(counts)
    return done / elapsed, (cpu_seconds(q.proc.pid) - cpu_before) * 1e6 / max(done, 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--callers", default="1,8")
    parser.add_argument("binaries", nargs="*", default=[os.environ["QUELLAR_BIN"]])
    args = parser.parse_args()
    callers = [int(c) for c in args.callers.split(",")]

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
        good = [keystone.token("alice", "demo-a") for _ in range(max(callers))]
        bad = ["g" * 120 + str(i) for i in range(max(callers))]

        results = {}  # (binary, kind, callers) -> [rates]
        memories = {}  # binary -> [(idle, after)]
        for round in range(args.rounds):
            for binary in args.binaries:
                harness.QUELLAR_BIN = binary
                q = Quellar(f"--prometheus-address={prom.address}", f"--keystone-address={env['KEYSTONE_ADDRESS']}",
                            "--cache-item-ttl=0", "--log-level=warn", env={"SSL_CERT_FILE": env["KEYSTONE_CA_FILE"]})
                try:
                    time.sleep(1)
                    idle = memory(q.proc.pid)
                    for n in callers:
                        for kind, tokens, want in (("200", good, 200), ("401", bad, 401)):
                            rate(q, tokens[:n], want, 1.0)  # warm up: connections, TLS
                            results.setdefault((binary, kind, n), []).append(rate(q, tokens[:n], want, args.seconds))
                    memories.setdefault(binary, []).append((idle, memory(q.proc.pid)))
                finally:
                    q.close()
                    q.proc.stdout.close()
                    q.proc.stderr.close()
                print(f"round {round + 1} {binary} done", file=sys.stderr, flush=True)

        print("validations per second / quellar CPU us per validation (every round):")
        for n in callers:
            for kind in ("200", "401"):
                for binary in args.binaries:
                    runs = results[(binary, kind, n)]
                    rates, cpus = [r for r, _ in runs], [c for _, c in runs]
                    print(f"  callers={n} keystone={kind} {binary}: "
                          f"{', '.join(f'{r:.1f}' for r in rates)} (mean {sum(rates) / len(rates):.1f}) / "
                          f"{', '.join(f'{c:.0f}' for c in cpus)} (mean {sum(cpus) / len(cpus):.0f})")
        print("memory, kB (idle after start -> after the rounds):")
        for binary in args.binaries:
            for idle, after in memories[binary]:
                print(f"  {binary}: VmRSS {idle['VmRSS']} -> {after['VmRSS']}, "
                      f"RssAnon {idle['RssAnon']} -> {after['RssAnon']}")
    finally:
        for stop in reversed(started):
            stop()
        Keystone.stop_dir(dir)
        shutil.rmtree(dir, ignore_errors=True)


if __name__ == "__main__":
    main()
