"""An identity service that sends every validation reply a second time, late,
behind the real binary. Every caller brings a credential of its own, whose
session document names a project of its own; the proxy must confine every
caller to its own project. A validation connection carries one credential's
exchanges only, so a late second reply can never become another caller's
identity (nor be cached as it for the TTL).
"""
import http.client
import os
import re
import threading
import unittest
import urllib.parse

from harness import Quellar
from peers.stand_in import echo_prometheus
from peers.doubling_session_backend import DoublingSessionBackend

CALLERS = int(os.environ.get("IDENTITY_HYGIENE_CALLERS", "120"))


def confined_to(body):
    found = re.search(r'project_id="([^"]*)"', urllib.parse.unquote_plus(body))
    return found.group(1) if found else None


class IdentityHygieneTest(unittest.TestCase):
    def setUp(self):
        self.prom = echo_prometheus()
        self.identity = DoublingSessionBackend()
        self.q = Quellar(f"--prometheus-address={self.prom.address}", f"--backend-auth-url={self.identity.url}",
                         "--cache-item-ttl=600")
        self.next_credential = 0

    def tearDown(self):
        alive = self.q.proc.poll() is None
        self.q.close()
        self.prom.close()
        self.identity.close()
        self.assertTrue(alive, "quellar ended during the test: " + self.q.stderr()[-2000:])

    def ask(self, callers, at_once):
        """`callers` distinct credentials, `at_once` of them at a time; the callers confined elsewhere."""
        first = self.next_credential
        self.next_credential += callers
        counter = iter(range(first, first + callers))
        lock = threading.Lock()
        wrong = []

        def caller():
            while True:
                with lock:
                    n = next(counter, None)
                if n is None:
                    return
                conn = http.client.HTTPConnection("127.0.0.1", self.q.port, timeout=30)
                try:
                    conn.request("GET", "/api/v1/query?" + urllib.parse.urlencode({"query": "up"}),
                                 headers={"X-Auth-Token": f"tok-{n}"})
                    resp = conn.getresponse()
                    body = resp.read().decode("latin-1")
                finally:
                    conn.close()
                project = confined_to(body) if resp.status == 200 else f"status {resp.status}"
                if project != f"p-{n}":
                    with lock:
                        wrong.append((n, project))

        threads = [threading.Thread(target=caller) for _ in range(at_once)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return wrong

    def test_a_late_second_reply_is_nobodys_identity(self):
        for late_ms in (10, 30, 50):
            self.identity.set_late(late_ms / 1000)
            for at_once in (1, 4, 8, 16):
                with self.subTest(late_ms=late_ms, at_once=at_once):
                    before = self.identity.validations()
                    wrong = self.ask(CALLERS, at_once)
                    print(f"\nidentity replies doubled {late_ms} ms late, {at_once} at a time: "
                          f"{len(wrong)}/{CALLERS} callers confined elsewhere", flush=True)
                    self.assertEqual(wrong, [], "callers given another credential's project")
                    # Every credential was validated: the cache answered none of them.
                    self.assertEqual(self.identity.validations() - before, CALLERS)


if __name__ == "__main__":
    unittest.main()
