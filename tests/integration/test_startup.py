"""Start-up of the real binary: its failure lines and exit statuses."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import QUELLAR_BIN, Quellar
from peers.stand_in import free_port


def run(*args, timeout=20):
    return subprocess.run([QUELLAR_BIN, *args], capture_output=True, text=True, timeout=timeout)


class StartupTest(unittest.TestCase):
    def test_backend_address_that_is_no_url(self):
        p = run("--listen-address=127.0.0.1:%d" % free_port(), "--prometheus-address=bad host:9090")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith("Failed to initialize quellar: "), p.stderr)
        self.assertEqual(p.stderr.count("\n"), 1)
        self.assertEqual(p.stdout, "")

    def test_listen_address_in_use(self):
        first = Quellar()
        try:
            p = run(f"--listen-address={first.address}")
            self.assertEqual(p.returncode, 1)
            self.assertRegex(p.stderr, r"^Failed to initialize http server: .*address already in use\n$")
            # the first process is unaffected
            self.assertEqual(first.request("GET", "/")[0], 404)
        finally:
            first.close()

    def test_malformed_listen_address(self):
        p = run("--listen-address=no-port-here")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith("Failed to initialize http server: "), p.stderr)

    def test_usage_names_the_program_as_invoked(self):
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "renamed-proxy")
            shutil.copy(QUELLAR_BIN, link)
            p = subprocess.run([link, "--help"], capture_output=True, text=True, timeout=20)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stderr.startswith("usage: renamed-proxy [<flags>]\n\nThe Quellar\n\nFlags:\n"), p.stderr)
        self.assertEqual(p.stdout, "")

    def test_command_line_errors_end_before_serving(self):
        port = free_port()
        p = run(f"--listen-address=127.0.0.1:{port}", "--bogus")
        self.assertEqual(p.returncode, 1)
        name = os.path.basename(QUELLAR_BIN)
        self.assertEqual(p.stderr, "Error parsing commandline arguments: unknown long flag '--bogus'\n"
                                   f"{name}: error: unknown long flag '--bogus'\n")

    def test_empty_prometheus_address_starts(self):
        q = Quellar("--prometheus-address=")
        try:
            self.assertEqual(q.request("GET", "/")[0], 404)
        finally:
            q.close()


if __name__ == "__main__":
    unittest.main()
