"""What the cases run against: the trees on disk, their server, the relays, and
the file systems of the run's own that some cases run on.

Everything listens on 127.0.0.1 only.  The server is the end-to-end harness's
nginx (tests/e2e/harness), configured here for throughput: sendfile, long
keep-alive, HTTP/2 over TLS under a certificate of the run's own.  The loop
devices are the harness's too (harness/loopfs.py).
"""

import atexit
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

from cases import FILE_SYSTEMS, TREES

BENCH = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

from harness import loopfs  # noqa: E402
from harness.nginx import NGINX_BIN, NginxBase  # noqa: E402
from harness.ports import free_port, wait_listening  # noqa: E402

CHUNK = 1 << 20


def value(params, v):
    """A number, or the parameter it names."""
    return params[v] if isinstance(v, str) else v


class Trees:
    """The trees of one run under root: root/trees/NAME holds the files and
    their md5sums.md5, root/damaged/NAME the damaged versions of a tree's
    every damaged_every-th file, root/www/dl/NAME what the server shows."""

    def __init__(self, root, params):
        self.root = root
        self.params = params
        self.www = os.path.join(root, "www")
        self.built = {}  # name: [(name, size)] in the manifest's order
        self.missing = {}  # name: how many of its entries are nowhere (see cases.Files)

    def path(self, name):
        return os.path.join(self.root, "trees", name)

    def build(self, name):
        """Makes the tree (and those it rests on) once; returns its entries."""
        if name in self.built:
            return self.built[name]
        tree = TREES[name]
        top = self.path(name)
        os.makedirs(top)
        entries, manifest = [], []
        for other in tree.include:
            self.build(other)
            self._link_from(other, top, entries, manifest)
        if tree.prefix_of:
            self.build(tree.prefix_of)
            self._link_from(tree.prefix_of, top, entries, manifest,
                            value(self.params, tree.count))
        missing = 0
        for files in tree.files:
            size = value(self.params, files.size) * files.unit
            count = value(self.params, files.count)
            lost = value(self.params, files.missing)
            folders = max(1, value(self.params, files.folders))
            for i in range(count):
                fname = files.name.format(i, folder=i % folders)
                if (i + 1) * lost // count > i * lost // count:
                    manifest.append((hashlib.md5(os.urandom(16)).hexdigest(), fname))
                    missing += 1
                elif size == 0 and tree.serve != "files":
                    manifest.append((EMPTY_MD5, fname))
                    entries.append((fname, size))
                else:
                    manifest.append((_write_random(os.path.join(top, fname), size), fname))
                    entries.append((fname, size))
        with open(os.path.join(top, "md5sums.md5"), "w") as f:
            f.writelines("%s  %s\n" % line for line in manifest)
        served = os.path.join(self.www, "dl", name)
        os.makedirs(served)
        shutil.copy(os.path.join(top, "md5sums.md5"), served)
        if tree.serve == "files":
            link_files(top, served, [e[0] for e in entries])
        self.built[name] = entries
        self.missing[name] = missing
        return entries

    def _link_from(self, other, top, entries, manifest, count=None):
        with open(os.path.join(self.path(other), "md5sums.md5")) as f:
            lines = [line.rstrip("\n").split("  ", 1) for line in f][:count]
        link_files(self.path(other), top, [n for _, n in lines])
        manifest.extend(tuple(line) for line in lines)
        entries.extend(self.built[other][:len(lines)])

    def damaged(self, name):
        """The damaged versions of a tree's files, made once: (folder, how many)."""
        folder = os.path.join(self.root, "damaged", name)
        if not os.path.isdir(folder):
            os.makedirs(folder)
            every = self.params["damaged_every"]
            for i, (fname, size) in enumerate(self.build(name)):
                if i % every == 0:
                    _write_random(os.path.join(folder, fname), size)
        return folder, len(os.listdir(folder))

    def size(self, name):
        return sum(size for _, size in self.build(name))


# An empty file of a tree that is not served is made only where a case places it (see
# place): a million of them would otherwise cost a million inodes more in the tree.
EMPTY_MD5 = hashlib.md5(b"").hexdigest()


def _write_random(path, size):
    """Writes size random bytes to path; returns their MD5 in hex."""
    digest = hashlib.md5()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            data = os.urandom(min(left, CHUNK))
            digest.update(data)
            f.write(data)
            left -= len(data)
    return digest.hexdigest()


def link_files(src, dst, names):
    """Hard links of src/NAME in dst, for each name."""
    for n in names:
        if "/" in n:
            os.makedirs(os.path.dirname(os.path.join(dst, n)), exist_ok=True)
        os.link(os.path.join(src, n), os.path.join(dst, n))


def place(trees, name, state, folder):
    """Sets folder up for a case's state: the files present (linked: nothing
    writes them; copied onto another file system), real copies to be damaged,
    or nothing at all."""
    os.makedirs(folder)
    if state == "fresh":
        return
    top = trees.path(name)
    entries = trees.build(name)
    names = [n for n, size in entries if size or TREES[name].serve == "files"]
    if state == "present" and os.stat(top).st_dev == os.stat(folder).st_dev:
        link_files(top, folder, names)
    else:
        for n in names:
            os.makedirs(os.path.dirname(os.path.join(folder, n)), exist_ok=True)
            shutil.copyfile(os.path.join(top, n), os.path.join(folder, n))
    if len(names) < len(entries):
        make_empty(folder, [n for n, size in entries if not size])
    # A copy: a run writes its own fetched list in place of this one.
    shutil.copy(os.path.join(top, "md5sums.md5"), folder)


def make_empty(folder, names):
    """An empty file folder/NAME for each name, its folders made once each."""
    made = set()
    for n in names:
        path = os.path.join(folder, n)
        parent = os.path.dirname(path)
        if parent not in made:
            os.makedirs(parent, exist_ok=True)
            made.add(parent)
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))


def write_lists(url, manifest, stem):
    """stem.curl (url and output pairs, for curl -K) and stem.urls (one URL a
    line, for -i), the checksum list first, as kandrelo fetches it first."""
    with open(manifest) as f:
        names = ["md5sums.md5"] + [line.rstrip("\n").split("  ", 1)[1] for line in f]
    with open(stem + ".curl", "w") as f:
        f.writelines('url = "%s%s"\noutput = "%s"\n' % (url, n, n) for n in names)
    with open(stem + ".urls", "w") as f:
        f.writelines("%s%s\n" % (url, n) for n in names)
    return stem + ".curl", stem + ".urls"


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1: (certificate, key)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=kandrelo bench", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class BenchNginx(NginxBase):
    """root over plain HTTP and over HTTP/2 with TLS, keep-alive for a whole
    run; only the TLS server logs, in the format the timeline reads."""

    LOG_FORMAT = "'$msec $request_time $connection $server_protocol $request_uri'"

    def __init__(self, root, cert, key):
        super().__init__("kandrelo-bench-nginx-")
        self.root, self.cert, self.key = root, cert, key
        self.port, self.tls_port = free_port(), free_port()

    def listen_ports(self):
        return (self.port, self.tls_port)

    def _config(self):
        return self._http_head(256, self.LOG_FORMAT) + (
            "    sendfile on; tcp_nopush on; autoindex on;\n"
            "    keepalive_timeout 300s; keepalive_requests 1000000;\n"
            # Each 404 of the entries that are listed but nowhere would log a line.
            "    server { listen 127.0.0.1:%(port)d; root %(root)s; access_log off;\n"
            "             log_not_found off; }\n"
            "    server { listen 127.0.0.1:%(tls)d ssl http2; root %(root)s;\n"
            "             ssl_certificate %(cert)s; ssl_certificate_key %(key)s; }\n"
            "}\n") % {"port": self.port, "tls": self.tls_port, "root": self.root,
                      "cert": self.cert, "key": self.key}

    @staticmethod
    def version():
        out = subprocess.run([NGINX_BIN, "-v"], capture_output=True, text=True).stderr
        return out.strip().split("/", 1)[-1]


class Relay:
    """bench/relay.py in front of target_port: delay_ms each way."""

    def __init__(self, target_port, delay_ms):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(BENCH, "relay.py"), str(self.port),
             str(target_port), str(delay_ms)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening(self.port, alive=lambda: self.proc.poll() is None):
            self.stop()
            raise RuntimeError("the relay in front of port %d did not start" % target_port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()


# Room for what the durable cases leave at once: two copies of the large file
# (one a binary) and the temporary file of a third.
FS_MIB = 4096


def fs_unavailable(kind, root=None, disk_parent=None):
    """Why a file system of FILE_SYSTEMS cannot be made here, or None."""
    if kind not in FILE_SYSTEMS:
        raise KeyError(kind)
    if kind == "disk":
        parent = disk_parent or DISK_PARENT
        if not os.path.isdir(parent):
            return "there is no %s" % parent
        if fs_type(parent) in MEMORY_FS:
            return "%s is in memory (%s), not on a disk" % (parent, fs_type(parent))
        return None
    root = os.geteuid() == 0 if root is None else root
    if not root:
        return "mounting %s needs root" % FILE_SYSTEMS[kind].split(" whose")[0]
    if kind == "slow-flush":
        faultdisk, why = _faultdisk()
        return why or faultdisk.faultdisk_unavailable(SLOW_FLUSH_FS)
    return loopfs.loopfs_unavailable("xfs") if kind == "xfs" else None


# The file system of the disk whose flushes are held, as on the machine's own disk.
SLOW_FLUSH_FS = "ext4"


def _faultdisk():
    """The end-to-end harness's disk served by a FUSE process: (the module, None), or
    (None, why it cannot be had)."""
    try:
        from harness import faultdisk
    except ImportError:
        return None, "this checkout has no tests/e2e/harness/faultdisk.py"
    except Exception as e:  # noqa: BLE001 -- a harness of another version: the case is skipped
        return None, "tests/e2e/harness/faultdisk.py does not load: %s" % e
    return faultdisk, None


class FileSystems:
    """The file systems of one run, each made when a case first asks for it, the
    same one for every case after, and all gone at close or, at the latest, when
    the process ends: a tmpfs mounted in the scratch directory, an XFS in an image
    (in a folder of loopfs.image_folder, on the disk) on a loop device, and a folder
    of the run's own in disk_parent, on the machine's root file system."""

    def __init__(self, scratch, size_mib=FS_MIB, direct_io=False, disk_parent=None,
                 flush_hold_ms=0):
        self.scratch, self.size_mib, self.direct_io = scratch, size_mib, direct_io
        self.disk_parent = disk_parent or DISK_PARENT
        self.flush_hold_ms = flush_hold_ms
        self._slow = None
        self.made = {}  # kind: the folder at its top
        self.refused = {}  # kind: why it could not be made
        self._images, self._tmpfs, self._disk = None, None, None
        atexit.register(self.close)

    def folder(self, kind):
        """(the top folder of the file system, None), or (None, why not)."""
        if kind in self.made or kind in self.refused:
            return self.made.get(kind), self.refused.get(kind)
        why = fs_unavailable(kind, disk_parent=self.disk_parent)
        if why is None:
            try:
                self.made[kind] = self._make(kind)
            except (OSError, RuntimeError, subprocess.CalledProcessError, AttributeError) as e:
                why = "could not be made: %s" % e
        if why:
            self.refused[kind] = why
        return self.made.get(kind), why

    def _make(self, kind):
        if kind == "disk":
            self._disk = tempfile.mkdtemp(prefix="kandrelo-bench-disk.", dir=self.disk_parent)
            return self._disk
        if kind == "slow-flush":
            self._slow = _faultdisk()[0].FaultDisk(SLOW_FLUSH_FS)
            self._slow.hold_flushes(self.flush_hold_ms)
            return self._slow.mountpoint
        if kind == "tmpfs":
            top = os.path.join(self.scratch, "tmpfs")
            os.makedirs(top)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0755" % self.size_mib,
                            "kandrelo-bench", top], check=True, stdin=subprocess.DEVNULL)
            self._tmpfs = top
            return top
        self._images = loopfs.image_folder()
        fs = loopfs.LoopFs.make("xfs", self._images, self.size_mib)
        if self.direct_io:
            # Without it the loop device writes into the page cache of the image's own
            # file system, which reaches the disk only at a flush: write-back started
            # early then moves nothing to the disk before it.
            subprocess.run(["losetup", "--direct-io=on", fs.device], check=True,
                           stdin=subprocess.DEVNULL)
        return fs.mountpoint

    def describe(self, kind):
        """The file system as the page names it: its type, size and where it lives."""
        if kind == "tmpfs":
            return "tmpfs of %d MiB" % self.size_mib
        if kind == "disk":
            return "a folder in %s, %s" % (self.disk_parent, mount_of(self.disk_parent))
        if kind == "slow-flush":
            return ("%s (mkfs defaults but 4 KiB blocks, no discards) in a %d MiB image that a"
                    " FUSE process of the run's own serves (tests/e2e/harness/faultdisk.py),"
                    " holding each flush %d ms, mounted from a loop device; the image in %s, on"
                    " %s" % (SLOW_FLUSH_FS, _faultdisk()[0].IMAGE_MIB, self.flush_hold_ms,
                             os.path.dirname(self._slow.folder), fs_type(self._slow.folder)))
        parent = os.path.dirname(self._images)
        return ("XFS (mkfs.xfs defaults) in a sparse %d MiB image in %s, on %s, mounted from"
                " a loop device %s direct I/O" % (self.size_mib, parent, fs_type(parent),
                                                   "with" if self.direct_io else "without"))

    def close(self):
        """Unmounts and removes every file system made; again does nothing."""
        if self._disk is not None:
            disk, self._disk = self._disk, None
            shutil.rmtree(disk, ignore_errors=True)
        if self._slow is not None:
            slow, self._slow = self._slow, None
            slow.close()
        try:
            if self._images is not None:
                images, self._images = self._images, None
                loopfs.remove_image_folder(images)
        finally:
            if self._tmpfs is not None:
                top, self._tmpfs = self._tmpfs, None
                # Busy (a command interrupted in it going away): detached at once,
                # gone when the last process leaves it.
                if subprocess.run(["umount", top], stdin=subprocess.DEVNULL).returncode:
                    subprocess.run(["umount", "--lazy", top], stdin=subprocess.DEVNULL)
                os.rmdir(top)
        self.made.clear()


DROP_CACHES = "/proc/sys/vm/drop_caches"
# File systems that keep their files in memory, where nothing is read cold.
MEMORY_FS = ("tmpfs", "ramfs")
# Where cold trees go when the scratch directory is in memory: on the disk on Debian.
DISK_PARENT = "/var/tmp"


class ColdDisk:
    """The folder the cold cases work in, on a disk file system: the scratch
    directory's work folder where that is on one, else a folder of the run's own
    in DISK_PARENT, removed at close."""

    def __init__(self, work, drop=DROP_CACHES, parent=DISK_PARENT):
        self.work, self.drop, self.parent = work, drop, parent
        self._own = None
        self._got = None
        atexit.register(self.close)

    def folder(self):
        """(the folder, None), or (None, why the cold cases cannot run here)."""
        if self._got is None:
            self._got = self._find()
        return self._got

    def _find(self):
        if not os.access(self.drop, os.W_OK):
            return None, "%s is not writable here (dropping the page cache needs root)" % self.drop
        if fs_type(self.work) not in MEMORY_FS:
            return self.work, None
        if not os.path.isdir(self.parent) or fs_type(self.parent) in MEMORY_FS:
            return None, ("the scratch directory and %s are in memory (%s): no disk to read"
                          " from" % (self.parent, fs_type(self.work)))
        self._own = tempfile.mkdtemp(prefix="kandrelo-bench-cold.", dir=self.parent)
        return self._own, None

    def describe(self):
        """The file system the folder is on, as the page names it."""
        top, _ = self.folder()
        return mount_of(top)

    def close(self):
        """Removes the folder of the run's own, if one was made; again does nothing."""
        if self._own is not None:
            own, self._own = self._own, None
            shutil.rmtree(own, ignore_errors=True)


def mount_of(path):
    """The type and the device of the file system path is on ("ext4 on /dev/vda")."""
    out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "-T", path],
                         capture_output=True, text=True).stdout.splitlines()
    seen = out[-1].split() if out else []
    return "%s on %s" % tuple(seen[:2]) if len(seen) >= 2 else "unknown"


class DirtyLoad:
    """bench/dirty_load.py keeping mib MiB of dirty data in a file of folder, from
    start to stop: wait_command is the shell command that waits for the data to be
    dirty again after a sync, and notes what Dirty: then was; readings, those notes."""

    SCRIPT = os.path.join(BENCH, "dirty_load.py")

    def __init__(self, folder, mib):
        self.folder, self.mib = folder, mib
        self.file = os.path.join(folder, "dirty-load.bin")
        self.log = os.path.join(folder, "dirty-load.log")
        self.proc = None

    def start(self):
        free_mib = shutil.disk_usage(self.folder).free >> 20
        if free_mib < self.mib + 2048:
            raise RuntimeError("%s has %d MiB free: too little for %d MiB of dirty data"
                               % (self.folder, free_mib, self.mib))
        self.proc = subprocess.Popen([sys.executable, self.SCRIPT, "keep", self.file,
                                      str(self.mib)], stdin=subprocess.DEVNULL)
        atexit.register(self.stop)
        if subprocess.run(self.wait_argv()).returncode != 0 or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError("the dirty data of %s did not come" % self.file)
        os.unlink(self.log)  # the start's own reading is not a run's
        return self

    def wait_argv(self):
        return [sys.executable, self.SCRIPT, "wait", self.log, str(self.mib)]

    def wait_command(self):
        return " ".join(shlex.quote(a) for a in self.wait_argv())

    def readings(self):
        """Dirty: in KiB at the start of each run, as the waits noted them."""
        try:
            with open(self.log) as f:
                return [int(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        """Stops the keeper and removes its file; again does nothing."""
        if self.proc is not None:
            proc, self.proc = self.proc, None
            if proc.poll() is None:
                proc.terminate()
            proc.wait()
            for path in (self.file,):
                if os.path.exists(path):
                    os.unlink(path)


def fs_type(path):
    """The type of the file system path is on, as its mount names it ("ext4")."""
    out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path], capture_output=True,
                         text=True)
    # Mounts stacked on one folder are listed in the order made: the last is the one seen.
    lines = out.stdout.split()
    return lines[-1] if lines else "unknown"
