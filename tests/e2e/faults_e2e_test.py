"""Transfer faults and hostile input that nginx will not produce.

A scripted origin on loopback answers kandrelo's requests; each test
scripts its own directory on it.
"""

import base64
import gzip
import os
import re
import shutil
import signal
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (ANY, BANNER, DL_FAIL, WRITE_FAIL, Reply,  # noqa: E402
                     announce, invalid_line, manifest_failed, manifest_for,
                     md5hex, new_failed, new_ok, read_file,
                     redownload_failed, repaired, still_bad, valid,
                     write_file)


class FaultTest(h.OriginCase):
    PLACE_TAG = "f"

    def test_body_that_breaks_off_leaves_no_partial_file(self):
        body = bytes(range(256)) * 64
        breaks = {
            "short body": lambda: Reply(body[:3000], length=len(body)),
            "drop after headers": lambda: Reply(body, length=len(body),
                                                drop="after_headers"),
            "chunked, last chunk missing": lambda: Reply(body, chunked="cut"),
        }
        old = b"the copy from last time\n"
        for kind, broken in breaks.items():
            with self.subTest(kind=kind, file="new"):
                prefix, url = self.place()
                self.origin.serve_files(prefix, {"n.bin": body})
                self.origin.route(prefix + "n.bin", broken())
                work = self.workdir()

                result = self.kandrelo(["-u", url], work)

                self.assertRun(result, 0, BANNER + announce(url) +
                               new_failed("n.bin", WRITE_FAIL + ANY))
                self.assertEqual(os.listdir(work), ["md5sums.md5"])

            with self.subTest(kind=kind, file="kept copy"):
                prefix, url = self.place()
                self.origin.serve_files(prefix, {"k.bin": body})
                self.origin.route(prefix + "k.bin", broken())
                work = self.workdir()
                write_file(os.path.join(work, "k.bin"), old)

                result = self.kandrelo(["-k", "-u", url], work)

                self.assertRun(result, 0, BANNER + announce(url) +
                               redownload_failed("k.bin", md5hex(body),
                                                 md5hex(old), WRITE_FAIL + ANY))
                self.assertEqual(read_file(os.path.join(work, "k.bin")), old)

            with self.subTest(kind=kind, file="manifest"):
                prefix, url = self.place()
                self.origin.route(prefix + "md5sums.md5", broken())
                work = self.workdir()
                write_file(os.path.join(work, "md5sums.md5"), old)

                result = self.kandrelo(["-u", url], work)

                self.assertRun(result, 1, BANNER + announce(url) +
                               manifest_failed(url, WRITE_FAIL + ANY))
                self.assertEqual(read_file(os.path.join(work, "md5sums.md5")),
                                 old)

    def test_connection_dropped_before_any_answer(self):
        old = b"previous manifest\n"
        prefix, url = self.place()
        self.origin.route(prefix + "md5sums.md5", Reply(drop="before_headers"))
        work = self.workdir()
        write_file(os.path.join(work, "md5sums.md5"), old)

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 1, BANNER + announce(url) +
                       manifest_failed(url, DL_FAIL + ANY))
        self.assertEqual(read_file(os.path.join(work, "md5sums.md5")), old)

        prefix, url = self.place()
        self.origin.serve_files(prefix, {"e.txt": b"e\n"})
        self.origin.route(prefix + "e.txt", Reply(drop="before_headers"))
        work = self.workdir()

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 0, BANNER + announce(url) +
                       new_failed("e.txt", DL_FAIL + ANY))
        self.assertEqual(os.listdir(work), ["md5sums.md5"])

    def test_status_line_is_reported_as_the_server_sent_it(self):
        cases = [
            (404, "Gone Fishing", "404 Gone Fishing"),
            (404, "Not Found", "404 Not Found"),
            (500, "Internal Server Error", "500 Internal Server Error"),
            (201, "Created", "201 Created"),
            (206, "Partial Content", "206 Partial Content"),
            (404, b"Gone\x1b[31mAway", "404 Gone\\x1b[31mAway"),
        ]
        old = b"kept manifest\n"
        for code, reason, shown in cases:
            with self.subTest(status=shown):
                prefix, url = self.place()
                self.origin.route(prefix + "md5sums.md5",
                                  Reply(b"0" * 32 + b" x\n", code, reason))
                work = self.workdir()
                write_file(os.path.join(work, "md5sums.md5"), old)

                result = self.kandrelo(["-u", url], work)

                self.assertRun(result, 1, BANNER + announce(url) +
                               manifest_failed(url, DL_FAIL + "HTTP status " +
                                               shown))
                self.assertEqual(read_file(os.path.join(work, "md5sums.md5")),
                                 old)

        with self.subTest(status="404 Gone Fishing", file="kept copy"):
            prefix, url = self.place()
            self.origin.serve_files(prefix, {"g.txt": b"new\n"})
            self.origin.route(prefix + "g.txt",
                              Reply(b"nothing\n", 404, "Gone Fishing"))
            work = self.workdir()
            write_file(os.path.join(work, "g.txt"), b"old\n")

            result = self.kandrelo(["-u", url], work)

            self.assertRun(result, 5, BANNER + announce(url) +
                           redownload_failed(
                               "g.txt", md5hex(b"new\n"), md5hex(b"old\n"),
                               DL_FAIL + "HTTP status 404 Gone Fishing"))
            self.assertEqual(read_file(os.path.join(work, "g.txt")), b"old\n")

        with self.subTest(status="200 with an unusual reason"):
            prefix, url = self.place()
            self.origin.serve_files(prefix, {"ok.txt": b"ok\n"})
            self.origin.route(prefix + "ok.txt", Reply(b"ok\n", 200, "Fine By Me"))
            work = self.workdir()

            result = self.kandrelo(["-u", url], work)

            self.assertRun(result, 0, BANNER + announce(url) +
                           new_ok("ok.txt") + valid("ok.txt"))

    def test_a_body_labelled_gzip_is_kept_as_served_where_that_is_the_file(self):
        text = b"".join(b"line %05d of a compressible text\n" % i for i in range(3000))
        packed = gzip.compress(text)
        # A tar archive is padded with zeros past its gzip member.
        padded = gzip.compress(text) + b"\0" * 512
        encoded = [("Content-Encoding", "gzip")]
        cases = [
            # (case, the bytes served, what the manifest lists, the lines, the file)
            ("a .gz file", packed, packed, new_ok("f") + valid("f"), packed),
            ("a .tgz with padding", padded, padded, new_ok("f") + valid("f"), padded),
            ("encoded for the transfer", packed, text, new_ok("f") + valid("f"), text),
            ("neither", packed, b"other\n", new_ok("f") + still_bad(
                "f", md5hex(b"other\n"), md5hex(text), deleted=False), text),
        ]
        for case, served, listed, lines, stored in cases:
            with self.subTest(case):
                prefix, url = self.place(manifest=manifest_for({"f": listed}))
                self.origin.route(prefix + "f", Reply(served, headers=encoded))
                work = self.workdir()

                result = self.kandrelo(["-k", "-u", url], work)

                self.assertRun(result, 0, BANNER + announce(url) + lines)
                self.assertEqual(read_file(os.path.join(work, "f")), stored)
                self.assertEqual(self.targets(prefix).count("f"),
                                 2 if case == "neither" else 1)

    def test_fetch_notice_is_on_screen_before_the_answer(self):
        prefix, url = self.place()
        self.origin.serve_files(prefix, {"slow.txt": b"slow\n"})
        release = self.origin.event()
        reply = Reply(b"slow\n", pause=(release, None))
        self.origin.route(prefix + "slow.txt", reply)
        work = self.workdir()
        notice = BANNER + announce(url) + "[New!] slow.txt downloading... "

        proc = h.spawn_kandrelo(["-u", url], work)
        with h.reaping(proc, release):
            self.assertTrue(reply.paused.wait(10), "slow.txt never requested")
            seen = h.read_until(proc.stdout, notice.encode(), 5)
            release.set()
            rest, err = proc.communicate(timeout=h.RUN_TIMEOUT)
        self.assertEqual(h.text(seen), notice)
        self.assertRun((proc.returncode, seen + rest, err), 0,
                       notice + "OK!\n" + valid("slow.txt"))

    def test_interrupted_download_leaves_previous_file(self):
        new = os.urandom(1 << 16)
        old = b"previous copy\n"
        for sig, status in h.interrupts():
            with self.subTest(signal=sig.name):
                prefix, url = self.place()
                self.origin.serve_files(prefix, {"sub/big.bin": new})
                release = self.origin.event()
                reply = Reply(new, pause=(release, 4096))
                self.origin.route(prefix + "sub/big.bin", reply)
                work = self.workdir()
                sub = os.path.join(work, "sub")
                write_file(os.path.join(sub, "big.bin"), old)

                proc = h.spawn_kandrelo(["-u", url], work)
                with h.reaping(proc, release):
                    self.assertTrue(reply.paused.wait(10),
                                    "sub/big.bin never requested")
                    # The first part of the body is on its way into a
                    # temporary file beside the target.
                    temp_seen = h.wait_for(lambda: h.temp_leftovers(sub), 5,
                                           step=0.01)
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=10)

                self.assertEqual(proc.returncode, status, "stdout: %r" % out)
                self.assertEqual(h.temps_left_by_interrupt(work), [])
                self.assertEqual(read_file(os.path.join(sub, "big.bin")), old)
                self.assertEqual(sorted(os.listdir(sub)), ["big.bin"])
                self.assertTrue(temp_seen, "no temporary file in the "
                                "target's directory during the transfer")

    def test_terminal_control_bytes_are_escaped(self):
        prefix, url = self.place()
        esc_name = "esc\x1b[2Jname.txt"
        esc_data = b"screen wiper\n"
        d_data = b"d content\n"
        lines = [
            md5hex(esc_data).encode() + b" " + esc_name.encode(),
            b"\x1b]0;owned\x07 two three",
            b"a\tb\x7f\tc",
            b"x y z\r\r",
            b"bad\x01digest d.txt",
            md5hex(b"g").encode() + b" gone.txt",
            # C1 controls: U+009B (CSI) encoded, and lone bytes.
            md5hex(esc_data).encode() + b" c1\xc2\x9bname.txt",
            b"lone\x9b2J\x85 x y",
        ]
        manifest = b"\n".join(lines) + b"\n"
        self.origin.serve_files(prefix, {"d.txt": d_data}, manifest=manifest)
        self.origin.route(prefix + "gone.txt",
                          Reply(b"", 404, b"Gone\x1b[31mAway"))
        work = self.workdir()
        write_file(os.path.join(work, esc_name), esc_data)
        write_file(os.path.join(work, "c1\u009bname.txt"), esc_data)
        write_file(os.path.join(work, "d.txt"), d_data)

        status, out, err = self.kandrelo(["-k", "-u", url], work)

        self.assertRun(
            (status, out, err), 0, BANNER + announce(url) +
            (h.invalid_on_windows("esc\\x1b[2Jname.txt") if h.WINDOWS
             else valid("esc\\x1b[2Jname.txt")) +
            invalid_line("\\x1b]0;owned\\x07 two three") +
            invalid_line("a\tb\\x7f\tc") +
            invalid_line("x y z\\x0d") +
            still_bad("d.txt", "bad\\x01digest", md5hex(d_data),
                      deleted=False) +
            new_failed("gone.txt", DL_FAIL + "HTTP status 404 Gone\\x1b[31mAway") +
            valid("c1\\xc2\\x9bname.txt") +
            invalid_line("lone\\x9b2J\\x85 x y"))
        raw = sorted({b for b in out if (b < 0x20 and b not in b"\t\n")
                      or 0x7f <= b <= 0x9f})
        self.assertEqual(raw, [])

    def test_password_is_never_printed(self):
        prefix, url = self.place()
        self.origin.serve_files(prefix, {"a.txt": b"a\n"})
        host = "127.0.0.1:%d" % self.origin.port
        absent = "http://%s/f-none/" % host
        cases = [
            ("http://user:secret@%s%s" % (host, prefix),
             "http://user:xxxxx@%s%s" % (host, prefix), True),
            ("http://user:secret@%s/f-none/" % host,
             "http://user:xxxxx@%s/f-none/" % host, False),
            ("http://user:pa:ss%%40secret@%s/f-none/" % host,
             "http://user:xxxxx@%s/f-none/" % host, False),
            ("http://user@%s/f-none/" % host,
             "http://user@%s/f-none/" % host, False),
            ("http://user:se)cret x'@%s/f-none/" % host,
             "http://user:xxxxx@%s/f-none/" % host, False),
            (absent + "a:secret@b/", absent + "a:secret@b/", False),
        ]
        for given, shown, served in cases:
            with self.subTest(url=given):
                work = self.workdir()
                seen = len(self.origin.requests)

                status, out, err = self.kandrelo(["-u", given], work)

                if served:
                    self.assertRun((status, out, err), 0,
                                   BANNER + announce(shown) +
                                   new_ok("a.txt") + valid("a.txt"))
                    auth = "Basic " + base64.b64encode(b"user:secret").decode()
                    self.assertEqual(
                        [r.headers.get("authorization")
                         for r in self.origin.requests[seen:]], [auth, auth])
                else:
                    self.assertRun((status, out, err), 1,
                                   BANNER + announce(shown) + manifest_failed(
                                       shown, DL_FAIL + "HTTP status 404 Not Found"))
                userinfo = given.split("://", 1)[1].split("/", 1)[0]
                if "secret" in userinfo:
                    self.assertNotIn(b"secret", out + err)
                    self.assertNotIn(b"cret", out + err)

    @h.posix_only("Windows has no umask nor file modes")
    def test_downloaded_files_get_mode_from_umask(self):
        files = {"f.txt": b"fresh\n", "r.txt": b"repaired\n"}
        for mask in (0o022, 0o077):
            with self.subTest(umask=oct(mask)):
                prefix, url = self.place()
                self.origin.serve_files(prefix, files)
                work = self.workdir()
                damaged = os.path.join(work, "r.txt")
                write_file(damaged, b"damaged\n")
                os.chmod(damaged, 0o640)

                status, out, err = self.kandrelo(["-u", url], work, umask=mask)

                self.assertEqual(status, 5, h.text(out))
                modes = {n: stat.S_IMODE(os.stat(os.path.join(work, n)).st_mode)
                         for n in ("md5sums.md5", "f.txt", "r.txt")}
                want = 0o666 & ~mask
                self.assertEqual(modes, {"md5sums.md5": want, "f.txt": want,
                                         "r.txt": want})

    def test_every_request_names_kandrelo(self):
        # Some servers and firewalls refuse a request without a User-Agent.
        with open(os.path.join(h.SOURCE_ROOT, "CMakeLists.txt")) as f:
            version = re.search(r"project\(kandrelo VERSION ([0-9.]+)", f.read()).group(1)
        files = {"f.txt": b"named\n"}
        prefix, url = self.place(files)
        self.origin.route(prefix + "md5sums.md5", Reply(b"moved\n", 301, "Moved", headers=[
            ("Location", prefix + "real/md5sums.md5")]))
        self.origin.route(prefix + "real/md5sums.md5", Reply(manifest_for(files)))
        work = self.workdir()

        result = self.kandrelo(["-u", url], work)

        self.assertEqual(result[0], 0, h.text(result[1]))
        seen = [(r.target[len(prefix):], r.headers.get("user-agent"))
                for r in self.origin.requests if r.target.startswith(prefix)]
        agent = "kandrelo/" + version
        self.assertEqual(seen, [("md5sums.md5", agent), ("real/md5sums.md5", agent),
                                ("f.txt", agent)])

    def test_redirects_are_followed_up_to_ten_requests(self):
        for hops, status in ((9, 0), (10, 1)):
            with self.subTest(redirects=hops):
                prefix, _ = self.place()
                for i in range(hops):
                    self.origin.route(
                        "%s%d/md5sums.md5" % (prefix, i),
                        Reply(b"moved\n", 302, "Found", headers=[
                            ("Location", "%s%d/md5sums.md5" % (prefix, i + 1))]))
                final = manifest_for({})
                self.origin.route("%s%d/md5sums.md5" % (prefix, hops),
                                  Reply(final))
                url = "%s%s0/" % (self.origin.url, prefix)
                work = self.workdir()

                result = self.kandrelo(["-u", url], work)

                if status == 0:
                    self.assertRun(result, 0, BANNER + announce(url))
                    self.assertEqual(
                        read_file(os.path.join(work, "md5sums.md5")), final)
                else:
                    self.assertRun(result, 1, BANNER + announce(url) +
                                   manifest_failed(url, DL_FAIL + ANY))
                    self.assertEqual(os.listdir(work), [])
                self.assertEqual(len(self.targets(prefix)), 10)

    def test_manifest_removal_denied_ends_with_status_4(self):
        # On Windows the read-only attribute (a file without write bits under
        # Wine) keeps the manifest from being removed.
        if not h.WINDOWS and (os.geteuid() != 0 or not shutil.which("setpriv")):
            self.skipTest("needs root and setpriv to run as another user")
        nobody = (65534, 65534)
        prefix, url = self.place()
        self.origin.serve_files(prefix, {"sub/s.txt": b"s\n"})
        release = self.origin.event()
        reply = Reply(b"s\n", pause=(release, None))
        self.origin.route(prefix + "sub/s.txt", reply)
        top = self.workdir()
        os.chmod(top, 0o755)
        work = os.path.join(top, "w")
        os.makedirs(os.path.join(work, "sub"))
        for d in (work, os.path.join(work, "sub")):
            os.chown(d, *nobody)

        proc = h.spawn_kandrelo(["-d", "-u", url], work,
                                as_user=None if h.WINDOWS else nobody)
        with h.reaping(proc, release):
            self.assertTrue(reply.paused.wait(10), "sub/s.txt never requested")
            # The manifest is in place; from now on it cannot be unlinked.
            if h.WINDOWS:
                os.chmod(os.path.join(work, "md5sums.md5"), 0o444)
            else:
                os.chmod(work, 0o555)
            release.set()
            out, err = proc.communicate(timeout=h.RUN_TIMEOUT)

        self.assertRun((proc.returncode, out, err), 4,
                       BANNER + announce(url) + new_ok("sub/s.txt") +
                       valid("sub/s.txt") +
                       "[!] Error deleting file md5sums.md5: "
                       "[Permission denied]\n")
        self.assertTrue(os.path.exists(os.path.join(work, "md5sums.md5")))
        self.assertEqual(h.temp_leftovers(work), [])

    def test_loopback_is_never_proxied(self):
        dead = "http://127.0.0.1:%d" % h.free_port()
        proxies = {"HTTP_PROXY": dead, "http_proxy": dead,
                   "ALL_PROXY": dead, "all_proxy": dead}
        prefix, _ = self.place()
        self.origin.serve_files(prefix, {"p.txt": b"direct\n"})
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                url = "http://%s:%d%s" % (host, self.origin.port, prefix)
                work = self.workdir()

                result = self.kandrelo(["-u", url], work, env=proxies)

                self.assertRun(result, 0, BANNER + announce(url) +
                               new_ok("p.txt") + valid("p.txt"))


if __name__ == "__main__":
    unittest.main()
