"""scripts/run-demo end to end: it starts Keystone, Prometheus, a session
backend stand-in and quellar, prints curl commands for Keystone tokens and
for session tokens; each printed command shows the confinement it claims,
the output carries no apt or build noise and no deprecation note,
and Ctrl-C (SIGINT to its process group) leaves nothing of it behind, also
when its standard output has gone (`| tee` ended by the same Ctrl-C). With
its port taken it fails at once with quellar's own message."""
import json
import os
import socket
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from peers.real import SOURCE_DIR
from peers.stand_in import free_port

RUN_DEMO = os.path.join(SOURCE_DIR, "scripts", "run-demo")
READY_LINE = "Ctrl-C stops everything."


def keystone_installed():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "keystone"], capture_output=True, text=True)
    return "install ok installed" in r.stdout


def processes():
    """pid -> (process group, session, command line) of every process now running."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        out[int(name)] = (int(fields[2]), int(fields[3]), cmdline)
    return out


@unittest.skipIf(not keystone_installed() and os.environ.get("QUELLAR_WITH_KEYSTONE") == "0",
                 "Keystone is not installed and QUELLAR_WITH_KEYSTONE=0")
class RunDemoTest(unittest.TestCase):
    def test_printed_commands_confine_and_ctrl_c_stops_everything(self):
        port = free_port()
        err = tempfile.TemporaryFile()
        self.addCleanup(err.close)
        proc = subprocess.Popen([RUN_DEMO, "--port", str(port)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err, start_new_session=True, text=True)
        pgid = proc.pid  # a new session: the script leads its own process group
        lines = []
        ready = threading.Event()

        def read():
            for line in proc.stdout:
                lines.append(line.rstrip("\n"))
                if line.strip() == READY_LINE:
                    ready.set()
            ready.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            # the first run installs Keystone and builds quellar: allow for it
            ready.wait(timeout=1800)
            self.assertTrue(ready.is_set() and proc.poll() is None,
                            "run-demo did not print its commands:\n" + "\n".join(lines) + "\n" + self.tail(err))
            text = "\n".join(lines)
            work = re.search(r"\(log: (/\S+)/quellar\.log\)", text).group(1)
            a_id, b_id = re.search(r"holds series of \S+ \((\S+)\), \S+ \((\S+)\)", text).groups()
            commands = [l for l in lines if l.startswith("curl ")]
            self.assertEqual(len(commands), 7, text)
            during = processes()
            self.assertTrue(any(f"127.0.0.1:{port}" in c and "quellar" in c for _, _, c in during.values()))

            def run(command):
                r = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                return r.stdout

            def projects(command):
                doc = json.loads(run(command))
                self.assertEqual(doc["status"], "success", doc)
                return {r["metric"].get("project_id") for r in doc["data"]["result"]}

            member_a, member_b, admin, bad, session_b, session_super, unknown_session = commands
            for command in (session_b, session_super, unknown_session):
                token = re.search(r"X-Auth-Token: ([^']*)'", command).group(1)
                self.assertLessEqual(len(token), 100, "a session token is 100 bytes or fewer")
                self.assertIn("-b 'session=", command)
            cases = [
                ("member of A", member_a, {a_id}),
                ("member of B asking for A and shared series", member_b, {b_id}),
                ("admin with all_projects=1", admin, {a_id, b_id, None}),
                ("session of a member of B", session_b, {b_id}),
                ("superuser session with all_projects=1", session_super, {a_id, b_id, None}),
            ]
            for who, command, expected in cases:
                with self.subTest(who=who):
                    self.assertEqual(projects(command), expected)
            for who, command in (("bad token", bad), ("unknown session", unknown_session)):
                with self.subTest(who=who):
                    self.assertEqual(run(command).strip(), "401")
            with self.subTest("the output says what a short token is"):
                self.assertIn("Session tokens (100 bytes or fewer)", text)
                self.assertIn("--backend-auth-url", text)
            with self.subTest("no noise"):
                err.seek(0)
                printed = text + "\n" + err.read().decode(errors="replace")
                for noise in ("deprecat", "Unpacking", "Setting up", "Selecting previously", "Reading package lists",
                              "Building CXX", "Linking CXX"):
                    self.assertNotIn(noise.lower(), printed.lower())
        finally:
            if proc.poll() is None:
                os.killpg(pgid, signal.SIGINT)
            try:
                proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(pgid, signal.SIGKILL)
                proc.wait()
                self.fail("run-demo did not stop on SIGINT:\n" + self.tail(err))
            reader.join(timeout=10)
            proc.stdout.close()
        # nothing it started is left: not in its process group or session, and
        # nothing that runs from its working directory
        left = [(pid, c) for pid, (pg, sid, c) in processes().items()
                if pg == pgid or sid == pgid or work in c]
        self.assertEqual(left, [], "left running after SIGINT")
        self.assertFalse(os.path.exists(work), f"{work} is left behind")
        self.assertIn("nothing left running", "\n".join(lines))

    def start(self, port):
        err = tempfile.TemporaryFile()
        self.addCleanup(err.close)
        proc = subprocess.Popen([RUN_DEMO, "--port", str(port)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err, start_new_session=True, text=True)
        return proc, err

    def stop(self, proc, err):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGINT)
        try:
            return proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            self.fail("run-demo did not stop on SIGINT:\n" + self.tail(err))

    def assert_nothing_left(self, pgid, work):
        left = [(pid, c) for pid, (pg, sid, c) in processes().items()
                if pg == pgid or sid == pgid or (work and work in c)]
        self.assertEqual(left, [], "left running")
        if work:
            self.assertFalse(os.path.exists(work), f"{work} is left behind")

    def test_port_taken_fails_at_once_with_quellars_message(self):
        # Something that accepts connections on the port and never answers.
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen(16)
        port = holder.getsockname()[1]
        before = set(os.listdir(tempfile.gettempdir()))
        proc, err = self.start(port)
        try:
            # building and installing may come first on a new machine; the stack is never started
            out, _ = proc.communicate(timeout=1800)
        finally:
            self.stop(proc, err)
        text = self.tail(err)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("Failed to initialize http server", text)
        self.assertNotIn(READY_LINE, out)
        self.assertNotIn("starting Keystone", out)
        self.assert_nothing_left(proc.pid, None)
        demo_dirs = [d for d in set(os.listdir(tempfile.gettempdir())) - before if d.startswith("quellar-demo.")]
        self.assertEqual(demo_dirs, [])

    def test_ctrl_c_stops_everything_when_standard_output_is_gone(self):
        port = free_port()
        proc, err = self.start(port)
        lines = []
        try:
            deadline = time.monotonic() + 1800
            for line in proc.stdout:
                lines.append(line.rstrip("\n"))
                if line.strip() == READY_LINE or time.monotonic() > deadline:
                    break
            self.assertIn(READY_LINE, lines, self.tail(err))
            work = re.search(r"\(log: (/\S+)/quellar\.log\)", "\n".join(lines)).group(1)
            # as `| tee` ended by the same Ctrl-C: every later write to standard output fails
            proc.stdout.close()
        finally:
            self.stop(proc, err)
        self.assert_nothing_left(proc.pid, work)

    @staticmethod
    def tail(f):
        f.seek(0)
        return f.read().decode(errors="replace")[-3000:]


if __name__ == "__main__":
    unittest.main()
