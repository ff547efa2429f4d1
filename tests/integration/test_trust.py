"""What decides a restriction and what a record says come only from the identity service that was
shown the credential, for the request at hand: not from a party a redirect leads to, not from the
cookie a caller adds to a Keystone token, not from the request of the same token that came first.

Keystone is a TLS stand-in (a throw-away certificate for localhost and 127.0.0.1, trusted through
SSL_CERT_FILE) answering token documents from a table.
"""
import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Quellar, forwarded_query
from peers.stand_in import StandIn, echo_prometheus

TLS_DIR = None


def setUpModule():
    global TLS_DIR
    TLS_DIR = tempfile.mkdtemp(prefix="quellar-trust-")
    unittest.addModuleCleanup(shutil.rmtree, TLS_DIR, ignore_errors=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", os.path.join(TLS_DIR, "key.pem"), "-out", os.path.join(TLS_DIR, "cert.pem")],
                   check=True, capture_output=True)


def tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(TLS_DIR, "cert.pem"), os.path.join(TLS_DIR, "key.pem"))
    return context


def keystone_document(project_id, project_name="demo", roles=("member",), user="u-1"):
    return {"token": {
        "methods": ["password"], "user": {"id": user, "name": "mallory", "domain": {"id": "default"}},
        "audit_ids": ["audit-0001"], "expires_at": "2027-01-02T00:00:00.000000Z",
        "project": {"id": project_id, "name": project_name, "domain": {"id": "default", "name": "Default"}},
        "roles": [{"id": f"r-{name}", "name": name} for name in roles]}}


def admin_document(project_id="admin-id"):
    return keystone_document(project_id, project_name="admin", roles=("admin",))


ADMIN_TOKEN = "A" * 120
OTHER_ADMIN_TOKEN = "B" * 120
MEMBER_TOKEN = "M" * 120
UNRESTRICTED = "query=up"


def confined(project):
    return f"query=up%7Bproject_id%3D%22{project}%22%7D"


def own_pairs(line):
    """A record without its time and place."""
    return re.sub(r"^(level=\S+) ts=\S+ caller=\S+ ", r"\1 ", line)


class KeystoneStandIn:
    """An HTTPS Keystone answering X-Subject-Token from `documents`; `redirects` maps a path to a
    (status, Location) reply."""

    def __init__(self, documents, redirects=None, delay=0.0):
        self.documents = documents
        self.redirects = redirects or {}

        def respond(rec):
            path = rec.path.split("?")[0]
            if path in self.redirects:
                status, location = self.redirects[path]
                return status, [("Location", location)], ""
            document = self.documents.get(rec.header("X-Subject-Token"))
            if document is None:
                return 404, [], ""
            return 200, [("Content-Type", "application/json")], json.dumps(document)

        self.server = StandIn(respond, delay=delay, tls_context=tls_context())
        self.address = f"localhost:{self.server.port}"

    def count(self):
        return self.server.count()

    def close(self):
        self.server.close()


class TrustCase(unittest.TestCase):
    def setUp(self):
        self.prom = echo_prometheus()
        self.peers = [self.prom]
        self.q = None

    def tearDown(self):
        if self.q:
            self.q.close()
        for peer in self.peers:
            peer.close()

    def keystone(self, documents, **kwargs):
        keystone = KeystoneStandIn(documents, **kwargs)
        self.peers.append(keystone)
        return keystone

    def start(self, *flags, prometheus=None):
        self.q = Quellar(f"--prometheus-address={prometheus or self.prom.address}", *flags,
                         env={"SSL_CERT_FILE": os.path.join(TLS_DIR, "cert.pem")})
        return self.q

    def ask(self, token, extra="", headers=None):
        """(status, forwarded query string or None)."""
        before = self.prom.count()
        status, _, _ = self.q.request("GET", "/api/v1/query?query=up" + extra,
                                      headers={"X-Auth-Token": token, **(headers or {})})
        forwarded = forwarded_query(self.prom.last().path) if self.prom.count() > before else None
        return status, forwarded

    def errors(self):
        return [l for l in self.q.log_lines() if l.startswith("level=error")]


class RedirectTest(TrustCase):
    """A redirect may not lead the validation to a party that was not shown the credential."""

    def test_redirects_that_leave_the_origin_fail_the_exchange(self):
        # What answers at the other end would make the caller an unrestricted admin.
        plain = StandIn(lambda rec: (200, [("Content-Type", "application/json")], json.dumps(admin_document())))
        other_tls = KeystoneStandIn({None: admin_document(), MEMBER_TOKEN: admin_document()})
        self.peers += [plain, other_tls]
        keystone = self.keystone({MEMBER_TOKEN: keystone_document("p1")}, redirects={
            "/to-plain": (302, f"http://{plain.address}/v3/auth/tokens"),
            "/to-plain-same-port": (302, "http://localhost:{port}/v3/auth/tokens"),
            "/to-other-port": (307, f"https://{other_tls.address}/v3/auth/tokens"),
            "/to-other-name": (307, "https://127.0.0.1:{port}/v3/auth/tokens"),
            "/same-origin": (307, "/v3/auth/tokens"),
            "/same-origin-absolute": (302, "https://localhost:{port}/v3/auth/tokens"),
        })
        port = keystone.server.port
        for path, (status, location) in list(keystone.redirects.items()):
            keystone.redirects[path] = (status, location.replace("{port}", str(port)))
        cases = [
            # auth URL path, expected status, forwarded query string
            ("/to-plain", 500, None),
            ("/to-plain-same-port", 500, None),
            ("/to-other-port", 500, None),
            ("/to-other-name", 500, None),
            ("/same-origin", 200, confined("p1")),
            ("/same-origin-absolute", 200, confined("p1")),
        ]
        for path, status, forwarded in cases:
            with self.subTest(path=path):
                self.start("--cache-item-ttl=0", f"--keystone-address={keystone.address}",
                           f"--keystone-auth-url={path}")
                try:
                    for attempt in (1, 2):
                        self.assertEqual(self.ask(MEMBER_TOKEN, "&all_projects=1"), (status, forwarded))
                        errors = self.errors()
                        if status == 500:
                            self.assertEqual(len(errors), attempt, self.q.stderr())
                            self.assertIn("refused a redirect to another origin", errors[-1])
                        else:
                            self.assertEqual(errors, [], self.q.stderr())
                    self.assertNotIn(MEMBER_TOKEN, self.q.stderr())
                finally:
                    self.q.close()
                    self.q = None
        self.assertEqual((plain.count(), other_tls.count()), (0, 0), "nothing reaches the other origin")

    def test_the_session_backend_too(self):
        other = StandIn(lambda rec: (200, [("Content-Type", "application/json")],
                                     json.dumps({"project_id": "p9", "is_superuser": True})))
        backend = StandIn(lambda rec: (302, [("Location", f"http://{other.address}/whoami")], ""))
        self.peers += [other, backend]
        self.start(f"--backend-auth-url=http://{backend.address}/whoami")
        self.assertEqual(self.ask("t", "&all_projects=1"), (500, None))
        self.assertEqual(len(self.errors()), 1, self.q.stderr())
        self.assertEqual(other.count(), 0)

    def test_the_tenth_redirect_within_the_origin_still_fails(self):
        keystone = self.keystone({MEMBER_TOKEN: keystone_document("p1")})
        for n in range(1, 11):
            keystone.redirects[f"/r{n}"] = (307, f"/r{n - 1}" if n > 1 else "/v3/auth/tokens")
        for hops, status in ((9, 200), (10, 500)):
            with self.subTest(hops=hops):
                self.start("--cache-item-ttl=0", f"--keystone-address={keystone.address}",
                           f"--keystone-auth-url=/r{hops}")
                try:
                    self.assertEqual(self.ask(MEMBER_TOKEN)[0], status)
                finally:
                    self.q.close()
                    self.q = None


class KeystoneModeCookieTest(TrustCase):
    """In Keystone mode the token alone stands for the caller; the session cookie plays no part."""

    def test_the_logged_record_is_the_same_whatever_cookie_is_sent(self):
        keystone = self.keystone({MEMBER_TOKEN: keystone_document("p1", user="u-1")})
        self.start("--cache-item-ttl=0", f"--keystone-address={keystone.address}")
        cookies = [None, "mallory", "p1", "u-1", "2027-01-02T00:00:00.000000Z", "audit-0001", "demo", "token",
                   "project", "[REDACTED]", "default", "member"]
        records, sent = {}, set()
        for cookie in cookies:
            with self.subTest(cookie=cookie):
                before = len(self.q.log_lines(settle=0))
                headers = {"Cookie": f"session={cookie}"} if cookie else {}
                self.assertEqual(self.ask(MEMBER_TOKEN, headers=headers), (200, confined("p1")))
                sent.add(keystone.server.last().header("Cookie"))
                info = [own_pairs(l) for l in self.q.log_lines()[before:] if l.startswith("level=info")]
                self.assertEqual(len(info), 1)
                records[cookie] = info[0]
        self.assertEqual(len(set(records.values())), 1, records)
        self.assertEqual(sent, {None}, "the cookie is not sent to Keystone")
        self.assertNotIn("[REDACTED]", records[None], "the document holds no secret")
        self.assertIn(r'\"id\": \"u-1\"', records[None])

    def test_made_up_cookies_make_one_validation_and_evict_nobody(self):
        keystone = self.keystone({MEMBER_TOKEN: keystone_document("p1"), OTHER_ADMIN_TOKEN: admin_document()})
        self.start("--cache-item-ttl=300", f"--keystone-address={keystone.address}")
        self.assertEqual(self.ask(OTHER_ADMIN_TOKEN)[0], 200)
        results = []
        lock = threading.Lock()

        def caller(first):
            for i in range(first, 1100, 4):
                status = self.ask(MEMBER_TOKEN, headers={"Cookie": f"session=made-up-{i}"})[0]
                with lock:
                    results.append(status)

        threads = [threading.Thread(target=caller, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * 1100)
        self.assertEqual(self.ask(OTHER_ADMIN_TOKEN)[0], 200)
        self.assertEqual(keystone.count(), 2, "one validation per token, the other tenant's entry kept")


class PerRequestRestrictionTest(TrustCase):
    """The cache keeps the identity; each request decides from it and its own all_projects."""

    def test_admin_in_both_orders_within_one_ttl(self):
        keystone = self.keystone({ADMIN_TOKEN: admin_document(), OTHER_ADMIN_TOKEN: admin_document(),
                                  MEMBER_TOKEN: keystone_document("p1"),
                                  "E" * 120: keystone_document("", project_name="admin", roles=("admin",)),
                                  "U" * 120: keystone_document("", project_name="", roles=("member",))})
        self.start("--cache-item-ttl=120", f"--keystone-address={keystone.address}")
        sequences = [
            ("admin asking first", ADMIN_TOKEN,
             [("&all_projects=1", 200, UNRESTRICTED), ("", 200, confined("admin-id")),
              ("&all_projects=0", 200, confined("admin-id")), ("&all_projects=true", 200, UNRESTRICTED)]),
            ("admin asking later", OTHER_ADMIN_TOKEN,
             [("", 200, confined("admin-id")), ("&all_projects=1", 200, UNRESTRICTED), ("", 200, confined("admin-id"))]),
            ("member", MEMBER_TOKEN, [("&all_projects=1", 200, confined("p1")), ("", 200, confined("p1"))]),
            ("admin with an empty project", "E" * 120,
             [("&all_projects=1", 200, UNRESTRICTED), ("", 401, None), ("&all_projects=1", 200, UNRESTRICTED)]),
        ]
        for name, token, requests in sequences:
            for extra, status, forwarded in requests:
                with self.subTest(name, extra=extra):
                    self.assertEqual(self.ask(token, extra), (status, forwarded))
        self.assertEqual(keystone.count(), 4, "one validation per credential within the TTL")
        # An identity that no request could pass with is not kept.
        for extra in ("", "&all_projects=1"):
            self.assertEqual(self.ask("U" * 120, extra), (401, None))
        self.assertEqual(keystone.count(), 6)

    def test_callers_joined_to_one_validation_decide_for_themselves(self):
        keystone = self.keystone({ADMIN_TOKEN: admin_document()}, delay=0.5)
        self.start("--cache-item-ttl=120", f"--keystone-address={keystone.address}")
        results = {}

        def call(name, extra):
            results[name] = self.q.request("GET", "/api/v1/query?query=up" + extra,
                                           headers={"X-Auth-Token": ADMIN_TOKEN})[0]

        first = threading.Thread(target=call, args=("confined", ""))
        first.start()
        time.sleep(0.15)  # the first validation is under way (the stand-in answers after 0.5 s)
        others = [threading.Thread(target=call, args=(f"all-{i}", "&all_projects=1")) for i in range(3)]
        for t in others:
            t.start()
        for t in [first, *others]:
            t.join()
        self.assertEqual(set(results.values()), {200})
        self.assertEqual(keystone.count(), 1, "one validation shared")
        targets = sorted(forwarded_query(r.path) for r in self.prom.requests)
        self.assertEqual(targets, sorted([confined("admin-id")] + [UNRESTRICTED] * 3))


class PrometheusAddressSecretTest(TrustCase):
    def test_no_password_of_the_address_in_any_record(self):
        keystone = self.keystone({MEMBER_TOKEN: keystone_document("p1")})
        dead = StandIn(lambda rec: (200, [], ""))
        dead_address = dead.address
        dead.close()
        for address, status in ((self.prom.address, None), (dead_address, 500)):
            with self.subTest(address=address):
                self.start("--log-level=debug", f"--keystone-address={keystone.address}",
                           prometheus=f"quellar:s3cret-pw@{address}")
                try:
                    got = self.q.request("GET", "/api/v1/query?query=up", headers={"X-Auth-Token": MEMBER_TOKEN})[0]
                    if status:
                        self.assertEqual(got, status)
                    lines = self.q.log_lines()
                    forwarded = [l for l in lines if l.startswith("level=debug") and "/api/v1/query" in l]
                    self.assertEqual(len(forwarded), 1, lines)
                    self.assertIn("http://quellar:***@", forwarded[0])
                    self.assertNotIn("s3cret-pw", self.q.stderr())
                finally:
                    self.q.close()
                    self.q = None


if __name__ == "__main__":
    unittest.main()
