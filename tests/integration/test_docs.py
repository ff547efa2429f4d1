"""The operator documentation against the programs: every flag that docs/,
the README and the packaged arguments file name is a flag of quellar or
quellar-adjust, every default they state is the one the program reports in
its usage, and every log message they quote literally is one the program
writes. The programs' own usage is the reference, so nothing here restates
the code. The documents that walk through the code (the README's road of a
request, docs/design.md) name only files and code that exist, so a rename
that leaves them behind fails here."""
import glob
import os
import re
import subprocess
import unittest

from harness import QUELLAR_BIN
from peers.real import SOURCE_DIR

# Flags of other programs that the documents show in commands.
OTHER_PROGRAMS_FLAGS = {"--web.route-prefix", "--query.max-concurrency", "--os-project-name", "--cacert"}


def usage_of(binary):
    r = subprocess.run([binary, "--help-long"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


def declared(usage):
    """--name -> default text as the usage shows it (None without one)."""
    flags = {}
    for m in re.finditer(r"^  (--[a-z0-9-]+)(?:=(\S+))?", usage, re.M):
        default = m.group(2)
        if default is not None and default.startswith('"'):
            default = default[1:-1]
        flags[m.group(1)] = default
    return flags


# A file name in backquotes: with a directory, from the source root; bare,
# anywhere in the tree.
FILE_NAMED = re.compile(r"`((?:scripts|platform|cmd|tests|bench|docs|fuzz|packaging)/[^`\s]*|[\w.-]+\.(?:h|cpp|py|sh|md))`")
# A type, function or field of ours in backquotes: one word with a capital
# letter in it (`serveConnection`, `SharedState`, `ServerOptions::sendTimeout`).
CODE_NAMED = re.compile(r"`((?:[A-Za-z_]\w*::)?[A-Za-z_]\w*[A-Z]\w*)`")
# The documents that say where things are in the code.
CODE_MAPS = ("README.md", os.path.join("docs", "design.md"))


def documents():
    paths = sorted(glob.glob(os.path.join(SOURCE_DIR, "docs", "*.md")))
    paths.append(os.path.join(SOURCE_DIR, "README.md"))
    for path in paths:
        with open(path) as f:
            yield os.path.relpath(path, SOURCE_DIR), f.read()


@unittest.skipUnless(QUELLAR_BIN, "QUELLAR_BIN not set")
class DocsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        adjust = os.path.join(os.path.dirname(os.path.dirname(QUELLAR_BIN)), "quellar-adjust", "quellar-adjust")
        cls.quellar = declared(usage_of(QUELLAR_BIN))
        cls.adjust = declared(usage_of(adjust)) if os.path.exists(adjust) else {}

    def test_every_flag_named_exists(self):
        known = set(self.quellar) | set(self.adjust) | OTHER_PROGRAMS_FLAGS
        for name, text in documents():
            for flag in set(re.findall(r"`(--[a-z][a-z0-9.-]*)", text)):
                with self.subTest(document=name, flag=flag):
                    self.assertIn(flag, known)

    def test_documented_defaults_are_the_programs(self):
        with open(os.path.join(SOURCE_DIR, "docs", "configuration.md")) as f:
            rows = re.findall(r"^\| `(--[a-z-]+)` \| `([^`]*)` \|", f.read(), re.M)
        self.assertGreaterEqual(len(rows), 1, "no flag table in configuration.md")
        for flag, default in rows:
            with self.subTest(flag=flag):
                self.assertEqual(self.quellar.get(flag, "not a flag"), default)

    def test_arguments_file_shows_the_defaults(self):
        with open(os.path.join(SOURCE_DIR, "packaging", "args.in")) as f:
            lines = re.findall(r"^#(--[a-z-]+)=(.*)$", f.read(), re.M)
        self.assertEqual(sorted(flag for flag, _ in lines),
                         sorted(f for f in self.quellar if self.quellar[f] is not None))
        for flag, value in lines:
            with self.subTest(flag=flag):
                self.assertEqual(self.quellar[flag], value)

    def test_quoted_log_messages_are_written(self):
        with open(os.path.join(SOURCE_DIR, "docs", "logging.md")) as f:
            quoted = set(re.findall(r'msg="([A-Za-z][A-Za-z ]+)"', f.read()))
        sources = ""
        for path in glob.glob(os.path.join(SOURCE_DIR, "cmd", "quellar", "*.cpp")):
            with open(path) as f:
                sources += f.read()
        for message in quoted:
            with self.subTest(message=message):
                self.assertIn(f'"{message}"', sources)


class CodeMapsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.file_names = set()
        sources = []
        for root, dirs, files in os.walk(SOURCE_DIR):
            dirs[:] = [d for d in dirs if d not in (".git", "build")]
            cls.file_names.update(files)
            if os.path.relpath(root, SOURCE_DIR).split(os.sep)[0] in ("platform", "cmd"):
                for name in files:
                    if name.endswith((".h", ".cpp")):
                        with open(os.path.join(root, name)) as f:
                            sources.append(f.read())
        cls.sources = "\n".join(sources)

    def texts(self):
        for name in CODE_MAPS:
            with open(os.path.join(SOURCE_DIR, name)) as f:
                yield name, f.read()

    def test_named_files_exist(self):
        for name, text in self.texts():
            for named in sorted(set(FILE_NAMED.findall(text))):
                with self.subTest(document=name, file=named):
                    if "/" in named:
                        self.assertTrue(os.path.exists(os.path.join(SOURCE_DIR, named)))
                    else:
                        self.assertIn(named, self.file_names)

    def test_named_code_exists(self):
        for name, text in self.texts():
            for named in sorted(set(CODE_NAMED.findall(text))):
                with self.subTest(document=name, code=named):
                    for part in named.split("::"):
                        self.assertRegex(self.sources, r"\b" + re.escape(part) + r"\b")

    def test_design_page_is_linked_from_the_readme(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            self.assertIn("(docs/design.md)", f.read())


if __name__ == "__main__":
    unittest.main()
