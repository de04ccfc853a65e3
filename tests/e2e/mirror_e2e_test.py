"""Mirror runs of the built kandrelo against a real nginx on loopback."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (ANY, BANNER, CREATE_FAIL, DL_FAIL,  # noqa: E402
                     announce, invalid_line, manifest_deleted,
                     manifest_failed, md5hex, new_failed, new_ok, read_file,
                     repaired, still_bad, valid, write_file)

NOT_FOUND = DL_FAIL + "HTTP status 404 Not Found"


class MirrorTest(h.KandreloCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = h.new_tempdir("kandrelo-e2e-www-")
        os.chmod(cls.root, 0o755)
        cls.nginx = h.Nginx(cls.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        h.remove_tree(cls.root)

    def site(self, files, manifest=None, area="dl"):
        """Publishes files under a directory of their own; returns its URL."""
        name = self.id().rsplit(".", 1)[-1] + "-%d" % len(os.listdir(self.root))
        h.make_tree(os.path.join(self.root, name), files, manifest)
        self.path = "/dl/%s/" % name
        return "%s/%s/%s/" % (self.nginx.url, area, name)

    def requested(self):
        """URIs under the current site requested so far, in order."""
        return [u.split(self.path, 1)[1] for u in self.nginx.uris(self.path)]

    def assertRequested(self, want):
        """The requests of a run: the manifest first, then the files, which are
        fetched several at once and so arrive in any order."""
        got = self.requested()
        self.assertEqual(got[:1], want[:1])
        self.assertEqual(sorted(got[1:]), sorted(want[1:]), got)

    def test_a_run_beside_another_leaves_its_files_and_removes_a_dead_runs(self):
        # The temporary files a power cut or a kill left go with the next run;
        # those of a run still going stay, though they look the same.
        files = {("sub/" if i % 2 else "") + "f%03d.bin" % i: os.urandom(32768)
                 for i in range(200)}
        url = self.site(files)
        work = self.workdir()
        os.mkdir(os.path.join(work, "sub"))
        dead = [".kandrelo-Dead01.tmp", "sub/.kandrelo-Dead02.tmp"]
        for name in dead:
            write_file(os.path.join(work, name), b"what a dead run got so far")
        slow = h.spawn_kandrelo(["-u", url], work, env={"KANDRELO_RATE_LIMIT": "1M"})
        with h.reaping(slow):
            first = h.read_until(slow.stdout, b"[New!]", h.RUN_TIMEOUT)
            self.assertTrue(h.wait_for(lambda: len(h.temp_leftovers(work)) > len(dead), 10),
                            "the slow run has no file in the making")

            beside = h.run_kandrelo(["-u", url], work)
            rest, slow_err = h.finish(slow)
        runs = {"beside": beside, "slow": (slow.returncode, first + rest, slow_err)}
        for run, (status, out, err) in runs.items():
            out = h.text(out)
            self.assertEqual((status, h.text(err)), (0, ""), run)
            self.assertNotIn("[!]", out, run)
            self.assertEqual(out.count(" is valid (MD5 matches)"), len(files), run)
        for name, data in files.items():
            self.assertEqual(read_file(os.path.join(work, name)), data, name)
        self.assertEqual(h.temp_leftovers(work), [])

    def test_fresh_mirror_fetches_and_verifies_every_entry(self):
        files = {"a.txt": b"alpha\n", "sub/b.bin": bytes(range(256)) * 40,
                 "empty.dat": b""}
        url = self.site(files)
        work = self.workdir()
        os.mkdir(os.path.join(work, "sub"))
        # A stale local manifest is replaced by the published one.
        write_file(os.path.join(work, "md5sums.md5"), b"0" * 32 + b" a.txt\n")

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 0, BANNER + announce(url) +
                       new_ok("a.txt") + valid("a.txt") +
                       new_ok("sub/b.bin") + valid("sub/b.bin") +
                       new_ok("empty.dat") + valid("empty.dat"))
        for name, data in files.items():
            self.assertEqual(read_file(os.path.join(work, name)), data, name)
        self.assertEqual(read_file(os.path.join(work, "md5sums.md5")),
                         h.manifest_for(files))
        self.assertRequested(
                         ["md5sums.md5", "a.txt", "sub/b.bin", "empty.dat"])

    def test_second_run_requests_only_the_manifest(self):
        files = {"one.txt": b"1\n", "two.txt": b"2\n"}
        url = self.site(files)
        work = self.workdir()
        self.assertEqual(self.kandrelo(["-u", url], work)[0], 0)
        before = len(self.requested())

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 0, BANNER + announce(url) +
                       valid("one.txt") + valid("two.txt"))
        self.assertEqual(self.requested()[before:], ["md5sums.md5"])

    def test_damaged_file_is_repaired_and_reported(self):
        files = {"good.txt": b"fine\n", "bad.txt": b"the real content\n"}
        url = self.site(files)
        work = self.workdir()
        write_file(os.path.join(work, "good.txt"), b"fine\n")
        write_file(os.path.join(work, "bad.txt"), b"bit rot\n")

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 5, BANNER + announce(url) + valid("good.txt") +
                       repaired("bad.txt", md5hex(files["bad.txt"]),
                                md5hex(b"bit rot\n")))
        self.assertEqual(read_file(os.path.join(work, "bad.txt")),
                         files["bad.txt"])
        self.assertRequested(["md5sums.md5", "bad.txt"])

    @h.posix_only("the Windows build takes MD5 from CNG and reads no openssl.cnf")
    def test_digests_are_computed_whatever_the_openssl_policy(self):
        # MD5 checks that a file is whole, which is no cryptographic protection: a
        # policy of FIPS-approved algorithms only (as on a host in FIPS mode) and a
        # libcrypto with no MD5 at all (the base provider alone) change nothing. A
        # file there is digested in vector lanes ahead of its line, or one at a time.
        policies = {
            "FIPS-approved algorithms only": "[init]\nalg_section = algs\n"
                                             "[algs]\ndefault_properties = fips=yes\n",
            "no provider with MD5": "[init]\nproviders = provs\n"
                                    "[provs]\nbase = base\n[base]\nactivate = 1\n",
        }
        files = {"new.bin": os.urandom(70000), "good.txt": b"fine\n",
                 "bad.txt": b"the real content\n"}
        url = self.site(files)
        for policy, sections in policies.items():
            conf = os.path.join(self.workdir(), "openssl.cnf")
            write_file(conf, ("openssl_conf = init\n" + sections).encode())
            for transfers in ("8", "1"):
                with self.subTest(policy=policy, transfers=transfers):
                    work = self.workdir()
                    write_file(os.path.join(work, "good.txt"), b"fine\n")
                    write_file(os.path.join(work, "bad.txt"), b"bit rot\n")

                    result = self.kandrelo(["-u", url], work, env={
                        "OPENSSL_CONF": conf, "KANDRELO_TRANSFERS": transfers})

                    self.assertRun(result, 5, BANNER + announce(url) + new_ok("new.bin") +
                                   valid("new.bin") + valid("good.txt") +
                                   repaired("bad.txt", md5hex(files["bad.txt"]),
                                            md5hex(b"bit rot\n")))
                    for name, data in files.items():
                        self.assertEqual(read_file(os.path.join(work, name)), data, name)

    def test_a_file_written_past_2262_is_checked_as_any(self):
        # Nanoseconds since 1970 take it past 64 bits, which a sanitizer build
        # reports. Fetching new.txt changes the tree, so that the digest taken
        # ahead of far.txt's line is used only once the file is found the same.
        files = {"new.txt": b"fetched\n", "far.txt": b"from far ahead\n"}
        url = self.site(files)
        work = self.workdir()
        far = os.path.join(work, "far.txt")
        write_file(far, files["far.txt"])
        os.utime(far, ns=(10**19, 10**19 + 1))  # 2286-11-20

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 0, BANNER + announce(url) + new_ok("new.txt") +
                       valid("new.txt") + valid("far.txt"))
        self.assertRequested(["md5sums.md5", "new.txt"])

    def test_persistent_mismatch_removed_unless_kept(self):
        served = b"what the server has\n"
        listed = b"what the manifest describes\n"
        want, got = md5hex(listed), md5hex(served)
        cases = [
            ([], 5, True, False),
            (["-k"], 0, False, False),
            (["-d"], 5, True, True),
            (["--keep", "--delete"], 0, False, True),
        ]
        for args, status, removed, manifest_gone in cases:
            with self.subTest(args=args):
                url = self.site({"c.txt": served},
                                manifest=want.encode() + b"  c.txt\n")
                work = self.workdir()

                result = self.kandrelo(["-u", url] + args, work)

                expected = (BANNER + announce(url) + new_ok("c.txt") +
                            still_bad("c.txt", want, got, deleted=removed))
                if manifest_gone:
                    expected += manifest_deleted()
                self.assertRun(result, status, expected)
                self.assertEqual(os.path.exists(os.path.join(work, "c.txt")),
                                 not removed)
                self.assertEqual(
                    os.path.exists(os.path.join(work, "md5sums.md5")),
                    not manifest_gone)
                # Fetched as missing, then once more by the repair.
                self.assertRequested(
                                 ["md5sums.md5", "c.txt", "c.txt"])

    def test_delete_option_removes_manifest_after_the_walk(self):
        for args in (["-d"], ["--delete"], ["-d=true"]):
            with self.subTest(args=args):
                url = self.site({"f.txt": b"f\n"})
                work = self.workdir()

                result = self.kandrelo(args + ["-u", url], work)

                self.assertRun(result, 0, BANNER + announce(url) +
                               new_ok("f.txt") + valid("f.txt") +
                               manifest_deleted())
                self.assertEqual(sorted(os.listdir(work)), ["f.txt"])

    def test_invalid_lines_are_reported_and_never_touched(self):
        work_parent = self.workdir()
        work = os.path.join(work_parent, "work")
        os.mkdir(work)
        # A sibling of the working directory and an absolute file, both with
        # the wrong digest: taking them as entries would rewrite or delete
        # them.
        outside = os.path.join(work_parent, "x")
        write_file(outside, b"outside\n")
        absolute = os.path.join(work_parent, "abs.txt")
        write_file(absolute, b"absolute\n")
        wrong = b"0123456789abcdef0123456789abcdef"
        passwd = md5hex(read_file("/etc/passwd")).encode()
        ok = {"a..b.txt": b"dots\n", "nbsp.txt": b"nbsp\n",
              "spaced.txt": b"spaced\n"}
        manifest = b"".join([
            b"\n",
            b"justonefield\n",
            wrong + b" two words\n",
            wrong + b" ../x\n",
            wrong + b" sub/../../x\n",
            wrong + b" " + absolute.encode() + b"\n",
            passwd + b" /etc/passwd\n",
            md5hex(ok["a..b.txt"]).encode() + b" a..b.txt\n",
            md5hex(ok["nbsp.txt"]).encode() + "\u00a0".encode() + b"nbsp.txt\n",
            b" \t" + md5hex(ok["spaced.txt"]).encode() + b"\t\x0b spaced.txt \x0c\n",
            wrong + b" *star.txt\n",
        ])
        url = self.site(ok, manifest=manifest)

        result = self.kandrelo(["-u", url], work)

        star_line = (h.invalid_on_windows("*star.txt") if h.WINDOWS
                     else new_failed("*star.txt", NOT_FOUND))
        self.assertRun(result, 0, BANNER + announce(url) +
                       invalid_line("") +
                       invalid_line("justonefield") +
                       invalid_line(wrong.decode() + " two words") +
                       invalid_line(wrong.decode() + " ../x") +
                       invalid_line(wrong.decode() + " sub/../../x") +
                       invalid_line(wrong.decode() + " " + absolute) +
                       invalid_line(passwd.decode() + " /etc/passwd") +
                       new_ok("a..b.txt") + valid("a..b.txt") +
                       new_ok("nbsp.txt") + valid("nbsp.txt") +
                       new_ok("spaced.txt") + valid("spaced.txt") +
                       star_line)
        self.assertEqual(read_file(outside), b"outside\n")
        self.assertEqual(read_file(absolute), b"absolute\n")
        self.assertRequested(
                         ["md5sums.md5", "a..b.txt", "nbsp.txt", "spaced.txt"] +
                         ([] if h.WINDOWS else ["*star.txt"]))

    @h.windows_only("the names Windows would read as another place")
    def test_windows_forms_are_invalid_lines(self):
        work_parent = self.workdir()
        work = os.path.join(work_parent, "work")
        os.makedirs(os.path.join(work, "sub"))
        outside = os.path.join(work_parent, "x")
        write_file(outside, b"outside\n")
        wrong = "0123456789abcdef0123456789abcdef"
        # Parent elements through "\", drive and volume prefixes, device
        # names in any case and with an extension, and names that Windows
        # would silently change by dropping a trailing dot (a trailing space
        # cannot reach a name: fields end at white space).
        names = ["..\\x", "sub\\..\\..\\x", "C:x", "C:\\x", "z:/x", "\\abs",
                 "\\\\server\\share\\x", "\\\\?\\C:\\x", "CON", "nul.txt",
                 "sub/Aux", "Com1.log", "lpt9", "x.", "sub./x"]
        ok = {"sub\\b.txt": b"backslash separates\n"}
        manifest = "".join("%s %s\n" % (wrong, n) for n in names).encode()
        url = self.site(ok, manifest=manifest + h.manifest_for(ok))

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 0, BANNER + announce(url) +
                       "".join(invalid_line(wrong + " " + n) for n in names) +
                       new_ok("sub\\b.txt") + valid("sub\\b.txt"))
        self.assertEqual(read_file(os.path.join(work, "sub", "b.txt")),
                         ok["sub\\b.txt"])
        self.assertEqual(read_file(outside), b"outside\n")
        self.assertEqual(sorted(os.listdir(work)), ["md5sums.md5", "sub"])
        # nginx logs a backslash as \x5C.
        self.assertRequested(["md5sums.md5", "sub\\x5Cb.txt"])

    def test_crlf_manifest_and_unterminated_last_line(self):
        files = {"w1.txt": b"one\r\n", "w2.txt": b"two"}
        manifest = (md5hex(files["w1.txt"]).encode() + b" w1.txt\r\n" +
                    b"\r\n" +
                    md5hex(files["w2.txt"]).encode() + b" w2.txt")
        url = self.site(files, manifest=manifest)
        work = self.workdir()

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 0, BANNER + announce(url) +
                       new_ok("w1.txt") + valid("w1.txt") +
                       invalid_line("") +
                       new_ok("w2.txt") + valid("w2.txt"))

    def test_uppercase_digests_describe_the_same_bytes(self):
        files = {"u1.txt": b"upper one\n", "u2.txt": b"upper two\n"}
        bad = md5hex(b"something else").upper()
        manifest = h.manifest_for(files, upper=True) + bad.encode() + b" u3.txt\n"
        url = self.site(dict(files, **{"u3.txt": b"three\n"}), manifest=manifest)
        work = self.workdir()
        write_file(os.path.join(work, "u1.txt"), files["u1.txt"])

        result = self.kandrelo(["-k", "-u", url], work)

        # Digests are printed as they stand: the manifest's in uppercase.
        self.assertRun(result, 0, BANNER + announce(url) + valid("u1.txt") +
                       new_ok("u2.txt") + valid("u2.txt") +
                       new_ok("u3.txt") +
                       still_bad("u3.txt", bad, md5hex(b"three\n"),
                                 deleted=False))
        self.assertRequested(
                         ["md5sums.md5", "u2.txt", "u3.txt", "u3.txt"])

    def test_missing_manifest_leaves_local_copy_alone(self):
        self.site({"a.txt": b"a\n"})
        url = "%s/dl/no-such-dir/" % self.nginx.url
        work = self.workdir()
        old = b"0" * 32 + b" previous\n"
        write_file(os.path.join(work, "md5sums.md5"), old)

        result = self.kandrelo(["-d", "-u", url], work)

        self.assertRun(result, 1, BANNER + announce(url) +
                       manifest_failed(url, NOT_FOUND))
        self.assertEqual(read_file(os.path.join(work, "md5sums.md5")), old)
        self.assertEqual(os.listdir(work), ["md5sums.md5"])

    def test_only_http_and_https_addresses_are_fetched(self):
        url = self.site({"a.txt": b"a\n"})
        # The same directory as a local file tree, and nginx itself reached
        # without a scheme: a guessed scheme or file:// would succeed.
        local = os.path.join(self.root, self.path.split("/")[2])
        for base in ("localhost:%d%s" % (self.nginx.port, self.path),
                     "127.0.0.1:%d%s" % (self.nginx.port, self.path),
                     "file://%s/" % local):
            with self.subTest(base=base):
                work = self.workdir()

                result = self.kandrelo(["-u", base], work)

                self.assertRun(result, 1, BANNER + announce(base) +
                               manifest_failed(base, DL_FAIL + ANY))
                self.assertEqual(os.listdir(work), [])
        self.assertRequested([])

    def test_line_length_limit(self):
        a = {"a.txt": b"a\n"}
        b = {"b.txt": b"b\n"}
        cases = [
            (b"x" * 65535 + b"\n", True),
            (b"x" * 65534 + b"\r\n", True),
            (b"x" * 65536 + b"\n", False),
            (b"x" * 65535 + b"\r\n", False),
        ]
        for long_line, fits in cases:
            with self.subTest(length=len(long_line)):
                manifest = h.manifest_for(a) + long_line + h.manifest_for(b)
                url = self.site(dict(a, **b), manifest=manifest)
                work = self.workdir()

                status, out, err = self.kandrelo(["-d", "-u", url], work)

                head = BANNER + announce(url) + new_ok("a.txt") + valid("a.txt")
                if fits:
                    self.assertRun(
                        (status, out, err), 0, head +
                        invalid_line(long_line.rstrip(b"\r\n").decode()) +
                        new_ok("b.txt") + valid("b.txt") + manifest_deleted())
                else:
                    # Lines before the long one are done; nothing after it is
                    # touched and the manifest stays despite -d.
                    self.assertRun((status, out, err), 3,
                                   head + "[!] Error reading file: " + ANY + "\n")
                    self.assertEqual(sorted(os.listdir(work)),
                                     ["a.txt", "md5sums.md5"])
                    self.assertRequested(["md5sums.md5", "a.txt"])

    def test_a_list_that_names_itself_is_left_alone_and_removed_with_d(self):
        # Fetched over itself, digested and removed as a mismatch, the list would
        # be gone by the time -d removes it (status 4), or cut short under its own
        # reader; it is skipped instead, on every platform alike.
        manifest = b"0" * 32 + b" md5sums.md5\n"
        url = self.site({}, manifest=manifest)
        work = self.workdir()

        result = self.kandrelo(["-d", "-u", url], work)

        self.assertRun(result, 0, BANNER + announce(url) +
                       "[!] Skipping md5sums.md5: the checksum list names itself\n" +
                       manifest_deleted())
        self.assertRequested(["md5sums.md5"])
        self.assertEqual(os.listdir(work), [])

    def test_gzip_answer_is_stored_decoded(self):
        files = {"big.txt": b"kandrelo compresses well\n" * 400}
        url = self.site(files, area="gz")
        work = self.workdir()

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 0, BANNER + announce(url) +
                       new_ok("big.txt") + valid("big.txt"))
        self.assertEqual(read_file(os.path.join(work, "big.txt")),
                         files["big.txt"])
        sent = {e[1].rsplit("/", 1)[1]: e[3] for e in self.nginx.log_entries()
                if e[1].startswith(self.path.replace("/dl/", "/gz/"))}
        self.assertEqual(sent, {"md5sums.md5": "gzip", "big.txt": "gzip"})

    def test_redirected_base_url_stores_final_bodies(self):
        files = {"r.txt": b"after the redirect\n"}
        url = self.site(files).replace("/dl/", "/old/")
        work = self.workdir()

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 0, BANNER + announce(url) +
                       new_ok("r.txt") + valid("r.txt"))
        self.assertEqual(read_file(os.path.join(work, "r.txt")), files["r.txt"])
        self.assertEqual(read_file(os.path.join(work, "md5sums.md5")),
                         h.manifest_for(files))

    def test_name_in_missing_subdirectory(self):
        files = {"nosuch/a.txt": b"a\n"}
        manifest = h.manifest_for(files) + b"0" * 32 + b" nosuch/gone.txt\n"
        url = self.site(files, manifest=manifest)
        work = self.workdir()

        result = self.kandrelo(["-u", url], work)

        # The answer's status is looked at before any file is made.
        self.assertRun(result, 0, BANNER + announce(url) +
                       new_failed("nosuch/a.txt",
                                  CREATE_FAIL + "No such file or directory") +
                       new_failed("nosuch/gone.txt", NOT_FOUND))
        self.assertEqual(os.listdir(work), ["md5sums.md5"])
        self.assertRequested(
                         ["md5sums.md5", "nosuch/a.txt", "nosuch/gone.txt"])

    def test_entry_naming_a_directory(self):
        url = self.site({}, manifest=b"0" * 32 + b" adir\n")
        work = self.workdir()
        os.mkdir(os.path.join(work, "adir"))

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 0, BANNER + announce(url) +
                       "[!] Error calculating MD5 for file adir: "
                       "[!] ERROR: Could not calculate MD5: Is a directory\n")
        self.assertRequested(["md5sums.md5"])


if __name__ == "__main__":
    unittest.main()
