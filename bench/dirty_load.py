#!/usr/bin/env python3
"""Another program's dirty data on a file system, for the cases that time a flush
beside it: a file rewritten again and again and never flushed.

  python3 bench/dirty_load.py keep FILE MIB
      makes FILE of MIB MiB and keeps its pages dirty until it is stopped (SIGTERM):
      whenever fewer than 95 % of them are dirty (a flush of the file system wrote
      them back), it writes the whole file again.  It writes nothing more while they
      are dirty, so that it takes a core only after a flush.
  python3 bench/dirty_load.py wait LOG MIB
      waits until /proc/meminfo's Dirty: is at least nine tenths of MIB MiB (after a
      sync, the time the keeper takes to write its file again), then adds the Dirty:
      figure in KiB to LOG, one line a call; exits 1 after 60 s without.

The keeper counts its own dirty pages with cachestat(2) (Linux 6.5 and later), else
takes /proc/meminfo's Dirty: for them.
"""

import ctypes
import os
import signal
import sys
import time

CHUNK = 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")
CACHESTAT = 451  # the system call's number on every architecture that has it
POLL_S = 0.05
WAIT_S = 60


class _Range(ctypes.Structure):
    _fields_ = [("off", ctypes.c_uint64), ("len", ctypes.c_uint64)]


class _Stat(ctypes.Structure):
    _fields_ = [("nr_cache", ctypes.c_uint64), ("nr_dirty", ctypes.c_uint64),
                ("nr_writeback", ctypes.c_uint64), ("nr_evicted", ctypes.c_uint64),
                ("nr_recently_evicted", ctypes.c_uint64)]


_libc = ctypes.CDLL(None, use_errno=True)


def dirty_pages(fd):
    """The file's dirty pages by cachestat(2), or None where the system has no such call."""
    stat = _Stat()
    if _libc.syscall(CACHESTAT, fd, ctypes.byref(_Range(0, 0)), ctypes.byref(stat), 0) != 0:
        return None
    return stat.nr_dirty


def meminfo_dirty_kib(text=None):
    """The Dirty: figure of /proc/meminfo (or of text), in KiB."""
    if text is None:
        with open("/proc/meminfo") as f:
            text = f.read()
    for line in text.splitlines():
        if line.startswith("Dirty:"):
            return int(line.split()[1])
    raise ValueError("no Dirty: line in /proc/meminfo")


def write_all(fd, size, block):
    for offset in range(0, size, CHUNK):
        os.pwrite(fd, block, offset)


def keep(path, mib):
    size = mib * CHUNK
    block = os.urandom(CHUNK)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
    pages = size // PAGE
    while True:
        dirty = dirty_pages(fd)
        if dirty is None:
            dirty = meminfo_dirty_kib() * 1024 // PAGE
        if dirty < pages * 0.95:
            write_all(fd, size, block)
        else:
            time.sleep(POLL_S)


def wait(log, mib):
    want = mib * 1024 * 9 // 10
    deadline = time.monotonic() + WAIT_S
    while True:
        got = meminfo_dirty_kib()
        if got >= want:
            with open(log, "a") as f:
                f.write("%d\n" % got)
            return 0
        if time.monotonic() > deadline:
            print("dirty_load.py: Dirty: %d KiB after %d s, not %d" % (got, WAIT_S, want),
                  file=sys.stderr)
            return 1
        time.sleep(0.01)


def main(argv):
    if len(argv) == 3 and argv[0] == "keep":
        keep(argv[1], int(argv[2]))
    elif len(argv) == 3 and argv[0] == "wait":
        return wait(argv[1], int(argv[2]))
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
