"""The FUSE side of faultdisk: serves one image file, disk.img, whose writes can be
made to fail and whose flushes can be held or made to fail, and logs every write
and flush in the order they came.

Run by faultdisk.FaultDisk as a process of its own, with Debian's python3, which
has the binding:

    python3 faultdisk_daemon.py BACKING MOUNTPOINT LOG_FOLDER PARENT_PID

It ends, unmounting, on SIGTERM or SIGINT, on the control channel's "stop", and
once PARENT_PID is no longer its parent (the tests' process died unseen).

The binding is pyfuse3 (Debian 12's python3-pyfuse3, on libfuse3). llfuse is the
same authors' older binding, kept only for old users, and python3-fuse and fusepy
sit on libfuse2 and its path-based interface; pyfuse3 is the one of the four that
its authors still develop, and its requests run as trio tasks, so that a held
flush waits without holding up the reads and writes behind it.

No writeback cache is asked for: each write the loop device makes reaches this
process before the loop device completes it, so the log holds what the device
acknowledged, and a write that fails here fails at the file system above. A loop
device's flush arrives as fsync.

The log, in LOG_FOLDER:
  log.bin   records of RECORD's layout, in the order the requests came:
            kind, sequence number, CLOCK_MONOTONIC ns, offset, length, and where
            the bytes of a write begin in data.bin
  data.bin  the bytes of every write the device took, one after another
  control   the Unix socket of the control channel: one JSON request a line,
            one JSON answer a line
  ready     made once the mount is up and the control channel listens; holds
            RECORD's format, which the reader checks against its own

The kinds: "W" a write taken, "E" a write failed, "S" a flush begun, "F" a flush
done, "X" a flush failed, "M" a mark the test asked for (its text in data.bin).
"""

import errno
import json
import os
import signal
import stat
import struct
import sys
import time

import pyfuse3
import trio

RECORD = struct.Struct("<cxxxxxxxqqqqq")
IMAGE_NAME = b"disk.img"
BLOCK = 4096
PREFIX = 16
ROOT, IMAGE = pyfuse3.ROOT_INODE, pyfuse3.ROOT_INODE + 1


class Disk(pyfuse3.Operations):
    def __init__(self, backing, log_folder):
        super().__init__()
        self.fd = os.open(backing, os.O_RDWR)
        self.size = os.fstat(self.fd).st_size
        self.log = open(os.path.join(log_folder, "log.bin"), "wb")
        self.data = open(os.path.join(log_folder, "data.bin"), "wb")
        self.data_at = 0
        self.seq = 0
        self.fail_ranges = []  # [start, end) byte ranges whose writes fail
        # The first PREFIX bytes of blocks whose writes fail, wherever they land.
        self.fail_blocks = set()
        self.fail_all = False
        self.fail_flushes = False
        self.hold_s = 0.0
        self.later = []  # [flushes still to succeed, control request then made]
        self.counts = {"W": 0, "E": 0, "S": 0, "F": 0, "X": 0, "M": 0}

    # The log.

    def record(self, kind, offset=0, length=0, payload=None):
        at = -1
        if payload is not None:
            at = self.data_at
            self.data.write(payload)
            self.data_at += len(payload)
        self.log.write(RECORD.pack(kind.encode(), self.seq, time.monotonic_ns(),
                                   offset, length, at))
        self.seq += 1
        self.counts[kind] += 1

    def sync_log(self):
        self.data.flush()
        self.log.flush()

    # The file system: a root folder holding disk.img.

    def attrs(self, inode):
        a = pyfuse3.EntryAttributes()
        a.st_ino = inode
        if inode == ROOT:
            a.st_mode = stat.S_IFDIR | 0o755
            a.st_nlink = 2
        else:
            a.st_mode = stat.S_IFREG | 0o600
            a.st_nlink = 1
            a.st_size = self.size
            a.st_blocks = (self.size + 511) // 512
        a.st_blksize = 4096
        now = time.time_ns()
        a.st_atime_ns = a.st_mtime_ns = a.st_ctime_ns = now
        a.attr_timeout = a.entry_timeout = 3600
        return a

    async def getattr(self, inode, ctx=None):
        if inode not in (ROOT, IMAGE):
            raise pyfuse3.FUSEError(errno.ENOENT)
        return self.attrs(inode)

    async def setattr(self, inode, attr, fields, fh, ctx):
        # The image keeps its size: a disk does not grow.
        if fields.update_size and attr.st_size != self.size:
            raise pyfuse3.FUSEError(errno.EPERM)
        return self.attrs(inode)

    async def lookup(self, parent_inode, name, ctx=None):
        if parent_inode == ROOT and name == IMAGE_NAME:
            return self.attrs(IMAGE)
        raise pyfuse3.FUSEError(errno.ENOENT)

    async def opendir(self, inode, ctx):
        if inode != ROOT:
            raise pyfuse3.FUSEError(errno.ENOTDIR)
        return inode

    async def readdir(self, fh, start_id, token):
        if start_id < 1:
            pyfuse3.readdir_reply(token, IMAGE_NAME, self.attrs(IMAGE), 1)

    async def releasedir(self, fh):
        pass

    async def open(self, inode, flags, ctx):
        if inode != IMAGE:
            raise pyfuse3.FUSEError(errno.EISDIR)
        # The kernel's cache of the image goes at each open, so that a loop device set
        # up anew reads what the log says the device holds.
        return pyfuse3.FileInfo(fh=inode, direct_io=False, keep_cache=False)

    async def read(self, fh, off, size):
        return os.pread(self.fd, min(size, max(0, self.size - off)), off)

    async def write(self, fh, off, buf):
        # No await in here: a write and its record are one step among the tasks.
        end = off + len(buf)
        if end > self.size:
            raise pyfuse3.FUSEError(errno.ENOSPC)
        failing = self.fail_all or any(s < end and off < e for s, e in self.fail_ranges)
        if not failing and self.fail_blocks:
            first = (BLOCK - off % BLOCK) % BLOCK
            failing = any(bytes(buf[i:i + PREFIX]) in self.fail_blocks
                          for i in range(first, len(buf) - PREFIX + 1, BLOCK))
        if failing:
            self.record("E", off, len(buf))
            raise pyfuse3.FUSEError(errno.EIO)
        os.pwrite(self.fd, buf, off)
        self.record("W", off, len(buf), buf)
        return len(buf)

    async def fsync(self, fh, datasync):
        if self.fail_flushes:
            self.record("X")
            self.sync_log()
            raise pyfuse3.FUSEError(errno.EIO)
        self.record("S")
        if self.hold_s > 0:
            await trio.sleep(self.hold_s)
        # The image itself need not reach this machine's disk: the log says what a
        # crash keeps, and the test rebuilds that.
        self.record("F")
        self.sync_log()
        for pending in list(self.later):
            pending[0] -= 1
            if pending[0] <= 0:
                self.later.remove(pending)
                self.command(pending[1])

    async def flush(self, fh):
        pass

    async def release(self, fh):
        pass

    async def statfs(self, ctx):
        s = pyfuse3.StatvfsData()
        s.f_bsize = s.f_frsize = 4096
        s.f_blocks = self.size // 4096
        s.f_namemax = 255
        return s

    # The control channel.

    def command(self, req):
        op = req.get("op")
        if op == "ping":
            pass
        elif op == "fail_writes":
            if req.get("all"):
                self.fail_all = True
            self.fail_ranges.extend((int(s), int(e)) for s, e in req.get("ranges", ()))
            self.fail_blocks.update(bytes.fromhex(b)[:PREFIX] for b in req.get("blocks", ()))
        elif op == "fail_flushes":
            self.fail_flushes = True
        elif op == "heal":
            self.fail_ranges, self.fail_all, self.fail_flushes = [], False, False
            self.fail_blocks = set()
            self.later = []
        elif op == "hold_flushes":
            self.hold_s = max(0.0, float(req["ms"]) / 1000.0)
        elif op == "later":
            self.later.append([int(req["flushes"]), req["then"]])
        elif op == "mark":
            self.record("M", payload=str(req.get("text", "")).encode())
        elif op == "stop":
            pyfuse3.terminate()
        elif op != "checkpoint":
            return {"ok": False, "error": "unknown op %r" % op}
        self.sync_log()
        return {"ok": True, "seq": self.seq, "counts": self.counts,
                "now_ns": time.monotonic_ns()}


async def serve_control(disk, path, task_status=trio.TASK_STATUS_IGNORED):
    listener = trio.socket.socket(trio.socket.AF_UNIX, trio.socket.SOCK_STREAM)
    await listener.bind(path)
    listener.listen(16)
    task_status.started()
    async with trio.open_nursery() as nursery:
        while True:
            conn, _ = await listener.accept()
            nursery.start_soon(answer, disk, conn)


async def answer(disk, conn):
    # A caller that goes away, or sends nonsense, costs its own answer only.
    with conn, trio.move_on_after(10):
        try:
            got = b""
            while not got.endswith(b"\n"):
                chunk = await conn.recv(65536)
                if not chunk:
                    break
                got += chunk
            try:
                reply = disk.command(json.loads(got.decode()))
            except Exception as e:  # noqa: BLE001 -- the answer says what went wrong
                reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            out = json.dumps(reply).encode() + b"\n"
            while out:
                out = out[await conn.send(out):]
        except OSError:
            pass


async def serve_signals():
    with trio.open_signal_receiver(signal.SIGTERM, signal.SIGINT) as signals:
        async for _ in signals:
            pyfuse3.terminate()
            return


async def watch_parent(parent):
    while os.getppid() == parent:
        await trio.sleep(1)
    pyfuse3.terminate()


async def serve(disk, log_folder, parent):
    async with trio.open_nursery() as nursery:
        await nursery.start(serve_control, disk, os.path.join(log_folder, "control"))
        nursery.start_soon(serve_signals)
        nursery.start_soon(watch_parent, parent)
        with open(os.path.join(log_folder, "ready"), "w") as f:
            f.write(RECORD.format)
        await pyfuse3.main(min_tasks=4, max_tasks=64)
        nursery.cancel_scope.cancel()


def main():
    backing, mountpoint, log_folder, parent = sys.argv[1:5]
    disk = Disk(backing, log_folder)
    options = set(pyfuse3.default_options)
    options.add("fsname=kandrelo-faultdisk")
    pyfuse3.init(disk, mountpoint, options)
    try:
        trio.run(serve, disk, log_folder, int(parent))
    finally:
        disk.sync_log()
        pyfuse3.close(unmount=True)


if __name__ == "__main__":
    main()
