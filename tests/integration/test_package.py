"""The Debian package: its files, installing it with dpkg (no service is
started), the installed manual page, unit and completion, its maintainer
scripts on upgrade, removal and purge, and removing and purging it without
leaving anything behind; the unit and arguments file of an installation
under another prefix.

It installs and purges a package on this machine, so it runs only in CI
(CI=true) or when asked with QUELLAR_PACKAGE_TEST=1. The .deb is QUELLAR_DEB
when set, else built by scripts/package. Installing needs root or
passwordless sudo; the machine is left as it was."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from peers.real import SOURCE_DIR

POLICY = "/usr/sbin/policy-rc.d"
UNIT = "/usr/lib/systemd/system/quellar.service"
ARGS = "/etc/quellar/args"
DROP_IN = "/usr/share/doc/quellar/examples/privileged-port.conf"
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/quellar.service"
ASKED = os.environ.get("CI") == "true" or os.environ.get("QUELLAR_PACKAGE_TEST") == "1"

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
    (DROP_IN, "-rw-r--r--"),
]

# Stand-ins for the commands through which the maintainer scripts reach a
# running systemd: each call is appended to $QUELLAR_CALLS.
FAKE_COMMAND = '#!/bin/sh\necho "$(basename "$0") $*" >> "$QUELLAR_CALLS"\n'


def unit_value(text, key):
    return [line.split("=", 1)[1] for line in text.splitlines() if line.startswith(key + "=")]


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


@unittest.skipUnless(ASKED, "installs a package on this machine: runs with CI=true or QUELLAR_PACKAGE_TEST=1")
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
                      run("dpkg-deb", "-f", self.deb, "Package", "Architecture", "Section", "Depends",
                          "Recommends").stdout.splitlines())
        self.assertEqual(fields.get("Recommends"), "ca-certificates")
        self.assertEqual(fields["Package"], "quellar")
        self.assertEqual(fields["Architecture"], run("dpkg", "--print-architecture").stdout.strip())
        self.assertEqual(fields["Section"], "net")
        for lib in ("libc6", "libssl3", "libre2"):
            with self.subTest(depends=lib):
                self.assertIn(lib, fields["Depends"])
        self.assertNotIn("libcurl", fields["Depends"], "one HTTP client, on Beast")

        with tempfile.TemporaryDirectory() as control:
            run("dpkg-deb", "-e", self.deb, control)
            with open(os.path.join(control, "conffiles")) as f:
                self.assertEqual(f.read().split(), [ARGS])
            for script in ("postinst", "prerm", "postrm"):
                with self.subTest(script=script):
                    path = os.path.join(control, script)
                    self.assertEqual(oct(os.stat(path).st_mode & 0o777), "0o755")
                    self.assertEqual(run("sh", "-n", path, check=False).returncode, 0)
            with open(os.path.join(control, "postinst")) as f:
                postinst = f.read()
            # a first installation neither enables nor starts the service
            self.assertNotIn("deb-systemd-invoke start", postinst)

        with tempfile.TemporaryDirectory() as tree:
            run("dpkg-deb", "-x", self.deb, tree)
            with open(tree + UNIT) as f:
                unit = f.read()
            self.assertEqual(unit_value(unit, "ExecStart"), [f"/usr/bin/quellar @{ARGS}"])
            self.assertEqual(unit_value(unit, "Restart"), ["always"])
            with open(tree + ARGS) as f:
                self.assertIn(f"/usr/bin/quellar @{ARGS} --help", f.read())

    def test_privileged_port_drop_in_is_read_and_verifies(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("no systemd-analyze")
        with tempfile.TemporaryDirectory() as tree, tempfile.TemporaryDirectory() as units:
            run("dpkg-deb", "-x", self.deb, tree)
            shutil.copy(tree + UNIT, units)
            os.mkdir(os.path.join(units, "quellar.service.d"))
            drop_in = os.path.join(units, "quellar.service.d", "privileged-port.conf")
            shutil.copy(tree + DROP_IN, drop_in)
            # verify checks ExecStart's binary: point it at the unpacked one
            with open(os.path.join(units, "quellar.service.d", "zz-binary.conf"), "w") as f:
                f.write(f"[Service]\nExecStart=\nExecStart={tree}/usr/bin/quellar @{ARGS}\n")
            r = run("systemd-analyze", "verify", os.path.join(units, "quellar.service"), check=False)
            # verify also reports other units of the host and, the package not being installed
            # here, the missing manual page of Documentation=; neither concerns the drop-in
            problems = [line for line in (r.stdout + r.stderr).splitlines()
                        if "quellar" in line and "man quellar(1)" not in line]
            self.assertEqual(problems, [])
            with open(drop_in, "a") as f:
                f.write("PrivateUsersTypo=no\n")
            r = run("systemd-analyze", "verify", os.path.join(units, "quellar.service"), check=False)
            self.assertIn("PrivateUsersTypo", r.stdout + r.stderr, "the drop-in was not read")

    def test_install_prefix_names_its_directories(self):
        with tempfile.TemporaryDirectory() as build:
            run("cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja", "-DCMAKE_INSTALL_PREFIX=/opt/quellar",
                "-DQUELLAR_BUILD_TESTS=OFF", "-DQUELLAR_BUILD_BENCH=OFF", "-DQUELLAR_BUILD_FUZZ=OFF")
            with open(os.path.join(build, "packaging", "quellar.service")) as f:
                unit = f.read()
            with open(os.path.join(build, "packaging", "args")) as f:
                args = f.read()
            with open(os.path.join(build, "cmake_install.cmake")) as f:
                install = f.read()
        self.assertEqual(unit_value(unit, "ExecStart"), ["/opt/quellar/bin/quellar @/etc/opt/quellar/quellar/args"])
        self.assertNotIn("/usr/", unit + args)
        self.assertIn("/opt/quellar/bin/quellar @/etc/opt/quellar/quellar/args --help", args)
        self.assertIn('"/etc/opt/quellar/quellar"', install)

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

    def test_maintainer_scripts_upgrade_remove_purge(self):
        """Upgrade with the service running restarts it on the new binary, an
        enabled service stays enabled, removal stops it, purge leaves no
        enablement link or mask. Where systemd is not PID 1 the scripts see a
        running systemd through a private mount namespace with
        /run/systemd/system, and systemctl and deb-systemd-invoke are
        stand-ins that record their calls."""
        root = as_root()
        if root != []:
            self.skipTest("needs root itself (a private mount namespace)")
        if not shutil.which("unshare") or not shutil.which("deb-systemd-helper"):
            self.skipTest("needs unshare and deb-systemd-helper")
        if installed("quellar"):
            self.skipTest("a quellar package is already installed here; not touching it")
        fake = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, fake)
        calls = os.path.join(fake, "calls")
        for name in ("systemctl", "deb-systemd-invoke"):
            with open(os.path.join(fake, name), "w") as f:
                f.write(FAKE_COMMAND)
            os.chmod(os.path.join(fake, name), 0o755)
        env = dict(os.environ, PATH=fake + ":/usr/sbin:/usr/bin:/sbin:/bin", QUELLAR_CALLS=calls)
        view = ["unshare", "--mount", "sh", "-c",
                "mount -t tmpfs tmpfs /run/systemd 2>/dev/null || "
                "{ mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd; } && "
                "mkdir /run/systemd/system && exec \"$@\"", "sh"]

        def dpkg(*args):
            open(calls, "w").close()
            run(*view, "dpkg", *args, env=env)
            with open(calls) as f:
                return f.read().splitlines()

        self.addCleanup(lambda: installed("quellar") and run("dpkg", "--purge", "quellar", check=False))
        first = dpkg("-i", self.deb)
        self.assertIn("systemctl --system daemon-reload", first)
        self.assertEqual([c for c in first if c.startswith("deb-systemd-invoke")], [], "first install starts nothing")
        self.assertFalse(os.path.lexists(WANTS_LINK), "first install enables nothing")

        # the operator enables it (outside the namespace: the real systemctl, which works on
        # the unit files when no systemd runs)
        run("systemctl", "enable", "quellar.service")
        self.assertTrue(os.path.exists(WANTS_LINK))
        upgrade = dpkg("-i", self.deb)
        self.assertIn("deb-systemd-invoke try-restart quellar.service", upgrade)
        self.assertTrue(os.path.exists(WANTS_LINK), "an upgrade keeps the service enabled")

        removal = dpkg("-r", "quellar")
        self.assertIn("deb-systemd-invoke stop quellar.service", removal)
        self.assertIn("systemctl --system daemon-reload", removal)
        dpkg("--purge", "quellar")
        self.assertFalse(installed("quellar"))
        for path in (WANTS_LINK, "/etc/systemd/system/quellar.service",
                     "/var/lib/systemd/deb-systemd-helper-enabled/quellar.service.dsh-also",
                     "/var/lib/systemd/deb-systemd-helper-masked/quellar.service"):
            with self.subTest(purged=path):
                self.assertFalse(os.path.lexists(path))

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
            with self.subTest("zsh completes on the first TAB"):
                # compinit autoloads _quellar from the fpath on the first TAB; compadd stands in
                # for the completion system's builtin and prints what it is given
                script = ('fpath=(/usr/share/zsh/vendor-completions $fpath)\n'
                          'autoload -Uz _quellar\n'
                          'compadd() { [[ $1 == -- ]] && shift; print -rl -- "$@"; }\n'
                          'words=(quellar --cache); CURRENT=2\n'
                          '_quellar\n')
                r = run("zsh", "-f", "-c", script, env=dict(os.environ, PATH="/usr/bin:/bin"), check=False)
                self.assertEqual(sorted(filter(None, r.stdout.splitlines())),
                                 ["--cache-item-ttl", "--cache-max-size"], r.stderr)


if __name__ == "__main__":
    unittest.main()
