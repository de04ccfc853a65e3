"""Work done ahead: the report and the files are those of a one-at-a-time run.

Fetches and digests run ahead of the entry being reported; these tests run
the same manifests with KANDRELO_TRANSFERS=1 (nothing ahead) and =8 and
compare every byte printed, the status and the whole tree left behind.
"""

import gzip
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (BANNER, Reply, announce, finish, manifest_for, md5hex,  # noqa: E402
                     new_ok, read_file, valid, wait_for, write_file)


def tree(root):
    """{relative path: bytes, or "dir"} of everything under root."""
    out = {}
    for base, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(base, d), root)] = "dir"
        for f in files:
            path = os.path.join(base, f)
            out[os.path.relpath(path, root)] = read_file(path)
    return out


def line(data, name):
    return md5hex(data).encode() + b"  " + name + b"\n"


A, B, C, OLD = b"alpha\n" * 100, b"bravo\n" * 3000, b"charlie\n", b"stale copy\n"


class Link(str):
    """A local file that is a symbolic link to the name it holds."""


def damaged_at_rest():
    """120 files present, every seventh damaged: each is fetched again, some to the
    right bytes, some to wrong ones again, one to a failure."""
    names = ["d%03d" % i for i in range(120)]
    manifest = b"".join(line(A, n.encode()) for n in names)
    local = {n: A for n in names}
    routes = {n: [Reply(A)] for n in names}
    for i, n in enumerate(names):
        if i % 7 == 3:
            local[n] = OLD
            routes[n] = [[Reply(A)], [Reply(OLD)], [Reply(b"x", 404, "Not Found")]][i % 3]
    return manifest, routes, local


def at_rest_with_gaps():
    """150 files present, the tree at rest; past the first 64 some are missing, one
    differs and one name is turned into a folder by an earlier entry."""
    names = [b"r%03d" % i for i in range(150)]
    manifest = b"".join(line(A, n) for n in names)
    local = {n.decode(): A for n in names}
    for gone in ("r080", "r081", "r120", "r149"):
        del local[gone]
    local["r090"] = OLD
    routes = {n.decode(): [Reply(A)] for n in names}
    manifest += line(A, b"r100/x")
    routes["r100/x"] = [Reply(A)]
    return manifest, routes, local


class SameAsOneAtATime(h.OriginCase):
    PLACE_TAG = "p"

    # Each case: (name, manifest bytes, {target: [Reply, ...]} served under
    # the place, local files before the run, extra arguments).
    CASES = [
        ("fresh mirror and present files",
         line(A, b"a.txt") + line(B, b"b.bin") + line(C, b"c.txt"),
         {"a.txt": [Reply(A)], "b.bin": [Reply(B)], "c.txt": [Reply(C)]},
         {"b.bin": B}, []),
        ("names that reach one file",
         line(A, b"a.txt") + line(A, b"./a.txt") + line(B, b"sub//b") +
         line(B, b"sub/b") + line(C, b"sub/./b") + line(A, b"a.txt"),
         {"a.txt": [Reply(A)], "./a.txt": [Reply(A)], "sub//b": [Reply(B)],
          "sub/b": [Reply(B)], "sub/./b": [Reply(C), Reply(C)]},
         {"sub/keep": b"k"}, []),
        # The link's digest is taken ahead, of the stale copy; the repair before
        # its turn makes it another file.
        ("a link to a file that an earlier entry replaces",
         line(A, b"a.txt") + line(A, b"link") + line(C, b"c.txt"),
         {"a.txt": [Reply(A)], "link": [Reply(A)], "c.txt": [Reply(C)]},
         {"a.txt": OLD, "link": Link("a.txt"), "c.txt": C}, []),
        ("a name that an earlier entry turns into a file",
         line(A, b"d") + line(B, b"d/x"),
         {"d": [Reply(A)], "d/x": [Reply(B)]}, {}, []),
        ("mismatch repaired, and a persistent one removed",
         line(A, b"a.txt") + line(B, b"b.bin") + line(C, b"c.txt"),
         {"a.txt": [Reply(OLD), Reply(A)], "b.bin": [Reply(OLD)],
          "c.txt": [Reply(C)]},
         {"b.bin": OLD}, []),
        ("a persistent mismatch kept with -k, manifest removed with -d",
         line(A, b"a.txt") + line(B, b"b.bin"),
         {"a.txt": [Reply(OLD)], "b.bin": [Reply(B)]}, {"a.txt": OLD},
         ["-k", "-d"]),
        ("failures of every kind among successes",
         line(A, b"a.txt") + line(B, b"gone.bin") + line(C, b"dropped") +
         line(A, b"no/dir/a") + line(B, b"short") + line(A, b"zipped") +
         line(B, b"loop") + line(C, b"late.txt") + line(A, b"cut.gz"),
         {"a.txt": [Reply(A)], "gone.bin": [Reply(b"x", 404, "Not Found")],
          "dropped": [Reply(drop="before_headers")],
          "no/dir/a": [Reply(A)], "short": [Reply(B[:100], length=len(B))],
          "zipped": [Reply(gzip.compress(A), headers=[("Content-Encoding", "gzip")])],
          "loop": [Reply(b"", 302, "Found", headers=[("Location", "loop")])],
          "late.txt": [Reply(C, trickle=(3, 0.01))],
          "cut.gz": [Reply(gzip.compress(A)[:40], headers=[("Content-Encoding", "gzip")])]},
         {}, []),
        ("tries again: a busy server, a broken body continued, one that stays broken",
         line(A, b"a.txt") + line(B, b"busy") + line(B, b"broken") + line(C, b"down"),
         {"a.txt": [Reply(A)],
          "busy": [Reply(b"", 503, "Service Unavailable"), Reply(B)],
          "broken": [Reply(B[:500], headers=[("ETag", '"b"')], length=len(B)),
                     Reply(B[500:], 206, "Partial Content", headers=[
                         ("ETag", '"b"'),
                         ("Content-Range", "bytes 500-%d/%d" % (len(B) - 1, len(B)))])],
          "down": [Reply(b"", 502, "Bad Gateway")]},
         {}, []),
        ("invalid lines between entries",
         b"\n" + line(A, b"a.txt") + b"one\n" + b"x y z\n" +
         line(B, b"../up") + line(C, b"/abs") + line(B, b"b.bin"),
         {"a.txt": [Reply(A)], "b.bin": [Reply(B)]}, {}, []),
        ("a tree at rest, with files missing and one that differs past the first window",
         *at_rest_with_gaps(), []),
        ("a tree at rest with damaged files throughout", *damaged_at_rest(), []),
        ("damaged files kept with -k", *damaged_at_rest(), ["-k"]),
        ("a line too long after some entries",
         line(A, b"a.txt") + line(B, b"b.bin") + b"x" * 70000 + b"\n" +
         line(C, b"c.txt"),
         {"a.txt": [Reply(A)], "b.bin": [Reply(B)], "c.txt": [Reply(C)]},
         {}, ["-d"]),
    ]

    def run_case(self, transfers, manifest, routes, local, args):
        prefix, url = self.place(manifest=manifest)
        for target, replies in routes.items():
            self.origin.route(prefix + target, *replies)
        work = self.workdir()
        for name, data in local.items():
            if isinstance(data, Link):
                os.symlink(data, os.path.join(work, name))
            else:
                write_file(os.path.join(work, name), data)
        os.makedirs(os.path.join(work, "sub"), exist_ok=True)
        status, out, err = self.kandrelo(
            list(args) + ["-u", url], work, env={"KANDRELO_TRANSFERS": transfers})
        shown = h.text(out).replace(url, "URL/")
        # Work done ahead is thrown away, never repeated: the server sees the
        # same requests, if not in the same order.
        requests = sorted(self.targets(prefix))
        return status, shown, h.text(err), tree(work), requests

    def test_output_status_and_tree_match_a_one_at_a_time_run(self):
        for name, manifest, routes, local, args in self.CASES:
            with self.subTest(name):
                if h.WINDOWS and any(isinstance(d, Link) for d in local.values()):
                    self.skipTest("Wine cannot make symbolic links")
                alone = self.run_case("1", manifest, routes, local, args)
                ahead = self.run_case("8", manifest, routes, local, args)
                self.assertEqual(ahead, alone)

    def test_first_file_answered_last_is_still_reported_first(self):
        files = {"f%d.bin" % i: os.urandom(20000) for i in range(6)}
        prefix, url = self.place(files)
        release = self.origin.event()
        first = Reply(files["f0.bin"], pause=(release, 1000))
        self.origin.route(prefix + "f0.bin", first)
        work = self.workdir()

        proc = h.spawn_kandrelo(["-u", url], work)
        with h.reaping(proc, release):
            # Every other file is fetched while the first one still waits.
            others = [prefix + n for n in files if n != "f0.bin"]
            self.assertTrue(wait_for(lambda: all(
                t in self.origin.targets() for t in others), 10),
                "the other files were not fetched while f0.bin waited")
            self.assertTrue(wait_for(lambda: len(os.listdir(work)) >= 6, 10))
            release.set()
            out, err = finish(proc)

        self.assertRun((proc.returncode, out, err), 0, BANNER + announce(url) +
                       "".join(new_ok(n) + valid(n) for n in files))
        for n, data in files.items():
            self.assertEqual(read_file(os.path.join(work, n)), data)

    def test_a_repair_is_fetched_before_its_turn(self):
        # The second fetch of a damaged file starts once a digest done ahead finds
        # it, here while an earlier repair still waits for its server: one close
        # behind it, and one past the 64 lines next in turn.
        names = ["f%03d" % i for i in range(260)]
        damaged = ("f056", "f060", "f200")
        files = {n: A for n in names}
        prefix, url = self.place(files)
        release = self.origin.event()
        held = Reply(A, pause=(release, None))
        self.origin.route(prefix + "f056", held)
        work = self.workdir()
        for n in names:
            write_file(os.path.join(work, n), OLD if n in damaged else A)

        proc = h.spawn_kandrelo(["-u", url], work)
        with h.reaping(proc, release):
            self.assertTrue(held.paused.wait(10), "f056 never fetched again")
            for n in damaged[1:]:
                self.assertTrue(self.origin.wait_request(prefix + n, 10),
                                n + " was not fetched again while the repair of f056 waited")
            release.set()
            out, err = finish(proc)

        expected = BANNER + announce(url)
        for n in names:
            expected += h.repaired(n, md5hex(A), md5hex(OLD)) if n in damaged else valid(n)
        self.assertRun((proc.returncode, out, err), 5, expected)
        self.assertEqual(sorted(self.targets(prefix)), sorted(damaged + ("md5sums.md5",)))
        for n in names:
            self.assertEqual(read_file(os.path.join(work, n)), A)

    def test_interrupt_with_transfers_in_flight_leaves_no_temporary_file(self):
        files = {"f%d.bin" % i: os.urandom(1 << 16) for i in range(12)}
        for sig, status in h.interrupts()[:2]:
            with self.subTest(signal=sig.name):
                prefix, url = self.place(files)
                release = self.origin.event()
                for n, data in files.items():
                    self.origin.route(prefix + n, Reply(data, pause=(release, 4096)))
                work = self.workdir()
                proc = h.spawn_kandrelo(["-u", url], work)
                with h.reaping(proc, release):
                    self.assertTrue(wait_for(
                        lambda: len(h.temp_leftovers(work)) >= 8, 10),
                        "eight transfers were not in flight")
                    proc.send_signal(sig)
                    out, err = finish(proc, timeout=10)
                self.assertEqual(proc.returncode, status, h.text(err))
                self.assertEqual(h.temps_left_by_interrupt(work), [])
                self.assertEqual(os.listdir(work), ["md5sums.md5"])


class TransfersSetting(h.OriginCase):
    PLACE_TAG = "t"

    # The count settings: (name, least, most).
    SETTINGS = [("KANDRELO_TRANSFERS", 1, 64), ("KANDRELO_RETRIES", 0, 20),
                ("KANDRELO_IDLE_TIMEOUT", 0, 86400)]

    def test_bad_values_stop_the_run_before_anything_is_fetched(self):
        for name, least, most in self.SETTINGS:
            below = [str(least - 1)] if least > 0 else []
            for value in below + [str(most + 1), "-1", "+3", "3x", " 8", "8 ", "1e1", "0x10",
                                  "\u0668", "99999999999999999999"]:
                with self.subTest(name=name, value=value):
                    prefix, url = self.place({"a.txt": A})
                    work = self.workdir()

                    result = self.kandrelo(["-u", url], work, env={name: value})

                    self.assertRun(result, 2, BANNER, 'invalid value "%s" for %s: '
                                   'a whole number from %d to %d is expected\n'
                                   % (value, name, least, most))
                    self.assertEqual(self.targets(prefix), [])
                    self.assertEqual(os.listdir(work), [])

    def test_good_values_and_answers_that_need_no_run(self):
        files = {"a.txt": A, "b.txt": B}
        for name, least, most in self.SETTINGS:
            for value in ("", str(least), "0" + str(least + 1), str(most)):
                with self.subTest(name=name, value=value):
                    prefix, url = self.place(files)
                    work = self.workdir()
                    result = self.kandrelo(["-u", url], work, env={name: value})
                    self.assertRun(result, 0, BANNER + announce(url) +
                                   "".join(new_ok(n) + valid(n) for n in files))
            # The version and the help text answer whatever the setting holds.
            for args, out in ((["-V"], BANNER + h.VERSION_LINE),):
                self.assertRun(self.kandrelo(args, self.workdir(), env={name: "many"}), 0, out)


if __name__ == "__main__":
    unittest.main()
