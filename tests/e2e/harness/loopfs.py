"""File systems of the tests' own, each in an image file on a loop device: made,
mounted, cut off as by a power cut, and mounted again from a copy of the image as
the cut left it.

Every device, mount and image goes when its LoopFs is closed, and those still
open when the tests' process ends go then, so that a failed or interrupted test
leaves none behind.
"""

import atexit
import itertools
import os
import shutil
import subprocess
import tempfile
import time

from .files import remove_tree

# mkfs's command line for each file system type, less the image.
MKFS = {"xfs": ("mkfs.xfs", "-q", "-f"), "ext4": ("mkfs.ext4", "-q", "-F")}

# XFS refuses a file system smaller than 300 MiB.
IMAGE_MIB = 400

_SBIN = ("/usr/sbin", "/sbin")

# The LoopFs objects not closed yet, and the image folders not removed yet, which
# the end of the process closes and removes, in that order.
_open = set()
_folders = []
_names = itertools.count(1)


def _tool(name):
    """The path of a system tool, also where PATH leaves out the sbin folders."""
    path = os.environ.get("PATH", os.defpath) + os.pathsep + os.pathsep.join(_SBIN)
    return shutil.which(name, path=path)


def _run(args, timeout=120):
    """Runs a system tool; returns its stdout text, raises RuntimeError on failure."""
    tool = _tool(args[0]) or args[0]
    try:
        r = subprocess.run([tool] + list(args[1:]), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
    except (OSError, subprocess.SubprocessError) as e:
        raise RuntimeError("%s: %s" % (" ".join(args), e))
    if r.returncode != 0:
        raise RuntimeError("%s failed with status %d: %s" % (
            " ".join(args), r.returncode, r.stderr.decode(errors="replace").strip()))
    return r.stdout.decode(errors="replace")


def _image_parent():
    # /var/tmp is on the disk on Debian; /tmp may be tmpfs, where a written image
    # would take memory.
    return "/var/tmp" if os.path.isdir("/var/tmp") else tempfile.gettempdir()


def image_folder():
    """A new folder for images, on the disk; remove_image_folder removes it, and
    the end of the process does if nothing did."""
    folder = tempfile.mkdtemp(prefix="kandrelo-e2e-images-", dir=_image_parent())
    _folders.append(folder)
    return folder


def remove_image_folder(folder):
    """Closes the file systems whose images are in folder, and removes it."""
    for fs in list(_open):
        if os.path.dirname(fs.image) == folder:
            fs.close()
    remove_tree(folder)
    if folder in _folders:
        _folders.remove(folder)


_loop_state = {}


def _loop_unavailable():
    if "reason" not in _loop_state:
        folder = tempfile.mkdtemp(prefix="kandrelo-e2e-loop-", dir=_image_parent())
        try:
            image = os.path.join(folder, "probe.img")
            with open(image, "wb") as f:
                f.truncate(1 << 20)
            try:
                device = _run(["losetup", "--find", "--show", image]).strip()
            except RuntimeError as e:
                _loop_state["reason"] = "no loop device can be set up: %s" % e
            else:
                _run(["losetup", "--detach", device])
                _loop_state["reason"] = None
        finally:
            remove_tree(folder)
    return _loop_state["reason"]


def loopfs_unavailable(fs_type):
    """Why a file system of fs_type ("xfs", "ext4") cannot be made and cut off
    here, or None when it can."""
    if os.name != "posix" or os.geteuid() != 0:
        return "loop devices and mounts need root"
    for tool in (MKFS[fs_type][0], "xfs_io", "losetup", "mount", "umount"):
        if _tool(tool) is None:
            return "%s not found (scripts/deps.sh --tests installs it)" % tool
    return _loop_unavailable()


class LoopFs:
    """A file system in an image file of its own, on a loop device and mounted at
    mountpoint while it is mounted."""

    def __init__(self, fs_type, image):
        self.fs_type = fs_type
        self.image = image
        self.device = None
        self.mountpoint = None
        _open.add(self)

    @classmethod
    def make(cls, fs_type, folder, size_mib=IMAGE_MIB):
        """A new, empty file system of fs_type in an image in folder, mounted."""
        fs = cls(fs_type, _new_image(folder, fs_type))
        try:
            with open(fs.image, "wb") as f:
                f.truncate(size_mib << 20)
            _run(list(MKFS[fs_type]) + [fs.image])
            fs.mount()
        except BaseException:
            fs.close()
            raise
        return fs

    def mount(self):
        """Sets the image up on a free loop device and mounts it beside the image."""
        self.device = _run(["losetup", "--find", "--show", self.image]).strip()
        mountpoint = self.image[:-len(".img")] + ".mnt"
        os.makedirs(mountpoint, exist_ok=True)
        # A copy of an XFS image has the UUID of the original, which XFS refuses
        # while a shut-down file system of that UUID is still going away.
        options = ["-o", "nouuid"] if self.fs_type == "xfs" else []
        _run(["mount", "-t", self.fs_type] + options + [self.device, mountpoint])
        self.mountpoint = mountpoint

    def make_journal_durable(self, name="unrelated"):
        """Forces the journal to the disk, with every change made so far to the
        names of the file system, as the journal's own timer does: another process
        writes 4 KiB to the file name (made if missing) and fsyncs it."""
        _run(["xfs_io", "-f", "-c", "pwrite -q 0 4096", "-c", "fsync",
              os.path.join(self.mountpoint, name)])

    def cut_power(self):
        """Shuts the file system down without flushing its journal: what was not on
        the disk by now is lost, as in a power cut, and every later call on the file
        system fails."""
        _run(["xfs_io", "-x", "-c", "shutdown", self.mountpoint])

    def unmount(self):
        """Unmounts the file system and detaches its loop device; the image stays.

        A mount still busy after a while (a run's mount namespace going away) is
        detached lazily and reported as an error, so that nothing stays behind.
        """
        busy = None
        if self.mountpoint is not None:
            deadline = time.monotonic() + 10
            while True:
                try:
                    _run(["umount", self.mountpoint])
                    break
                except RuntimeError as e:
                    if time.monotonic() > deadline:
                        busy = e
                        subprocess.run([_tool("umount") or "umount", "--lazy",
                                        self.mountpoint], capture_output=True)
                        break
                    time.sleep(0.1)
            if busy is None:
                os.rmdir(self.mountpoint)
            self.mountpoint = None
        if self.device is not None:
            device, self.device = self.device, None
            _run(["losetup", "--detach", device])
        if busy is not None:
            raise RuntimeError("still busy, detached lazily: %s" % busy)

    def copy(self, folder):
        """Unmounts this file system and mounts a copy of its image as the disk holds
        it, on a loop device of its own, from a new image in folder."""
        self.unmount()
        fs = LoopFs(self.fs_type, _new_image(folder, self.fs_type))
        try:
            _run(["cp", "--sparse=always", self.image, fs.image])
            fs.mount()
        except BaseException:
            fs.close()
            raise
        return fs

    def close(self):
        """Unmounts, detaches and removes the image; again does nothing."""
        if self not in _open:
            return
        _open.discard(self)
        try:
            self.unmount()
        finally:
            for path in (self.image, self.image[:-len(".img")] + ".mnt"):
                if os.path.isdir(path):
                    try:
                        os.rmdir(path)
                    except OSError:
                        pass
                elif os.path.exists(path):
                    os.unlink(path)


def _new_image(folder, fs_type):
    return os.path.join(folder, "%s-%d.img" % (fs_type, next(_names)))


def _close_all():
    for fs in list(_open):
        try:
            fs.close()
        except Exception:  # noqa: BLE001 -- the others must still go
            pass
    for folder in list(_folders):
        remove_tree(folder)


atexit.register(_close_all)
