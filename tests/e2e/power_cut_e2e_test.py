"""Power cuts on XFS and on ext4, each in an image on a loop device: whenever the
power goes, every name kandrelo writes is absent or holds a whole file, the one it
had or the new one; a run that has finished stays as it reported; and the next
run there ends well, with every file valid and no temporary file of the dead run
left.

A cut: the journal is made durable by another process, as the file system's own
timer does (every 5 s on ext4, 30 s on XFS), and the file system is shut down
without flushing it; the image is then copied and mounted again. What kandrelo
wrote but the disk did not hold is lost, as it would be. Half the cuts after a
finished run leave the journal as the run left it.

The same cuts are made with the tree in folders, so that the syncs of folders and
the sweep of each folder after a cut are cut too, and with one of those folders the
mount point of a second file system, of the other type, so that a run spans two
devices, each with its own flushes; a cut takes the power from both at once.

POWER_CUTS is the number of cuts of each kind on each file system (default 4;
bench/power_cuts.sh makes many), POWER_CUT_SEED the seed of their moments, which
every test prints so that a failure can be replayed. Each cut prints a line
"power-cut fs=... kind=... run=... torn=N temps_left=N ...".
"""

import atexit
import os
import random
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402

CUTS = int(os.environ.get("POWER_CUTS", "4"))
SEED = os.environ.get("POWER_CUT_SEED")
FILES = 300
SIZE = 64 * 1024
# A finished run is cut off within this many seconds of its end: well inside the
# 30 s after which the kernel writes data back to the disk by itself.
AFTER_LATEST_S = 3.0
RUN_TIMEOUT = 120
MANIFEST = "md5sums.md5"


def _version():
    block = os.urandom(SIZE + FILES)
    return {"f%03d.bin" % i: block[i:i + SIZE] for i in range(FILES)}


# "a" is the version a replacing run finds, "b" the one it fetches.
VERSIONS = {"a": _version(), "b": _version()}
for _files in VERSIONS.values():
    _files[MANIFEST] = h.manifest_for(_files)

# The same files in folders two deep: a third of them in d0..d3, the others in
# their subfolders e0 and e1. MOUNTED is the folder that a second file system is
# mounted on where the tree spans two.
FOLDERS = sorted({"d%d" % d for d in range(4)} |
                 {"d%d/e%d" % (d, e) for d in range(4) for e in range(2)})
MOUNTED = "d1"


def _in_folders(files):
    placed = {}
    for i, (name, data) in enumerate(files.items()):
        if name != MANIFEST:
            sub = "" if i % 3 == 0 else "e%d/" % (i // 3 % 2)
            placed["d%d/%s%s" % (i % 4, sub, name)] = data
    placed[MANIFEST] = h.manifest_for(placed)
    return placed


VERSIONS_IN_FOLDERS = {v: _in_folders(files) for v, files in VERSIONS.items()}


def describe(data, old, new):
    """What a name holds: "absent", "old", "new", or how it is torn."""
    if data is None:
        return "absent"
    if old is not None and data == old:
        return "old"
    if data == new:
        return "new"
    if not data:
        return "torn: empty"
    if data.count(0) == len(data):
        return "torn: %d zero bytes" % len(data)
    for name, whole in (("new", new), ("old", old)):
        if whole and data != whole and whole.startswith(data):
            return "torn: the first %d bytes of the %s file" % (len(data), name)
    return "torn: %d other bytes" % len(data)


def held(root, name):
    try:
        return h.read_file(os.path.join(root, name))
    except FileNotFoundError:
        return None


class Disks:
    """The file system a tree is on, mounted at mountpoint, with the folders of the
    tree made; and where the tree spans two, a second one mounted on one of them.
    What is done to one is done to both, as a power cut takes both at once."""

    def __init__(self, main, folders=(), second=None):
        self.main, self.folders, self.second = main, folders, second
        self.mountpoint = main.mountpoint
        self.bound = None
        if second is not None:
            self.bound = os.path.join(self.mountpoint, MOUNTED)
            os.makedirs(self.bound, exist_ok=True)
            _mount_tool(["mount", "--bind", second.mountpoint, self.bound])
            # Before loopfs's own clean-up at the end of the process, which could not
            # unmount the first while the second is mounted on it.
            atexit.register(self._unbind)
            if os.stat(self.bound).st_dev == os.stat(self.mountpoint).st_dev:
                raise RuntimeError("%s is not on a file system of its own" % self.bound)

    @classmethod
    def make(cls, fs_type, images, folders=(), second_fs=None):
        main = h.LoopFs.make(fs_type, images)
        second = None
        try:
            if second_fs:
                second = h.LoopFs.make(second_fs, images)
            disks = cls(main, folders, second)
        except BaseException:
            for fs in (second, main):
                if fs is not None:
                    fs.close()
            raise
        try:
            for folder in folders:
                os.makedirs(os.path.join(disks.mountpoint, folder), exist_ok=True)
            # The folders are there before any run, whenever the power goes.
            for fs in disks.all():
                _mount_tool(["sync", "-f", fs.mountpoint])
        except BaseException:
            disks.close()
            raise
        return disks

    def all(self):
        return [fs for fs in (self.main, self.second) if fs is not None]

    def make_journal_durable(self):
        for fs in self.all():
            fs.make_journal_durable()

    def cut_power(self):
        # Side by side, so that neither goes on long after the other.
        cuts = [subprocess.Popen(["xfs_io", "-x", "-c", "shutdown", fs.mountpoint],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=_sbin_env())
                for fs in self.all()]
        for cut in cuts:
            _, err = cut.communicate(timeout=60)
            if cut.returncode != 0:
                raise RuntimeError("xfs_io shutdown failed: %s" % err.decode(errors="replace"))

    def _unbind(self):
        if self.bound is not None:
            _mount_tool(["umount", self.bound])
            self.bound = None

    def copy(self, images):
        """Unmounts these and mounts copies of their images as the disks hold them."""
        self._unbind()
        second = self.second.copy(images) if self.second is not None else None
        try:
            main = self.main.copy(images)
        except BaseException:
            if second is not None:
                second.close()
            raise
        try:
            return Disks(main, self.folders, second)
        except BaseException:
            main.close()
            if second is not None:
                second.close()
            raise

    def close(self):
        try:
            self._unbind()
        finally:
            for fs in self.all():
                fs.close()


def _sbin_env():
    env = dict(os.environ)
    env["PATH"] = env.get("PATH", os.defpath) + ":/usr/sbin:/sbin"
    return env


def _mount_tool(args):
    r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                       env=_sbin_env())
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace")))


class _PowerCuts:
    """The cuts on one file system type, FS; mixed into a KandreloCase. The tree is
    the flat one, or with FOLDERS the one in folders, with SECOND_FS (a type) on
    MOUNTED where it spans two file systems."""
    FS = None
    FOLDERS = False
    SECOND_FS = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if h.WINDOWS:
            raise unittest.SkipTest("power cuts need a Linux build on Linux file systems")
        reason = h.loopfs_unavailable(cls.FS)
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(h.NGINX_BIN, os.X_OK):
            raise unittest.SkipTest("nginx not found")
        if cls.SECOND_FS:
            reason = h.loopfs_unavailable(cls.SECOND_FS)
            if reason:
                raise unittest.SkipTest(reason)
        cls.versions = VERSIONS_IN_FOLDERS if cls.FOLDERS else VERSIONS
        cls.www = h.new_tempdir("kandrelo-e2e-www-")
        cls.on_teardown(h.remove_tree, cls.www)
        os.chmod(cls.www, 0o755)
        for version, files in cls.versions.items():
            for name, data in files.items():
                h.write_file(os.path.join(cls.www, version, name), data)
        # nginx serves the version this link names; serve() turns it.
        cls.served = os.path.join(cls.www, "served")
        cls.serve("a")
        cls.nginx = h.Nginx(cls.served).start()
        cls.on_teardown(cls.nginx.stop)
        cls.url = cls.nginx.url + "/dl/"
        cls.images = h.image_folder()
        cls.addClassCleanup(h.remove_image_folder, cls.images)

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

    @classmethod
    def label(cls):
        """The file systems and tree, as the report lines name them."""
        if cls.SECOND_FS:
            return "%s+%s" % (cls.FS, cls.SECOND_FS)
        return cls.FS + ("-folders" if cls.FOLDERS else "")

    def rng(self):
        seed = int(SEED) if SEED else random.randrange(1 << 30)
        sys.stderr.write("\n%s: seed %d (POWER_CUT_SEED=%d replays the moments), %d cuts\n"
                         % (self.id(), seed, seed, CUTS))
        return random.Random(seed), seed

    def mirror(self, cwd):
        """A whole run against what is served: (status, stdout, stderr, seconds)."""
        start = time.monotonic()
        status, out, err = h.run_kandrelo(["-u", self.url], cwd, timeout=RUN_TIMEOUT)
        return status, out, err, time.monotonic() - start

    def new_fs(self):
        if not self.FOLDERS:
            fs = h.LoopFs.make(self.FS, self.images)
        else:
            fs = Disks.make(self.FS, self.images, FOLDERS, self.SECOND_FS)
        self.addCleanup(fs.close)
        return fs

    def run_spans(self):
        """How long a fresh and a replacing run take here, uncut: the span in which
        the moments of the cuts fall. The shorter of two tries, as a busy machine
        can make one run take twice as long."""
        spans = {}
        for _ in range(2):
            fs = self.new_fs()
            try:
                for run, version in (("fresh", "a"), ("replace", "b")):
                    self.serve(version)
                    status, out, err, took = self.mirror(fs.mountpoint)
                    self.assertEqual(status, 5 if run == "replace" else 0, h.text(out + err))
                    spans[run] = min(spans.get(run, took), took)
            finally:
                fs.close()
        return spans

    def cut(self, kind, run, moment, seed, number, force_journal=True):
        """One power cut: during a run (kind "during", moment seconds after its
        start) or after one (kind "after", moment seconds after its end), then the
        next run. Unless force_journal is false, the journal is made durable just
        before the cut. Returns the cut's findings; the checks are the caller's."""
        fs = self.new_fs()
        old = None
        if run == "replace":
            self.serve("a")
            status, out, err, _ = self.mirror(fs.mountpoint)
            self.assertEqual(status, 0, h.text(out + err))
            old = self.versions["a"]
        new = self.versions["b"]
        self.serve("b")
        found = {"fs": self.label(), "kind": kind, "run": run, "cut": number,
                 "moment_ms": round(moment * 1000), "seed": seed,
                 "journal": "forced" if force_journal else "left"}
        proc = h.spawn_kandrelo(["-u", self.url], fs.mountpoint)
        with h.reaping(proc):
            if kind == "during":
                try:
                    proc.communicate(timeout=moment)
                    found["running"] = "no"
                except subprocess.TimeoutExpired:
                    found["running"] = "yes"
            else:
                out, err = h.finish(proc, RUN_TIMEOUT)
                # Every file of a replacing run is fetched again, as a mismatch.
                self.assertEqual(proc.returncode, 5 if run == "replace" else 0,
                                 h.text(out + err))
                time.sleep(moment)
            if force_journal:
                fs.make_journal_durable()
            fs.cut_power()
            if proc.poll() is None:
                proc.kill()
            proc.communicate(timeout=30)

        copy = fs.copy(self.images)
        self.addCleanup(copy.close)
        fs.close()
        root = copy.mountpoint
        states = {name: describe(held(root, name), old and old[name], data)
                  for name, data in new.items()}
        # A finished run stays as it reported: every name holds the new file.
        allowed = ("new",) if kind == "after" else ("absent", "old", "new")
        found["torn"] = sorted((n, s) for n, s in states.items() if s not in allowed)
        found["temps_after_cut"] = len(h.temp_leftovers(root))

        # Each old or torn file is a mismatch the next run repairs; a missing one,
        # and a manifest in any state, are simply fetched.
        repairs = any(s not in ("absent", "new") for n, s in states.items() if n != MANIFEST)
        status, out, err, _ = self.mirror(root)
        found["next_status"] = status
        found["next_status_expected"] = 5 if repairs else 0
        found["temps_left"] = h.temp_leftovers(root)
        found["invalid_after_next"] = sorted(
            n for n, data in new.items() if held(root, n) != data)
        found["next_output"] = h.text(out + err)
        copy.close()
        self.report(found)
        return found

    def report(self, found):
        sys.stderr.write(
            "power-cut fs=%(fs)s kind=%(kind)s run=%(run)s journal=%(journal)s "
            "cut=%(cut)d moment_ms=%(moment_ms)d seed=%(seed)d running=%(running)s "
            "torn=%(torn)d temps_after_cut=%(temps_after_cut)d "
            "next_status=%(next_status)d/%(next_status_expected)d "
            "temps_left=%(temps_left)d invalid_after_next=%(invalid)d\n"
            % dict(found, running=found.get("running", "no"), torn=len(found["torn"]),
                   temps_left=len(found["temps_left"]),
                   invalid=len(found["invalid_after_next"])))

    def assertCutsHeld(self, cuts, seed):
        faults, faulty = [], 0
        for f in cuts:
            what = "%s %s cut %d at %d ms, journal %s" % (
                f["kind"], f["run"], f["cut"], f["moment_ms"], f["journal"])
            mine = []
            if f["torn"]:
                mine.append("%d names hold no whole file or not the one reported, such as %s"
                            % (len(f["torn"]), ", ".join("%s (%s)" % t for t in f["torn"][:3])))
            if f["next_status"] != f["next_status_expected"]:
                mine.append("the next run ended with status %d, not %d:\n%s" % (
                    f["next_status"], f["next_status_expected"], f["next_output"][-2000:]))
            if f["temps_left"]:
                mine.append("the next run left %d temporary files, such as %s" % (
                    len(f["temps_left"]),
                    ", ".join(os.path.basename(p) for p in f["temps_left"][:3])))
            if f["invalid_after_next"]:
                mine.append("after the next run %d names are not the new file, such as %s"
                            % (len(f["invalid_after_next"]),
                               ", ".join(f["invalid_after_next"][:3])))
            faulty += bool(mine)
            faults += ["%s: %s" % (what, m) for m in mine]
        self.assertEqual(faults, [], "%d of %d cuts on %s went wrong (seed %d):\n%s" % (
            faulty, len(cuts), self.label(), seed, "\n".join(faults)))

    def test_power_cut_at_a_random_moment_of_a_run(self):
        rng, seed = self.rng()
        spans = self.run_spans()
        sys.stderr.write("uncut runs: fresh %.0f ms, replacing %.0f ms\n"
                         % (spans["fresh"] * 1000, spans["replace"] * 1000))
        cuts = []
        for number in range(CUTS):
            run = ("fresh", "replace")[number % 2]
            cuts.append(self.cut("during", run, rng.uniform(0, spans[run]), seed, number))
        self.assertCutsHeld(cuts, seed)
        # Cuts that all came after the end would have shown nothing of a run.
        self.assertGreaterEqual(2 * sum(f["running"] == "yes" for f in cuts), CUTS,
                                "the runs ended before most cuts (seed %d)" % seed)

    def test_power_cut_seconds_after_a_finished_run(self):
        # Half the cuts come with the journal as the run left it: its renames must
        # be durable by its end, not by the next commit of the journal.
        rng, seed = self.rng()
        cuts = [self.cut("after", ("fresh", "replace")[number % 2],
                         rng.uniform(0, AFTER_LATEST_S), seed, number,
                         force_journal=number // 2 % 2 == 0)
                for number in range(CUTS)]
        self.assertCutsHeld(cuts, seed)


class PowerCutsOnXfs(_PowerCuts, h.KandreloCase):
    FS = "xfs"


class PowerCutsOnExt4(_PowerCuts, h.KandreloCase):
    FS = "ext4"


class PowerCutsInFoldersOnXfs(_PowerCuts, h.KandreloCase):
    FS = "xfs"
    FOLDERS = True


class PowerCutsInFoldersOnExt4(_PowerCuts, h.KandreloCase):
    FS = "ext4"
    FOLDERS = True


class PowerCutsAcrossXfsAndExt4(_PowerCuts, h.KandreloCase):
    FS = "xfs"
    FOLDERS = True
    SECOND_FS = "ext4"


class PowerCutsAcrossExt4AndXfs(_PowerCuts, h.KandreloCase):
    FS = "ext4"
    FOLDERS = True
    SECOND_FS = "xfs"


if __name__ == "__main__":
    unittest.main()
