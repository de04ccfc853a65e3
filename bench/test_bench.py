"""Unit tests of the benchmark driver's pure parts: python3 -m unittest discover bench"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases as C  # noqa: E402
import fixtures  # noqa: E402
import measure  # noqa: E402
import profiling  # noqa: E402
import report  # noqa: E402

# What hyperfine 1.15's --export-json writes, cut to two commands.
HYPERFINE_JSON = """{"results": [
 {"command": "kandrelo", "mean": 0.31, "stddev": 0.02, "median": 0.30, "user": 0.12,
  "system": 0.03, "min": 0.29, "max": 0.34, "times": [0.30, 0.29, 0.34],
  "exit_codes": [0, 0, 0]},
 {"command": "md5sum -c", "mean": 0.16, "stddev": 0.01, "median": 0.15, "user": 0.11,
  "system": 0.01, "min": 0.14, "max": 0.18, "times": [0.15, 0.14, 0.18],
  "exit_codes": [0, 0, 0]}]}"""


def fig(name, median, user=0.0, system=0.0):
    return {"name": name, "median": median, "min": median, "max": median, "mean": median,
            "user": user, "system": system, "shell": "true", "prepare": ""}


def results(cases=None, rss=(), md5_kbs=None, timeline=None, **params):
    """A results document as run.py writes it, with only what a test sets."""
    p = dict(C.PARAMS, **C.SCALES["full"], wan_rtt_ms=50, verify_bytes=0)
    p.update(params)
    return {
        "run": {"id": "T", "command": "python3 bench/run.py", "scale": "full", "partial": False,
                "started": "start", "finished": "end", "load_start": "1", "load_end": "2"},
        "params": p, "machine": {"CPU": "test"},
        "cases": {name: {"title": name, "about": "", "state": "fresh", "runs": 10, "warmup": 2,
                         "load": "1", "commands": cmds} for name, cmds in (cases or {}).items()},
        "rss": list(rss), "checks": [{"what": "large: kandrelo", "ok": True}],
        "md5_kbs": md5_kbs, "timeline": timeline, "profile": None}


def ratio_named(rid):
    return next(r for r in C.RATIOS if r.id == rid)


class HyperfineExport(unittest.TestCase):
    def test_fields_in_the_order_of_the_commands(self):
        got = measure.parse_hyperfine(HYPERFINE_JSON, ["kandrelo", "md5sum -c"])
        self.assertEqual([g["name"] for g in got], ["kandrelo", "md5sum -c"])
        self.assertEqual((got[1]["median"], got[1]["user"], got[1]["system"]), (0.15, 0.11, 0.01))
        self.assertEqual(got[0]["times"], [0.30, 0.29, 0.34])

    def test_an_export_of_other_commands_is_refused(self):
        # Figures filed under the wrong command would compare the wrong programs.
        with self.assertRaises(ValueError):
            measure.parse_hyperfine(HYPERFINE_JSON, ["md5sum -c", "kandrelo"])
        with self.assertRaises(ValueError):
            measure.parse_hyperfine(HYPERFINE_JSON, ["kandrelo"])


class Rounds(unittest.TestCase):
    def test_rounds_merged(self):
        a1 = dict(fig("kandrelo", 1.0, 0.2, 0.1), times=[1.0, 0.9, 1.1], exit_codes=[0] * 3)
        a2 = dict(fig("kandrelo", 3.0, 0.5, 0.4), times=[3.0], exit_codes=[0])
        b1 = dict(fig("old", 2.0), times=[2.0, 2.0, 2.0], exit_codes=[0] * 3)
        b2 = dict(fig("old", 2.5), times=[2.5], exit_codes=[1])
        k, old = measure.merge_rounds([[a1, b1], [a2, b2]])
        self.assertEqual((k["name"], old["name"]), ("kandrelo", "old"))
        self.assertEqual(k["times"], [1.0, 0.9, 1.1, 3.0])
        self.assertAlmostEqual(k["median"], 1.05)  # of every run, not of the rounds' medians
        self.assertEqual((k["min"], k["max"]), (0.9, 3.0))
        self.assertAlmostEqual(k["user"], (3 * 0.2 + 0.5) / 4)  # each run weighs the same
        self.assertAlmostEqual(k["system"], (3 * 0.1 + 0.4) / 4)
        self.assertEqual(k["round_medians"], [1.0, 3.0])
        self.assertEqual(old["exit_codes"], [0, 0, 0, 1])

    @unittest.skipUnless(shutil.which("hyperfine"), "no hyperfine here")
    def test_the_order_turns_every_other_round(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "log")
            got = measure.hyperfine_rounds(
                os.path.join(tmp, "r{}.json"),
                [(n, None, "echo %s >> %s" % (n, log)) for n in ("a", "b")], 3, 1, 0,
                subprocess.DEVNULL)
            with open(log) as f:
                self.assertEqual(f.read().split(), ["a", "b", "b", "a", "a", "b"])
            self.assertEqual([g["name"] for g in got], ["a", "b"])
            self.assertEqual([len(g["times"]) for g in got], [3, 3])
            self.assertEqual(sorted(os.listdir(tmp)), ["log", "r1.json", "r2.json", "r3.json"])


class Ratios(unittest.TestCase):
    def test_how_a_ratio_is_formed(self):
        wan = [fig("kandrelo", 2.0, 0.5, 0.5), fig("curl -Z --parallel-max 8 -K", 2.5),
               fig("wget2 --max-threads=8 -i", 1.6), fig("aria2c -j8 -i", 4.0),
               fig("rclone copy --transfers 8", 3.0)]
        large = [fig("kandrelo", 3.0, 3.0, 1.5), fig("curl -o + md5sum -c", 4.0, 3.0, 1.0),
                 fig("curl -o", 1.5, 0.5, 1.0)]
        r = results({"wan-h1": wan, "large": large})
        table = [
            # the fastest of several peers
            (ratio_named("wan-h1"), (1.25, "wget2 --max-threads=8 -i", 1.6)),
            # one peer, wall time
            (ratio_named("large-curl"), (2.0, "curl -o", 1.5)),
            # the slowest of several, and CPU time
            (C.Ratio("x", "large", ("curl -o", "curl -o + md5sum -c"), "", combine="max"),
             (0.75, "curl -o + md5sum -c", 4.0)),
            (C.Ratio("x", "large", ("curl -o",), "", time="cpu"), (3.0, "curl -o", 1.5)),
            # kandrelo over itself in another case
            (C.Ratio("x", "large", ("kandrelo",), "", peer_case="wan-h1"), (1.5, "kandrelo", 2.0)),
            # the strongest peer: curl -o alone is faster, but does only a part of the work
            (next(b for b in C.BEST_RATIOS if b.case == "large"),
             (0.75, "curl -o + md5sum -c", 4.0)),
        ]
        for ratio, want in table:
            with self.subTest(ratio.id):
                got = report.ratio_parts(r, ratio)
                self.assertAlmostEqual(got[0], want[0])
                self.assertEqual(got[1:], want[1:])

    def test_a_missing_figure_gives_no_ratio(self):
        # The wide-area ratio needs every peer: one missing is not "the fastest of the rest".
        partial = results({"wan-h1": [fig("kandrelo", 2.0), fig("aria2c -j8 -i", 4.0)],
                           "large": [fig("curl -o", 1.0)]})
        for rid in ("wan-h1", "large-curl", "verify-md5sum"):
            with self.subTest(rid):
                self.assertIsNone(report.ratio(partial, ratio_named(rid)))

    def test_verdicts(self):
        table = [
            ((0.5, 1.0), "met (50 % under)"),
            ((1.0, 1.0), "met (0 % under)"),
            ((1.0, 1.0, True), "**missed by 0.0 %**"),
            ((1.134, 1.10), "**missed by 3.1 %**"),
            ((None, 1.10), "**not measured**"),
        ]
        for args, want in table:
            with self.subTest(args):
                self.assertEqual(report.verdict(*args), want)
        self.assertEqual(report.rss_verdict(15836, 16384), "met (15.5 MiB)")
        self.assertEqual(report.rss_verdict(25500, 16384), "**missed by 8.9 MiB (56 %)**")
        self.assertEqual(report.rss_verdict(None, 16384), "**not measured**")


class Cases(unittest.TestCase):
    def test_every_reference_names_something_that_runs(self):
        # A ratio whose peer is misspelt would stay "not measured" on every run.
        baselines = {key: (b.command,) for key, b in C.BASELINES.items()}
        names = {c.name: {k.name for k in c.commands + baselines.get(c.baseline, ())}
                 for c in C.CASES}
        for r in C.RATIOS + C.BEST_RATIOS:
            with self.subTest(r.id):
                self.assertIn("kandrelo", names[r.case])
                self.assertLessEqual(set(r.peers), names[r.peer_case or r.case])
                report.fmt(r.label + r.target, results(damaged_n=1))
        for scale in C.SCALES.values():
            params = dict(C.PARAMS, **scale)
            for case in C.CASES:
                with self.subTest(case.name):
                    self.assertIn(case.tree, C.TREES)
                    self.assertIn(case.baseline, ("",) + tuple(C.BASELINES))
                    self.assertIn(case.fs, ("",) + tuple(C.FILE_SYSTEMS))
                    self.assertEqual(len(names[case.name]),
                                     len(case.commands) + bool(case.baseline))
                    self.assertEqual(case.commands[0].name, "kandrelo")
                    for key in (case.runs, case.warmup) + ((case.rounds,) if case.rounds else ()):
                        self.assertIsInstance(params[key], int)
                    if case.group:
                        self.assertIn(case.group, C.GROUPS)
        every = C.RATIOS + C.BEST_RATIOS
        self.assertEqual(len({r.id for r in every}), len(every))
        for key, b in C.BASELINES.items():
            self.assertEqual(C.PARAMS[b.param], b.revision)

    def test_each_baseline_has_its_option(self):
        import run
        self.assertEqual(run.arguments([]).baselines,
                         {"lanes": C.BASELINE_REVISION, "durable": C.DURABLE_BASELINE_REVISION})
        args = run.arguments(["--case", "durable", "--durable-baseline", "none",
                              "--baseline", "abc123"])
        self.assertEqual(args.baselines, {"lanes": "abc123", "durable": "none"})
        self.assertEqual({c.name for c in args.cases}, {c.name for c in C.DURABLE_CASES})

    def test_what_runs_before_each_timed_run(self):
        import run
        small, verify = C.case_named("small"), C.case_named("verify")
        table = [
            (small, "rm -rf /w/f && mkdir /w/f"),
            (C.case_named("durable-small-xfs"), "rm -rf /w/f && mkdir /w/f && sync"),
            (C.case_named("durable-rest-tmpfs"), "sync"),
            (C.case_named("repair"), "cp /d/* /w/f/"),
            (C.case_named("cold-mid"), "sync && echo 3 > /proc/sys/vm/drop_caches"),
            (verify, None),
        ]
        for case, want in table:
            with self.subTest(case.name):
                self.assertEqual(run.preparation(case, "/w/f", "/d"), want)
        # The wait for another program's dirty data comes after the sync.
        self.assertEqual(run.preparation(C.case_named("disk-repair-dirty"), "/w/f", "/d", "W"),
                         "cp /d/* /w/f/ && sync && W")

    def test_a_baseline_that_is_not_there_is_left_out(self):
        import run
        with tempfile.TemporaryDirectory() as scratch:
            self.assertIsNone(run.build_baseline("no-such-revision", scratch))
            self.assertEqual(os.listdir(scratch), [])

    def test_selection_by_name_and_group(self):
        self.assertEqual([c.name for c in C.select(["wan", "verify"])],
                         ["verify", "wan-h1", "wan-h2"])
        self.assertEqual(C.select([]), C.CASES)
        with self.assertRaises(KeyError):
            C.select(["verify", "nope"])


class FileSystems(unittest.TestCase):
    def test_without_root_none_is_made(self):
        for kind in ("tmpfs", "xfs", "slow-flush"):
            with self.subTest(kind):
                self.assertIn("needs root", fixtures.fs_unavailable(kind, root=False))
        with self.assertRaises(KeyError):
            fixtures.fs_unavailable("ext4")

    def test_the_disk_folder_is_on_a_disk(self):
        if fixtures.fs_type("/var/tmp") in fixtures.MEMORY_FS:
            self.skipTest("/var/tmp is in memory here")
        self.assertIsNone(fixtures.fs_unavailable("disk", root=False))
        if fixtures.fs_type("/dev/shm") == "tmpfs":
            self.assertIn("in memory", fixtures.fs_unavailable("disk", disk_parent="/dev/shm"))
        made = fixtures.FileSystems(tempfile.gettempdir())
        top, why = made.folder("disk")
        self.assertIsNone(why)
        self.assertEqual(os.path.dirname(top), "/var/tmp")
        made.close()
        self.assertFalse(os.path.exists(top))

    @unittest.skipIf(fixtures.fs_unavailable("xfs"), "no XFS on a loop device here")
    def test_made_once_and_gone_at_close(self):
        scratch = tempfile.mkdtemp(prefix="kandrelo-bench-test-")
        self.addCleanup(shutil.rmtree, scratch)
        made = fixtures.FileSystems(scratch, size_mib=320, direct_io=True)
        self.addCleanup(made.close)
        tops = {}
        for kind, fs in (("tmpfs", "tmpfs"), ("xfs", "xfs")):
            top, why = made.folder(kind)
            self.assertIsNone(why)
            self.assertEqual(fixtures.fs_type(top), fs)
            self.assertEqual(made.folder(kind), (top, None))
            tops[kind] = top
        device = subprocess.run(["findmnt", "-n", "-o", "SOURCE", "-T", tops["xfs"]],
                                capture_output=True, text=True).stdout.strip()
        with open("/sys/block/%s/loop/dio" % os.path.basename(device)) as f:
            self.assertEqual(f.read().strip(), "1")
        # A present tree is copied onto another file system, where it cannot be linked.
        trees = fixtures.Trees(scratch, dict(C.PARAMS, small_n=3))
        folder = os.path.join(tops["xfs"], "rest")
        fixtures.place(trees, "small", "present", folder)
        self.assertTrue(measure.tree_valid(folder))
        made.close()
        with open("/proc/self/mounts") as f:
            mounts = f.read()
        for top in tops.values():
            self.assertNotIn(top, mounts)
            self.assertFalse(os.path.exists(top))


    @unittest.skipIf(fixtures.fs_unavailable("slow-flush"), "no disk of held flushes here")
    def test_the_slow_disk_holds_each_flush(self):
        scratch = tempfile.mkdtemp(prefix="kandrelo-bench-test-")
        self.addCleanup(shutil.rmtree, scratch)
        made = fixtures.FileSystems(scratch, flush_hold_ms=40)
        self.addCleanup(made.close)
        top, why = made.folder("slow-flush")
        self.assertIsNone(why)
        self.assertEqual(fixtures.fs_type(top), fixtures.SLOW_FLUSH_FS)
        times = measure.flush_latency(top, reps=2)
        self.assertGreaterEqual(min(times["fdatasync"]), 0.040)
        made.close()
        self.assertFalse(os.path.exists(top))


class ColdDisk(unittest.TestCase):
    def setUp(self):
        self.disk = tempfile.mkdtemp(prefix="kandrelo-bench-test-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, self.disk)
        self.drop = os.path.join(self.disk, "drop_caches")
        open(self.drop, "w").close()

    def test_where_the_cold_trees_go(self):
        if fixtures.fs_type(self.disk) in fixtures.MEMORY_FS:
            self.skipTest("/var/tmp is in memory here")
        self.assertEqual(fixtures.ColdDisk(self.disk, drop=self.drop).folder(), (self.disk, None))
        got, why = fixtures.ColdDisk(self.disk, drop="/nonexistent/drop_caches").folder()
        self.assertIsNone(got)
        self.assertIn("dropping the page cache needs root", why)
        if fixtures.fs_type("/dev/shm") != "tmpfs":
            self.skipTest("no tmpfs at /dev/shm here")
        # A scratch directory in memory: a folder of the run's own on the disk, gone at close.
        cold = fixtures.ColdDisk("/dev/shm", drop=self.drop, parent=self.disk)
        top, why = cold.folder()
        self.assertIsNone(why)
        self.assertEqual(os.path.dirname(top), self.disk)
        self.assertNotIn(fixtures.fs_type(top), fixtures.MEMORY_FS)
        cold.close()
        self.assertFalse(os.path.exists(top))
        got, why = fixtures.ColdDisk("/dev/shm", drop=self.drop, parent="/dev/shm").folder()
        self.assertIsNone(got)
        self.assertIn("in memory", why)


@unittest.skipUnless(shutil.which("c++"), "no C++ compiler here")
class ReadFloor(unittest.TestCase):
    """The cold cases' floor: too short a time, from a file skipped or cut short,
    would make every target against it easy."""

    def setUp(self):
        import run
        tmp = tempfile.mkdtemp(prefix="kandrelo-bench-test-")
        self.addCleanup(shutil.rmtree, tmp)
        self.binary = run.build_read_floor(tmp)
        trees = fixtures.Trees(tmp, dict(C.PARAMS, cold_n=7, cold_kib=300))
        trees.build("cold-small")
        self.tree = trees.path("cold-small")

    @unittest.skipUnless(shutil.which("strace"), "no strace here")
    def test_every_byte_read_in_pieces_of_256_kib(self):
        trace = os.path.join(self.tree, "..", "trace")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=read", "-o", trace, self.binary, "3"],
                       cwd=self.tree, check=True)
        with open(trace) as f:
            # Of each 300 KiB file, a read of 256 KiB, one of the rest, one at its end.
            reads = sorted(int(line.rsplit("= ", 1)[1]) for line in f
                           if ", 262144)" in line and "= " in line)
        self.assertEqual(reads, [0] * 7 + [44 * 1024] * 7 + [256 * 1024] * 7)

    def test_a_file_it_cannot_read_fails_the_run(self):
        os.unlink(os.path.join(self.tree, "c00004.dat"))
        got = subprocess.run([self.binary, "2"], cwd=self.tree, capture_output=True, text=True)
        self.assertEqual(got.returncode, 1)
        self.assertIn("c00004.dat: No such file or directory", got.stderr)


class TreesOnDisk(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kandrelo-bench-test-")
        self.addCleanup(shutil.rmtree, self.root)

    def test_trees_manifests_and_damage(self):
        params = dict(C.PARAMS, big_mib=1, small_n=23, scale_a=5, scale_b=12, small_kib=1,
                      scale_file_b=7)
        trees = fixtures.Trees(self.root, params)
        trees.build("verify")
        trees.build("scale-a")
        for name, count in (("verify", 24), ("scale-b", 12), ("scale-a", 5)):
            with self.subTest(name), open(os.path.join(trees.path(name), "md5sums.md5")) as f:
                lines = [line.split() for line in f]
                self.assertEqual(len(lines), count)
                for digest, fname in lines:
                    with open(os.path.join(trees.path(name), fname), "rb") as data:
                        self.assertEqual(hashlib.md5(data.read()).hexdigest(), digest)
        self.assertEqual(trees.size("verify"), (1 << 20) + 23 * 1024)
        # What the server shows: every file of a served tree, only the list of the others.
        self.assertEqual(len(os.listdir(os.path.join(trees.www, "dl", "small"))), 24)
        self.assertEqual(os.listdir(os.path.join(trees.www, "dl", "scale-a")), ["md5sums.md5"])
        folder, n = trees.damaged("small")
        self.assertEqual(n, 3)  # files 0, 10 and 20
        for fname in os.listdir(folder):
            with open(os.path.join(folder, fname), "rb") as bad, \
                    open(os.path.join(trees.path("small"), fname), "rb") as good:
                a, b = bad.read(), good.read()
                self.assertEqual(len(a), len(b))
                self.assertNotEqual(a, b)


    def test_entries_listed_but_nowhere(self):
        trees = fixtures.Trees(self.root, dict(C.PARAMS, huge_n=20, huge_missing=3,
                                               scale_folders=4))
        present = dict(trees.build("huge"))
        self.assertEqual((len(present), trees.missing["huge"]), (17, 3))
        with open(os.path.join(trees.path("huge"), "md5sums.md5")) as f:
            listed = [line.split() for line in f]
        # Spread through the list, not bunched at one end of it.
        self.assertEqual([i for i, (_, n) in enumerate(listed) if n not in present], [6, 13, 19])
        folder = os.path.join(self.root, "here")
        fixtures.place(trees, "huge", "present", folder)
        for digest, n in listed:
            with self.subTest(n):
                there = os.path.exists(os.path.join(folder, n))
                self.assertEqual(there, n in present)
                if there:
                    with open(os.path.join(folder, n), "rb") as f:
                        self.assertEqual(digest, hashlib.md5(f.read()).hexdigest())
        self.assertEqual(os.listdir(os.path.join(trees.www, "dl", "huge")), ["md5sums.md5"])


class EveryCoreCheck(unittest.TestCase):
    """md5sum on every core must fail where md5sum -c fails, or it is no peer."""

    def test_it_fails_where_md5sum_c_fails(self):
        root = tempfile.mkdtemp(prefix="kandrelo-bench-test-")
        self.addCleanup(shutil.rmtree, root)
        trees = fixtures.Trees(root, dict(C.PARAMS, small_n=7, small_kib=1))
        trees.build("small")
        top = trees.path("small")
        shell = C.MD5SUM_CORES.run.format(cores=3, per_core=3)

        def status():
            return subprocess.run(shell, shell=True, cwd=top, stderr=subprocess.DEVNULL).returncode

        self.assertEqual(status(), 0)
        damaged, _ = trees.damaged("small")
        table = [("a file damaged", lambda: shutil.copy(os.path.join(damaged, "f00000.dat"),
                                                        os.path.join(top, "f00000.dat"))),
                 ("a file missing", lambda: os.unlink(os.path.join(top, "f00005.dat")))]
        for what, harm in table:
            with self.subTest(what):
                harm()
                self.assertNotEqual(status(), 0)


class DirtyData(unittest.TestCase):
    def test_dirty_while_kept_and_gone_at_stop(self):
        folder = tempfile.mkdtemp(prefix="kandrelo-bench-test-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, folder)
        import dirty_load
        load = fixtures.DirtyLoad(folder, 8).start()
        self.addCleanup(load.stop)
        fd = os.open(load.file, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        if dirty_load.dirty_pages(fd) is None:
            self.skipTest("no cachestat(2) here")
        pages = 8 * 1024 * 1024 // os.sysconf("SC_PAGE_SIZE")
        # Written back by a sync, the file is dirty again soon after.
        for _ in range(2):
            os.sync()
            for _ in range(200):
                if dirty_load.dirty_pages(fd) >= pages * 0.95:
                    break
                time.sleep(0.01)
            self.assertGreaterEqual(dirty_load.dirty_pages(fd), pages * 0.95)
        self.assertEqual(subprocess.run(load.wait_argv()).returncode, 0)
        self.assertEqual(len(load.readings()), 1)
        load.stop()
        self.assertFalse(os.path.exists(load.file))

    def test_dirty_figure_of_meminfo(self):
        import dirty_load
        text = "MemFree:  100 kB\nDirty:   1049804 kB\nWriteback:  4 kB\n"
        self.assertEqual(dirty_load.meminfo_dirty_kib(text), 1049804)
        with self.assertRaises(ValueError):
            dirty_load.meminfo_dirty_kib("MemFree:  100 kB\n")


class Page(unittest.TestCase):
    LARGE = [dict(fig("kandrelo", 2.86, 2.93, 1.61), min=2.71), fig("curl -o + md5sum -c", 4.59, 2.9, 1.7),
             fig("curl -o", 1.39, 0.17, 1.40), fig("openssl dgst -md5", 1.2, 1.1, 0.1)]

    def test_written_from_the_results(self):
        r = results({"large": self.LARGE},
                    rss=[{"case": "large", "label": "mirror the 1024 MiB file", "tool": "kandrelo",
                          "kib": 15836}], md5_kbs=433152.0)
        page = report.render(r, "## Notes\n\n{{ratio:large-curl}} × {{peer:large-curl}},"
                                " {{user:large/curl -o}} s, {{min:large/kandrelo}} s,"
                                " {{md5_mibs}} MiB/s, {{run:load_end}},"
                                " {{median:wan-h1/kandrelo}} s\n", {"ratios": "c.png"})
        rows = {line.split(" | ")[0].lstrip("| "): line for line in page.splitlines()
                if line.startswith("| ")}
        self.assertIn("| 2.058 | **missed by 87.1 %** |",
                      rows["fresh 1024 MiB ≤ 1.10 × the slower of `curl -o` alone and"
                           " `openssl dgst -md5` alone"])
        self.assertIn("| 0.623 | met (41 % under) |",
                      rows["large-file mirror ≤ 1.05 × `curl -o` + `md5sum`"])
        # No figure, no verdict but "not measured".
        self.assertIn("| — | **not measured** |",
                      rows["verify 1024 MiB + 2000 × 4 KiB ≤ 0.77 × `md5sum -c`"
                           " (one noisy run's figure from before the vector digests)"])
        self.assertIn("| 15836 KiB | met (15.5 MiB) |",
                      rows["peak RSS ≤ 16 MiB, mirroring the 1024 MiB file"])
        self.assertIn("| — | **not measured** |",
                      rows["peak RSS ≤ 16 MiB, verifying a 200000-line manifest"])
        self.assertTrue(page.rstrip().endswith(
            "## Notes\n\n2.06 × curl -o, 0.17 s, 2.71 s, 413 MiB/s, 2, (not measured) s"))
        self.assertIn("![ratios kandrelo / peer](c.png)", page)
        self.assertNotIn("## Wide area", page)  # none of its cases ran

    def test_notes_with_an_unknown_field_are_refused(self):
        for notes in ("{{ratio:large-curl-typo}}", "{{mean:large/kandrelo}}", "{{md5}}"):
            with self.subTest(notes), self.assertRaises(KeyError):
                report.fill_notes(notes, results({"large": self.LARGE}))

    def test_notes_written_for_another_run_say_so(self):
        notes = "<!-- written after run %s -->\n## Notes\n\n{{ratio:large-curl}} ×\n"
        r = results({"large": self.LARGE})
        self.assertEqual(report.notes_section(notes % "T", r), "## Notes\n\n2.06 ×")
        self.assertEqual(report.notes_section(notes % "OLD", r).splitlines()[:3],
                         ["## Notes", "", "*Written after run `OLD`, not this one: the figures"
                                          " are this run's, the words may not fit them.*"])

    def test_the_wide_area_group_and_its_timeline(self):
        h1 = [fig(c.name, 2.0 + i) for i, c in enumerate(C.case_named("wan-h1").commands)]
        timeline = {"case": "wan-h2", "answers": [0.158, 0.3, 0.474], "connections": 1,
                    "run": 0.507}
        page = report.render(results({"wan-h1": h1}, timeline=timeline), "", {})
        self.assertIn("| `kandrelo` | 2.00 s |\n", page)  # the column of the case that ran
        self.assertIn("| last file answered | 0.474 |", page)
        self.assertIn("3 requests on 1 connection(s)", page)
        self.assertIn("0.20 s at 50 ms; kandrelo took 0.51 s, 0.31 s past that floor", page)
        self.assertEqual(report.group_data(results({"wan-h1": h1}), "wan").splitlines()[:2],
                         ['"kandrelo" 2.000', '"curl" 3.000'])


class FloorsPage(unittest.TestCase):
    def test_the_floors_table(self):
        few = [fig("kandrelo", 0.8), fig("md5sum -c", 1.8), fig("openssl dgst -md5, one file", 0.4),
               fig("openssl dgst -md5 on every core", 0.45)]
        # The floor of a cold case is the faster of its two readers, whichever it is.
        cold = [fig("kandrelo", 0.46), fig("md5sum -c", 1.6), fig("read_floor", 0.4),
                fig("xargs -P cat", 0.32)]
        r = results({"verify-few-a": few, "cold-mid": cold})
        r["skipped"] = [{"case": "cold-small", "why": "/proc/sys/vm/drop_caches is not writable"}]
        page = report.render(r, "", {})
        section = page[page.index("## Floors"):page.index("## Checks")]
        rows = [line for line in section.splitlines() if line.startswith("| ")][1:]
        self.assertEqual(rows, [
            "| verify-few-a | MD5 of each file on a core of its own | 0.450 (openssl dgst -md5"
            " on every core) | 0.800 | 1.778 | 0.250 | 0.444 | ≤ 0.28 × `md5sum -c` |",
            "| verify: 8 × 256 MiB present | MD5 of each file on a core of its own | — | — | — |"
            " — | — | ≤ 0.17 × `md5sum -c` |",
            "| cold-mid | read by 16 readers, nothing digested | 0.320 (xargs -P cat) | 0.460 |"
            " 1.438 | 0.200 | 0.287 | ≤ 1.25 × the floor |",
            "| cold: 20000 × 16 KiB present, the page cache dropped | read by 4 readers, nothing"
            " digested | skipped: /proc/sys/vm/drop_caches is not writable | — | — | — | — |"
            " ≤ 1.15 × the floor |"])
        self.assertIn("| cold 2000 × 256 KiB ≤ 1.25 × reading the files with 16 readers | 1.438 |"
                      " **missed by 15.0 %** |", page)
        self.assertIn("| verify 4 × 256 MiB ≤ 0.28 × `md5sum -c` | 0.444 | **missed by 58.7 %** |",
                      page)
        self.assertNotIn("## Floors", report.render(results({"large": Page.LARGE}), "", {}))


class DurablePage(unittest.TestCase):
    def test_the_durable_table(self):
        def pair(k, b):
            return [dict(fig("kandrelo", k[0]), min=min(k), max=max(k), round_medians=k),
                    dict(fig("kandrelo before durable writes", b[0]), min=min(b), max=max(b),
                         round_medians=b)]
        r = results({"durable-small-xfs": pair([1.2, 1.3, 1.25, 1.4], [1.0, 1.0, 1.0, 1.0]),
                     "durable-small-tmpfs": pair([0.5, 0.5], [0.5, 0.5])})
        r["skipped"] = [{"case": "durable-big-xfs", "why": "mounting XFS needs root"}]
        r["file_systems"] = {"xfs": "XFS in an image"}
        page = report.render(r, "", {})
        section = page[page.index("## Durable writes: kandrelo beside 059e454"):]
        rows = [line for line in section.splitlines() if line.startswith("| ")][1:]
        self.assertEqual(rows, [
            "| fresh mirror: 2000 × 4 KiB | tmpfs | 0.500 (0.500–0.500) |"
            " 0.500 (0.500–0.500) | 1.000 | 1.000–1.000 | ≤ 1.25 | met (20 % under) |",
            # From four rounds on, the middle half of their ratios.
            "| fresh mirror: 2000 × 4 KiB | XFS on a loop device | 1.200 (1.200–1.400) |"
            " 1.000 (1.000–1.000) | 1.200 | 1.212–1.375 (1.200–1.400) | ≤ 1.25 |"
            " met (4 % under) |",
            "| fresh mirror: 1 × 1024 MiB | XFS on a loop device | skipped: mounting XFS needs"
            " root | — | — | — | ≤ 1.05 | **not measured** |"])
        self.assertIn("- XFS on a loop device: XFS in an image", section)
        self.assertIn("| fresh mirror: 2000 × 4 KiB on XFS on a loop device ≤ 1.25 × kandrelo"
                      " before durable writes (059e454), in the same run | 1.200 | met", page)


class DiskPage(unittest.TestCase):
    def test_the_disk_table_and_the_strongest_peers(self):
        def cmds(k, old, script, bare):
            return [fig("kandrelo", k), fig("curl -K + md5sum -c + sync -f", script),
                    fig("curl -K + md5sum -c, no flush", bare),
                    fig("kandrelo before durable writes", old)]
        r = results({"disk-small": cmds(0.2, 0.1, 0.4, 0.3),
                     "disk-small-dirty": cmds(0.5, 0.1, 0.8, 0.3),
                     "small": [fig("kandrelo", 0.2), fig("curl -K + md5sum -c", 0.8),
                               fig("wget -i + md5sum -c", 0.9), fig("aria2c -j1 + md5sum -c", 1.0),
                               fig("curl -Z --parallel-max 8 -K", 0.25),
                               fig("wget2 --max-threads=8 -i", 0.5), fig("aria2c -j8 -i", 0.4)]})
        r["cases"]["disk-small-dirty"]["dirty_kib"] = [950000, 1048576, 1000000]
        r["skipped"] = [{"case": "disk-big", "why": "/var/tmp is in memory (tmpfs)"}]
        page = report.render(r, "", {})
        section = page[page.index("## Durable writes on the machine's disk"):]
        rows = [line for line in section.splitlines() if line.startswith("| ")][1:]
        self.assertEqual(rows, [
            "| fresh mirror: 2000 × 4 KiB | alone | 0.200 | 0.100 | 0.400 | 0.300 | 0.500 |"
            " 2.000 | — | — | — |",
            "| fresh mirror: 2000 × 4 KiB | 1024 MiB dirty beside | 0.500 | 0.100 | 0.800 |"
            " 0.300 | 0.625 | 5.000 | 2.500 | 2.000 | 928–1024 |",
            "| fresh mirror: 1 × 256 MiB | alone | skipped: /var/tmp is in memory (tmpfs) | — |"
            " — | — | — | — | — | — | — |"])
        best = page[page.index("## Beside the strongest peer"):page.index("## Checks")]
        # The fastest of six peers; the one-connection peers' ratios beside it.
        self.assertIn("| small | `curl -Z --parallel-max 8 -K` | 0.250 | 0.200 | 0.800 |"
                      " small mirror / curl -K 0.250; small mirror / wget -i 0.222;"
                      " small mirror / aria2c -j1 0.200 |", best)
        # The script without its flush is faster, and no peer.
        self.assertIn("| disk-small | `curl -K + md5sum -c + sync -f` | 0.400 | 0.200 | 0.500 |"
                      " disk small / 059e454 2.000 |", best)
        self.assertNotIn("with dirty data", report.chart_data(r))


class RunReports(unittest.TestCase):
    """The check of what kandrelo's reports say after a case's runs."""

    OUTCOMES = ("valid", "fetched", "repaired", "removed", "kept", "fetch_failed",
                "digest_failed", "remove_failed", "invalid_line", "skipped")

    def report(self, fetched, failed):
        counts = dict.fromkeys(self.OUTCOMES, 0)
        counts.update(fetched=fetched, fetch_failed=failed)
        entries = ([{"name": "m%d" % i, "outcome": "fetch_failed", "error": "HTTP 404"}
                    for i in range(failed)]
                   + [{"name": "f%d" % i, "outcome": "fetched"} for i in range(fetched)])
        doc = {"counts": counts, "entries": entries[:1000],
               "entries_left_out": max(0, len(entries) - 1000)}
        metrics = "".join('# TYPE kandrelo_files gauge\n'
                          'kandrelo_files{directory="/m \\"x\\"",outcome="%s"} %d\n' % kv
                          for kv in counts.items())
        return doc, metrics

    def test_a_report_that_does_not_account_for_the_list_is_refused(self):
        doc, metrics = self.report(1500, 300)
        self.assertEqual(measure.report_problems(doc, metrics, 1500, 300, "fetched"), "")

        def counted_valid(d, m):
            d["counts"].update(fetched=1499, valid=1)

        def metrics_of_another_run(d, m):
            return m.replace('outcome="fetch_failed"} 300', 'outcome="fetch_failed"} 0')

        def over_the_cap(d, m):
            d["entries"].append({"name": "x", "outcome": "fetched"})
            d["entries_left_out"] -= 1

        def rest_not_counted(d, m):
            d["entries_left_out"] = 0

        def failure_without_its_reason(d, m):
            del d["entries"][0]["error"]

        for harm in (counted_valid, metrics_of_another_run, over_the_cap, rest_not_counted,
                     failure_without_its_reason):
            with self.subTest(harm.__name__):
                doc, metrics = self.report(1500, 300)
                metrics = harm(doc, metrics) or metrics
                self.assertNotEqual(
                    measure.report_problems(doc, metrics, 1500, 300, "fetched"), "")
        # At rest, valid entries are not listed at all.
        doc, metrics = self.report(0, 0)
        doc["counts"]["valid"] = 40
        metrics = metrics.replace('outcome="valid"} 0', 'outcome="valid"} 40')
        self.assertEqual(measure.report_problems(doc, metrics, 40, 0, "valid"), "")
        self.assertNotEqual(measure.report_problems(doc, metrics, 40, 0, "fetched"), "")

    def test_the_reports_table(self):
        huge_label = report.fmt(C.HUGE_RSS, results())
        rest = [dict(fig("kandrelo", 0.42), round_medians=[0.42, 0.41, 0.43, 0.42]),
                dict(fig("kandrelo without reports", 0.40), round_medians=[0.40] * 4)]
        r = results({"report-rest": rest,
                     "report-small": [fig("kandrelo", 0.2), fig("kandrelo without reports", 0.2)]},
                    rss=[{"case": "report-huge", "label": huge_label, "tool": "kandrelo",
                          "kib": 12000}])
        r["reports"] = {"report-rest": {"report_bytes": 742, "metrics_bytes": 2784,
                                        "entries": 0, "entries_left_out": 0, "counts": {}}}
        r["skipped"] = [{"case": "report-huge", "why": "mounting tmpfs needs root"}]
        page = report.render(r, "", {})
        section = page[page.index("## Run reports"):page.index("## Peak resident memory")]
        rows = [line for line in section.splitlines() if line.startswith("| ")][1:]
        self.assertEqual(rows, [
            "| at rest: 120000 × 1024 B present | ≤ 1.02 | 0.420 (0.420–0.420) |"
            " 0.400 (0.400–0.400) | 1.050 | 1.031–1.069 (1.025–1.075) | 742 B, 2784 B | 0 + 0 |"
            " — | **missed by 2.9 %** |",
            "| fresh mirror: 2000 × 4 KiB | ≤ 1.02 | 0.200 (0.200–0.200) | 0.200 (0.200–0.200) |"
            " 1.000 | — | — | — | — | met (2 % under) |",
            "| 1000000 entries, 100000 not on the server | — | skipped: mounting tmpfs needs"
            " root | — | — | — | — | — | — | — |"])
        self.assertIn("| peak RSS ≤ 16 MiB, 1000000 entries, 100000 not on the server, both"
                      " reports written | 12000 KiB | met (11.7 MiB) |", page)


class Parsers(unittest.TestCase):
    def test_openssl_speed(self):
        out = ("version: 3.0.22\n"
               "type       1048576 bytes\n"
               "md5          433152.00k\n")
        self.assertEqual(measure.parse_openssl_speed(out), 433152.0)
        self.assertIsNone(measure.parse_openssl_speed("md5 x\n"))

    def test_timeline_from_the_access_log(self):
        log = ["99.0 0.001 1 HTTP/2.0 /dl/wan/md5sums.md5",   # an earlier run
               "100.2 0.001 7 HTTP/2.0 /dl/wan/md5sums.md5",
               "100.1 0.001 8 HTTP/1.1 /dl/wan/f0000.bin",    # another protocol
               "100.5 0.001 7 HTTP/2.0 /dl/wan/f0001.bin",
               "100.4 0.001 9 HTTP/2.0 /dl/wan/f0000.bin"]
        times, conns = measure.parse_timeline(log, 100.0)
        self.assertEqual([round(t, 3) for t in times], [0.2, 0.4, 0.5])
        self.assertEqual(conns, ["7", "9"])

    def test_system_call_counts(self):
        csv = ("# started on x\n\n"
               "5210,,raw_syscalls:sys_enter,1,100.00,,\n"
               "2001,,syscalls:sys_enter_openat,1,100.00,,\n"
               "<not counted>,,syscalls:sys_enter_statx,0,0,,\n")
        self.assertEqual(profiling.syscall_counts(csv), {"all": 5210, "openat": 2001})

    def test_a_command_as_shown(self):
        self.assertEqual(
            measure.shown("cd /tmp/x/work && sh /src/bench/peer-repair.sh"
                          " http://127.0.0.1:4711/dl/", "/tmp/x", "/src/bench"),
            "cd $S/work && sh bench/peer-repair.sh http://127.0.0.1:PORT/dl/")


if __name__ == "__main__":
    unittest.main()
