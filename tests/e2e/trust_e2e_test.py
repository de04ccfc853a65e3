"""Trusted roots with nothing set in the environment, in a bare chroot.

The chroot holds the binary (for a launcher such as qemu-user, the launcher
too; for a dynamically linked build, the shared libraries it loads and an
nsswitch.conf), /etc/hosts, a resolv.conf naming 127.0.0.1 and whatever
bundles a case puts at the places where distributions keep theirs.  Runs
start with an empty environment, as under `env -i`, so the SSL_CERT_FILE
and SSL_CERT_DIR of the machine running the tests cannot leak in.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (ANY, BANNER, DL_FAIL, announce, manifest_failed,  # noqa: E402
                     new_ok, valid)

NAME = "mirror.test"
DEBIAN = "/etc/ssl/certs/ca-certificates.crt"
FEDORA = "/etc/pki/tls/certs/ca-bundle.crt"
ALPINE = "/etc/ssl/cert.pem"
CERT_DIR = "/etc/ssl/certs"


def shared_libraries(path):
    """The shared objects a dynamically linked program loads ([] if static)."""
    r = subprocess.run(["ldd", path], capture_output=True, text=True)
    if r.returncode != 0:  # "not a dynamic executable"
        return []
    return re.findall(r"(/\S+)", r.stdout)


# A sanitizer build reads /proc for its leak check, so under the sanitizer run
# (its *SAN_OPTIONS set) the chroot gets a /proc of its own mount namespace, and
# the options go in with the run.
SANITIZER_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

_ENTER = r'''
import os, subprocess, sys
root, with_proc, argv = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]
if with_proc:
    os.makedirs(root + "/proc", exist_ok=True)
    subprocess.run(["/bin/mount", "-t", "proc", "proc", root + "/proc"], check=True)
os.chroot(root)
os.chdir("/work")
os.execv(argv[0], argv)
'''


def chroot_run(root, argv, env, timeout=h.RUN_TIMEOUT):
    sanitizer = {k: os.environ[k] for k in SANITIZER_VARS if k in os.environ}
    cmd = ["unshare", "-m", "--", sys.executable, "-S", "-c", _ENTER, root,
           "1" if sanitizer else "0"] + argv
    proc = subprocess.Popen(cmd, env=dict(env, **sanitizer), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = h.finish(proc, timeout, argv)
    return proc.returncode, out, err


@h.posix_only("the Windows program trusts the Windows certificate store, with no "
               "search for a CA bundle in the file system")
@unittest.skipUnless(os.geteuid() == 0 and h.dns_guard_available(),
                     "needs root and a mount namespace of its own (unshare -m)")
class SystemRootsTest(h.KandreloCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not h.Authority.available():
            raise unittest.SkipTest("openssl not found")
        cls.ca = h.Authority()
        cls.stranger = h.Authority("kandrelo unrelated authority")
        good = cls.ca.issue("good", (NAME,))
        other = cls.ca.issue("other", ("other.test",))
        cls.www = h.new_tempdir("kandrelo-e2e-www-")
        os.chmod(cls.www, 0o755)
        h.make_tree(os.path.join(cls.www, "site"), {"a.txt": b"alpha\n"})
        cls.web = h.WebServer(cls.www, good, other).start()
        cls.url = "https://%s:%d/dl/site/" % (NAME, cls.web.tls_port)

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.ca.remove()
        cls.stranger.remove()
        h.remove_tree(cls.www)
        super().tearDownClass()

    def chroot(self, files):
        """A bare root holding the program and files ({path in root: source})."""
        root = self.workdir()
        os.chmod(root, 0o755)
        program = {"/kandrelo": h.KANDRELO_BIN}
        for lib in shared_libraries(h.KANDRELO_BIN):
            program[lib] = lib
        if shared_libraries(h.KANDRELO_BIN):
            files = dict(files, **{"/etc/nsswitch.conf": b"hosts: files\n"})
        if h.KANDRELO_LAUNCHER:
            program["/launcher"] = shutil.which(h.KANDRELO_LAUNCHER[0])
        contents = {"/etc/hosts": b"127.0.0.1\tlocalhost %s\n" % NAME.encode(),
                    "/etc/resolv.conf": b"nameserver 127.0.0.1\n"}
        for where, source in list(program.items()) + list(files.items()) + list(contents.items()):
            target = root + where
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if isinstance(source, bytes):
                with open(target, "wb") as f:
                    f.write(source)
            elif os.path.isdir(source):
                shutil.copytree(source, target, dirs_exist_ok=True)
            else:
                shutil.copy(source, target)
        os.mkdir(root + "/work")
        return root

    def run_in(self, root, env):
        argv = ["/kandrelo", "-u", self.url]
        if h.KANDRELO_LAUNCHER:
            argv = ["/launcher"] + h.KANDRELO_LAUNCHER[1:] + argv
        return chroot_run(root, argv, env)

    def test_first_bundle_found_is_trusted(self):
        ok = BANNER + announce(self.url) + new_ok("a.txt") + valid("a.txt")
        refused = BANNER + announce(self.url) + manifest_failed(self.url, DL_FAIL + ANY)
        good, stranger, hashed = self.ca.ca_file, self.stranger.ca_file, self.ca.ca_dir
        cases = [
            ("Fedora path only", {FEDORA: good}, {}, 0, ok),
            ("Alpine path only", {ALPINE: good}, {}, 0, ok),
            ("hashed directory only", {CERT_DIR: hashed}, {}, 0, ok),
            ("Debian path comes first", {DEBIAN: stranger, FEDORA: good}, {}, 1, refused),
            ("a bundle comes before the directory", {FEDORA: stranger, CERT_DIR: hashed}, {},
             1, refused),
            ("no bundle anywhere", {}, {}, 1, refused),
            ("SSL_CERT_FILE takes the place of the search",
             {DEBIAN: stranger, "/ca/test.pem": good}, {"SSL_CERT_FILE": "/ca/test.pem"}, 0, ok),
            ("SSL_CERT_DIR takes the place of the search",
             {FEDORA: stranger, "/ca/hashed": hashed}, {"SSL_CERT_DIR": "/ca/hashed"}, 0, ok),
        ]
        for case, files, env, status, stdout in cases:
            with self.subTest(case):
                root = self.chroot(files)
                self.assertRun(self.run_in(root, env), status, stdout)
                self.assertEqual(sorted(os.listdir(root + "/work")),
                                 ["a.txt", "md5sums.md5"] if status == 0 else [])

if __name__ == "__main__":
    unittest.main()
