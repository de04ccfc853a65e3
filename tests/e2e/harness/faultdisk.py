"""A disk that fails and forgets: a file system on a loop device whose image is
served by a small FUSE process of the tests' own (faultdisk_daemon.py), which can
fail writes with EIO, fail or hold flushes, and logs every write and flush in the
order the device took them.

From the log a test rebuilds the image as a power cut would have left it: the
image as made, plus every write taken before a chosen flush began, plus any of the
writes after it that a disk's cache may have written too. A rebuilt image is
mounted on a loop device of its own (which replays its journal, on the copy) to
look at.

    disk = FaultDisk("xfs")           # made, mounted at disk.mountpoint
    disk.fail_writes(from_now=True)   # or ranges=[(start, end)], or carrying=[block]
    disk.fail_flushes(); disk.heal(); disk.hold_flushes(5)
    points = disk.flush_points()      # [Flush(k, seq, start_ns, end_ns, ok), ...]
    image = disk.rebuild(k, extra_writes=disk.writes_after(k)[:3])
    with disk.inspect(image) as fs:   # fs.mountpoint
        ...
    disk.close()

The log's times are CLOCK_MONOTONIC, time.monotonic_ns() in the tests' process.

Every mount, loop device, process and file a FaultDisk makes goes when it is
closed, and those still open when the tests' process ends go then (as loopfs's
do), and every wait on a tool or the FUSE process is bounded.
"""

import atexit
import bisect
import collections
import contextlib
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from .loopfs import LoopFs, _image_parent, _tool, loopfs_unavailable, remove_image_folder

DAEMON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "faultdisk_daemon.py")

# faultdisk_daemon.RECORD; the daemon writes its format into its ready file, and a
# disk whose daemon disagrees is refused.
RECORD = struct.Struct("<cxxxxxxxqqqqq")

BLOCK = 4096

# No discards or lazy zeroing: neither reaches the log (the FUSE side has no
# fallocate), so every byte the file system relies on is a logged write. ext4 gets
# 4 KiB blocks, which it would not choose at this size, so that each block of a
# file sits on a 4 KiB boundary of the image.
MKFS = {
    "xfs": ("mkfs.xfs", "-q", "-f", "-K"),
    "ext4": ("mkfs.ext4", "-q", "-F", "-b", "4096",
             "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0"),
}

# XFS refuses a file system smaller than 300 MiB.
IMAGE_MIB = 400
# The memory that the images, sparse, and the log may take.
STORE_MIB = 3072

# Bounds of the waits: a tool, the FUSE process coming up or going, one request, a
# loop device let go by the file system on it.
TOOL_S = 120
START_S = 20
REQUEST_S = 10
RELEASE_S = 30


class Write(collections.namedtuple("Write", "seq t_ns offset length at")):
    """A write the device took: its place in the log, when (ns), where in the image,
    and where its bytes begin in the log's data file."""
    __slots__ = ()

    @property
    def end(self):
        return self.offset + self.length

    def pieces(self, size=BLOCK):
        """The write cut on the image's boundaries of size bytes, as a disk may keep
        some sectors of a write and not others."""
        out, at = [], self.offset
        while at < self.end:
            stop = min(self.end, (at // size + 1) * size)
            out.append(Write(self.seq, self.t_ns, at, stop - at, self.at + (at - self.offset)))
            at = stop
        return out


FailedWrite = collections.namedtuple("FailedWrite", "seq t_ns offset length")


class Flush(collections.namedtuple("Flush", "k seq start_ns end_ns ok")):
    """The k-th flush the device was asked for: its place in the log, when it began
    and ended (ns; None while it is held), and whether it succeeded (None while held)."""
    __slots__ = ()


_open = set()
_mount_lock = threading.Lock()


def _bounded(args, timeout=TOOL_S, ok=(0,)):
    """Runs a system tool; returns its stdout text. Raises RuntimeError on a status
    not in ok, or when it does not end in time: then it is killed, and left behind
    after a few seconds more should the kill not take (a process stuck in the kernel),
    so that no wait here is unbounded."""
    tool = _tool(args[0]) or args[0]
    try:
        proc = subprocess.Popen([tool] + list(args[1:]), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        raise RuntimeError("%s: %s" % (" ".join(args), e))
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        try:
            proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        raise RuntimeError("%s did not end within %d s" % (" ".join(args), timeout))
    if proc.returncode not in ok:
        raise RuntimeError("%s failed with status %d: %s" % (
            " ".join(args), proc.returncode, err.decode(errors="replace").strip()))
    return out.decode(errors="replace")


_state = {}


def _python_with_binding():
    """An interpreter that has pyfuse3 and trio (this one, or Debian's), or None."""
    if "python" not in _state:
        _state["python"] = None
        for python in (sys.executable, "/usr/bin/python3"):
            try:
                r = subprocess.run([python, "-c", "import pyfuse3, trio"],
                                   capture_output=True, timeout=30)
            except (OSError, subprocess.SubprocessError):
                continue
            if r.returncode == 0:
                _state["python"] = python
                break
    return _state["python"]


def faultdisk_unavailable(fs_type):
    """Why a FaultDisk of fs_type cannot be made here, or None when it can: the
    first call makes a small one, to see."""
    reason = loopfs_unavailable(fs_type)
    if reason:
        return reason
    for tool in ({"xfs": "xfs_db", "ext4": "e2fsck"}[fs_type], "cp"):
        if _tool(tool) is None:
            return "%s not found (scripts/deps.sh --tests installs it)" % tool
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse: FUSE is not available"
    try:
        with open("/proc/filesystems") as f:
            if not any(line.split()[-1:] == ["fuse"] for line in f):
                return "the kernel has no FUSE file system"
    except OSError as e:
        return "cannot read /proc/filesystems: %s" % e
    if _python_with_binding() is None:
        return ("no python3 with pyfuse3 and trio (Debian's python3-pyfuse3; "
                "scripts/deps.sh --tests installs it)")
    if "probe" not in _state:
        _state["probe"] = None
        try:
            FaultDisk(fs_type, _probe=True).close()
        except Exception as e:  # noqa: BLE001 -- the reason is the answer
            _state["probe"] = "a FUSE-served image on a loop device cannot be set up: %s" % e
    return _state["probe"]


class FaultDisk:
    """A file system of fs_type on a loop device over an image that a FUSE process
    of its own serves, fails and logs; made, mkfs'd and mounted at mountpoint."""

    BLOCK = BLOCK  # the file system's block size, on whose boundaries files lie

    def __init__(self, fs_type, size_mib=IMAGE_MIB, _probe=False):
        self.fs_type = fs_type
        self.folder = tempfile.mkdtemp(prefix="kandrelo-e2e-faultdisk-", dir=_image_parent())
        # The images and the log, in memory of their own.
        self.store = os.path.join(self.folder, "store")
        self.backing = os.path.join(self.store, "backing.img")
        self.base = os.path.join(self.store, "base.img")
        self.fuse = os.path.join(self.folder, "fuse")
        self.logs = os.path.join(self.store, "log")
        self.image = os.path.join(self.fuse, "disk.img")
        self.device = None
        self.mountpoint = None
        self.daemon = None
        self._fuse_dev = None
        self._parsed = 0
        self._writes, self._failed, self._flushes, self._open_flushes = [], [], [], []
        self._cursor = None  # the image rebuilt so far, and how many writes it has
        self._cursor_writes = 0
        self._rebuilt = 0
        self._rebuild_lock = threading.Lock()
        _open.add(self)
        try:
            # In memory, so that neither the image nor the log ever waits to be
            # written to the machine's disk: pages waiting there are what a run on
            # the disk above may wait for in a flush, and may take into account.
            os.mkdir(self.store)
            _bounded(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % STORE_MIB,
                      "kandrelo-faultdisk", self.store])
            with open(self.backing, "wb") as f:
                f.truncate((1 if _probe else size_mib) << 20)
            if not _probe:
                _bounded(list(MKFS[fs_type]) + [self.backing])
            _bounded(["cp", "--sparse=always", self.backing, self.base])
            self._start_daemon()
            self.attach()
            if not _probe:
                self.mount()
        except BaseException:
            try:
                self.close()
            except RuntimeError:
                pass  # the error that stopped the making is the one to see
            raise

    # The FUSE process and its control channel.

    def _start_daemon(self):
        os.mkdir(self.fuse)
        os.mkdir(self.logs)
        self._daemon_log = open(os.path.join(self.folder, "daemon.log"), "wb")
        # A session of its own: a Ctrl-C meant for the tests must not take the disk
        # away from under a mounted file system; close() ends it in order.
        self.daemon = subprocess.Popen(
            [_python_with_binding(), DAEMON, self.backing, self.fuse, self.logs,
             str(os.getpid())],
            stdin=subprocess.DEVNULL, stdout=self._daemon_log, stderr=subprocess.STDOUT,
            start_new_session=True)
        ready = os.path.join(self.logs, "ready")
        deadline = time.monotonic() + START_S
        while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
            if self.daemon.poll() is not None:
                raise RuntimeError("the FUSE process ended with status %d: %s"
                                   % (self.daemon.returncode, self.daemon_output()))
            if time.monotonic() > deadline:
                raise RuntimeError("the FUSE process was not up within %d s: %s"
                                   % (START_S, self.daemon_output()))
            time.sleep(0.02)
        with open(ready) as f:
            if f.read() != RECORD.format:
                raise RuntimeError("the FUSE process logs records of another layout")
        self._fuse_dev = os.stat(self.fuse).st_dev
        self._request("ping")

    def daemon_output(self):
        """What the FUSE process printed (its errors), for a failure's message."""
        try:
            with open(os.path.join(self.folder, "daemon.log"), "rb") as f:
                return f.read()[-4000:].decode(errors="replace")
        except OSError:
            return ""

    def _request(self, op, **args):
        args["op"] = op
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(REQUEST_S)
            try:
                s.connect(os.path.join(self.logs, "control"))
                s.sendall(json.dumps(args).encode() + b"\n")
                got = b""
                while not got.endswith(b"\n"):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except OSError as e:
                raise RuntimeError("the FUSE process did not answer %r: %s; it printed: %s"
                                   % (op, e, self.daemon_output()))
        reply = json.loads(got.decode() or "{}")
        if not reply.get("ok"):
            raise RuntimeError("the FUSE process refused %r: %s" % (op, reply.get("error")))
        return reply

    def _now_or_later(self, after_flushes, op, **args):
        if after_flushes:
            args["op"] = op
            self._request("later", flushes=after_flushes, then=args)
        else:
            self._request(op, **args)

    def fail_writes(self, ranges=(), from_now=False, carrying=(), after_flushes=0):
        """From now on, writes fail with EIO: every one (from_now); those that touch
        any of ranges, [start, end) byte offsets of the image; and those that carry
        any of the blocks carrying (bytes, 16 or more: a block's beginning) at a block
        boundary of the image, for data whose place is known only once it is written.
        Adds to what fails already. With after_flushes, only once that many more
        flushes have succeeded: a moment the file system's own pace sets."""
        self._now_or_later(after_flushes, "fail_writes", all=bool(from_now),
                           ranges=[list(r) for r in ranges],
                           blocks=[b[:16].hex() for b in carrying])

    def fail_flushes(self, after_flushes=0):
        """From now on (or once after_flushes more have succeeded), every flush fails
        with EIO."""
        self._now_or_later(after_flushes, "fail_flushes")

    def heal(self):
        """Writes and flushes succeed again, flushes are no longer held, and no fault
        waits for its flushes any more."""
        self._request("heal")
        self._request("hold_flushes", ms=0)

    def hold_flushes(self, ms):
        """Each flush from now on takes ms milliseconds before it is done, as a real
        disk's would; the reads and writes meanwhile go on."""
        self._request("hold_flushes", ms=ms)

    def mark(self, text=""):
        """Puts a mark into the log; returns when, on the log's clock (ns)."""
        return self._request("mark", text=text)["now_ns"]

    # The log.

    def _read_log(self):
        self._request("checkpoint")
        with open(os.path.join(self.logs, "log.bin"), "rb") as f:
            f.seek(self._parsed)
            data = f.read()
        whole = len(data) - len(data) % RECORD.size
        for kind, seq, t, offset, length, at in RECORD.iter_unpack(data[:whole]):
            if kind == b"W":
                self._writes.append(Write(seq, t, offset, length, at))
            elif kind == b"E":
                self._failed.append(FailedWrite(seq, t, offset, length))
            elif kind == b"S":
                self._open_flushes.append(len(self._flushes))
                self._flushes.append(Flush(len(self._flushes), seq, t, None, None))
            elif kind == b"F":
                # Flushes held at once end in the order they began.
                k = self._open_flushes.pop(0)
                self._flushes[k] = self._flushes[k]._replace(end_ns=t, ok=True)
            elif kind == b"X":
                self._flushes.append(Flush(len(self._flushes), seq, t, t, False))
        self._parsed += whole

    def writes(self):
        """Every write the device took so far, in order."""
        self._read_log()
        return list(self._writes)

    def failed_writes(self):
        """Every write the device failed so far, in order."""
        self._read_log()
        return list(self._failed)

    def flush_points(self):
        """Every flush the device was asked for so far, in order; k is the index."""
        self._read_log()
        return list(self._flushes)

    def writes_after(self, k):
        """The writes taken after flush k began and before the next one did: those a
        disk's cache may or may not have written when the power went after flush k."""
        self._read_log()
        start = self._flushes[k].seq
        stop = self._flushes[k + 1].seq if k + 1 < len(self._flushes) else float("inf")
        return [w for w in self._writes if start < w.seq < stop]

    def data_of(self, write):
        """The bytes of a write (or of a piece of one)."""
        with open(os.path.join(self.logs, "data.bin"), "rb") as f:
            f.seek(write.at)
            return f.read(write.length)

    # Images as a power cut would have left them.

    def _apply(self, image_fd, writes, data_fd):
        for w in writes:
            os.pwrite(image_fd, os.pread(data_fd, w.length, w.at), w.offset)

    def rebuild(self, k=None, extra_writes=()):
        """A new image file: the image as made, every write taken before flush k began
        (all of them where k is None), and then extra_writes (writes or their pieces).
        It is removed by inspect(), or with the disk; it takes memory meanwhile."""
        self._read_log()
        if k is None:
            upto = len(self._writes)
        else:
            upto = bisect.bisect_left([w.seq for w in self._writes], self._flushes[k].seq)
        data = os.open(os.path.join(self.logs, "data.bin"), os.O_RDONLY)
        try:
            with self._rebuild_lock:
                # Rebuilt in order, each image starts from the one before.
                if self._cursor is None or self._cursor_writes > upto:
                    self._cursor = os.path.join(self.store, "cursor.img")
                    _bounded(["cp", "--sparse=always", self.base, self._cursor])
                    self._cursor_writes = 0
                fd = os.open(self._cursor, os.O_WRONLY)
                try:
                    self._apply(fd, self._writes[self._cursor_writes:upto], data)
                finally:
                    os.close(fd)
                self._cursor_writes = upto
                self._rebuilt += 1
                out = os.path.join(self.store, "rebuilt-%d.img" % self._rebuilt)
                _bounded(["cp", "--sparse=always", self._cursor, out])
            if extra_writes:
                fd = os.open(out, os.O_WRONLY)
                try:
                    self._apply(fd, sorted(extra_writes, key=lambda w: w.seq), data)
                finally:
                    os.close(fd)
        finally:
            os.close(data)
        return out

    @contextlib.contextmanager
    def inspect(self, image):
        """Mounts the rebuilt image on a loop device of its own, replaying its journal
        as after a power cut (on this copy only); yields the LoopFs, mounted at its
        mountpoint. The image goes afterwards."""
        fs = LoopFs(self.fs_type, image)
        try:
            with _mount_lock:
                fs.mount()
            yield fs
        finally:
            fs.close()

    def _log_range(self):
        """Where XFS's internal log lies in the image, in bytes; None on ext4, whose
        journal mkfs writes whole."""
        if self.fs_type != "xfs":
            return None
        got = {}
        out = _bounded(["xfs_db", "-r", "-c", "sb 0", "-c",
                        "print logstart logblocks blocksize agblocks agblklog", self.base])
        for line in out.splitlines():
            key, _, value = line.partition("=")
            got[key.strip()] = int(value.strip())
        ag, block = got["logstart"] >> got["agblklog"], got["logstart"] & (
            (1 << got["agblklog"]) - 1)
        start = (ag * got["agblocks"] + block) * got["blocksize"]
        return start, start + got["logblocks"] * got["blocksize"]

    def unused_ranges(self):
        """The byte ranges of the image that mkfs left unwritten and that are no
        journal's: free space, where files and the metadata made for them go."""
        journal = self._log_range()
        return [piece for r in self._holes() for piece in _without(r, journal)]

    def _holes(self):
        ranges = []
        fd = os.open(self.base, os.O_RDONLY)
        try:
            size, at = os.fstat(fd).st_size, 0
            while at < size:
                try:
                    data = os.lseek(fd, at, os.SEEK_DATA)
                except OSError:
                    data = size
                if data > at:
                    ranges.append((at, data))
                if data >= size:
                    break
                at = os.lseek(fd, data, os.SEEK_HOLE)
        finally:
            os.close(fd)
        return ranges

    # The file system on it.

    def attach(self):
        """Sets a new loop device up on the FUSE-served image, without direct I/O, so
        that its flushes reach the FUSE process as fsync."""
        self.device = _bounded(["losetup", "--find", "--show", "--direct-io=off",
                                self.image]).strip()

    def mount(self):
        self.mountpoint = os.path.join(self.folder, "mnt")
        os.makedirs(self.mountpoint, exist_ok=True)
        options = ["-o", "nouuid"] if self.fs_type == "xfs" else []
        _bounded(["mount", "-t", self.fs_type] + options + [self.device, self.mountpoint])
        if self.fs_type == "xfs":
            # XFS retries a failed metadata write for ever by default, holding up
            # every later change once the log is full; a disk told to fail stays
            # failing, so the file system is to shut down at the first one.
            knob = "/sys/fs/xfs/%s/error/metadata/EIO/max_retries" % os.path.basename(
                self.device)
            if os.path.exists(knob):
                with open(knob, "w") as f:
                    f.write("0")

    def shutdown(self):
        """Shuts the XFS file system down at once, its log not flushed: every later
        call on it fails, as after a disk went away."""
        _bounded(["xfs_io", "-x", "-c", "shutdown", self.mountpoint])

    def unmount(self):
        """Unmounts the file system and detaches its loop device. A mount still busy
        after a while is detached lazily and reported as an error."""
        busy = None
        if self.mountpoint is not None:
            deadline = time.monotonic() + 10
            while True:
                try:
                    _bounded(["umount", self.mountpoint], timeout=60)
                    break
                except RuntimeError as e:
                    if time.monotonic() > deadline:
                        busy = e
                        try:
                            _bounded(["umount", "--lazy", self.mountpoint], timeout=30)
                        except RuntimeError:
                            pass
                        break
                    time.sleep(0.1)
            self.mountpoint = None
        if self.device is not None:
            device, self.device = self.device, None
            _bounded(["losetup", "--detach", device], timeout=60)
            self._await_release(device)
        if busy is not None:
            raise RuntimeError("still busy, detached lazily: %s" % busy)

    def _await_release(self, device):
        # A run's mount namespace may hold the file system a moment longer than the
        # unmount here, and it writes its last blocks as it goes: the device is
        # detached only then. Until it is, no other may be set up on the image, and
        # the log is not yet whole.
        backing = "/sys/block/%s/loop/backing_file" % os.path.basename(device)
        deadline = time.monotonic() + RELEASE_S
        while True:
            try:
                with open(backing) as f:
                    held = f.read().strip() == self.image
            except OSError:
                held = False
            if not held:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("%s still holds the image %d s after its detach"
                                   % (device, RELEASE_S))
            time.sleep(0.02)

    def remount(self):
        """Unmounts, and mounts the file system again from what the device holds, on
        a new loop device (so that no cache of the old one is read), replaying its
        journal; ext4 is checked and repaired first, as after an aborted journal."""
        self.unmount()
        self.attach()
        if self.fs_type == "ext4":
            # 1: errors were fixed; 2: the same, where a reboot would be asked for.
            _bounded(["e2fsck", "-f", "-y", self.device], ok=(0, 1, 2))
        self.mount()

    def close(self):
        """Unmounts and detaches, ends the FUSE process and removes every file; again
        does nothing."""
        if self not in _open:
            return
        _open.discard(self)
        errors = []
        if self.daemon is not None and self.daemon.poll() is None:
            try:
                self.heal()
            except RuntimeError as e:
                errors.append(e)
        try:
            self.unmount()
        except RuntimeError as e:
            errors.append(e)
        self._stop_daemon()
        self._daemon_log_close()
        if os.path.ismount(self.store):
            # With any rebuilt image still mounted from it.
            remove_image_folder(self.store)
            try:
                _bounded(["umount", self.store], timeout=60)
            except RuntimeError as e:
                errors.append(e)
                try:
                    _bounded(["umount", "--lazy", self.store], timeout=30)
                except RuntimeError:
                    pass
        remove_image_folder(self.folder)
        if errors:
            raise RuntimeError("; ".join(str(e) for e in errors))

    def _stop_daemon(self):
        if self.daemon is not None and self.daemon.poll() is None:
            try:
                self._request("stop")
            except RuntimeError:
                pass
            for sig in (None, signal.SIGTERM, signal.SIGKILL):
                if sig is not None and self.daemon.poll() is None:
                    self.daemon.send_signal(sig)
                try:
                    self.daemon.wait(timeout=10 if sig is None else 5)
                    break
                except subprocess.TimeoutExpired:
                    continue
        if os.path.ismount(self.fuse):
            # The process is gone but the kernel still has the mount: its connection
            # is cut, so that nothing waits on it, and the mount taken away.
            if self._fuse_dev is not None:
                abort = "/sys/fs/fuse/connections/%d/abort" % os.minor(self._fuse_dev)
                try:
                    with open(abort, "w") as f:
                        f.write("1")
                except OSError:
                    pass
            try:
                _bounded(["umount", "--lazy", self.fuse], timeout=30)
            except RuntimeError:
                pass

    def _daemon_log_close(self):
        log = getattr(self, "_daemon_log", None)
        if log is not None:
            log.close()


def _without(r, cut):
    """The parts of range r outside range cut (None: all of r)."""
    if cut is None or cut[1] <= r[0] or r[1] <= cut[0]:
        return [r]
    return [p for p in ((r[0], cut[0]), (cut[1], r[1])) if p[0] < p[1]]


def _close_all():
    for disk in list(_open):
        try:
            disk.close()
        except Exception:  # noqa: BLE001 -- the others must still go
            pass


atexit.register(_close_all)
