"""scripts/install-deps: each purpose chooses what it needs and no more (the
demo none of the test and benchmark tools), and an install is quiet: apt's
output goes to a log the script names, whose end is shown when apt fails,
under a policy-rc.d that keeps services from starting. The install runs
against fake apt-get, dpkg-query, sudo and systemctl, so nothing is
installed."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import SOURCE_DIR

INSTALL_DEPS = os.path.join(SOURCE_DIR, "scripts", "install-deps")
# (dpkg-dev, which the package needs, is not among them: build-essential brings it.)
TEST_TOOLS = ["lintian", "zsh", "clang", "libclang-rt-14-dev", "libgtest-dev", "libgmock-dev",
              "libbenchmark-dev", "wrk", "victoria-metrics", "man-db", "bash-completion"]
STACK = ["g++", "cmake", "ninja-build", "libboost1.81-dev", "libboost-json1.81-dev", "libboost-url1.81-dev",
         "libre2-dev", "libssl-dev", "prometheus", "keystone", "uwsgi-plugin-python3", "nginx", "openssl",
         "curl", "python3", "iproute2"]
# What the demo's scripts run or build against, by path on an installed machine.
DEMO_FILES = ["/usr/bin/cmake", "/usr/bin/ninja", "/usr/bin/g++", "/usr/bin/pkg-config",
              "/usr/include/boost/beast.hpp", "/usr/include/boost/json.hpp", "/usr/include/boost/url.hpp",
              "/usr/include/re2/re2.h", "/usr/include/openssl/ssl.h", "/usr/bin/prometheus", "/usr/bin/promtool",
              "/usr/bin/keystone-manage", "/usr/bin/uwsgi", "/usr/lib/uwsgi/plugins/python3_plugin.so",
              "/usr/sbin/nginx", "/usr/bin/openssl", "/usr/bin/curl", "/usr/bin/python3", "/usr/bin/ss"]

NOISE = "Unpacking libfoo1:amd64 (1.0-1) ..."


def chosen(*args, env=None):
    r = subprocess.run([INSTALL_DEPS, *args, "--list"], capture_output=True, text=True, timeout=60,
                       env={**os.environ, **(env or {})})
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


class PurposesTest(unittest.TestCase):
    def test_each_purpose_chooses_its_packages(self):
        demo = chosen("--demo")
        everything = chosen(env={"QUELLAR_WITH_KEYSTONE": "1"})
        cases = [
            ("demo has the stack", demo, STACK, []),
            ("demo has no test or benchmark tool", demo, [], TEST_TOOLS),
            ("the tests have everything", everything, STACK + TEST_TOOLS, []),
            ("the tests without Keystone", chosen(env={"QUELLAR_WITH_KEYSTONE": "0"}),
             TEST_TOOLS, ["keystone", "uwsgi-plugin-python3"]),
            ("keystone-up's needs", chosen("--keystone"), ["keystone", "nginx", "openssl", "curl"],
             TEST_TOOLS + ["prometheus", "g++"]),
            ("the build alone", chosen("--build"), ["g++", "cmake", "libboost1.81-dev"],
             TEST_TOOLS + ["prometheus", "keystone"]),
        ]
        for what, packages, present, absent in cases:
            with self.subTest(what):
                self.assertEqual(len(packages), len(set(packages)), packages)
                self.assertEqual([p for p in present if p not in packages], [])
                self.assertEqual([p for p in absent if p in packages], [])

    def test_what_the_demo_runs_comes_with_the_demos_packages(self):
        # Every file the demo runs belongs to a package that the demo's
        # packages bring (themselves or through their dependencies), and no
        # test tool is brought in through them.
        files = [f for f in DEMO_FILES if os.path.exists(f)]
        if len(files) < len(DEMO_FILES):
            self.skipTest("not everything the demo runs is installed here: "
                          + ", ".join(sorted(set(DEMO_FILES) - set(files))))
        r = subprocess.run(["apt-cache", "depends", "--recurse", "--installed", "--no-recommends",
                            "--no-suggests", "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances",
                            *chosen("--demo")], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        closure = {line.split(":")[0] for line in r.stdout.splitlines() if line and not line[0].isspace()}
        for f in files:
            with self.subTest(file=f):
                # dpkg may know the file by its path before /bin moved under /usr
                path = os.path.realpath(f)
                owner = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
                if owner.returncode != 0 and path.startswith("/usr/"):
                    owner = subprocess.run(["dpkg-query", "-S", path[4:]], capture_output=True, text=True)
                self.assertEqual(owner.returncode, 0, owner.stderr)
                packages = {p.strip().split(":")[0] for p in owner.stdout.split(":", 1)[0].split(",")}
                essential = all(subprocess.run(["dpkg-query", "-W", "-f=${Essential}", p], capture_output=True,
                                               text=True).stdout == "yes" for p in packages)
                self.assertTrue(essential or packages & closure, f"{f} comes from {packages}")
        self.assertEqual(sorted(closure & set(TEST_TOOLS)), [])


class QuietInstallTest(unittest.TestCase):
    """A run against fakes: dpkg-query reports $FAKE_MISSING as not installed;
    apt-get writes screens of output, records its arguments and whether
    policy-rc.d refused service starts at that moment, and fails `install`
    with $FAKE_APT_STATUS."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quellar-install-deps-test.")
        self.addCleanup(shutil.rmtree, self.dir)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self.calls = os.path.join(self.dir, "calls")
        self.policy = os.path.join(self.dir, "policy-rc.d")
        self.fake("dpkg-query", """
for p in "$@"; do :; done
case " $FAKE_MISSING " in *" $p "*) exit 1 ;; esac
printf 'install ok installed'""")
        self.fake("apt-get", f"""
echo "apt-get $*" >>"{self.calls}"
if [[ $* == *install* ]]; then
  if [[ -x "{self.policy}" ]]; then "{self.policy}"; echo "policy: $?" >>"{self.calls}"; fi
fi
for i in $(seq 300); do echo "{NOISE}"; echo "Setting up libfoo1 ..." >&2; done
if [[ $* == *install* ]]; then echo "E: Unable to locate package nothere"; exit "${{FAKE_APT_STATUS:-0}}"; fi""")
        self.fake("sudo", 'exec "$@"')
        self.fake("systemctl", f'echo "systemctl $*" >>"{self.calls}"')

    def fake(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/usr/bin/env bash\n" + body.lstrip("\n") + "\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def run_script(self, missing, *args, apt_status=0):
        env = {**os.environ, "PATH": self.bin + ":" + os.environ["PATH"], "FAKE_MISSING": " ".join(missing),
               "FAKE_APT_STATUS": str(apt_status), "QUELLAR_POLICY_RC_D": self.policy, "TMPDIR": self.dir}
        r = subprocess.run([INSTALL_DEPS, *args], capture_output=True, text=True, timeout=60, env=env)
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = f.read().splitlines()
        return r, calls

    def log_named(self, stderr):
        logs = [w for w in (w.strip("();:") for w in stderr.split()) if w.startswith(self.dir + "/quellar-install-deps.")]
        self.assertTrue(logs, stderr)
        return logs[0]

    def test_nothing_missing_installs_nothing_and_says_nothing(self):
        r, calls = self.run_script([], "--demo")
        self.assertEqual((r.returncode, r.stdout, r.stderr, calls), (0, "", "", []))

    def test_an_install_is_quiet_and_its_log_is_named(self):
        for policy_before in (False, True):
            with self.subTest(policy_before=policy_before):
                if os.path.exists(self.calls):
                    os.remove(self.calls)
                if policy_before:
                    with open(self.policy, "w") as f:
                        f.write("#!/bin/sh\nexit 101\n")
                    os.chmod(self.policy, 0o755)
                r, calls = self.run_script(["prometheus", "keystone"], "--demo")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertNotIn("Unpacking", r.stderr)
                self.assertNotIn("Setting up", r.stderr)
                self.assertLessEqual(len(r.stderr.splitlines()), 2, r.stderr)
                with open(self.log_named(r.stderr)) as f:
                    self.assertIn(NOISE, f.read())
                installs = [c for c in calls if c.startswith("apt-get") and " install " in c]
                self.assertEqual(len(installs), 1, calls)
                self.assertTrue(installs[0].endswith(" prometheus keystone"), installs[0])
                self.assertIn("policy: 101", calls, "services could start during the install")
                # only a policy-rc.d of its own making is removed
                self.assertEqual(os.path.exists(self.policy), policy_before)

    def test_a_failed_install_shows_the_end_of_apts_log(self):
        r, _ = self.run_script(["wrk"], apt_status=100)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("apt-get install failed", r.stderr)
        self.assertIn("E: Unable to locate package nothere", r.stderr)
        self.assertLess(len(r.stderr.splitlines()), 40, r.stderr)
        self.assertTrue(os.path.exists(self.log_named(r.stderr)))
        self.assertFalse(os.path.exists(self.policy))


if __name__ == "__main__":
    unittest.main()
