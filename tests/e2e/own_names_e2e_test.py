"""Lists that name kandrelo's own files: the list itself, its signature file, and
names of the form kandrelo gives its temporary files.

A publisher who runs `md5sum * > md5sums.md5` where the last list and signature
still lie publishes a list that names both: the list with the digest of what it
held when md5sum read it, the shell having emptied it first (so, as a rule, the
digest of the empty file). Such an entry is left alone with one line
that says why; the run goes on as the other entries make it.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (BANNER, EMPTY_MD5, announce, manifest_deleted, md5hex,  # noqa: E402
                     new_ok, read_file, valid, write_file)
from signed_list_e2e_test import LIST, MINISIGN, SIG, Signer, signed_info  # noqa: E402


def skipping(name, why):
    return "[!] Skipping %s: %s\n" % (name, why)


NAMES_ITSELF = "the checksum list names itself"
NAMES_SIGNATURE = "the checksum list names its own signature"


class OwnNamesTest(h.OriginCase):
    PLACE_TAG = "own"

    @unittest.skipIf(MINISIGN is None, "minisign not found (Debian: apt-get install minisign)")
    def test_a_signed_list_made_over_its_last_release_skips_itself_and_its_signature(self):
        signer = Signer(self.workdir(), "publisher")
        files = {"a.txt": b"alpha\n"}
        # The release before, signed, as it lies in the publisher's folder.
        scratch = self.workdir()
        h.make_tree(scratch, files)
        signer.sign(os.path.join(scratch, LIST), comment="release 1")
        old_sig = read_file(os.path.join(scratch, SIG))
        # What `md5sum * > md5sums.md5` then writes.
        listed = ("%s  a.txt\n%s  md5sums.md5\n%s  md5sums.md5.minisig\n"
                  % (md5hex(files["a.txt"]), EMPTY_MD5, md5hex(old_sig))).encode()
        write_file(os.path.join(scratch, LIST), listed)
        signer.sign(os.path.join(scratch, LIST), comment="release 2")
        new_sig = read_file(os.path.join(scratch, SIG))
        prefix, url = self.place(files, listed)
        self.origin.route(prefix + SIG, h.Reply(new_sig))

        for args, work in ((["-d"], self.workdir()), ([], scratch)):
            with self.subTest(args=args, first=work != scratch):
                before = len(self.targets(prefix))
                result = self.kandrelo(args + ["-u", url], work,
                                       env={"KANDRELO_MANIFEST_KEY": signer.pub})

                fetched = new_ok("a.txt") if work != scratch else ""
                self.assertRun(result, 0, BANNER + announce(url) +
                               signed_info(signer.key_id, "release 2") + fetched +
                               valid("a.txt") + skipping(LIST, NAMES_ITSELF) +
                               skipping(SIG, NAMES_SIGNATURE) +
                               (manifest_deleted() + "[Info] Downloaded file %s deleted "
                                "successfully.\n" % SIG if args else ""))
                asked = self.targets(prefix)[before:]
                self.assertEqual(sorted(asked),
                                 sorted([LIST, SIG] + (["a.txt"] if fetched else [])))
                if not args:
                    self.assertEqual(read_file(os.path.join(work, LIST)), listed)
                    self.assertEqual(read_file(os.path.join(work, SIG)), new_sig)

    def test_an_unsigned_list_skips_itself_however_spelled(self):
        files = {"a.txt": b"alpha\n", SIG: b"a file like any other here\n"}
        # Another case names the list only where the file system folds case: there
        # it is the very file, elsewhere a file of its own.
        spellings = ["md5sums.md5", "./md5sums.md5", ".//md5sums.md5", "MD5SUMS.md5",
                     "sub/md5sums.md5"]
        listed = "".join("%s  %s\n" % (EMPTY_MD5, n) for n in spellings)
        listed += "".join("%s  %s\n" % (md5hex(d), n) for n, d in files.items())
        prefix, url = self.place(files, listed.encode())
        self.origin.route(prefix + "MD5SUMS.md5", h.Reply(b""))
        self.origin.route(prefix + "sub/md5sums.md5", h.Reply(b""))
        work = self.workdir()
        os.mkdir(os.path.join(work, "sub"))

        result = self.kandrelo(["-k", "-u", url], work)

        folds = h.WINDOWS
        expected = BANNER + announce(url)
        for name in spellings:
            if name == "sub/md5sums.md5" or (name == "MD5SUMS.md5" and not folds):
                expected += new_ok(name) + valid(name)
            else:
                expected += skipping(name, NAMES_ITSELF)
        # Without a key the signature's name is a file as any other.
        expected += new_ok("a.txt") + valid("a.txt") + new_ok(SIG) + valid(SIG)
        self.assertRun(result, 0, expected)
        self.assertEqual(read_file(os.path.join(work, LIST)), listed.encode())
        self.assertNotIn(LIST, self.targets(prefix)[1:])

    def test_listed_names_that_look_like_temporary_files_are_never_swept(self):
        # The sweep of what dead runs left takes the unlisted ones, in each folder
        # that is fetched into and in the list's own; a listed one is a file like
        # any other, also where the server then fails for it.
        listed = {".kandrelo-AbCdEf.tmp": b"top\n", "sub/.kandrelo-Sub123.tmp": b"below\n",
                  ".kandrelo-Gone99.tmp": b"served no more\n"}
        fresh = {"sub/new.txt": b"fetched into sub\n"}
        files = dict(listed, **fresh)
        prefix, url = self.place(files)
        self.origin.route(prefix + ".kandrelo-Gone99.tmp", h.Reply(b"gone\n", 404, "Not Found"))
        work = self.workdir()
        h.make_tree(work, listed, manifest=b"")
        os.unlink(os.path.join(work, LIST))
        dead = [".kandrelo-Dead01.tmp", "sub/.kandrelo-Dead02.tmp"]

        for run in ("first", "second"):
            with self.subTest(run=run):
                for name in dead:
                    write_file(os.path.join(work, name), b"what a dead run got so far")
                if run == "second":
                    os.unlink(os.path.join(work, "sub/new.txt"))
                before = len(self.targets(prefix))

                result = h.run_kandrelo(["-u", url], work)

                expected = BANNER + announce(url)
                for name in files:
                    expected += (new_ok(name) if name in fresh else "") + valid(name)
                self.assertRun(result, 0, expected)
                for name, data in files.items():
                    self.assertEqual(read_file(os.path.join(work, name)), data, name)
                self.assertEqual(sorted(h.temp_leftovers(work)),
                                 sorted(os.path.join(work, n) for n in listed))
                self.assertEqual(sorted(self.targets(prefix)[before:]), [LIST, "sub/new.txt"])


if __name__ == "__main__":
    unittest.main()
