"""The Debian package: its files, installing it with dpkg (no service is
started), the installed manual page, unit and completion, and removing and
purging it without leaving anything behind.

The .deb is QUELLAR_DEB when set, else built by scripts/package. Installing
needs root or passwordless sudo; the machine is left as it was."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import SOURCE_DIR

POLICY = "/usr/sbin/policy-rc.d"
UNIT = "/usr/lib/systemd/system/quellar.service"
ARGS = "/etc/quellar/args"

# path in the package, mode
FILES = [
    ("/usr/bin/quellar", "-rwxr-xr-x"),
    ("/usr/bin/quellar-adjust", "-rwxr-xr-x"),
    ("/usr/share/man/man1/quellar.1.gz", "-rw-r--r--"),
    ("/usr/share/man/man1/quellar-adjust.1.gz", "-rw-r--r--"),
    ("/usr/share/bash-completion/completions/quellar", "-rw-r--r--"),
    ("/usr/share/zsh/vendor-completions/_quellar", "-rw-r--r--"),
    (UNIT, "-rw-r--r--"),
    (ARGS, "-rw-r--r--"),
    ("/usr/share/doc/quellar/copyright", "-rw-r--r--"),
    ("/usr/share/doc/quellar/changelog.gz", "-rw-r--r--"),
]


def as_root():
    if os.geteuid() == 0:
        return []
    if shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0:
        return ["sudo", "-n"]
    return None


def run(*args, check=True, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, timeout=600, **kw)


def installed(package):
    r = run("dpkg-query", "-W", "-f=${Status}", package, check=False)
    return "install ok installed" in r.stdout or "config-files" in r.stdout


def quellar_processes():
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.readlink(f"/proc/{name}/exe").startswith("/usr/bin/quellar"):
                    pids.append(int(name))
            except OSError:
                pass
    return pids


def find_deb():
    deb = os.environ.get("QUELLAR_DEB")
    if deb:
        return deb
    r = run(os.path.join(SOURCE_DIR, "scripts", "package"), check=False)
    if r.returncode != 0:
        raise RuntimeError("scripts/package failed:\n" + r.stderr[-4000:])
    return r.stdout.strip().splitlines()[-1]


@unittest.skipUnless(shutil.which("dpkg-deb"), "not a Debian system")
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = find_deb()

    def test_contents_and_control(self):
        listing = {}
        for line in run("dpkg-deb", "-c", self.deb).stdout.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            listing[path.lstrip(".").split(" -> ")[0]] = (mode, owner)
        for path, mode in FILES:
            with self.subTest(path=path):
                self.assertEqual(listing.get(path), (mode, "root/root"))
        self.assertEqual([p for p in listing if "/build" in p or p.startswith("/usr/local")], [])

        fields = dict(line.split(": ", 1) for line in
                      run("dpkg-deb", "-f", self.deb, "Package", "Architecture", "Section", "Depends").stdout.splitlines())
        self.assertEqual(fields["Package"], "quellar")
        self.assertEqual(fields["Architecture"], run("dpkg", "--print-architecture").stdout.strip())
        self.assertEqual(fields["Section"], "net")
        for lib in ("libc6", "libcurl4", "libssl3", "libre2"):
            with self.subTest(depends=lib):
                self.assertIn(lib, fields["Depends"])

        with tempfile.TemporaryDirectory() as control:
            run("dpkg-deb", "-e", self.deb, control)
            with open(os.path.join(control, "conffiles")) as f:
                self.assertEqual(f.read().split(), [ARGS])
            # the package starts nothing: no maintainer scripts
            self.assertEqual(sorted(set(os.listdir(control)) & {"preinst", "postinst", "prerm", "postrm"}), [])

    def test_install_use_remove_purge(self):
        root = as_root()
        if root is None:
            self.skipTest("installing needs root or passwordless sudo")
        if installed("quellar"):
            self.skipTest("a quellar package is already installed here; not touching it")
        before = set(quellar_processes())
        created_policy = False
        if not os.path.lexists(POLICY):
            run(*root, "sh", "-c", f"printf '#!/bin/sh\\nexit 101\\n' > {POLICY} && chmod 755 {POLICY}")
            created_policy = True
        try:
            self.addCleanup(lambda: installed("quellar") and run(*root, "dpkg", "--purge", "quellar", check=False))
            run(*root, "dpkg", "-i", self.deb)
            self.check_installed()
            self.assertEqual(set(quellar_processes()), before, "installing started quellar")

            run(*root, "dpkg", "-r", "quellar")
            for path, _ in FILES:
                with self.subTest(removed=path):
                    self.assertEqual(os.path.exists(path), path == ARGS, "remove keeps only the conffile")
            run(*root, "dpkg", "--purge", "quellar")
            self.assertFalse(installed("quellar"))
            for path in [p for p, _ in FILES] + ["/etc/quellar", "/usr/share/doc/quellar"]:
                with self.subTest(purged=path):
                    self.assertFalse(os.path.exists(path))
            self.assertEqual(set(quellar_processes()), before)
        finally:
            if created_policy:
                run(*root, "rm", "-f", POLICY)

    def check_installed(self):
        with self.subTest("the arguments file is valid"):
            # --help takes effect once every argument has been read as a known flag
            r = run("/usr/bin/quellar", f"@{ARGS}", "--help", check=False)
            self.assertEqual((r.returncode, r.stderr.splitlines()[0]), (0, "usage: quellar [<flags>]"), r.stderr)

        if shutil.which("man"):
            with self.subTest("manual pages render without warnings"):
                for page in ("quellar.1.gz", "quellar-adjust.1.gz"):
                    r = run("man", "--warnings", "-l", f"/usr/share/man/man1/{page}",
                            env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"), check=False)
                    self.assertEqual((r.returncode, r.stderr), (0, ""), page)
                    self.assertIn("--prometheus-address" if page == "quellar.1.gz" else "--restriction",
                                  r.stdout.replace("\u2010", "-"))

        if shutil.which("systemd-analyze"):
            with self.subTest("systemd-analyze verify"):
                r = run("systemd-analyze", "verify", UNIT, check=False)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotIn("quellar.service:", r.stdout + r.stderr)
        if os.path.exists("/run/systemd/system"):
            with self.subTest("the unit is neither enabled nor started"):
                self.assertNotEqual(run("systemctl", "is-active", "quellar", check=False).stdout.strip(), "active")
                self.assertNotEqual(run("systemctl", "is-enabled", "quellar", check=False).stdout.strip(), "enabled")

        # the word being completed, and the candidates bash offers
        cases = [
            ("--log", ["--log-level"]),
            ("--cache", ["--cache-item-ttl", "--cache-max-size"]),
            ("--keystone-a", ["--keystone-address", "--keystone-auth-url"]),
            ("--nosuch", []),
        ]
        script = ('source /usr/share/bash-completion/completions/quellar\n'
                  'registration=$(complete -p quellar) || exit 3\n'
                  'fn=${registration##*-F }; fn=${fn%% *}\n'
                  'COMP_WORDS=(quellar "$1"); COMP_CWORD=1\n'
                  '"$fn" quellar "$1" quellar\n'
                  'printf "%s\\n" "${COMPREPLY[@]}"\n')
        for word, expected in cases:
            with self.subTest(complete=word):
                r = run("bash", "--norc", "--noprofile", "-c", script, "bash", word,
                        env=dict(os.environ, PATH="/usr/bin:/bin"))
                self.assertEqual(sorted(filter(None, r.stdout.splitlines())), expected)
        if shutil.which("zsh"):
            with self.subTest("zsh completion parses"):
                self.assertEqual(run("zsh", "-n", "/usr/share/zsh/vendor-completions/_quellar", check=False).returncode, 0)


if __name__ == "__main__":
    unittest.main()
