"""Checksum lists signed by their publisher (KANDRELO_MANIFEST_KEY), with real
keys and signatures made here by Debian's minisign (keys with -W, no password).

A list is used only when its signature verifies; whatever is wrong with the
signature, the run says so in one line, ends with status 1 and leaves the
directory as it was, byte for byte: no file fetched, replaced or removed, the
md5sums.md5 and md5sums.md5.minisig of the last run untouched.
"""

import base64
import gzip
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (BANNER, DL_FAIL, announce, manifest_deleted, md5hex,  # noqa: E402
                     new_ok, read_file, valid, write_file)

MINISIGN = shutil.which("minisign")
LIST = "md5sums.md5"
SIG = "md5sums.md5.minisig"
REFUSED = "[!] Signature check of md5sums.md5 failed: "


class Signer:
    """A minisign key pair of its own in folder, made as a publisher makes one."""

    def __init__(self, folder, name):
        self.pub = os.path.join(folder, name + ".pub")
        self.key = os.path.join(folder, name + ".key")
        subprocess.run([MINISIGN, "-G", "-W", "-p", self.pub, "-s", self.key],
                       check=True, capture_output=True)
        comment, line = read_file(self.pub).decode().splitlines()
        self.line = line                      # the key's base64 line, RW...
        self.key_id = comment.rsplit(" ", 1)[1]

    def sign(self, path, legacy=False, comment=None):
        """Signs the file at path into path.minisig, as minisign -Sm does."""
        args = [MINISIGN, "-S", "-s", self.key, "-m", path]
        if legacy:
            args.append("-l")
        if comment is not None:
            args += ["-t", comment]
        subprocess.run(args, check=True, capture_output=True)


def signed_info(key_id, comment):
    """The line of a list whose signature verified."""
    return "[Info] md5sums.md5 signed by key %s, trusted comment: %s\n" % (key_id, comment)


def sig_failed(url, error):
    """The signature file under url could not be fetched, for the reason error."""
    return "[!] Error downloading file: %s%s (%s)\n" % (url, SIG, error)


def snapshot(root):
    """Every file and folder under root with its bytes, mode and times."""
    out = {}
    for dirpath, dirs, names in os.walk(root):
        for n in dirs + names:
            path = os.path.join(dirpath, n)
            st = os.lstat(path)
            data = read_file(path) if n in names else None
            out[os.path.relpath(path, root)] = (data, st.st_mode, st.st_mtime_ns, st.st_ctime_ns)
    return out


def signature_lines(data):
    return data.decode("latin-1").split("\n")


def with_line(data, index, text):
    """The signature file data with its line index (from 0) replaced by text."""
    lines = signature_lines(data)
    lines[index] = text
    return "\n".join(lines).encode("latin-1")


def with_algorithm(data, algorithm):
    """The signature file data with the algorithm bytes of its signature replaced."""
    raw = base64.b64decode(signature_lines(data)[1])
    return with_line(data, 1, base64.b64encode(algorithm + raw[2:]).decode())


@unittest.skipIf(MINISIGN is None, "minisign not found (Debian: apt-get install minisign)")
class SignedListTest(h.KandreloCase):
    """Against the suite's nginx over HTTP, and the scripted origin for what
    nginx cannot send (a body that never ends, redirects, a passing failure)."""

    FILES = {"new.txt": b"fresh content\n", "old.txt": b"the current old file\n"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = h.new_tempdir("kandrelo-e2e-www-")
        os.chmod(cls.root, 0o755)
        cls.nginx = h.Nginx(cls.root).start()
        cls.origin = h.Origin().start()
        cls.keys = h.new_tempdir("kandrelo-e2e-keys-")
        cls.signer = Signer(cls.keys, "publisher")
        cls.stranger = Signer(cls.keys, "stranger")

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        cls.nginx.stop()
        h.remove_tree(cls.root)
        h.remove_tree(cls.keys)
        super().tearDownClass()

    def publish(self, files=None, signer=None, legacy=False, comment=None):
        """Publishes files, their list and its signature in a folder of their own
        under nginx; returns (the folder, its URL)."""
        name = "%s-%d" % (self.id().rsplit(".", 1)[-1], len(os.listdir(self.root)))
        folder = os.path.join(self.root, name)
        h.make_tree(folder, self.FILES if files is None else files)
        (signer or self.signer).sign(os.path.join(folder, LIST), legacy, comment)
        self.path = "/dl/%s/" % name
        return folder, "%s/dl/%s/" % (self.nginx.url, name)

    def requested(self):
        return sorted(u.split(self.path, 1)[1] for u in self.nginx.uris(self.path))

    def key_env(self, inline=False, signer=None):
        signer = signer or self.signer
        return {"KANDRELO_MANIFEST_KEY": signer.line if inline else signer.pub}

    def lived_in(self):
        """A mirror directory after an earlier signed run: a list and its signature
        that the new ones would replace, a file the new list would fetch again and
        none of new.txt, which it would fetch."""
        work = self.workdir()
        earlier = {"old.txt": b"the old file as it was\n"}
        h.make_tree(work, earlier)
        self.signer.sign(os.path.join(work, LIST))
        write_file(os.path.join(work, "old.txt"), b"changed since\n")
        return work

    def assertRefused(self, url, env, line, work=None):
        """A run that must refuse the list with line, status 1, and change nothing."""
        work = work or self.lived_in()
        before = snapshot(work)
        result = self.kandrelo(["-u", url], work, env=env)
        self.assertRun(result, 1, BANNER + announce(url) + line)
        self.assertEqual(snapshot(work), before)

    def assertMirrored(self, result, url, folder, key_id, comment, files=None):
        files = self.FILES if files is None else files
        expected = BANNER + announce(url) + signed_info(key_id, comment)
        for name in files:
            expected += new_ok(name) + valid(name)
        self.assertRun(result, 0, expected)

    def test_good_pairs_of_both_algorithms_are_used(self):
        cases = [
            ("prehashed, the key's .pub file", False, False),
            ("legacy, the key's line", True, True),
        ]
        for case, legacy, inline in cases:
            with self.subTest(case):
                folder, url = self.publish(legacy=legacy, comment="release 7 (%s)" % case)
                work = self.workdir()

                result = self.kandrelo(["-u", url], work, env=self.key_env(inline))

                self.assertMirrored(result, url, folder, self.signer.key_id,
                                    "release 7 (%s)" % case)
                for name in list(self.FILES) + [LIST, SIG]:
                    self.assertEqual(read_file(os.path.join(work, name)),
                                     read_file(os.path.join(folder, name)), name)
                self.assertEqual(self.requested(), sorted([LIST, SIG] + list(self.FILES)))
                # The pair stays for minisign to check later.
                check = subprocess.run([MINISIGN, "-Vm", LIST, "-p", self.signer.pub],
                                       cwd=work, capture_output=True)
                self.assertEqual(check.returncode, 0, check.stderr)

    def test_default_trusted_comment_and_a_tree_at_rest(self):
        folder, url = self.publish()
        work = self.workdir()
        comment = signature_lines(read_file(os.path.join(folder, SIG)))[2]
        comment = comment[len("trusted comment: "):]
        self.assertIn("\tfile:md5sums.md5\thashed", comment)
        self.assertEqual(self.kandrelo(["-u", url], work, env=self.key_env())[0], 0)

        result = self.kandrelo(["-u", url], work, env=self.key_env())

        self.assertRun(result, 0, BANNER + announce(url) +
                       signed_info(self.signer.key_id, comment) +
                       valid("new.txt") + valid("old.txt"))
        self.assertEqual(read_file(os.path.join(work, SIG)), read_file(os.path.join(folder, SIG)))

    def test_delete_option_removes_the_signature_with_the_list(self):
        folder, url = self.publish(comment="c")
        work = self.workdir()

        result = self.kandrelo(["-d", "-u", url], work, env=self.key_env())

        self.assertRun(result, 0, BANNER + announce(url) + signed_info(self.signer.key_id, "c") +
                       new_ok("new.txt") + valid("new.txt") + new_ok("old.txt") +
                       valid("old.txt") + manifest_deleted() +
                       "[Info] Downloaded file md5sums.md5.minisig deleted successfully.\n")
        self.assertEqual(sorted(os.listdir(work)), ["new.txt", "old.txt"])

    def test_outside_text_of_the_trusted_comment_is_escaped(self):
        folder, url = self.publish(comment="\x1b]0;owned\x07 release \x9b8")
        work = self.workdir()

        result = self.kandrelo(["-u", url], work, env=self.key_env())

        self.assertMirrored(result, url, folder, self.signer.key_id,
                            "\\x1b]0;owned\\x07 release \\xc2\\x9b8")

    def test_without_the_setting_nothing_changes(self):
        for env in ({"KANDRELO_MANIFEST_KEY": None}, {"KANDRELO_MANIFEST_KEY": ""}):
            with self.subTest(env=env):
                folder, url = self.publish()
                os.unlink(os.path.join(folder, SIG))
                work = self.workdir()

                result = self.kandrelo(["-u", url], work, env=env)

                self.assertRun(result, 0, BANNER + announce(url) + new_ok("new.txt") +
                               valid("new.txt") + new_ok("old.txt") + valid("old.txt"))
                self.assertEqual(self.requested(), sorted([LIST] + list(self.FILES)))

    def test_a_list_whose_signature_fails_changes_nothing(self):
        def edit_list(folder):
            path = os.path.join(folder, LIST)
            data = bytearray(read_file(path))
            data[5] ^= 0x01  # one bit of one digit of the first line
            write_file(path, bytes(data))

        def by_stranger(folder):
            self.stranger.sign(os.path.join(folder, LIST))

        def edit_sig(change):
            def edit(folder):
                path = os.path.join(folder, SIG)
                write_file(path, change(read_file(path)))
            return edit

        def comment_changed(data):
            lines = signature_lines(data)
            return with_line(data, 2, lines[2].replace("hashed", "hashed, and trusted"))

        cases = [
            ("the list changed by one byte after signing", edit_list,
             REFUSED + "the signature does not match the file's bytes\n"),
            ("a signature by another key", by_stranger,
             REFUSED + "signed by key %s, not by key %s\n" % (self.stranger.key_id,
                                                               self.signer.key_id)),
            ("no signature file", lambda folder: os.unlink(os.path.join(folder, SIG)),
             None),  # a failed download, below
            ("the trusted comment changed", edit_sig(comment_changed),
             REFUSED + "the signature of the trusted comment does not verify\n"),
            ("a file of garbage", edit_sig(lambda _: bytes(b for b in range(256) if b != 10) * 3),
             REFUSED + SIG + " is malformed: 1 line, not 4\n"),
            ("invalid base64", edit_sig(lambda d: with_line(d, 1, "RUQ*" + signature_lines(d)[1][4:])),
             REFUSED + SIG + " is malformed: line 2 is not base64\n"),
            ("the wrong algorithm bytes", edit_sig(lambda d: with_algorithm(d, b"EX")),
             REFUSED + SIG + " is malformed: unknown signature algorithm 0x4558, neither "
             "\"ED\" (prehashed) nor \"Ed\" (legacy)\n"),
            ("a legacy signature called prehashed", edit_sig(lambda d: with_algorithm(d, b"ED")),
             REFUSED + "the signature does not match the file's bytes\n"),
            ("10 MiB", edit_sig(lambda d: d + b"\n" * (10 << 20)),
             None),  # a failed download, below
        ]
        for case, damage, line in cases:
            with self.subTest(case):
                folder, url = self.publish(legacy=case.startswith("a legacy"))
                damage(folder)
                if case == "no signature file":
                    line = sig_failed(url, DL_FAIL + "HTTP status 404 Not Found")
                elif case == "10 MiB":
                    line = sig_failed(url, DL_FAIL + "larger than 4096 bytes")

                self.assertRefused(url, self.key_env(), line)
                # Nothing but the pair was asked for.
                self.assertEqual(self.requested(), [LIST, SIG])

    def test_first_run_refused_leaves_an_empty_directory_empty(self):
        folder, url = self.publish()
        self.stranger.sign(os.path.join(folder, LIST))
        work = self.workdir()
        self.assertRefused(url, self.key_env(), REFUSED + "signed by key %s, not by key %s\n"
                           % (self.stranger.key_id, self.signer.key_id), work)
        self.assertEqual(os.listdir(work), [])

    def origin_place(self, signature_replies, files=None, legacy=False):
        """A folder on the scripted origin serving files and their signed list, its
        signature file answered by signature_replies (given the good bytes)."""
        files = self.FILES if files is None else files
        prefix = "/sig%d/" % len(self.origin.targets())
        scratch = self.workdir()
        listed = h.make_tree(scratch, {}, h.manifest_for(files))
        self.signer.sign(os.path.join(scratch, LIST), legacy)
        good = read_file(os.path.join(scratch, SIG))
        self.origin.serve_files(prefix, files, listed)
        self.origin.route(prefix + SIG, *signature_replies(prefix, good))
        return prefix, self.origin.url + prefix, good

    def test_hostile_signature_files_are_refused_without_reading_them_whole(self):
        endless = h.Reply(b"A" * (1 << 20), chunked=True,
                          pause=(self.origin.event(), 64 << 10))
        # Under the limit on the bytes as sent, so that the one on the bytes decoded
        # is what refuses it.
        bomb = gzip.compress(b"\0" * (1 << 20))
        self.assertLess(len(bomb), 4096)
        cases = [
            # A body of no stated length that would not end for 30 s: refused once
            # past the bound, not waited for.
            ("a body that does not end", lambda prefix, good: [endless]),
            ("1 MiB of gzip in 1 KiB", lambda prefix, good: [
                h.Reply(bomb, headers=[("Content-Encoding", "gzip")])]),
            ("a stated length of 10 MiB", lambda prefix, good: [
                h.Reply(good, length=10 << 20)]),
        ]
        for case, replies in cases:
            with self.subTest(case):
                prefix, url, _good = self.origin_place(replies)
                self.assertRefused(url, self.key_env(),
                                   sig_failed(url, DL_FAIL + "larger than 4096 bytes"))
                self.assertEqual(sorted(self.targets(prefix)), [LIST, SIG])

    def targets(self, prefix):
        return [t[len(prefix):] for t in self.origin.targets() if t.startswith(prefix)]

    def test_signature_file_fetched_as_any_file_is(self):
        def moved(prefix, good):
            self.origin.route(prefix + "elsewhere/" + SIG, h.Reply(good))
            return [h.Reply(status=302, reason="Found",
                            headers=[("Location", prefix + "elsewhere/" + SIG)])]

        def loop(prefix, good):
            return [h.Reply(status=302, reason="Found", headers=[("Location", prefix + SIG)])]

        cases = [
            ("through a redirect", moved, 0, [LIST, SIG, "elsewhere/" + SIG]),
            ("after a passing failure", lambda prefix, good: [
                h.Reply(b"busy\n", 503, "Service Unavailable"), h.Reply(good)], 0,
             [LIST, SIG, SIG]),
            ("redirected for ever", loop, 1, [LIST] + [SIG] * 10),
        ]
        for case, replies, status, asked in cases:
            with self.subTest(case):
                prefix, url, good = self.origin_place(replies, files={})
                work = self.workdir()
                result = self.kandrelo(["-u", url], work, env=self.key_env())
                if status == 0:
                    comment = signature_lines(good)[2][len("trusted comment: "):]
                    self.assertRun(result, 0, BANNER + announce(url) +
                                   signed_info(self.signer.key_id, comment))
                    self.assertEqual(read_file(os.path.join(work, SIG)), good)
                else:
                    self.assertRun(result, 1, BANNER + announce(url) + sig_failed(
                        url, DL_FAIL + "stopped after 10 requests: too many redirects"))
                    self.assertEqual(os.listdir(work), [])
                self.assertEqual(sorted(self.targets(prefix)), sorted(asked))

    def test_every_way_either_fetch_ends_is_checked_before_anything_is_used(self):
        """The list and its signature, each fetched in every way a fetch can end,
        on a first run and over a signed mirror: the list is used only where the
        check passed on the very bytes put in place; anywhere else the run ends
        with status 1 and the directory stays as it was."""
        gz = gzip.compress

        def corrupt(data):
            damaged = bytearray(gz(data))
            damaged[-8] ^= 0xFF  # the CRC of the decoded bytes
            return bytes(damaged)

        def moved(prefix, name, data):
            self.origin.route(prefix + "elsewhere/" + name, h.Reply(data))
            return h.Reply(status=302, reason="Found",
                           headers=[("Location", prefix + "elsewhere/" + name)])

        gzipped = [("Content-Encoding", "gzip")]
        busy = h.Reply(b"busy\n", 503, "Service Unavailable")
        # Each outcome: (what it is, the replies given (prefix, name, good bytes,
        # other bytes of the same kind), the line a refusal prints (URL of the
        # fetch, the other fetch's URL) or None where the list is used).
        mismatch = REFUSED + "the signature does not match the file's bytes\n"
        cases = [
            ("as published", lambda p, n, good, other: [h.Reply(good)], None),
            ("gzip-encoded for the transfer", lambda p, n, good, other: [
                h.Reply(gz(good), headers=gzipped)], None),
            ("through a redirect", lambda p, n, good, other: [moved(p, n, good)], None),
            ("after a passing failure", lambda p, n, good, other: [busy, h.Reply(good)], None),
            ("a gzip body cut short at a clean end, then whole", lambda p, n, good, other: [
                h.Reply(gz(good)[:-6], headers=gzipped), h.Reply(gz(good), headers=gzipped)],
             None),
            ("not found", lambda p, n, good, other: [h.Reply(b"gone\n", 404, "Not Found")],
             lambda url: DL_FAIL + "HTTP status 404 Not Found"),
            ("labelled gzip without being gzip", lambda p, n, good, other: [
                h.Reply(good, headers=gzipped)],
             lambda url: h.WRITE_FAIL + "corrupt gzip data: incorrect header check"),
            ("gzip that does not decode", lambda p, n, good, other: [
                h.Reply(corrupt(good), headers=gzipped)],
             lambda url: h.WRITE_FAIL + "corrupt gzip data: incorrect data check"),
            ("a passing failure, then gzip that does not decode", lambda p, n, good, other: [
                busy, h.Reply(corrupt(good), headers=gzipped)],
             lambda url: h.WRITE_FAIL + "corrupt gzip data: incorrect data check"),
            ("a gzip body cut short at a clean end every time", lambda p, n, good, other: [
                h.Reply(gz(good)[:-6], headers=gzipped)],
             lambda url: h.WRITE_FAIL + "gzip data ended before its end"),
            ("a body shorter than its stated length every time", lambda p, n, good, other: [
                h.Reply(good, length=len(good) + 100)],
             lambda url: h.WRITE_FAIL + h.ANY),
            ("redirected for ever", lambda p, n, good, other: [
                h.Reply(status=302, reason="Found", headers=[("Location", p + n)])],
             lambda url: DL_FAIL + "stopped after 10 requests: too many redirects"),
            ("redirected to other bytes", lambda p, n, good, other: [moved(p, n, other)],
             mismatch),
            ("other bytes", lambda p, n, good, other: [h.Reply(other)], mismatch),
        ]
        signature_only = [
            ("larger than a signature file may be", lambda p, n, good, other: [
                h.Reply(good + b"\n" * 5000)], lambda url: DL_FAIL + "larger than 4096 bytes"),
        ]
        other_files = {"evil.txt": b"not the publisher's\n"}
        for fetched in (LIST, SIG):
            for case, replies, refusal in cases + (signature_only if fetched == SIG else []):
                for mirror in ("a first run", "a signed mirror"):
                    with self.subTest(fetched=fetched, case=case, mirror=mirror):
                        prefix = "/both%d/" % len(self.origin.targets())
                        scratch = self.workdir()
                        h.make_tree(scratch, {}, h.manifest_for(other_files))
                        self.signer.sign(os.path.join(scratch, LIST))
                        other = {LIST: read_file(os.path.join(scratch, LIST)),
                                 SIG: read_file(os.path.join(scratch, SIG))}
                        good = {LIST: h.manifest_for(self.FILES)}
                        write_file(os.path.join(scratch, LIST), good[LIST])
                        self.signer.sign(os.path.join(scratch, LIST), comment="release 8")
                        good[SIG] = read_file(os.path.join(scratch, SIG))
                        self.origin.serve_files(prefix, dict(self.FILES, **other_files),
                                                good[LIST])
                        self.origin.route(prefix + SIG, h.Reply(good[SIG]))
                        self.origin.route(prefix + fetched,
                                          *replies(prefix, fetched, good[fetched],
                                                   other[fetched]))
                        url = self.origin.url + prefix
                        work = self.workdir()
                        fetches = self.FILES
                        if mirror == "a signed mirror":
                            # The release before: old.txt alone, as this one has it.
                            kept = {"old.txt": self.FILES["old.txt"]}
                            h.make_tree(work, kept)
                            self.signer.sign(os.path.join(work, LIST))
                            fetches = {"new.txt": self.FILES["new.txt"]}
                        before = snapshot(work)

                        result = self.kandrelo(["-u", url], work, env=self.key_env())

                        if refusal is None:
                            expected = BANNER + announce(url) + signed_info(self.signer.key_id,
                                                                            "release 8")
                            for name in self.FILES:
                                expected += (new_ok(name) if name in fetches else "") + valid(name)
                            self.assertRun(result, 0, expected)
                            self.assertEqual(read_file(os.path.join(work, LIST)), good[LIST])
                            self.assertEqual(read_file(os.path.join(work, SIG)), good[SIG])
                            continue
                        if callable(refusal):
                            line = "[!] Error downloading file: %s%s (%s)\n" % (
                                url, fetched, refusal(url))
                        else:
                            line = refusal
                        self.assertRun(result, 1, BANNER + announce(url) + line)
                        self.assertEqual(snapshot(work), before)
                        asked = [t[len(prefix):] for t in self.origin.targets()
                                 if t.startswith(prefix)]
                        self.assertEqual(
                            [t for t in asked if t not in (LIST, SIG) and
                             not t.startswith("elsewhere/")], [], "files fetched")

    def test_a_key_that_is_no_key_is_an_error_at_start(self):
        junk = os.path.join(self.workdir(), "junk.pub")
        write_file(junk, b"untrusted comment: not a key\nRWQgarbage!\n")
        missing = os.path.join(self.keys, "missing.pub")
        start = "invalid value \"%s\" for KANDRELO_MANIFEST_KEY: "
        cases = [
            ("RWQnotbase64", start % "RWQnotbase64" +
             "no minisign public key: the key's line holds 9 bytes, not 42\n"),
            (self.signer.line[:-4], start % self.signer.line[:-4] +
             "no minisign public key: the key's line holds 39 bytes, not 42\n"),
            (missing, start % missing + "a minisign public key (RW...) or the path of its "
             ".pub file is expected, and the file cannot be read: No such file or directory\n"),
            (junk, start % junk + "the file holds no minisign public key: the key's line is "
             "not base64\n"),
            # A secret key is no public key.
            (self.signer.key, None),
        ]
        for value, err in cases:
            with self.subTest(value=value):
                folder, url = self.publish()
                work = self.workdir()
                result = self.kandrelo(["-u", url], work, env={"KANDRELO_MANIFEST_KEY": value})
                if err is None:
                    self.assertEqual(result[0], 2)
                    self.assertTrue(h.text(result[2]).startswith(start % value +
                                                                 "the file holds no minisign "
                                                                 "public key: "), result[2])
                    self.assertEqual(h.text(result[1]), BANNER)
                else:
                    self.assertRun(result, 2, BANNER, err)
                self.assertEqual(os.listdir(work), [])
                self.assertEqual(self.requested(), [])


@unittest.skipIf(MINISIGN is None, "minisign not found (Debian: apt-get install minisign)")
class SignedListOverHttpsTest(h.TlsWebCase):
    """The pair over HTTPS (HTTP/2), trusted through SSL_CERT_FILE."""

    def test_signed_list_over_https(self):
        keys = self.workdir()
        signer, stranger = Signer(keys, "publisher"), Signer(keys, "stranger")
        site = os.path.join(self.www, "signed")
        h.make_tree(site, {"a.txt": b"alpha\n"})
        signer.sign(os.path.join(site, LIST), comment="over https")
        url = self.web.url("localhost", tls=True) + "/dl/signed/"
        env = {"SSL_CERT_FILE": self.ca.ca_file, "KANDRELO_MANIFEST_KEY": signer.pub}
        work = self.workdir()

        result = self.kandrelo(["-u", url], work, env=env)

        self.assertRun(result, 0, BANNER + announce(url) +
                       signed_info(signer.key_id, "over https") + new_ok("a.txt") +
                       valid("a.txt"))
        self.assertEqual(read_file(os.path.join(work, SIG)), read_file(os.path.join(site, SIG)))

        stranger.sign(os.path.join(site, LIST))
        before = snapshot(work)
        result = self.kandrelo(["-u", url], work, env=env)
        self.assertRun(result, 1, BANNER + announce(url) + REFUSED +
                       "signed by key %s, not by key %s\n" % (stranger.key_id, signer.key_id))
        self.assertEqual(snapshot(work), before)
        self.assertEqual(md5hex(read_file(os.path.join(work, "a.txt"))), md5hex(b"alpha\n"))


if __name__ == "__main__":
    unittest.main()
