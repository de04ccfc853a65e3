"""kandrelo against hostile servers, hostile manifests and a hostile disk.

kandrelo runs unattended against servers it does not control, on
manifests written by others.  Whatever goes wrong, each run must report
it, end with the right status and leave the directory sound: nothing
partial under a listed name, no temporary file, a previous copy as it
was, nothing written outside the working directory.

The servers are harness's scripted origin and a few bare sockets, all on
loopback.  Timeouts are shortened through KANDRELO_TEST_CONNECT_TIMEOUT.
"""

import gzip
import os
import random
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (ANY, BANNER, CREATE_FAIL, DL_FAIL, WRITE_FAIL,  # noqa: E402
                     Reply, announce, finish, invalid_line,
                     manifest_deleted, manifest_failed, manifest_for, md5hex,
                     new_failed, new_ok, read_file, redownload_failed,
                     repaired, still_bad, valid, wait_for, write_file)

NOBODY = (65534, 65534)


def digest_failed(name, error):
    return "[!] Error calculating MD5 for file %s: %s\n" % (name, error)


def escaped(data):
    """Bytes as kandrelo shows text from outside: control characters (C0
    but tab, DEL, C1) as \\xNN bytes, whether UTF-8 encoded or lone bytes."""
    def control(code):
        return (code < 0x20 and code != 0x09) or 0x7f <= code <= 0x9f

    out, i = b"", 0
    while i < len(data):
        for width in (1, 2, 3, 4):
            try:
                char = data[i:i + width].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(char) == 1:
                code = ord(char)
                break
        else:
            width, code = 1, data[i]       # no sequence starts here: a lone byte
        piece = data[i:i + width]
        out += b"".join(b"\\x%02x" % b for b in piece) if control(code) else piece
        i += width
    return out


def limit_file_size(limit):
    """preexec_fn: files the run writes may not grow past limit bytes."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def has_open(pid, path):
    """True while process pid holds path open."""
    fd_dir = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)) == path:
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


class SilentPeer:
    """Accepts TCP connections and never says a word on them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)     # wakes the accept
        except OSError:
            pass
        self.sock.close()
        for c in self.conns:
            c.close()


class DeafPeer:
    """A listening port whose accept queue is full, so every further SYN is
    dropped: to a client, an address that never answers at all."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(2):
            c = socket.socket()
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(c)
        time.sleep(0.05)

    def close(self):
        for c in self.fillers:
            c.close()
        self.sock.close()


class HostileCase(h.OriginCase):
    PLACE_TAG = "h"

    def assertOnly(self, work, names):
        self.assertEqual(sorted(os.listdir(work)), sorted(names))


class BrokenTransfers(HostileCase):
    """Answers that must not become a file, nor damage the one there."""

    # A new file and a damaged previous copy, fetched through the same
    # kind of broken answer in one run.
    BODY = bytes(range(256)) * 256          # 64 KiB
    OLD = b"the previous copy\n"

    def broken_run(self, reply, args=(), **kw):
        """Runs a mirror where new.bin and kept.bin both get reply.

        Returns (result, url, work).
        """
        prefix, url = self.place({"new.bin": self.BODY, "kept.bin": self.BODY})
        self.origin.route(prefix + "new.bin", reply)
        self.origin.route(prefix + "kept.bin", reply)
        work = self.workdir()
        write_file(os.path.join(work, "kept.bin"), self.OLD)
        result = self.kandrelo(list(args) + ["-u", url], work, **kw)
        return result, url, work

    def assertBothFailed(self, result, url, work, error):
        want, got = md5hex(self.BODY), md5hex(self.OLD)
        self.assertRun(result, 5, BANNER + announce(url) +
                       new_failed("new.bin", error) +
                       redownload_failed("kept.bin", want, got, error))
        self.assertOnly(work, ["md5sums.md5", "kept.bin"])
        self.assertEqual(read_file(os.path.join(work, "kept.bin")), self.OLD)

    @h.posix_only("a file-size limit (RLIMIT_FSIZE) is POSIX; Wine dies of SIGXFSZ")
    def test_write_failing_mid_body_keeps_previous_copy(self):
        # Files may not grow past 32 KiB: the 64 KiB body fails half-way
        # with EFBIG (kandrelo ignores SIGXFSZ, which would kill it).
        limit = limit_file_size(32 << 10)
        with self.subTest(file="listed files"):
            result, url, work = self.broken_run(Reply(self.BODY),
                                                preexec_fn=limit)
            self.assertBothFailed(result, url, work,
                                  WRITE_FAIL + "File too large")

        with self.subTest(file="manifest"):
            old = b"0" * 32 + b" from the last run\n"
            manifest = (b"0" * 32 + b" x\n") * 4096    # 140 KiB
            _, url = self.place(manifest=manifest)
            work = self.workdir()
            write_file(os.path.join(work, "md5sums.md5"), old)

            result = self.kandrelo(["-u", url], work, preexec_fn=limit)

            self.assertRun(result, 1, BANNER + announce(url) + manifest_failed(
                url, WRITE_FAIL + "File too large"))
            self.assertEqual(read_file(os.path.join(work, "md5sums.md5")), old)

    def test_head_that_breaks_off_is_no_answer(self):
        for cut, where in ((b"HTTP/1.1 20", "inside the status line"),
                           (b"HTTP/1.1 200 OK\r\nContent-Le",
                            "inside the header block")):
            with self.subTest(where=where):
                result, url, work = self.broken_run(
                    Reply(self.BODY, drop=len(cut)))
                self.assertBothFailed(result, url, work, DL_FAIL + ANY)

    def test_error_statuses_leave_files_alone(self):
        cases = [(500, "Internal Server Error"), (503, "Service Unavailable"),
                 (204, "No Content")]
        for code, reason in cases:
            shown = "HTTP status %d %s" % (code, reason)
            with self.subTest(status=code, file="listed files"):
                result, url, work = self.broken_run(
                    Reply(b"" if code == 204 else b"error page\n", code, reason,
                          length=None if code == 204 else True))
                self.assertBothFailed(result, url, work, DL_FAIL + shown)

            if code == 500:
                continue          # the manifest's 500 is a faults test
            with self.subTest(status=code, file="manifest"):
                prefix, url = self.place()
                self.origin.route(prefix + "md5sums.md5",
                                  Reply(b"", code, reason, length=None))
                work = self.workdir()
                old = b"0" * 32 + b" old\n"
                write_file(os.path.join(work, "md5sums.md5"), old)

                result = self.kandrelo(["-u", url], work)

                self.assertRun(result, 1, BANNER + announce(url) +
                               manifest_failed(url, DL_FAIL + shown))
                self.assertEqual(read_file(os.path.join(work, "md5sums.md5")),
                                 old)
                # 503 is tried three more times, 204 is an answer for good.
                tries = 4 if code == 503 else 1
                self.assertEqual(self.targets(prefix), ["md5sums.md5"] * tries)

    def test_corrupt_gzip_body_is_a_failed_write(self):
        packed = gzip.compress(self.BODY)
        bad_crc = bytearray(packed)
        bad_crc[-8] ^= 0x01
        cases = {
            "garbage after the magic": b"\x1f\x8b\x08\x00" + b"garbage" * 40,
            "wrong checksum in the trailer": bytes(bad_crc),
            # Content-Length matches what is sent: only the gzip stream
            # itself shows that its second half never came.
            "stream cut in the middle": packed[:len(packed) // 2],
        }
        for kind, body in cases.items():
            with self.subTest(kind=kind):
                result, url, work = self.broken_run(Reply(
                    body, headers=[("Content-Encoding", "gzip")]))
                self.assertBothFailed(result, url, work, WRITE_FAIL + ANY)

    def test_redirect_loops_end_after_ten_requests(self):
        for kind in ("to itself", "between two addresses"):
            with self.subTest(kind=kind):
                prefix, url = self.place({"loop.bin": self.BODY})
                there = prefix + ("loop.bin" if kind == "to itself"
                                  else "elsewhere.bin")
                self.origin.route(prefix + "loop.bin", Reply(
                    b"", 302, "Found", headers=[("Location", there)]))
                self.origin.route(prefix + "elsewhere.bin", Reply(
                    b"", 301, "Moved Permanently",
                    headers=[("Location", prefix + "loop.bin")]))
                work = self.workdir()
                write_file(os.path.join(work, "loop.bin"), self.OLD)

                result = self.kandrelo(["-u", url], work)

                self.assertRun(result, 5, BANNER + announce(url) +
                               redownload_failed("loop.bin", md5hex(self.BODY),
                                                 md5hex(self.OLD),
                                                 DL_FAIL + ANY))
                self.assertEqual(read_file(os.path.join(work, "loop.bin")),
                                 self.OLD)
                self.assertEqual(len(self.targets(prefix)), 1 + 10)

    def test_dead_kept_alive_connection_is_replaced(self):
        files = {"a.txt": b"a\n", "b.txt": b"b\n", "c.txt": b"c\n"}
        prefix, url = self.place(files)
        self.origin.route(prefix + "md5sums.md5",
                          Reply(manifest_for(files), keep_alive=True))
        # a.txt: the server closes the idle connection right after the
        # answer.  b.txt: the server takes the next request on the reused
        # connection and hangs up without an answer.
        self.origin.route(prefix + "a.txt", Reply(b"a\n", keep_alive="close"))
        self.origin.route(prefix + "b.txt",
                          Reply(b"b\n", keep_alive="drop_next"))
        self.origin.route(prefix + "c.txt", Reply(b"c\n"))
        work = self.workdir()

        # One transfer at a time, so that the requests come in a known order.
        result = self.kandrelo(["-u", url], work, env={"KANDRELO_TRANSFERS": "1"})

        self.assertRun(result, 0, BANNER + announce(url) +
                       new_ok("a.txt") + valid("a.txt") +
                       new_ok("b.txt") + valid("b.txt") +
                       new_ok("c.txt") + valid("c.txt"))
        # c.txt is asked for twice: once on the dead connection, then anew.
        self.assertEqual(self.targets(prefix),
                         ["md5sums.md5", "a.txt", "b.txt", "c.txt", "c.txt"])
        for name, data in files.items():
            self.assertEqual(read_file(os.path.join(work, name)), data)


class HostileDisk(HostileCase):
    """What is already on disk: permissions and planted links."""

    def nobody_workdir(self):
        """A working directory for a run as nobody, who owns it."""
        if h.WINDOWS:
            self.skipTest("Windows build: runs as another user through setpriv, "
                          "and Wine serves only the owner of its prefix")
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run as another user")
        top = self.workdir()
        os.chmod(top, 0o755)
        work = os.path.join(top, "w")
        os.mkdir(work)
        os.chown(work, *NOBODY)
        return work

    def test_denied_permissions_are_reported_per_entry(self):
        served = {"ro/new.txt": b"new\n", "ro/old.txt": b"current\n"}
        manifest = manifest_for(served) + manifest_for(
            {"secret.txt": b"whatever\n", "locked/f.txt": b"whatever\n"})
        prefix, url = self.place(served, manifest)
        work = self.nobody_workdir()
        ro = os.path.join(work, "ro")
        os.mkdir(ro)
        write_file(os.path.join(ro, "old.txt"), b"outdated\n")
        os.chown(ro, *NOBODY)
        os.chown(os.path.join(ro, "old.txt"), *NOBODY)
        os.chmod(ro, 0o555)                           # no new names in it
        write_file(os.path.join(work, "secret.txt"), b"root's\n")
        os.chmod(os.path.join(work, "secret.txt"), 0o600)
        # The status query itself is denied here: that is not "missing".
        write_file(os.path.join(work, "locked", "f.txt"), b"root's\n")
        os.chmod(os.path.join(work, "locked"), 0o700)

        result = self.kandrelo(["-u", url], work, as_user=NOBODY)

        denied_open = "[!] ERROR: Could not open file: Permission denied"
        self.assertRun(result, 5, BANNER + announce(url) +
                       new_failed("ro/new.txt",
                                  CREATE_FAIL + "Permission denied") +
                       redownload_failed("ro/old.txt", md5hex(b"current\n"),
                                         md5hex(b"outdated\n"),
                                         CREATE_FAIL + "Permission denied") +
                       digest_failed("secret.txt", denied_open) +
                       digest_failed("locked/f.txt", denied_open))
        self.assertEqual(sorted(os.listdir(ro)), ["old.txt"])
        self.assertEqual(read_file(os.path.join(ro, "old.txt")), b"outdated\n")
        self.assertEqual(read_file(os.path.join(work, "secret.txt")),
                         b"root's\n")
        self.assertEqual(self.targets(prefix),
                         ["md5sums.md5", "ro/new.txt", "ro/old.txt"])

    def test_unwritable_working_directory_keeps_old_manifest(self):
        _, url = self.place({"a.txt": b"a\n"})
        work = self.nobody_workdir()
        old = b"0" * 32 + b" a.txt\n"
        write_file(os.path.join(work, "md5sums.md5"), old)
        os.chmod(work, 0o555)

        result = self.kandrelo(["-u", url], work, as_user=NOBODY)

        self.assertRun(result, 1, BANNER + announce(url) + manifest_failed(
            url, CREATE_FAIL + "Permission denied"))
        self.assertOnly(work, ["md5sums.md5"])
        self.assertEqual(read_file(os.path.join(work, "md5sums.md5")), old)

    def test_planted_link_is_replaced_never_written_through(self):
        listed = b"the published file\n"
        victim = b"a file outside the mirror\n"
        other = b"what the server has instead\n"
        cases = [
            # (case, served bytes, link target exists, extra args)
            ("repaired", listed, True, []),
            ("still mismatching", other, True, []),
            ("still mismatching, kept", other, True, ["-k"]),
            ("dangling", listed, False, []),
        ]
        for case, served, target_exists, args in cases:
            with self.subTest(case=case):
                prefix, url = self.place({"link.txt": served},
                                         manifest_for({"link.txt": listed}))
                outside_dir = self.workdir()
                outside = os.path.join(outside_dir, "victim.txt")
                if target_exists:
                    write_file(outside, victim)
                work = self.workdir()
                link = os.path.join(work, "link.txt")
                os.symlink(outside, link)

                result = self.kandrelo(args + ["-u", url], work)

                want = md5hex(listed)
                if not target_exists:
                    status, lines = 0, new_ok("link.txt") + valid("link.txt")
                elif served == listed:
                    status, lines = 5, repaired("link.txt", want, md5hex(victim))
                else:
                    kept = "-k" in args
                    status = 0 if kept else 5
                    lines = still_bad("link.txt", want, md5hex(victim),
                                      md5hex(served), deleted=not kept)
                self.assertRun(result, status, BANNER + announce(url) + lines)
                if target_exists:
                    self.assertEqual(read_file(outside), victim)
                self.assertEqual(os.listdir(outside_dir),
                                 ["victim.txt"] if target_exists else [])
                removed = served != listed and "-k" not in args
                self.assertEqual(os.path.lexists(link), not removed)
                if not removed:
                    self.assertFalse(stat.S_ISLNK(os.lstat(link).st_mode),
                                     "the planted link is still there")
                    self.assertEqual(read_file(link), served)


class HostileManifests(HostileCase):

    def test_empty_manifest_requests_nothing_else(self):
        prefix, url = self.place(manifest=b"")
        work = self.workdir()
        write_file(os.path.join(work, "md5sums.md5"), b"0" * 32 + b" a.txt\n")
        write_file(os.path.join(work, "a.txt"), b"not listed any more\n")

        result = self.kandrelo(["-u", url], work)

        self.assertRun(result, 0, BANNER + announce(url))
        self.assertEqual(read_file(os.path.join(work, "md5sums.md5")), b"")
        self.assertEqual(read_file(os.path.join(work, "a.txt")),
                         b"not listed any more\n")
        self.assertEqual(self.targets(prefix), ["md5sums.md5"])

    def test_binary_garbage_is_shown_escaped_line_by_line(self):
        # No byte that could split a field (ASCII white space, and the lead
        # bytes of every multi-byte White_Space character), so each line is
        # one field; NUL, DEL, ESC and invalid UTF-8 are all in play.
        splitters = set(b"\t\n\x0b\x0c\r ") | {0xc2, 0xe1, 0xe2, 0xe3}
        alphabet = [b for b in range(256) if b not in splitters]
        rng = random.Random(4)
        lines = [bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 90)))
                 for _ in range(40)]
        lines += [b"\x00", b"\x7f\x1b[2J", b"\x00 \xff\xfe \x1b[0m"]
        manifest = b"\n".join(lines) + b"\n"
        prefix, url = self.place(manifest=manifest)
        work = self.workdir()

        result = self.kandrelo(["-u", url], work)

        shown = b"".join(b"[!] Invalid line format: " + escaped(line) + b"\n"
                         for line in lines)
        self.assertRun(result, 0, BANNER + announce(url) + h.text(shown))
        self.assertEqual(self.targets(prefix), ["md5sums.md5"])
        self.assertOnly(work, ["md5sums.md5"])

    def test_long_last_line_without_line_feed(self):
        a = {"a.txt": b"a\n"}
        for length, fits in ((65535, True), (65536, False)):
            with self.subTest(length=length):
                tail = b"y" * length
                prefix, url = self.place(a, manifest_for(a) + tail)
                work = self.workdir()

                result = self.kandrelo(["-d", "-u", url], work)

                head = BANNER + announce(url) + new_ok("a.txt") + valid("a.txt")
                if fits:
                    self.assertRun(result, 0, head +
                                   invalid_line(tail.decode()) +
                                   manifest_deleted())
                    self.assertOnly(work, ["a.txt"])
                else:
                    self.assertRun(result, 3, head +
                                   "[!] Error reading file: " + ANY + "\n")
                    self.assertOnly(work, ["a.txt", "md5sums.md5"])

    def test_hostile_names(self):
        payload = b"x\n"
        good = md5hex(payload).encode()
        zero = b"0" * 32
        long_name = "n" * 4096
        names = [
            (zero, long_name),
            (good, "nodir/"),        # missing: fetched, and no file may end in /
            (zero, "adir/"),         # an existing directory
            (zero, "."),
            (zero, "adir/."),
            (zero, "file.txt/"),     # a file used as a directory
            (good, "..\\x"),         # a plain file name on Linux
            (good, "dup.txt"),
            (good, "dup.txt"),       # present by now: verified, not fetched
        ]
        manifest = b"".join(d + b"  " + n.encode() + b"\n" for d, n in names)
        prefix, url = self.place(
            {"nodir/": payload, "..\\x": payload, "dup.txt": payload}, manifest)
        work = self.workdir()
        os.mkdir(os.path.join(work, "adir"))
        write_file(os.path.join(work, "file.txt"), b"plain\n")

        result = self.kandrelo(["-u", url], work)

        # On Windows "\\" separates, so "..\\x" is an invalid line there.
        backslash = (invalid_line(good.decode() + "  ..\\x") if h.WINDOWS
                     else new_ok("..\\x") + valid("..\\x"))
        self.assertRun(result, 0, BANNER + announce(url) +
                       digest_failed(long_name, "[!] ERROR: Could not open "
                                     "file: File name too long") +
                       new_failed("nodir/", CREATE_FAIL + "Is a directory") +
                       digest_failed("adir/", "[!] ERROR: Could not calculate "
                                     "MD5: Is a directory") +
                       digest_failed(".", "[!] ERROR: Could not calculate "
                                     "MD5: Is a directory") +
                       digest_failed("adir/.", "[!] ERROR: Could not calculate "
                                     "MD5: Is a directory") +
                       digest_failed("file.txt/", "[!] ERROR: Could not open "
                                     "file: Not a directory") +
                       backslash +
                       new_ok("dup.txt") + valid("dup.txt") + valid("dup.txt"))
        fetched = [] if h.WINDOWS else ["..\\x"]
        # Missing files are fetched ahead, so their requests come in any order.
        self.assertEqual(sorted(self.targets(prefix)),
                         sorted(["md5sums.md5", "nodir/", "dup.txt"] + fetched))
        self.assertOnly(work, ["md5sums.md5", "adir", "file.txt", "dup.txt"] + fetched)
        self.assertEqual(os.listdir(os.path.join(work, "adir")), [])
        self.assertEqual(read_file(os.path.join(work, "file.txt")), b"plain\n")
        for name in fetched:
            self.assertEqual(read_file(os.path.join(work, name)), payload)

    def test_name_with_nul_byte_touches_no_other_file(self):
        # The file system would stop reading the name at the NUL, so the entry
        # would check, replace or delete "keep.txt", which it does not name.
        line = b"0" * 32 + b"  keep.txt\x00evil"
        prefix, url = self.place({"keep.txt\x00evil": b"PWNED\n"}, line + b"\n")
        work = self.workdir()
        write_file(os.path.join(work, "keep.txt"), b"precious\n")

        for flags in ([], ["-k"]):
            with self.subTest(flags=flags):
                result = self.kandrelo(flags + ["-u", url], work)

                self.assertRun(result, 0, BANNER + announce(url) +
                               invalid_line("0" * 32 + "  keep.txt\\x00evil"))
                self.assertEqual(read_file(os.path.join(work, "keep.txt")),
                                 b"precious\n")
        self.assertEqual(self.targets(prefix), ["md5sums.md5", "md5sums.md5"])


class Timeouts(HostileCase):
    """A connection attempt gives up; a transfer that moves does not."""

    def test_connection_attempt_that_never_completes(self):
        old = b"0" * 32 + b" kept\n"
        for kind in ("TLS handshake never answered", "SYN never answered"):
            with self.subTest(kind=kind):
                if kind.startswith("TLS"):
                    peer = SilentPeer()
                    url = "https://127.0.0.1:%d/" % peer.port
                else:
                    peer = DeafPeer()
                    url = "http://127.0.0.1:%d/" % peer.port
                self.addCleanup(peer.close)
                work = self.workdir()
                write_file(os.path.join(work, "md5sums.md5"), old)

                # One more try after the first timed out: two timeouts in all.
                started = time.monotonic()
                result = self.kandrelo(
                    ["-u", url], work, timeout=15,
                    env={"KANDRELO_TEST_CONNECT_TIMEOUT": "2",
                         "KANDRELO_RETRIES": "1"})
                took = time.monotonic() - started

                self.assertRun(result, 1, BANNER + announce(url) +
                               manifest_failed(url, DL_FAIL + ANY))
                self.assertGreater(took, 3.5, "gave up before two timeouts")
                self.assertLess(took, 8, "the shortened timeout was not used")
                self.assertEqual(read_file(os.path.join(work, "md5sums.md5")),
                                 old)

    def test_slow_body_that_keeps_moving_is_not_cut(self):
        body = b"0123456789"
        prefix, url = self.place({"slow.txt": body})
        self.origin.route(prefix + "slow.txt", Reply(body, trickle=(1, 0.3)))
        work = self.workdir()

        started = time.monotonic()
        result = self.kandrelo(["-u", url], work,
                               env={"KANDRELO_TEST_CONNECT_TIMEOUT": "1"})
        took = time.monotonic() - started

        self.assertRun(result, 0, BANNER + announce(url) +
                       new_ok("slow.txt") + valid("slow.txt"))
        self.assertGreater(took, 2.5)
        self.assertEqual(read_file(os.path.join(work, "slow.txt")), body)

    def test_keepalive_probes_watch_a_transfer(self):
        if not shutil.which("ss"):
            self.skipTest("needs ss to look at the connection")
        body = os.urandom(1 << 16)
        prefix, url = self.place({"k.bin": body})
        release = self.origin.event()
        reply = Reply(body, pause=(release, 4096))
        self.origin.route(prefix + "k.bin", reply)
        work = self.workdir()

        proc = h.spawn_kandrelo(["-u", url], work)
        with h.reaping(proc, release):
            self.assertTrue(reply.paused.wait(10), "k.bin never requested")
            shown = subprocess.run(
                ["ss", "-tnoH", "state", "established",
                 "dport = :%d" % self.origin.port],
                capture_output=True, text=True, timeout=10).stdout
            release.set()
            finish(proc)

        self.assertEqual(proc.returncode, 0)
        timer = re.search(r"timer:\(keepalive,(?:(\d+)min)?(?:(\d+)(?:\.\d+)?sec)?"
                          r"(?:(\d+)ms)?", shown)
        self.assertIsNotNone(timer, "no keep-alive timer on kandrelo's "
                             "connection:\n" + shown)
        minutes, seconds, ms = (int(g or 0) for g in timer.groups())
        # A vanished peer must be noticed in well under the system's
        # two-hour default.
        self.assertLessEqual(minutes * 60 + seconds + ms / 1000, 60)


class Signals(HostileCase):
    """An interrupted or cut-off run leaves no temporary file behind."""


    def stop_with(self, proc, sig):
        proc.send_signal(sig)
        return finish(proc, timeout=10)

    def test_signal_during_manifest_fetch_keeps_old_manifest(self):
        old = b"0" * 32 + b" from the last run\n"
        manifest = manifest_for({"f%d" % i: b"" for i in range(200)})
        for sig, status in h.interrupts():
            with self.subTest(signal=sig.name):
                prefix, url = self.place(manifest=manifest)
                release = self.origin.event()
                reply = Reply(manifest, pause=(release, 1000))
                self.origin.route(prefix + "md5sums.md5", reply)
                work = self.workdir()
                write_file(os.path.join(work, "md5sums.md5"), old)

                proc = h.spawn_kandrelo(["-u", url], work)
                with h.reaping(proc, release):
                    self.assertTrue(reply.paused.wait(10),
                                    "manifest never requested")
                    temp_seen = wait_for(lambda: h.temp_leftovers(work), 5)
                    out, err = self.stop_with(proc, sig)

                self.assertTrue(temp_seen, "the manifest's body was not "
                                "being written when the signal came")
                self.assertEqual((proc.returncode, h.text(out)),
                                 (status, BANNER + announce(url)))
                self.assertEqual(h.temps_left_by_interrupt(work), [])
                self.assertOnly(work, ["md5sums.md5"])
                self.assertEqual(read_file(os.path.join(work, "md5sums.md5")),
                                 old)

    def test_signal_during_digest_of_a_large_file(self):
        for sig, status in h.interrupts():
            with self.subTest(signal=sig.name):
                prefix, url = self.place(
                    manifest=b"0" * 32 + b"  big.img\n")
                work = self.workdir()
                big = os.path.join(work, "big.img")
                with open(big, "wb"):
                    pass
                # 2 GiB of zeros, sparse: seconds of digest, no disk used.
                os.truncate(big, 2 << 30)

                proc = h.spawn_kandrelo(["-u", url], work)
                with h.reaping(proc):
                    digesting = wait_for(lambda: has_open(proc.pid, big), 10)
                    out, err = self.stop_with(proc, sig)

                self.assertTrue(digesting, "big.img was never opened")
                self.assertEqual((proc.returncode, h.text(out)),
                                 (status, BANNER + announce(url)))
                self.assertOnly(work, ["md5sums.md5", "big.img"])
                self.assertEqual(os.stat(big).st_size, 2 << 30)
                self.assertEqual(self.targets(prefix), ["md5sums.md5"])

    def test_signals_the_caller_ignored_stay_ignored(self):
        # nohup ignores SIGHUP; a script's background job starts with SIGINT
        # ignored.  Sent while a download stalls, neither may end the run.
        body = os.urandom(1 << 16)
        for sig in (signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                if h.WINDOWS and sig == signal.SIGINT:
                    h.note("a Ctrl-C ignored by the caller (SetConsoleCtrlHandler(NULL, "
                           "TRUE) before the start) is only checked on real Windows")
                    self.skipTest("Wine makes no ignored Ctrl-C of an ignored SIGINT")
                prefix, url = self.place({"slow.bin": body})
                release = self.origin.event()
                reply = Reply(body, pause=(release, 4096))
                self.origin.route(prefix + "slow.bin", reply)
                work = self.workdir()

                proc = h.spawn_kandrelo(["-u", url], work,
                                        ignored_signals=(sig.name[3:],))
                with h.reaping(proc, release):
                    self.assertTrue(reply.paused.wait(10), "never requested")
                    proc.send_signal(sig)
                    time.sleep(0.2)
                    release.set()
                    out, err = finish(proc)

                self.assertRun((proc.returncode, out, err), 0,
                               BANNER + announce(url) + h.new_ok("slow.bin") +
                               h.valid("slow.bin"))
                self.assertEqual(read_file(os.path.join(work, "slow.bin")), body)

    def test_output_to_a_non_blocking_pipe_is_never_dropped(self):
        # A parent may hand over a pipe in non-blocking mode.  Its reader
        # here waits a while, so the pipe fills up many times over.
        lines = [b"line %04d of no use" % i for i in range(3000)]
        prefix, url = self.place(manifest=b"\n".join(lines) + b"\n")
        work = self.workdir()
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        try:
            proc = subprocess.Popen(
                h.kandrelo_command(["-u", url]), cwd=work, env=h.child_env(),
                stdin=subprocess.DEVNULL, stdout=write_end,
                stderr=subprocess.PIPE)
        finally:
            os.close(write_end)
        with h.reaping(proc), os.fdopen(read_end, "rb") as reader:
            time.sleep(0.5)
            out = reader.read()
            _, err = finish(proc)

        self.assertRun((proc.returncode, out, err), 0,
                       BANNER + announce(url) +
                       "".join(h.invalid_line(l.decode()) for l in lines))

    def test_gone_output_with_sigpipe_ignored_lets_the_run_finish(self):
        # With SIGPIPE ignored (as a service manager may start us), a reader
        # that leaves mid-download costs the output, never the mirror.
        status, err, prefix, work, files = self.closed_output_run(
            self.reader_leaves_mid_download(["-d"], ignored_signals=("PIPE",)))

        self.assertEqual((status, h.text(err)), (0, ""))
        self.assertOnly(work, sorted(files))
        for name, data in files.items():
            self.assertEqual(read_file(os.path.join(work, name)), data, name)
        self.assertEqual(sorted(self.targets(prefix)),
                         sorted(["md5sums.md5"] + list(files)))

    def reader_leaves_mid_download(self, args=(), **spawn):
        """A close_output for closed_output_run: the reader of kandrelo's
        output goes away while p0.bin is being written."""
        def reader_leaves_mid_download(url, work, reply, release):
            proc = h.spawn_kandrelo(list(args) + ["-u", url], work, **spawn)
            with h.reaping(proc, release):
                self.assertTrue(reply.paused.wait(10), "p0.bin never requested")
                notice = b"[New!] p0.bin downloading... "
                self.assertIn(notice, h.read_until(proc.stdout, notice, 5))
                self.assertTrue(wait_for(lambda: h.temp_leftovers(work), 5),
                                "p0.bin is not being written")
                proc.stdout.close()
                proc.stdout = None
                release.set()
                _, err = finish(proc)
            return proc.returncode, err
        return reader_leaves_mid_download

    def closed_output_run(self, close_output):
        """Mirrors four files, p0.bin held back after its first 4 KiB, while
        close_output(url, work, reply, release) takes standard output away
        and returns (status, stderr).

        Returns (status, stderr, prefix, work, files).
        """
        files = {"p%d.bin" % i: os.urandom(1 << 16) for i in range(4)}
        prefix, url = self.place(files)
        release = self.origin.event()
        reply = Reply(files["p0.bin"], pause=(release, 4096))
        self.origin.route(prefix + "p0.bin", reply)
        work = self.workdir()
        status, err = close_output(url, work, reply, release)
        return status, err, prefix, work, files

    def assertEndedCleanly(self, status, err, prefix, work, files):
        if h.WINDOWS:
            # No SIGPIPE on Windows: writes to the gone stream are dropped and
            # the run goes on to its end.
            self.assertEqual(status, 0, h.text(err))
            self.assertEqual(h.temp_leftovers(work), [])
            self.assertEqual(sorted(os.listdir(work)), sorted(["md5sums.md5"] + list(files)))
            for name, data in files.items():
                self.assertEqual(read_file(os.path.join(work, name)), data, name)
            return
        self.assertEqual(status, 128 + signal.SIGPIPE, h.text(err))
        self.assertEqual(h.temp_leftovers(work), [])
        for name in os.listdir(work):
            if name != "md5sums.md5":
                self.assertEqual(read_file(os.path.join(work, name)),
                                 files[name], "half-written " + name)
        # The run ended at its first write after the reader left: with no
        # fetch ahead, p1.bin was never asked for.
        if os.environ.get("KANDRELO_TRANSFERS") == "1":
            self.assertNotIn("p1.bin", self.targets(prefix))
        else:
            self.assertNotIn("p1.bin", os.listdir(work))

    def test_closed_standard_output_ends_the_run(self):
        def head_pipeline(url, work, reply, release):
            # kandrelo | head -n 1: the reader leaves after the banner's
            # first line, and the run ends wherever it writes next.
            script = ("\"$@\" | head -n 1 >/dev/null; "
                      "echo \"status=${PIPESTATUS[0]}\" >&2")
            proc = subprocess.Popen(
                ["bash", "-c", script, "pipeline"] +
                h.kandrelo_command(["-u", url]),
                cwd=work, env=h.child_env(), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            with h.reaping(proc, release):
                # Should the run get as far as the first download, it waits
                # there until head has surely gone.
                wait_for(lambda: reply.paused.is_set()
                         or proc.poll() is not None)
                time.sleep(0.3)
                release.set()
                _, err = finish(proc)
            verdict = h.sanitizer_verdict(None, err)
            if verdict is not None:
                self.fail(verdict)
            lines = err.splitlines()
            status = int(lines[-1].split(b"=")[1]) if lines else None
            return status, b"\n".join(lines[:-1])

        for transfers in ("1", "8"):
            for how in (head_pipeline, self.reader_leaves_mid_download()):
                with self.subTest(how=how.__name__, transfers=transfers), \
                        h.environment(KANDRELO_TRANSFERS=transfers):
                    self.assertEndedCleanly(*self.closed_output_run(how))

if __name__ == "__main__":
    unittest.main()
