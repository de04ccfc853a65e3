"""A file larger than 4 GiB, mirrored, verified and repaired.

Slow (several GiB go through loopback and through MD5 twice), so CTest
labels it "slow"; a 32-bit build is where it matters, since a 32-bit
offset or size anywhere would wrap or refuse at 2 or 4 GiB.  The served
copy is sparse; the local copy is real, so the run needs about 4.1 GiB
of free space in the temporary directory.
"""

import hashlib
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import BANNER, announce, new_ok, repaired, valid  # noqa: E402

GIB = 1 << 30
SIZE = 4 * GIB + 3 * (1 << 20) + 17  # past 4 GiB, not a round size
# Distinct bytes at each end and just past the 2 and 4 GiB marks, so a body cut
# short, a wrapped offset or a wrapped length all change the digest.
MARKS = {0: b"head", 2 * GIB - 2: b"two-gib", 4 * GIB - 3: b"four-gib",
         SIZE - 4: b"tail"}
RUN_TIMEOUT = 900


def write_sparse(path):
    with open(path, "wb") as f:
        f.truncate(SIZE)
        for offset, data in MARKS.items():
            f.seek(offset)
            f.write(data)


def file_md5(path):
    md5 = hashlib.md5()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 22)
            if not chunk:
                return md5.hexdigest()
            md5.update(chunk)


class LargeFileTest(h.KandreloCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        tmp = h.new_tempdir("kandrelo-e2e-large-")
        free = shutil.disk_usage(tmp).free
        h.remove_tree(tmp)
        if free < SIZE + GIB:
            raise unittest.SkipTest("needs %d bytes free for the local copy" % (SIZE + GIB))
        cls.root = h.new_tempdir("kandrelo-e2e-www-")
        os.chmod(cls.root, 0o755)
        site = os.path.join(cls.root, "big")
        os.mkdir(site)
        write_sparse(os.path.join(site, "big.img"))
        cls.digest = file_md5(os.path.join(site, "big.img"))
        with open(os.path.join(site, "md5sums.md5"), "w") as f:
            f.write("%s  big.img\n" % cls.digest)
        cls.nginx = h.Nginx(cls.root).start()
        cls.url = cls.nginx.url + "/dl/big/"

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        h.remove_tree(cls.root)

    def test_mirrored_verified_and_repaired(self):
        work = self.workdir()
        local = os.path.join(work, "big.img")

        self.assertRun(self.kandrelo(["-u", self.url], work, timeout=RUN_TIMEOUT), 0,
                       BANNER + announce(self.url) + new_ok("big.img") + valid("big.img"))
        self.assertEqual(os.path.getsize(local), SIZE)

        # Damage the copy past the 4 GiB mark: only a 64-bit reader sees it.
        with open(local, "r+b") as f:
            f.seek(4 * GIB + 5)
            f.write(b"X")
        damaged = file_md5(local)
        self.assertNotEqual(damaged, self.digest)

        # Repaired, and still status 5: the first check of a file failed.
        self.assertRun(self.kandrelo(["-u", self.url], work, timeout=RUN_TIMEOUT), 5,
                       BANNER + announce(self.url) + repaired("big.img", self.digest, damaged))
        self.assertEqual(file_md5(local), self.digest)


if __name__ == "__main__":
    unittest.main()
