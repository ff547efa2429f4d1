"""Keystone mode end to end: the real quellar binary against a real Keystone behind TLS.

One Keystone (uwsgi behind nginx, a throw-away CA) serves the whole module; it is
started once and always stopped. When Keystone is not installed and
QUELLAR_WITH_KEYSTONE is "0", the module is skipped; otherwise keystone-up
installs the packages.
"""
import http.server
import os
import shutil
import ssl
import tempfile
import threading
import time
import unittest
import uuid

from harness import Quellar, forwarded_query
from peers.stand_in import StandIn, echo_prometheus
from peers.real import Keystone

KEYSTONE = None
MODULE_START = None


def setUpModule():
    global KEYSTONE, MODULE_START
    MODULE_START = time.monotonic()
    if shutil.which("keystone-manage") is None and os.environ.get("QUELLAR_WITH_KEYSTONE") == "0":
        raise unittest.SkipTest("Keystone is not installed (no keystone-manage) and QUELLAR_WITH_KEYSTONE=0 "
                                "forbids installing it")
    dir = tempfile.mkdtemp(prefix="quellar-keystone-")
    # Cleanups run last-registered first: stop Keystone, then remove its files
    # (kept with QUELLAR_KEEP_PEER_DIRS=1 to read its logs).
    if os.environ.get("QUELLAR_KEEP_PEER_DIRS") != "1":
        unittest.addModuleCleanup(shutil.rmtree, dir, ignore_errors=True)
    # Registered before the start: also stops a half-started Keystone.
    unittest.addModuleCleanup(Keystone.stop_dir, dir)
    KEYSTONE = Keystone(dir)
    print(f"\nkeystone-up: {KEYSTONE.up_seconds:.1f} s (install {KEYSTONE.env['KEYSTONE_INSTALL_SECONDS']} s, "
          f"ready {KEYSTONE.env['KEYSTONE_READY_SECONDS']} s); files and logs in {dir}", flush=True)


def tearDownModule():
    if MODULE_START is not None:
        print(f"\nkeystone module: {time.monotonic() - MODULE_START:.1f} s", flush=True)


CONFINED = "query=up%7Bproject_id%3D%22{}%22%7D"
UNRESTRICTED = "query=up"


def errors(q):
    return [l for l in q.log_lines() if l.startswith("level=error")]


def probe():
    """A unique marker for the validation URL, to find this test's lines in nginx's access log."""
    return "probe=" + uuid.uuid4().hex


class KeystoneCase(unittest.TestCase):
    def setUp(self):
        self.env = KEYSTONE.env
        self.prom = echo_prometheus()
        self.proxies = []

    def tearDown(self):
        for q in self.proxies:
            q.close()
            q.proc.stdout.close()
            q.proc.stderr.close()
        self.prom.close()

    def quellar(self, *flags, address=None, ca=None):
        q = Quellar(f"--prometheus-address={self.prom.address}",
                    f"--keystone-address={address or self.env['KEYSTONE_ADDRESS']}", *flags,
                    env={"SSL_CERT_FILE": ca or self.env["KEYSTONE_CA_FILE"]})
        self.proxies.append(q)
        return q

    def ask(self, q, token, extra=""):
        """(status, body, forwarded query string or None)."""
        before = self.prom.count()
        status, _, body = q.request("GET", "/api/v1/query?query=up" + extra, headers={"X-Auth-Token": token})
        forwarded = forwarded_query(self.prom.last().path) if self.prom.count() > before else None
        return status, body, forwarded

    def access_lines(self, marker, expected=None, settle=0.3):
        """nginx's access-log lines carrying marker; waits for `expected` of them when given."""
        deadline = time.time() + 5
        while True:
            lines = [l for l in KEYSTONE.access_log() if marker in l]
            if expected is None or len(lines) >= expected or time.time() > deadline:
                break
            time.sleep(0.05)
        if expected is None or len(lines) >= expected:
            time.sleep(settle)  # nothing more may come
            lines = [l for l in KEYSTONE.access_log() if marker in l]
        return lines


class IdentityOutcomesTest(KeystoneCase):
    @classmethod
    def setUpClass(cls):
        ks = KEYSTONE
        cls.tokens = {
            "alice@demo-a": ks.token("alice", "demo-a"),
            "bob@demo-b": ks.token("bob", "demo-b"),
            "carol@demo-b": ks.token("carol", "demo-b"),
            "admin@admin": ks.token("admin", "admin"),
            "vera@admin": ks.token("vera", "admin"),
            "alice unscoped": ks.token("alice", scope="unscoped"),
            "admin unscoped": ks.token("admin", scope="unscoped"),
            "admin system": ks.token("admin", scope="system"),
            "revoked alice@demo-a": ks.token("alice", "demo-a"),
            "garbage": "g" * 120,
        }
        ks.revoke(cls.tokens["revoked alice@demo-a"])

    def test_outcomes(self):
        env = self.env
        a, b, admin = env["PROJECT_A_ID"], env["PROJECT_B_ID"], env["ADMIN_PROJECT_ID"]
        q = self.quellar("--cache-item-ttl=0", "--log-level=debug")
        cases = [
            # token, extra parameters, status, forwarded query string (None: nothing forwarded)
            ("alice@demo-a", "", 200, CONFINED.format(a)),
            ("alice@demo-a", "&all_projects=1", 200, CONFINED.format(a)),
            ("bob@demo-b", "", 200, CONFINED.format(b)),
            ("bob@demo-b", "&all_projects=true", 200, CONFINED.format(b)),
            ("carol@demo-b", "", 200, CONFINED.format(b)),  # the token's scope, not the user's projects
            ("admin@admin", "", 200, CONFINED.format(admin)),
            ("admin@admin", "&all_projects=0", 200, CONFINED.format(admin)),
            ("admin@admin", "&all_projects=1", 200, UNRESTRICTED),
            ("admin@admin", "&all_projects=True", 200, UNRESTRICTED),
            ("vera@admin", "", 200, CONFINED.format(admin)),
            ("vera@admin", "&all_projects=1", 200, UNRESTRICTED),
            ("alice unscoped", "", 401, None),
            ("alice unscoped", "&all_projects=1", 401, None),
            ("admin unscoped", "&all_projects=1", 401, None),
            ("admin system", "", 401, None),
            ("admin system", "&all_projects=1", 401, None),
            ("revoked alice@demo-a", "", 401, None),
            ("garbage", "", 401, None),
        ]
        for name, extra, status, forwarded in cases:
            with self.subTest(token=name, extra=extra):
                self.assertGreater(len(self.tokens[name]), 100, "a Keystone-mode token")
                got_status, body, got_forwarded = self.ask(q, self.tokens[name], extra)
                self.assertEqual(got_status, status, body)
                if status != 200:
                    self.assertEqual(body, b"")
                self.assertEqual(got_forwarded, forwarded)
        # Refusals are no errors; and no token text in any log record, at debug level.
        log = q.stderr()
        self.assertEqual(errors(q), [], log)
        self.assertIn('msg="Validate token"', log)
        self.assertIn("level=info", log)
        for name, token in self.tokens.items():
            with self.subTest(log_holds=name):
                self.assertNotIn(token, log)


class TransportFailureTest(KeystoneCase):
    """Validation that cannot be done answers 500 and writes one error record per request."""

    @classmethod
    def setUpClass(cls):
        cls.token = KEYSTONE.token("alice", "demo-a")

    def test_500_and_one_error_record(self):
        env = self.env
        tls, system_bundle = env["KEYSTONE_ADDRESS"], "/etc/ssl/certs/ca-certificates.crt"
        cases = [
            # name, keystone address, auth URL path, trusted CA file (None: the throw-away CA)
            ("wrong name", env["KEYSTONE_WRONG_NAME_ADDRESS"], "/v3/auth/tokens", None),
            ("untrusted CA", env["KEYSTONE_UNTRUSTED_ADDRESS"], "/v3/auth/tokens", None),
            ("plain HTTP port", env["KEYSTONE_PLAIN_ADDRESS"], "/v3/auth/tokens", None),
            ("CA not in SSL_CERT_FILE", tls, "/v3/auth/tokens", env["KEYSTONE_UNTRUSTED_CA_FILE"]),
            ("10 redirects", tls, "/redirect/10/v3/auth/tokens", None),
            ("redirect to wrong name", tls, "/redirect-to-wrong-name/v3/auth/tokens", None),
            ("redirect to untrusted", tls, "/redirect-to-untrusted/v3/auth/tokens", None),
        ]
        if os.path.exists(system_bundle):
            cases.append(("system CAs only", tls, "/v3/auth/tokens", system_bundle))
        for name, address, path, ca in cases:
            with self.subTest(name):
                q = self.quellar("--cache-item-ttl=0", f"--keystone-auth-url={path}", address=address, ca=ca)
                for attempt in (1, 2):  # the service goes on; every request fails alike
                    status, body, forwarded = self.ask(q, self.token)
                    self.assertEqual((status, body, forwarded), (500, b"", None), q.stderr())
                    self.assertEqual(len(errors(q)), attempt, q.stderr())
                self.assertNotIn(self.token, q.stderr())

    def test_tenth_redirect_in_a_row_is_not_followed(self):
        marker = probe()
        q = self.quellar("--cache-item-ttl=0", f"--keystone-auth-url=/redirect/10/v3/auth/tokens?{marker}")
        self.assertEqual(self.ask(q, self.token)[0], 500)
        lines = self.access_lines(marker, expected=10)
        asked = [l.split('"')[1].split()[1].split("?")[0] for l in lines]
        self.assertEqual(asked, [f"/redirect/{n}/v3/auth/tokens" for n in range(10, 0, -1)],
                         "ten redirect replies fetched, the tenth not followed")
        self.assertTrue(all(l.split('"')[2].split()[0] == "307" for l in lines), lines)


class RedirectTest(KeystoneCase):
    @classmethod
    def setUpClass(cls):
        cls.token = KEYSTONE.token("alice", "demo-a")

    def test_redirects(self):
        env = self.env
        confined = CONFINED.format(env["PROJECT_A_ID"])
        tls, by_name = env["KEYSTONE_ADDRESS"], "localhost:" + env["KEYSTONE_TLS_PORT"]
        cases = [
            # Keystone address, auth URL path, expected status, forwarded query string
            (by_name, "/v3/auth/tokens", 200, confined),
            (tls, "/identity/v3/auth/tokens", 200, confined),
            (tls, "/redirect/1/v3/auth/tokens", 200, confined),
            (tls, "/redirect/9/v3/auth/tokens", 200, confined),
            # same origin: the credentials go along
            (tls, "/redirect-to-tls/v3/auth/tokens", 200, confined),
            # another scheme and port: refused, the exchange fails
            (tls, "/redirect-to-plain/v3/auth/tokens", 500, None),
            # another host name (127.0.0.1 instead of localhost), same scheme and port: refused
            (by_name, "/redirect-to-tls/v3/auth/tokens", 500, None),
        ]
        for address, path, status, forwarded in cases:
            with self.subTest(address=address, path=path):
                marker = probe()
                q = self.quellar("--cache-item-ttl=0", f"--keystone-auth-url={path}?{marker}", address=address)
                got_status, body, got_forwarded = self.ask(q, self.token)
                self.assertEqual((got_status, got_forwarded), (status, forwarded), body)
                lines = self.access_lines(marker, expected=1)
                if status == 200:
                    self.assertEqual(errors(q), [], q.stderr())
                    # the last hop reached Keystone: "... <status> <bytes> <seconds> <server port>"
                    self.assertEqual(lines[-1].split()[-4], "200", lines)
                else:
                    self.assertEqual(len(errors(q)), 1, q.stderr())
                    self.assertIn("refused a redirect to another origin", errors(q)[0])
                    # only the redirect itself was fetched
                    self.assertEqual(len(lines), 1, lines)
                    self.assertEqual(lines[-1].split('"')[2].split()[0], "307", lines)

    def test_cross_origin_redirect_is_not_followed(self):
        """Seen at the other origin: a TLS redirector (certificate from Keystone's CA) sends the
        client to a recording server on another port, which is never asked."""
        recorder = StandIn(lambda rec: (200, [("Content-Type", "application/json")], "{}"))
        redirector = TlsRedirector(os.path.join(self.env["KEYSTONE_DIR"], "tls"),
                                   f"http://{recorder.address}/v3/auth/tokens")
        try:
            q = self.quellar("--cache-item-ttl=0", "--keystone-auth-url=/v3/auth/tokens",
                             address=redirector.address)
            self.assertEqual(self.ask(q, self.token)[0], 500)
            self.assertEqual(redirector.headers[0].get("X-Auth-Token"), self.token, "sent to the first origin")
            self.assertIsNone(redirector.headers[0].get("Cookie"), "no session cookie goes to Keystone")
            self.assertEqual(recorder.count(), 0)
            self.assertEqual(len(errors(q)), 1, q.stderr())
        finally:
            redirector.close()
            recorder.close()


class TlsRedirector:
    """An HTTPS server answering every request with 307 to `location`; records request headers."""

    def __init__(self, tls_dir, location):
        self.headers = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.headers.append(self.headers)
                self.send_response(307)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(tls_dir, "server.crt"), os.path.join(tls_dir, "server.key"))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.address = f"127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class CacheTest(KeystoneCase):
    def validations(self, marker, expected, settle=0.3):
        return len(self.access_lines(marker, expected=expected, settle=settle))

    def test_same_token_within_ttl_is_not_validated_again(self):
        marker = probe()
        q = self.quellar("--cache-item-ttl=300", f"--keystone-auth-url=/v3/auth/tokens?{marker}")
        alice, bob = KEYSTONE.token("alice", "demo-a"), KEYSTONE.token("bob", "demo-b")
        confined_a = CONFINED.format(self.env["PROJECT_A_ID"])
        self.assertEqual(self.ask(q, alice)[2], confined_a)
        self.assertEqual(self.validations(marker, 1), 1)
        for _ in range(3):
            self.assertEqual(self.ask(q, alice)[2], confined_a)
        self.assertEqual(self.validations(marker, 1), 1, "answered from the cache")
        self.assertEqual(self.ask(q, bob)[2], CONFINED.format(self.env["PROJECT_B_ID"]))
        self.assertEqual(self.validations(marker, 2), 2, "another token is validated")

    def test_ttl_zero_validates_every_request(self):
        marker = probe()
        q = self.quellar("--cache-item-ttl=0", f"--keystone-auth-url=/v3/auth/tokens?{marker}")
        token = KEYSTONE.token("alice", "demo-a")
        for _ in range(3):
            self.assertEqual(self.ask(q, token)[0], 200)
        self.assertEqual(self.validations(marker, 3), 3)


if __name__ == "__main__":
    unittest.main()
