"""Files written to a FUSE file system are each flushed by their own descriptor.

A flush of the whole file system (syncfs) does not reach a FUSE file system's own
flush, while a file's fsync or fdatasync does: on bindfs over a local folder every
file kandrelo puts in place must have had a flush of its own, seen here with strace.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402

BINDFS = shutil.which("bindfs")
STRACE = shutil.which("strace")


@unittest.skipIf(h.WINDOWS, "FUSE and strace are Linux's")
@unittest.skipIf(BINDFS is None or STRACE is None,
                 "bindfs or strace not found (Debian: apt-get install bindfs strace)")
@unittest.skipIf(os.geteuid() != 0 or not os.path.exists("/dev/fuse"),
                 "needs root and /dev/fuse to mount bindfs")
class FuseFlushTest(h.NginxTreeCase):

    @classmethod
    def tree(cls):
        return {"f%02d.bin" % i: os.urandom(8192 + i) for i in range(24)}

    def mounted(self):
        """A bindfs mount of a fresh local folder: (the folder, the mount point)."""
        under = self.workdir()
        point = self.workdir()
        subprocess.run([BINDFS, under, point], check=True, capture_output=True, timeout=30)
        self.addCleanup(subprocess.run, ["umount", "-l", point], capture_output=True)
        return under, point

    def test_each_file_on_fuse_is_flushed_by_its_own_descriptor(self):
        under, point = self.mounted()
        log = os.path.join(self.workdir(), "strace.log")
        # LeakSanitizer cannot work under a tracer; the other sanitizers still can.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        run = subprocess.run(
            [STRACE, "-f", "-qq", "-e", "trace=fdatasync,fsync,syncfs", "-o", log,
             h.KANDRELO_BIN, "-u", self.url], cwd=point,
            env=h.child_env({"ASAN_OPTIONS": asan}), capture_output=True, timeout=h.RUN_TIMEOUT)

        self.assertEqual(run.returncode, 0, h.text(run.stdout) + h.text(run.stderr))
        out = h.text(run.stdout)
        for name, data in self.files.items():
            if name == "md5sums.md5":
                continue
            self.assertIn(h.new_ok(name) + h.valid(name), out)
            self.assertEqual(h.read_file(os.path.join(under, name)), data, name)
        calls = [m.group(1) for m in re.finditer(r"\b(fdatasync|fsync|syncfs)\(",
                                                 h.text(h.read_file(log)))]
        fetched = len(self.files) - 1
        # One flush a file (the list, not changed since it came, needs none of its
        # own beyond it) and one for the folder; never a syncfs, which does not
        # reach the files there.
        self.assertNotIn("syncfs", calls)
        self.assertGreaterEqual(calls.count("fdatasync"), fetched, calls)


if __name__ == "__main__":
    unittest.main()
