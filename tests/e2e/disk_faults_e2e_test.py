"""kandrelo on a disk that fails and forgets (harness.faultdisk), with ext4 and
with XFS on it: writes that fail with EIO, flushes that fail, a file system shut
down in the middle of a run, and power cuts rebuilt from the log of what the
device took.

Whatever the disk does: a listed name is absent or holds a whole file, the old one
or the new one; a file reported valid is on the disk whole, unless the run also
reported that its folder could not be synced; every listed name gets a line that
says what became of it; and the next run on the healed disk completes the tree
and leaves no temporary file.

The power cuts: the image as it stood at each of a sample of the run's flushes
(the writes before it), and for some of them with a random part of the writes
after it, as a disk's cache may have written them. Every file reported before the
flush began has all its bytes in that image, since a file's bytes are durable
before its name is; once the run has ended, every file it reported valid is there
under its name.

Each flush of the disk takes HOLD_MS, as on a real disk. DISK_FAULTS_SEED sets the
seed of the sampled flushes and of the parts of the writes after them; each test
prints it, so that a failure can be replayed.
"""

import atexit
import hashlib
import os
import random
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402

SEED = os.environ.get("DISK_FAULTS_SEED")
FILES = 300
MANIFEST = "md5sums.md5"
HOLD_MS = 2
# A slower disk, whose flushes gather the files that finish meanwhile into batches.
SLOW_FLUSH_MS = 10
RUN_TIMEOUT = 120
# Faults that come in the middle of a run come once this many files are reported,
# or once the disk has done this many flushes of the run (the list's among them).
REPORTED_BEFORE_FAULT = 60
FLUSHES_BEFORE_FAULT = 6
# The power cuts: flushes sampled from a run, and how many of those get a part of
# the writes after them too.
CUT_POINTS = 40
CUTS_WITH_LATER_WRITES = 8


def _version(rng):
    # 16 to 64 KiB, most with a last block that is not full.
    return {"f%03d.bin" % i: os.urandom(rng.randrange(16 << 10, (64 << 10) + 1))
            for i in range(FILES)}


# Files large enough that kandrelo starts writing them back while they still arrive
# (every 8 MiB), and small enough to have no flush of their own before their end
# (every 64 MiB); "c" is "b" with two of them among the small files.
BIG = 24 << 20
WRITTEN_BACK_EARLY = 8 << 20
BIG_NAMES = ("big0.bin", "big1.bin")

_sizes = random.Random(7)
VERSIONS = {"a": _version(_sizes), "b": _version(_sizes)}
_small = list(VERSIONS["b"].items())
VERSIONS["c"] = dict([(BIG_NAMES[0], os.urandom(BIG))] + _small[:FILES // 2] +
                     [(BIG_NAMES[1], os.urandom(BIG))] + _small[FILES // 2:])
for _files in VERSIONS.values():
    _files[MANIFEST] = h.manifest_for(_files)
LISTED = [n for n in VERSIONS["b"] if n != MANIFEST]


def describe(data, old, new):
    """What a name holds: "absent", "old", "new", or how it is torn."""
    if data is None:
        return "absent"
    if old is not None and data == old:
        return "old"
    if data == new:
        return "new"
    if data.count(0) == len(data):
        return "torn: %d zero bytes" % len(data)
    for name, whole in (("new", new), ("old", old)):
        if whole and whole.startswith(data):
            return "torn: the first %d bytes of the %s file" % (len(data), name)
    return "torn: %d other bytes" % len(data)


def states_under(root, old, new):
    found = {}
    for name, data in new.items():
        try:
            held = h.read_file(os.path.join(root, name))
        except FileNotFoundError:
            held = None
        found[name] = describe(held, old and old.get(name), data)
    return found


def block_digests(data):
    """The digests of data's 4 KiB blocks as a file system writes them: the last one
    filled up with zeros."""
    size = h.FaultDisk.BLOCK
    return [hashlib.sha1(data[i:i + size].ljust(size, b"\0")).digest()
            for i in range(0, len(data), size)]


def blocks_in(image, writes):
    """The digests of the blocks of image that writes touched."""
    size = h.FaultDisk.BLOCK
    touched = set()
    for w in writes:
        touched.update(range(w.offset // size, (w.end + size - 1) // size))
    found = set()
    with open(image, "rb") as f:
        run = []
        for b in sorted(touched) + [None]:
            if run and (b is None or b != run[-1] + 1):
                f.seek(run[0] * size)
                data = f.read(len(run) * size)
                found.update(hashlib.sha1(data[i:i + size]).digest()
                             for i in range(0, len(data), size))
                run = []
            if b is not None:
                run.append(b)
    return found


class Run:
    """A run of kandrelo whose lines are timed as they arrive, on the clock of the
    disk's log; on_line(run, line) sees each."""

    VALID = re.compile(r"\[!OK!\] (.+) is valid \(MD5 matches\)$"
                       r"|\[!\] File (.+) is now valid after re-downloading \(MD5 matches\)$")
    FAILED = re.compile(r"\[!\] Error (?:re-)?downloading file ([^:]+): (.+)$"
                        r"|\[!\] Error calculating MD5 for file ([^:]+): (.+)$"
                        r"|\[!\] WARNING2: MD5 mismatch still persists for file ([^ ]+)\. ()")
    UNSYNCED = re.compile(r"\[!\] Error syncing folder (.+): (.+)$")

    def __init__(self, url, cwd, on_line=None):
        self.lines = []
        self.err = b""
        self.problems = []
        self.proc = h.spawn_kandrelo(["-u", url], cwd)
        self.started_ns = time.monotonic_ns()
        self.ended_ns = None
        self._threads = [threading.Thread(target=self._read_out, args=(on_line,), daemon=True),
                         threading.Thread(target=self._read_err, daemon=True)]
        for t in self._threads:
            t.start()

    def _read_out(self, on_line):
        for raw in iter(self.proc.stdout.readline, b""):
            line = h.text(raw).rstrip("\n")
            self.lines.append((time.monotonic_ns(), line))
            if on_line is not None:
                try:
                    on_line(self, line)
                except Exception as e:  # noqa: BLE001 -- the test fails on it later
                    self.problems.append("while the run went on: %r" % e)

    def _read_err(self):
        self.err = self.proc.stderr.read()

    def finish(self):
        """Waits for the end; returns the exit status."""
        try:
            self.proc.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)
            raise AssertionError("kandrelo did not finish in %d s:\n%s"
                                 % (RUN_TIMEOUT, self.text()[-3000:]))
        finally:
            self.ended_ns = time.monotonic_ns()
            for t in self._threads:
                t.join(timeout=30)
            self.proc.stdout.close()
            self.proc.stderr.close()
        verdict = h.sanitizer_verdict(self.proc.returncode, self.err)
        if verdict is not None:
            raise AssertionError(verdict)
        return self.proc.returncode

    def text(self):
        return "\n".join(line for _, line in self.lines) + "\n" + h.text(self.err)

    def valid(self):
        """{name: when the line that reported it valid arrived (ns)}"""
        found = {}
        for t, line in self.lines:
            m = self.VALID.search(line)
            if m:
                found.setdefault(m.group(1) or m.group(2), t)
        return found

    def failed(self):
        """{name: the text of the first line that reported it failed}"""
        found = {}
        for _, line in self.lines:
            m = self.FAILED.search(line)
            if m:
                name = next(g for g in m.groups()[::2] if g is not None)
                found.setdefault(name, line)
        return found

    def unsynced(self):
        """The folders the run reported it could not sync."""
        return {m.group(1) for m in (self.UNSYNCED.search(l) for _, l in self.lines) if m}

    def documented_status(self):
        """The exit status the README gives for what the run printed: the list not
        fetched, not opened, not read to its end, a mismatch, or none of those."""
        for status, start in ((1, "[!] Error downloading file: "),
                              (2, "[!] Error opening file: "),
                              (3, "[!] Error reading file: "),
                              (5, "[!] WARNING1: MD5 mismatch")):
            if any(line.startswith(start) for _, line in self.lines):
                return status
        return 0


def excerpt(run, names, most=12):
    """The lines of the run that name any of names, and its last lines."""
    named = [line for _, line in run.lines if any(n in line for n in names)]
    tail = [line for _, line in run.lines[-8:]]
    return ("the run's lines about %s:\n%s\n... its last lines:\n%s\n%s" % (
        ", ".join(sorted(names)[:5]) or "them", "\n".join(named[:most]),
        "\n".join(tail), h.text(run.err)[-1000:]))


def stripes(disk, every=512 << 10, width=64 << 10):
    """Ranges of the free space mkfs left: width bytes of every every."""
    ranges = []
    for start, end in disk.unused_ranges():
        at = (start + every - 1) // every * every
        while at + width <= end:
            ranges.append((at, at + width))
            at += every
    return ranges


class PacedNginx(h.Nginx):
    """nginx serving /dl/ as over a slower link: each small file at SMALL_RATE, each
    large one (big*) at full speed for its first FAST bytes and at LARGE_RATE after,
    so that its early write-back comes at once and its end a while later, amid the
    small files."""
    SMALL_RATE = 512 << 10
    FAST = 9 << 20
    LARGE_RATE = 24 << 20

    def _config(self):
        return self._http_head(64, self.LOG_FORMAT) + (
            "    map $uri $pace { ~/big %(large)d; default %(small)d; }\n"
            "    map $uri $pace_after { ~/big %(fast)d; default 0; }\n"
            "    server {\n"
            "        listen 127.0.0.1:%(port)d;\n"
            "        location /dl/ {\n"
            "            alias %(root)s/;\n"
            "            limit_rate $pace;\n"
            "            limit_rate_after $pace_after;\n"
            "        }\n"
            "    }\n"
            "}\n") % {"port": self.port, "root": self.root, "small": self.SMALL_RATE,
                       "large": self.LARGE_RATE, "fast": self.FAST}


class _DiskFaults:
    """The tests on one file system type, FS; mixed into a KandreloCase."""
    FS = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if h.WINDOWS:
            raise unittest.SkipTest("a disk of the tests' own needs a Linux build on Linux")
        reason = h.faultdisk_unavailable(cls.FS)
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(h.NGINX_BIN, os.X_OK):
            raise unittest.SkipTest("nginx not found")
        cls.www = h.new_tempdir("kandrelo-e2e-www-")
        cls.on_teardown(h.remove_tree, cls.www)
        os.chmod(cls.www, 0o755)
        for version, files in VERSIONS.items():
            for name, data in files.items():
                h.write_file(os.path.join(cls.www, version, name), data)
        # Written out now, so that the runs meet a machine with little else waiting
        # to be written, as a mirror's mostly is.
        subprocess.run(["sync", "-f", cls.www], timeout=120, check=True)
        # nginx serves the version this link names; serve() turns it.
        cls.served = os.path.join(cls.www, "served")
        cls.serve("a")
        cls.nginx = h.Nginx(cls.served).start()
        cls.on_teardown(cls.nginx.stop)
        cls.url = cls.nginx.url + "/dl/"

    @classmethod
    def on_teardown(cls, cleanup, *args):
        # Also at the end of the process: an interrupted run of the tests skips the
        # class cleanups, and would leave nginx running.
        cls.addClassCleanup(cleanup, *args)
        atexit.register(cleanup, *args)

    @classmethod
    def serve(cls, version):
        link = cls.served + ".new"
        os.symlink(version, link)
        os.replace(link, cls.served)

    def rng(self):
        seed = int(SEED) if SEED else random.randrange(1 << 30)
        sys.stderr.write("\n%s: seed %d (DISK_FAULTS_SEED=%d replays it)\n"
                         % (self.id(), seed, seed))
        return random.Random(seed), seed

    def new_disk(self):
        disk = h.FaultDisk(self.FS)
        self.addCleanup(disk.close)
        disk.hold_flushes(HOLD_MS)
        return disk

    def fault_run(self, fault, after, act, version="b", sync_must_fail=False, url=None):
        """A fresh run of version on a new disk, with act(disk) done once after files
        are reported (before the run where after is 0); then the checks on what the
        device took, and the next run on the healed disk. Returns the faults found."""
        disk = self.new_disk()
        new = VERSIONS[version]
        listed = [n for n in new if n != MANIFEST]
        self.serve(version)
        fired = []
        if not after:
            fired.append(time.monotonic_ns())
            act(disk)

        def on_line(run, line):
            if not fired and Run.VALID.search(line) and len(run.valid()) >= after:
                fired.append(time.monotonic_ns())
                act(disk)

        run = Run(url or self.url, disk.mountpoint, on_line)
        status = run.finish()
        faults = list(run.problems)
        valid, failed, unsynced = run.valid(), run.failed(), run.unsynced()

        if not fired:
            faults.append("the run ended before %d files were reported, so the fault "
                          "never came" % after)
        took = disk.failed_writes() or [p for p in disk.flush_points() if p.ok is False]
        if not took and "shut down" not in fault:
            faults.append("the disk failed no write and no flush")
        if not failed and not unsynced:
            faults.append("the run reported no file failed and no folder unsynced: "
                          "the fault reached nothing")
        if status != run.documented_status():
            faults.append("exit status %d, where the README gives %d for this output"
                          % (status, run.documented_status()))
        # Short of the list's end, the names after it are never reached.
        whole_list = run.documented_status() in (0, 5)
        for name in listed:
            if name in valid and name in failed:
                faults.append("%s reported valid and failed: %s" % (name, failed[name]))
            elif name not in valid and name not in failed and whole_list:
                faults.append("no line says what became of %s" % name)
        if sync_must_fail and "." not in unsynced:
            faults.append("the folder's sync cannot have worked, yet no "
                          "'[!] Error syncing folder .' line")

        # What the device took, as the power would have left it now.
        image = disk.rebuild()
        # Files reported failed whose every write went through: reported for another
        # file's error. That costs a fetch, not a file, so it is only counted.
        on_disk = blocks_in(image, disk.writes())
        written = [n for n in failed if n in new and set(block_digests(new[n])) <= on_disk]
        with disk.inspect(image) as fs:
            states = states_under(fs.mountpoint, None, new)
            temps = len(h.temp_leftovers(fs.mountpoint))
        torn = sorted((n, s) for n, s in states.items() if s not in ("absent", "new"))
        if torn:
            faults.append("%d names hold no whole file on the disk, such as %s" % (
                len(torn), ", ".join("%s (%s)" % t for t in torn[:3])))
        lost = sorted(n for n in valid if states.get(n) != "new" and
                      (os.path.dirname(n) or ".") not in unsynced)
        if lost:
            faults.append("%d files reported valid are not on the disk, with no sync "
                          "error for their folder, such as %s" % (len(lost), ", ".join(
                              "%s (%s)" % (n, states.get(n)) for n in lost[:3])))

        # The next run on the healed disk.
        disk.heal()
        disk.remount()
        again = Run(self.url, disk.mountpoint)
        again_status = again.finish()
        left = h.temp_leftovers(disk.mountpoint)
        healed = states_under(disk.mountpoint, None, new)
        if again_status != 0:
            # What it found: its lines other than those of files fetched or found well.
            said = [line for _, line in again.lines
                    if not line.startswith("[!OK!] ") and not line.endswith("... OK!")]
            faults.append("the next run ended with status %d, not 0:\n%s"
                          % (again_status, "\n".join(said[-20:])))
        if again.failed():
            faults.append("the next run failed files: %s"
                          % "; ".join(list(again.failed().values())[:3]))
        if left:
            faults.append("the next run left %d temporary files, such as %s"
                          % (len(left), os.path.basename(left[0])))
        wrong = sorted(n for n, s in healed.items() if s != "new")
        if wrong:
            faults.append("after the next run %d names are not the new file, such as %s" % (
                len(wrong), ", ".join("%s (%s)" % (n, healed[n]) for n in wrong[:3])))

        kinds = sorted({re.sub(r"^.*?: (\[!\] ERROR: )?", "", line) for line in failed.values()})
        sys.stderr.write(
            "disk-fault fs=%s fault=%r status=%d valid=%d failed=%d "
            "failed_though_written=%d unsynced=%s failed_writes=%d failed_flushes=%d "
            "torn=%d temps_left_by_run=%d next_status=%d errors=%s\n" % (
                self.FS, fault, status, len(valid), len(failed), len(written),
                sorted(unsynced), len(disk.failed_writes()),
                sum(p.ok is False for p in disk.flush_points()), len(torn), temps,
                again_status, kinds))
        if faults:
            faults.append(excerpt(run, {n for n, _ in torn} | set(lost) | set(wrong)))
        return faults

    def test_write_errors(self):
        cases = {
            # Once the list is on the disk, so that the run has files to fail.
            "writes to stripes of the free space fail once the run's first 2 flushes "
            "are done": (0, lambda disk: disk.fail_writes(ranges=stripes(disk),
                                                          after_flushes=2)),
            # Counted in flushes, as the files' lines come out well after their bytes.
            "every write fails once the run's first %d flushes are done" % FLUSHES_BEFORE_FAULT:
                (0, lambda disk: disk.fail_writes(from_now=True,
                                                  after_flushes=FLUSHES_BEFORE_FAULT)),
        }
        for fault, (after, act) in cases.items():
            with self.subTest(fault=fault):
                self.assertEqual(self.fault_run(fault, after, act), [])

    def test_write_errors_met_by_the_early_write_back_of_large_files(self):
        # Their failure comes while they still arrive, and the small files that finish
        # around their end are flushed in the same batches: each file must still see
        # its own error, not take another's flush for its own.
        early = [VERSIONS["c"][n][i:i + 16] for n in BIG_NAMES
                 for i in range(0, WRITTEN_BACK_EARLY, h.FaultDisk.BLOCK)]
        paced = PacedNginx(self.served).start()
        self.addCleanup(paced.stop)
        self.assertEqual(self.fault_run(
            "the sectors under the first %d MiB of %d files of %d MiB go bad" % (
                WRITTEN_BACK_EARLY >> 20, len(BIG_NAMES), BIG >> 20), 0,
            lambda disk: (disk.hold_flushes(SLOW_FLUSH_MS), disk.fail_writes(carrying=early)),
            version="c", url=paced.url + "/dl/"), [])

    def test_failed_flushes(self):
        cases = {
            "every flush fails once the run's first %d are done" % FLUSHES_BEFORE_FAULT:
                (0, lambda disk: disk.fail_flushes(after_flushes=FLUSHES_BEFORE_FAULT)),
            # Every rename after it fails, however far the flushes have come.
            "the file system is shut down once %d files are reported" % REPORTED_BEFORE_FAULT:
                (REPORTED_BEFORE_FAULT, lambda disk: disk.shutdown()),
        }
        for fault, (after, act) in cases.items():
            with self.subTest(fault=fault):
                self.assertEqual(self.fault_run(fault, after, act, sync_must_fail=True), [])

    def test_power_cut_keeps_what_was_flushed(self):
        rng, seed = self.rng()
        for kind in ("fresh", "replace"):
            with self.subTest(run=kind):
                faults = self.cuts(kind, rng)
                self.assertEqual(faults, [], "seed %d" % seed)

    def cuts(self, kind, rng):
        disk = self.new_disk()
        old = None
        if kind == "replace":
            self.serve("a")
            first = Run(self.url, disk.mountpoint)
            self.assertEqual(first.finish(), 0, first.text())
            old = VERSIONS["a"]
        new = VERSIONS["b"]
        self.serve("b")
        begun = disk.mark("run")
        run = Run(self.url, disk.mountpoint)
        status = run.finish()
        # Every file of a replacing run is fetched again, as a mismatch.
        self.assertEqual(status, 5 if old else 0, run.text())
        valid = run.valid()
        self.assertEqual(sorted(valid), sorted(LISTED), run.text())
        # Unmounted, the file system writes no more, and the log must hold all that
        # the device took: rebuilt from all of it, the image is the one the disk has.
        disk.unmount()
        full = disk.rebuild()
        same = subprocess.run(["cmp", "-s", full, disk.backing], timeout=120).returncode
        os.unlink(full)
        self.assertEqual(same, 0, "the image rebuilt from the whole log is not the disk's")

        points = [p for p in disk.flush_points() if p.start_ns > begun]
        self.assertTrue(points, "the run made no flush")
        ended = [p for p in points if p.end_ns is not None and p.end_ns < run.ended_ns]
        # From the last flush done before the run ended, it stays as reported.
        final = ended[-1].k if ended else points[-1].k
        chosen = sorted(set(rng.sample(points, min(CUT_POINTS, len(points)))) |
                        {points[0], points[-1]} | ({ended[-1]} if ended else set()))
        later = set(rng.sample(chosen, min(CUTS_WITH_LATER_WRITES, len(chosen))))
        writes = disk.writes()
        digests = {n: block_digests(new[n]) for n in LISTED}

        faults, seen, cuts = [], [], 0
        for p in chosen:
            before = [w for w in writes if w.seq < p.seq]
            variants = [[]]
            pieces = []
            if p in later:
                # 4 KiB at a time, as a disk may keep some sectors of a write only.
                pieces = [piece for w in disk.writes_after(p.k) for piece in w.pieces()]
                picked = [x for x in pieces if rng.random() < 0.5]
                if picked:
                    variants.append(picked)
            for extra in variants:
                what = "flush %d of %d (%.0f ms into the run)" % (
                    p.k - points[0].k, len(points), (p.start_ns - run.started_ns) / 1e6)
                if extra:
                    what += " with %d of the %d pieces written after it" % (
                        len(extra), len(pieces))
                image = disk.rebuild(p.k, extra)
                if not extra:
                    # A file reported before this flush began is durable: its bytes
                    # are on the disk, whatever its name holds.
                    on_disk = blocks_in(image, before)
                    short = sorted(n for n, t in valid.items()
                                   if t < p.start_ns and not set(digests[n]) <= on_disk)
                    if short:
                        faults.append("%s: %d files reported before it have not all their "
                                      "bytes on the disk, such as %s"
                                      % (what, len(short), ", ".join(short[:3])))
                try:
                    with disk.inspect(image) as fs:
                        states = states_under(fs.mountpoint, old, new)
                except RuntimeError as e:
                    faults.append("%s: the image does not mount: %s" % (what, e))
                    continue
                cuts += 1
                seen.append((p, extra, states))
                torn = sorted((n, s) for n, s in states.items()
                              if s not in ("absent", "old", "new"))
                if torn:
                    faults.append("%s: %d names hold no whole file, such as %s" % (
                        what, len(torn), ", ".join("%s (%s)" % t for t in torn[:3])))
                if p.k >= final:
                    lost = sorted(n for n in valid if states[n] != "new")
                    if lost:
                        faults.append("%s, after the run ended: %d files it reported valid "
                                      "are not there, such as %s" % (what, len(lost), ", ".join(
                                          "%s (%s)" % (n, states[n]) for n in lost[:3])))

        # The rebuilt images are of the moments chosen, not all of the end: at the
        # run's first flush none of its files is there yet.
        start = [s for p, extra, s in seen if p == points[0] and not extra]
        if start:
            held = {s for n, s in start[0].items() if n != MANIFEST}
            expect = "old" if old else "absent"
            if held != {expect}:
                faults.append("at the run's first flush the names hold %s, not all %s" % (
                    sorted(held), expect))
        middle = [s for p, extra, s in seen
                  if len({v for n, v in s.items() if n != MANIFEST}) > 1]
        if not middle:
            # Not wrong in itself (a run may make all its names durable at its end),
            # but then the cuts showed nothing of its middle.
            h.note("%s, %s run: no flush sampled caught some names new and others not"
                   % (self.FS, kind))
        sys.stderr.write(
            "power-cut-model fs=%s run=%s flushes=%d writes=%d cuts=%d "
            "in_the_middle=%d faults=%d\n" % (self.FS, kind, len(points), len(writes),
                                               cuts, len(middle), len(faults)))
        return faults


class DiskFaultsOnXfs(_DiskFaults, h.KandreloCase):
    FS = "xfs"


class DiskFaultsOnExt4(_DiskFaults, h.KandreloCase):
    FS = "ext4"


if __name__ == "__main__":
    unittest.main()
