"""Files and trees on disk: digests, manifests, temporary directories."""

import hashlib
import os
import shutil
import tempfile

EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"


def md5hex(data):
    """The MD5 of data in lower-case hex, as a manifest holds it."""
    return hashlib.md5(data).hexdigest()


def manifest_for(files, upper=False):
    """md5sum-style manifest bytes for a {name: bytes} mapping, in order."""
    out = b""
    for name, data in files.items():
        digest = md5hex(data)
        if upper:
            digest = digest.upper()
        out += digest.encode() + b"  " + name.encode() + b"\n"
    return out


def write_file(path, data):
    """Writes data to path, making the folders on the way."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    """The bytes of the file at path."""
    with open(path, "rb") as f:
        return f.read()


def make_tree(root, files, manifest=None):
    """Writes files ({relative name: bytes}) under root plus md5sums.md5.

    The manifest lists the files in order with their digests unless
    explicit manifest bytes are given.  Returns the manifest bytes.
    """
    for name, data in files.items():
        write_file(os.path.join(root, name), data)
    if manifest is None:
        manifest = manifest_for(files)
    write_file(os.path.join(root, "md5sums.md5"), manifest)
    return manifest


def temp_leftovers(root):
    """Paths of kandrelo temporary download files left anywhere under root."""
    found = []
    for dirpath, _dirs, names in os.walk(root):
        for n in names:
            if n.startswith(".kandrelo-") and n.endswith(".tmp"):
                found.append(os.path.join(dirpath, n))
    return found


def new_tempdir(prefix="kandrelo-e2e-"):
    """A new empty temporary directory; the caller removes it."""
    return tempfile.mkdtemp(prefix=prefix)


def remove_tree(path):
    """Removes path and everything below it, whatever a test did to the modes."""
    # A test may have taken the write bit away from a directory.
    for dirpath, dirs, _names in os.walk(path):
        for d in dirs:
            try:
                os.chmod(os.path.join(dirpath, d), 0o755)
            except OSError:
                pass
    try:
        os.chmod(path, 0o755)
    except OSError:
        pass
    shutil.rmtree(path, ignore_errors=True)
