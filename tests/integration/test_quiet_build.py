"""A build says nothing but its progress: no deprecation note from CMake or
from the headers of any library the code includes, compiled with the
project's own definitions (a note that a definition is deprecated is printed
once per translation unit, dozens of times in a build)."""
import glob
import json
import os
import re
import shlex
import subprocess
import tempfile
import unittest

from harness import QUELLAR_BIN, SOURCE_DIR

# The build tree that ctest runs from: QUELLAR_BIN is its cmd/quellar/quellar.
BINARY_DIR = (os.path.dirname(os.path.dirname(os.path.dirname(QUELLAR_BIN))) if QUELLAR_BIN
              else os.path.join(SOURCE_DIR, "build", "release"))
NOTE = re.compile(r"deprecat|warning", re.IGNORECASE)


def boost_headers():
    """Every Boost header the sources include."""
    found = set()
    for area in ("platform", "cmd", "tests", "bench", "fuzz"):
        for path in glob.glob(os.path.join(SOURCE_DIR, area, "**", "*.[ch]*"), recursive=True):
            with open(path, errors="replace") as f:
                found.update(re.findall(r"^\s*#\s*include\s*<(boost/[^>]+)>", f.read(), re.MULTILINE))
    return sorted(found)


def asio_compile_command():
    """The compiler and flags of a translation unit built with the Asio/Beast settings."""
    with open(os.path.join(BINARY_DIR, "compile_commands.json")) as f:
        entries = json.load(f)
    for e in entries:
        if "-DBOOST_ASIO_NO_DEPRECATED" in e["command"]:
            args = shlex.split(e["command"])
            kept, skip = [], False
            for a in args:
                if skip:
                    skip = False
                elif a in ("-o", "-c"):
                    skip = True
                else:
                    kept.append(a)
            return kept, e["directory"]
    raise AssertionError("no translation unit with the Asio settings in " + BINARY_DIR)


class QuietBuildTest(unittest.TestCase):
    def test_library_headers_print_no_note_with_the_projects_definitions(self):
        headers = boost_headers()
        self.assertTrue(any(h.startswith("boost/beast/") for h in headers), headers)
        command, directory = asio_compile_command()
        source = "".join(f"#include <{h}>\n" for h in headers)
        r = subprocess.run(command + ["-fsyntax-only", "-x", "c++", "-"], input=source, cwd=directory,
                           capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        self.assertEqual(NOTE.findall(r.stderr), [], r.stderr[-3000:])

    def test_configuring_prints_no_deprecation_warning(self):
        with tempfile.TemporaryDirectory(prefix="quellar-quiet-configure.") as build:
            r = subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                                "-DQUELLAR_BUILD_TESTS=OFF", "-DQUELLAR_BUILD_BENCH=OFF"],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(re.findall(r"deprecat", r.stdout + r.stderr, re.IGNORECASE), [], r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
