"""scripts/publish-list.sh, the publisher's side of doc/publishing.md: the list
and signature it makes for a tree are ones that kandrelo mirrors, whatever the
last release left in the tree; names kandrelo cannot mirror are left out and
named; a run that cannot finish changes nothing.

The script is run by /bin/sh (dash on Debian), with Debian's md5sum and minisign;
keys are made here with -W (no password), as signed_list_e2e_test makes them.
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (BANNER, EMPTY_MD5, announce, md5hex, new_ok, read_file,  # noqa: E402
                     valid, write_file)
from signed_list_e2e_test import LIST, MINISIGN, SIG, Signer, signed_info, snapshot  # noqa: E402

SCRIPT = os.path.join(h.SOURCE_ROOT, "scripts", "publish-list.sh")
LEFT_OUT = 'publish-list.sh: left out, kandrelo cannot mirror the name "%s"\n'
WORK = ".md5sums.md5.new"


def publish(*args):
    """Runs the script with args (a folder, and a secret key file to sign with):
    (status, stdout, stderr) as text."""
    done = subprocess.run(["/bin/sh", SCRIPT, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    return done.returncode, h.text(done.stdout), h.text(done.stderr)


def listed(files):
    """The list the script writes for files ({name: bytes}): names in byte order."""
    return "".join("%s  %s\n" % (md5hex(files[n]), n)
                   for n in sorted(files, key=lambda n: n.encode())).encode()


@unittest.skipIf(MINISIGN is None, "minisign not found (Debian: apt-get install minisign)")
@unittest.skipIf(shutil.which("md5sum") is None, "md5sum not found")
class PublishListTest(h.KandreloCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = h.new_tempdir("kandrelo-e2e-www-")
        os.chmod(cls.root, 0o755)
        cls.nginx = h.Nginx(cls.root).start()
        cls.keys = h.new_tempdir("kandrelo-e2e-keys-")
        cls.signer = Signer(cls.keys, "publisher")

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        h.remove_tree(cls.root)
        h.remove_tree(cls.keys)
        super().tearDownClass()

    def tree(self, files):
        """A folder of files ({name: bytes}) served by nginx: (folder, its URL)."""
        name = "%s-%d" % (self.id().rsplit(".", 1)[-1], len(os.listdir(self.root)))
        folder = os.path.join(self.root, name)
        os.mkdir(folder)
        for n, data in files.items():
            write_file(os.path.join(folder, n), data)
        return folder, "%s/dl/%s/" % (self.nginx.url, name)

    def test_the_tree_of_a_release_is_listed_signed_and_mirrored(self):
        files = {"a.txt": b"alpha\n", "sub/b.txt": b"beta\n", "sub/deeper/c.bin": b"\x00gamma",
                 "-rc1.txt": b"a name that looks like an option\n"}
        refused = {"release notes.txt": b"a name with a space\n"}
        folder, url = self.tree(dict(files, **refused))
        # What the last release left: a list that names itself and its signature, as
        # `md5sum * > md5sums.md5` writes it over the release before, signed.
        write_file(os.path.join(folder, LIST), ("%s  a.txt\n%s  md5sums.md5\n%s  md5sums.md5.minisig\n"
                                                % (md5hex(b"old\n"), EMPTY_MD5, EMPTY_MD5)).encode())
        self.signer.sign(os.path.join(folder, LIST))
        started = int(time.time())

        status, out, err = publish(folder, self.signer.key)

        self.assertEqual((status, out, err), (
            1,
            "%s/%s: 4 files\n%s/%s: signed\n" % (folder, LIST, folder, SIG) +
            "folders a mirror must make first: sub sub/deeper\n",
            LEFT_OUT % "release notes.txt"))
        self.assertEqual(read_file(os.path.join(folder, LIST)), listed(files))
        self.assertFalse(os.path.exists(os.path.join(folder, WORK)))
        check = subprocess.run([MINISIGN, "-Vm", LIST, "-p", self.signer.pub], cwd=folder,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stderr)
        comment = read_file(os.path.join(folder, SIG)).decode().splitlines()[2]
        self.assertRegex(comment, r"^trusted comment: timestamp:\d+\tfile:md5sums\.md5\thashed$")
        self.assertGreaterEqual(int(re.search(r"\d+", comment).group()), started)

        # A mirror makes the folders first, as the script says: kandrelo makes none.
        work = self.workdir()
        for sub in out.splitlines()[-1].split(": ", 1)[1].split():
            os.makedirs(os.path.join(work, sub))
        result = self.kandrelo(["-u", url], work,
                               env={"KANDRELO_MANIFEST_KEY": self.signer.pub})

        expected = BANNER + announce(url) + signed_info(self.signer.key_id,
                                                        comment.split(": ", 1)[1])
        for name in sorted(files, key=lambda n: n.encode()):
            expected += new_ok(name) + valid(name)
        self.assertRun(result, 0, expected)
        for name, data in files.items():
            self.assertEqual(read_file(os.path.join(work, name)), data, name)
        self.assertEqual(read_file(os.path.join(work, SIG)), read_file(os.path.join(folder, SIG)))

    def test_names_kandrelo_cannot_mirror_are_left_out(self):
        # Each would be an invalid line, or fetched as another URL or file.
        refused = ["with space", "tab\there", "line\nbreak", "no\u00a0break",
                   "ideographic\u3000space", "dir with space/inside", "#hash", "a#b", "q?x",
                   "100%", "%41", "back\\slash"]
        # Names that look odd but that kandrelo mirrors as they are.
        kept = ["-dash", "*star", "\u00e9t\u00e9", "semi;colon", "sub/md5sums.md5"]
        files = {n: n.encode() + b"\n" for n in refused + kept}
        folder, url = self.tree(files)

        status, out, err = publish(folder)

        self.assertEqual(status, 1)
        self.assertEqual(out, "%s/%s: %d files\nfolders a mirror must make first: sub\n"
                         % (folder, LIST, len(kept)))
        # One line for each, in the order find meets them.
        named = re.findall(r'left out, kandrelo cannot mirror the name "(.*?)"\n', err, re.S)
        self.assertEqual(err, "".join(LEFT_OUT % n for n in named))
        self.assertEqual(sorted(named), sorted(refused))
        self.assertEqual(read_file(os.path.join(folder, LIST)),
                         listed({n: files[n] for n in kept}))
        if h.WINDOWS:
            h.note("the names kept are not mirrored by a Windows build (it cannot hold \"*\")")
            return
        work = self.workdir()
        os.mkdir(os.path.join(work, "sub"))
        result = self.kandrelo(["-u", url], work)
        self.assertRun(result, 0, BANNER + announce(url) + "".join(
            new_ok(n) + valid(n) for n in sorted(kept, key=str.encode)))

    def test_a_list_without_a_key_beside_an_old_signature(self):
        folder, _ = self.tree({"only.txt": b"one\n", SIG: b"of an earlier list\n"})

        status, out, err = publish(folder)

        self.assertEqual((status, out, err), (
            0, "%s/%s: 1 file\n" % (folder, LIST),
            "publish-list.sh: %s/%s is of an earlier list: sign this one, or remove it\n"
            % (folder, SIG)))
        self.assertEqual(read_file(os.path.join(folder, LIST)), listed({"only.txt": b"one\n"}))
        self.assertEqual(read_file(os.path.join(folder, SIG)), b"of an earlier list\n")

    def test_a_run_that_cannot_finish_changes_nothing(self):
        folder, _ = self.tree({"a.txt": b"alpha\n", LIST: b"the last list\n"})
        self.signer.sign(os.path.join(folder, LIST))
        inside = os.path.join(folder, "keys")
        os.mkdir(inside)
        shutil.copy(self.signer.key, inside)
        not_a_key = os.path.join(self.keys, "not-a-key")
        write_file(not_a_key, b"untrusted comment: nothing\nAAAA\n")
        # The folder of a run that was cut short, or of one under way.
        busy, _ = self.tree({WORK + "/raw": b"half made\n"})
        cases = [
            ("no folder", [], "usage: publish-list.sh DIR [SECRET_KEY]\n"),
            ("too many", [folder, self.signer.key, "x"],
             "usage: publish-list.sh DIR [SECRET_KEY]\n"),
            ("not a folder", [os.path.join(folder, "a.txt")],
             "publish-list.sh: %s/a.txt: not a directory\n" % folder),
            ("no key file", [folder, os.path.join(self.keys, "absent.key")],
             "publish-list.sh: %s/absent.key: no such file\n" % self.keys),
            ("the key on the web server", [folder, os.path.join(inside, "publisher.key")],
             "publish-list.sh: %s/publisher.key lies under %s: keep the secret key off the "
             "web server\n" % (inside, folder)),
            ("minisign refuses the key", [folder, not_a_key], None),
            ("a run under way", [busy],
             "publish-list.sh: %s/%s exists: another run is under way, or one was cut "
             "short (then remove it)\n" % (busy, WORK)),
        ]
        for case, args, message in cases:
            with self.subTest(case):
                target = busy if case == "a run under way" else folder
                before = snapshot(target)
                status, out, err = publish(*args)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                if message is None:
                    self.assertTrue(err.endswith(
                        "publish-list.sh: minisign could not sign the list; nothing changed\n"), err)
                else:
                    self.assertEqual(err, message)
                self.assertEqual(snapshot(target), before)


if __name__ == "__main__":
    unittest.main()
