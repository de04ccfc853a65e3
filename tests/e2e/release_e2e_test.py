"""The release directory that scripts/release.sh writes, mirrored by kandrelo.

Runs when KANDRELO_RELEASE_DIR names that directory (release.sh sets it and
runs this with each binary it can run here); skipped otherwise.  nginx serves
the directory as a download directory; one run must fetch and verify every
file in it, a second one only the manifest.
"""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import BANNER, announce, new_ok, read_file, valid  # noqa: E402

RELEASE_DIR = os.environ.get("KANDRELO_RELEASE_DIR", "")


@unittest.skipUnless(RELEASE_DIR, "KANDRELO_RELEASE_DIR not set (scripts/release.sh sets it)")
class ReleaseMirrorTest(h.KandreloCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.release = os.path.abspath(RELEASE_DIR)
        cls.nginx = h.Nginx(os.path.dirname(cls.release)).start()
        cls.path = "/dl/%s/" % os.path.basename(cls.release)
        cls.url = cls.nginx.url + cls.path

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()

    def test_every_file_arrives_verified_then_only_the_manifest_is_fetched(self):
        manifest = read_file(os.path.join(self.release, "md5sums.md5")).decode()
        entries = [line.split("  ", 1) for line in manifest.splitlines()]
        names = [name for _digest, name in entries]
        published = sorted(n for n in os.listdir(self.release) if n != "md5sums.md5")
        self.assertEqual(sorted(names), published, "the manifest lists every file")
        for digest, name in entries:
            data = read_file(os.path.join(self.release, name))
            self.assertEqual(hashlib.md5(data).hexdigest(), digest, name)
        work = self.workdir()

        self.assertRun(self.kandrelo(["-u", self.url], work, timeout=120), 0,
                       BANNER + announce(self.url) +
                       "".join(new_ok(n) + valid(n) for n in names))
        for name in names:
            self.assertEqual(read_file(os.path.join(work, name)),
                             read_file(os.path.join(self.release, name)), name)
        before = len(self.nginx.uris(self.path))

        self.assertRun(self.kandrelo(["-u", self.url], work, timeout=120), 0,
                       BANNER + announce(self.url) + "".join(valid(n) for n in names))
        self.assertEqual(self.nginx.uris(self.path)[before:], [self.path + "md5sums.md5"])


if __name__ == "__main__":
    unittest.main()
