#!/usr/bin/python3
"""The build tree's configuration, in a scratch tree of its own: configured only when it must be, with the test
folders asked for and not those of an earlier run, leaving generated files alone when nothing changed, and
pointing CMake at the interpreter that the scripts run.

    check_configure.py <source dir> <scratch build dir>

  new-run      tools/configure.sh <tree> run on a new tree configures it without the tests
  folders      ... test "Runtime" configures the Runtime folder alone and says so
  not-sticky   ... test "" afterwards configures every test folder again
  no-op        ... test "" once more runs no CMake at all
  unchanged    a forced configure with nothing changed rewrites no generated file (resource scripts, form texts,
               placeholders, pictures)
  python       every interpreter CMake found or was given is /usr/bin/python3
  pictures     tools/make_pictures.py run again leaves the pictures it drew before alone
"""
import os
import shutil
import subprocess
import sys
import unittest

SRC = BUILD = None
PYTHON = "/usr/bin/python3"
OLD = 1_000_000_000  # a time stamp no build writes: a rewritten file shows whatever the clock's resolution


def configure(*args):
    r = subprocess.run([os.path.join(SRC, "tools", "configure.sh"), BUILD] + list(args), capture_output=True,
                       text=True, errors="replace")
    if r.returncode:
        raise AssertionError("configure.sh %s failed:\n%s%s" % (args, r.stdout, r.stderr))
    return r.stdout


def cache():
    out = {}
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if ":" in line and "=" in line and not line.startswith(("#", "//")):
                key, value = line.rstrip("\n").split("=", 1)
                out[key.split(":")[0]] = value
    return out


def test_folders():
    """The test folders configured: those with a CTestTestfile of their own."""
    top = os.path.join(BUILD, "tests")
    return sorted(d for d in os.listdir(top) if os.path.exists(os.path.join(top, d, "CTestTestfile.cmake")))


def generated_files():
    keep = (".rc", ".txt", ".bin", ".bmp")
    for root, dirs, files in os.walk(BUILD):
        dirs[:] = [d for d in dirs if d not in ("CMakeFiles", "wineprefix")]
        for f in files:
            if f.endswith(keep) and f != "CMakeCache.txt":
                yield os.path.join(root, f)


class Configure(unittest.TestCase):
    def test_configure_runs(self):
        shutil.rmtree(BUILD, ignore_errors=True)
        with self.subTest("new-run"):
            out = configure("run")
            self.assertIn("Generating done", out)
            self.assertEqual(cache().get("ZUN_TESTS"), "OFF")
            self.assertFalse(os.path.exists(os.path.join(BUILD, "tests")))
        with self.subTest("folders"):
            out = configure("test", "Runtime")
            self.assertIn("tests: only the folders Runtime", out)
            self.assertIn("Test folders: Runtime", out)
            self.assertEqual((cache().get("ZUN_TESTS"), cache().get("ZUN_TEST_DIRS")), ("ON", "Runtime"))
            self.assertEqual(test_folders(), ["Runtime"])
        with self.subTest("not-sticky"):
            out = configure("test")
            self.assertIn("Generating done", out)
            self.assertNotIn("only the folders", out)
            self.assertEqual(cache().get("ZUN_TEST_DIRS"), "")
            want = sorted(d for d in os.listdir(os.path.join(SRC, "tests"))
                          if os.path.exists(os.path.join(SRC, "tests", d, "CMakeLists.txt")))
            self.assertEqual(test_folders(), want)
        with self.subTest("no-op"):
            self.assertEqual(configure("test"), "")
        with self.subTest("unchanged"):
            files = sorted(generated_files())
            self.assertGreater(len(files), 20)
            for f in files:
                os.utime(f, (OLD, OLD))
            r = subprocess.run(["cmake", "-S", SRC, "-B", BUILD], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            rewritten = [os.path.relpath(f, BUILD) for f in files if os.stat(f).st_mtime != OLD]
            self.assertEqual(rewritten, [])
        with self.subTest("python"):
            found = {k: v for k, v in cache().items() if "python" in k.lower() and v.startswith("/")}
            self.assertIn("Python_EXECUTABLE", found)
            self.assertEqual({k: v for k, v in found.items() if v != PYTHON}, {})


class Generators(unittest.TestCase):
    def test_pictures_written_only_when_changed(self):
        out = os.path.join(BUILD + "-pictures")
        shutil.rmtree(out, ignore_errors=True)
        tool = os.path.join(SRC, "tools", "make_pictures.py")
        subprocess.run([PYTHON, tool, out], check=True)
        pictures = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".bmp")]
        self.assertGreater(len(pictures), 10)
        for f in pictures:
            os.utime(f, (OLD, OLD))
        subprocess.run([PYTHON, tool, out], check=True)
        self.assertEqual([os.path.basename(f) for f in pictures if os.stat(f).st_mtime != OLD], [])


if __name__ == "__main__":
    SRC, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
