"""kandrelo's command line, run as a user would type it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (ANY, BANNER, DEFAULT_BASE_URL, DL_FAIL,  # noqa: E402
                     VERSION_LINE, announce, manifest_deleted, manifest_failed,
                     md5hex, new_ok, read_file, still_bad, usage, valid)

HELP = "".join(line + "\n" for line in [
    "Usage:",
    "  kandrelo [option[s]]",
    "",
    "Options:",
    "  -d, --delete        Delete the md5sums.md5 file after processing.",
    "  -k, --keep          Keep files that did not match the MD5 hash.",
    "  -h, --help, -?      Show help message.",
    "  -V, --version       Show program version.",
    "  -u, --url URL       Specify the base URL. If not provided, the",
    "                      default URL will be used.",
    "",
    "Description:",
    "  This program downloads files from the TARNOVA download page listed in the",
    "  remote file: md5sums.md5, verifies their MD5 checksums, and re-downloads",
    "  (updates) files with mismatched MD5sums. You can choose to delete the",
    "  md5sums.md5 file after processing, and optionally keep (broken) files even if",
    "  their MD5 hash does not match.",
    "",
    "Exit Codes:",
    "  0  - Success: The program completed without errors.",
    "  1  - File Download Error: Unable to download the md5sums.md5 file.",
    "  2  - File Open Error: Failed to open the md5sums.md5 file.",
    "  3  - File Read Error: Error reading the md5sums.md5 file.",
    "  4  - File Deletion Error: Error deleting the md5sums.md5 file after",
    "       processing.",
    "  5  - MD5 Mismatch Found: MD5 mismatches were detected and files were",
    "       deleted (if applicable).",
    "",
    "Example:",
    "  kandrelo -d -k",
    "",
    "  Downloads files, keeps mismatched files, and deletes the md5sums.md5",
    "  file when done.",
    "",
    "  vorsetta mirroring:  kandrelo  --url https://www.vorsetta.example/",
    "",
    "  Mirrors instead the vorsetta website",
])


class AnswersWithoutMirroring(h.KandreloCase):
    """Cases that end before any network or file activity."""

    def setUp(self):
        self.work = self.workdir()

    def run_cli(self, args, **kw):
        result = self.kandrelo(args, self.work, **kw)
        self.assertEqual(os.listdir(self.work), [], "files written")
        return result

    def test_help_text(self):
        self.assertEqual(HELP.count("\n"), 37)
        for args in (["-h"], ["-?"], ["--help"], ["--h"], ["-h=true"],
                     ["-V=false", "-h"], ["-d", "-?"]):
            with self.subTest(args=args):
                self.assertRun(self.run_cli(args), 0, BANNER + HELP)

    def test_version_wins_over_help_in_either_order(self):
        for args in (["-V"], ["--version"], ["--V"], ["-V=T"],
                     ["-V", "-h"], ["-h", "-V"], ["--help", "--version"],
                     ["-?", "-V=1"]):
            with self.subTest(args=args):
                self.assertRun(self.run_cli(args), 0, BANNER + VERSION_LINE)

    def test_bare_help_request_prints_only_usage(self):
        for args in (["-help"], ["--help=yes"], ["-help=1"], ["-d", "-help"]):
            with self.subTest(args=args):
                self.assertRun(self.run_cli(args), 0, BANNER, usage())

    @h.posix_only("the invocation name is the program's path on the Windows "
                  "command line, which a launcher cannot change")
    def test_usage_names_the_invocation(self):
        self.assertRun(self.run_cli(["-help"], argv0="mirror-tool"), 0,
                       BANNER, usage("mirror-tool"))

    def test_diagnostics_end_with_usage_and_status_2(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["--url=x"], "flag provided but not defined: -url"),
            (["-V=1", "-zz=1"], "flag provided but not defined: -zz"),
            (["--version=1"], "flag provided but not defined: -version"),
            (["-d", "-keep"], "flag provided but not defined: -keep"),
            (["-V", "---d"], "bad flag syntax: ---d"),
            (["-=d"], "bad flag syntax: -=d"),
            (["--=x"], "bad flag syntax: --=x"),
            (["-d=maybe"], 'invalid boolean value "maybe" for -d: parse error'),
            (["-k="], 'invalid boolean value "" for -k: parse error'),
            (["-h=yes"], 'invalid boolean value "yes" for -h: parse error'),
            (["-?=2"], 'invalid boolean value "2" for -?: parse error'),
            (["-V=on"], 'invalid boolean value "on" for -V: parse error'),
            (["-d=a\"b\\c"],
             r'invalid boolean value "a\"b\\c" for -d: parse error'),
            (["-d=\x07\b\f\n\r\t\v"],
             r'invalid boolean value "\a\b\f\n\r\t\v" for -d: parse error'),
            (["-d=\x01\x1b\x7f"],
             r'invalid boolean value "\x01\x1b\x7f" for -d: parse error'),
            # A Windows command line is UTF-16, which cannot carry bytes that
            # are no UTF-8: they arrive as U+FFFD (Wine converts them).
            ([b"-d=\xff\xc3"],
             'invalid boolean value "\ufffd\ufffd" for -d: parse error' if h.WINDOWS
             else r'invalid boolean value "\xff\xc3" for -d: parse error'),
            (["-d=h\u00e9 \u00e4\u20ac"],
             'invalid boolean value "h\u00e9 \u00e4\u20ac" for -d: parse error'),
            (["-d=\u200b\u00a0\u0085"],
             r'invalid boolean value "\u200b\u00a0\u0085" for -d: parse error'),
            (["-u"], "flag needs an argument: -u"),
            (["--u"], "flag needs an argument: -u"),
            (["-d", "--url"], "flag needs an argument: -u"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertRun(self.run_cli(args), 2, BANNER,
                               message + "\n" + usage())


class MirrorsWithSettings(h.OriginCase):
    """Cases that reach the mirror run, checked by what it announces and does."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base = cls.origin.url + "/dl/"
        cls.files = {"a.txt": b"alpha\n"}
        cls.manifest = cls.origin.serve_files("/dl/", cls.files)
        # A second directory whose only entry never matches.
        cls.bad_base = cls.origin.url + "/bad/"
        cls.origin.route("/bad/md5sums.md5",
                         h.Reply(b"0" * 32 + b" m.txt\n"))
        cls.origin.route("/bad/m.txt", h.Reply(b"mismatch\n"))

    def plain_run(self, url):
        return (BANNER + announce(url) + new_ok("a.txt") + valid("a.txt"))

    def test_base_url_gets_one_trailing_slash(self):
        cases = [
            (["-u", self.base], self.base),
            (["-u", self.base[:-1]], self.base),
            (["-u=" + self.base[:-1]], self.base),
            (["--u", self.base], self.base),
            (["--url", self.base[:-1]], self.base),
            (["-u", "http://bogus.invalid/", "-u", self.base], self.base),
        ]
        for args, announced in cases:
            with self.subTest(args=args):
                work = self.workdir()
                self.assertRun(self.kandrelo(args, work), 0,
                               self.plain_run(announced))
                self.assertEqual(read_file(os.path.join(work, "a.txt")),
                                 b"alpha\n")

    def test_odd_base_urls_fail_at_the_manifest(self):
        cases = [
            (["-u", ""], "/"),
            (["-u="], "/"),
            # The rewrite turns "--keep" into "-k" before "-u" takes it.
            (["-u", "--keep"], "-k/"),
            (["-u", "-d"], "-d/"),
        ]
        for args, announced in cases:
            with self.subTest(args=args):
                work = self.workdir()
                self.assertRun(self.kandrelo(args, work), 1,
                               BANNER + announce(announced) +
                               manifest_failed(announced, DL_FAIL + ANY))
                self.assertEqual(os.listdir(work), [])

    def test_switches_with_double_hyphen_and_values(self):
        want = "0" * 32
        got = md5hex(b"mismatch\n")
        cases = [
            # args, status, mismatched file kept, manifest deleted
            (["--d"], 5, False, True),
            (["--k"], 0, True, False),
            (["--d", "--k"], 0, True, True),
            (["-d=false", "-k=TRUE"], 0, True, False),
            (["-d=1", "-k=F"], 5, False, True),
            (["-d", "-d=0"], 5, False, False),
        ]
        for args, status, kept, deleted in cases:
            with self.subTest(args=args):
                work = self.workdir()
                result = self.kandrelo(args + ["-u", self.bad_base], work)
                expected = (BANNER + announce(self.bad_base) + new_ok("m.txt") +
                            still_bad("m.txt", want, got, deleted=not kept))
                if deleted:
                    expected += manifest_deleted()
                self.assertRun(result, status, expected)
                self.assertEqual(os.path.exists(os.path.join(work, "m.txt")),
                                 kept)
                self.assertEqual(
                    os.path.exists(os.path.join(work, "md5sums.md5")),
                    not deleted)

    def test_first_non_option_stops_parsing(self):
        for stop in ("word", "", "-", "--"):
            for later in (["-d"], ["--delete"], ["-x"], ["-V"]):
                args = ["-u", self.base, stop] + later
                with self.subTest(args=args):
                    work = self.workdir()
                    self.assertRun(self.kandrelo(args, work), 0,
                                   self.plain_run(self.base))
                    self.assertTrue(
                        os.path.exists(os.path.join(work, "md5sums.md5")))


class BuiltInBaseUrl(h.KandreloCase):
    """No arguments: the built-in base URL, reached through a proxy here."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not h.dns_guard_available():
            raise unittest.SkipTest("cannot keep a run from resolving "
                                    "www.tarnova.example; needs root and unshare")
        cls.origin = h.Origin().start()
        cls.files = {"a.txt": b"alpha\n", "b.txt": b"beta\n"}
        cls.origin.serve_files(DEFAULT_BASE_URL, cls.files)

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()

    def test_no_arguments_mirror_the_built_in_url(self):
        for var in ("HTTP_PROXY", "http_proxy"):
            with self.subTest(proxy_variable=var):
                work = self.workdir()
                seen = len(self.origin.targets())

                result = self.kandrelo([], work, env={var: self.origin.url})

                self.assertRun(result, 0, BANNER + announce(DEFAULT_BASE_URL) +
                               new_ok("a.txt") + valid("a.txt") +
                               new_ok("b.txt") + valid("b.txt"))
                # The manifest comes first; the files are fetched at once.
                asked = self.origin.targets()[seen:]
                self.assertEqual(asked[:1], [DEFAULT_BASE_URL + "md5sums.md5"])
                self.assertEqual(sorted(asked[1:]),
                                 [DEFAULT_BASE_URL + n for n in ("a.txt", "b.txt")])
                for name, data in self.files.items():
                    self.assertEqual(read_file(os.path.join(work, name)), data)


if __name__ == "__main__":
    unittest.main()
