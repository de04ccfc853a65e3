"""kandrelo@.service and kandrelo@.timer as installed, run by systemd itself.

The build is installed with `cmake --install` into a scratch root, and the
installed units run under a systemd service manager against nginx and the
scripted origin on loopback.  No systemd runs as PID 1 on the machines these
tests run on (containers), so the manager is systemd's per-user one, started
as root by the tests in a mount namespace of their own:

  /usr/local      the scratch install tree (so ExecStart= finds the binary)
  /etc            an overlay: the kandrelo user made from the installed
                  sysusers.d file, /etc/kandrelo/*.conf, an /etc/hosts and an
                  /etc/resolv.conf of the tests' own (no DNS query leaves)
  /run            an overlay, for the links the service makes in /run/kandrelo
  /srv            an empty tmpfs for the mirror directories and the folders
                  of the reports
  /run/systemd    a tmpfs that tells systemd it was booted with it

and a cgroup of its own.  A root manager sets up the sandboxing settings of
the unit (User=, the mount and other namespaces, the seccomp filters, the
capability set) with the same code as the system manager does.  What differs
from PID 1: the default dependencies (basic.target here, sysinit.target
there; a network-online.target of the tests, which waits for nothing), the
folder of the timers' stamps ($XDG_DATA_HOME/systemd/timers here,
/var/lib/systemd/timers there), the device access list that PrivateDevices=
also puts on the unit's cgroup (not applied here: the manager holds no
devices controller; the private /dev is), and the output, which goes to a
file through a drop-in of the tests, as no journal runs here; the same
drop-in records how each run ended.  `systemctl enable` against the
package's tree is checked by package_test.sh.
"""

import ctypes
import datetime
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (BANNER, announce, manifest_deleted, md5hex, new_failed,  # noqa: E402
                     new_ok, read_file, still_bad, valid)

BUILD_DIR = os.environ.get("KANDRELO_BUILD_DIR", "")
SYSTEMD = "/lib/systemd/systemd"
HOST_NAME = "mirror.kandrelo.test"
TEST_CA = "/etc/kandrelo/tests-ca.pem"
# Starts the line that the tests' ExecStopPost= adds to a run's output.
END_MARK = "\n== systemd: "
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Inside the namespace, as root, then the manager in place of the shell.
_BOOT_SCRIPT = r'''
set -euo pipefail
scratch=$1; shift
for cg in "$@"; do echo $$ > "$cg/cgroup.procs"; done
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc
rm -f /etc/resolv.conf /etc/hosts
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > /etc/resolv.conf
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.1\t%s\n::1\t%s\n' \
  "$HOST_NAME" "$HOST_NAME" > /etc/hosts
# The links the service makes under /run/kandrelo go with the tests too.
mount -t overlay overlay \
  -o "lowerdir=/run,upperdir=$scratch/run-upper,workdir=$scratch/run-work" /run
mount --bind "$scratch/root/usr/local" /usr/local
mount -t tmpfs -o mode=0755 tmpfs /srv
mkdir -p /run/systemd
mount -t tmpfs -o mode=0755 tmpfs /run/systemd
mkdir /run/systemd/system /run/systemd/inaccessible
# What PID 1 makes at boot and the sandboxing mounts over paths it hides.
(cd /run/systemd/inaccessible && mkdir -m 0 dir && install -m 0 /dev/null reg &&
 mkfifo -m 0 fifo && mknod -m 0 chr c 0 0 && mknod -m 0 blk b 0 0 &&
 "$PYTHON" -S -c 'import socket; socket.socket(socket.AF_UNIX).bind("sock")' &&
 chmod 0 sock)
# The manager writes its log to the console when no journal runs.
: > "$scratch/manager.log"
mount --bind "$scratch/manager.log" /dev/console
systemd-sysusers /usr/local/lib/sysusers.d/kandrelo.conf
install -d -m 0755 /etc/kandrelo
exec env -i PATH="$PATH" TZ=UTC HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" \
  XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
  XDG_STATE_HOME="$scratch/state" XDG_CACHE_HOME="$scratch/cache" \
  SYSTEMD_UNIT_PATH="$scratch/units:/usr/local/lib/systemd/system" \
  SYSTEMD_GENERATOR_PATH="$scratch/none" \
  SYSTEMD_ENVIRONMENT_GENERATOR_PATH="$scratch/none" \
  ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
  ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
  "$SYSTEMD" --user --unit=default.target
'''

# The few units a user manager starts with, and the tests' output drop-in.
_SCRATCH_UNITS = {
    "default.target": "[Unit]\nDescription=kandrelo tests\n",
    "basic.target": "[Unit]\nDescription=kandrelo tests, basic\n",
    "network-online.target": "[Unit]\nDescription=kandrelo tests, network\n",
    "timers.target": "[Unit]\nDescription=kandrelo tests, timers\n",
    # Output to a file, as no journal runs, and how the run ended.
    "kandrelo@.service.d/tests.conf":
        "[Service]\n"
        "StandardOutput=append:@LOG@/%i.log\n"
        "StandardError=inherit\n"
        "ExecStopPost=+/bin/sh -c 'printf \"\\n== systemd: %%s %%s %%s\\n\" "
        "\"$$SERVICE_RESULT\" \"$$EXIT_CODE\" \"$$EXIT_STATUS\"'\n",
}


def elf_machine(path):
    """(class, machine) of an ELF file, or None for anything else."""
    with open(path, "rb") as f:
        head = f.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    return head[4], struct.unpack("<H", head[18:20])[0]


def cgroup_hierarchies():
    """Mount points of the cgroup hierarchies systemd keeps its units in: the
    unified one and, on a hybrid or legacy host, name=systemd."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            fstype, options = fields[sep + 1], fields[sep + 3]
            if fstype == "cgroup2" or (fstype == "cgroup" and
                                       "name=systemd" in options.split(",")):
                found.append(fields[4])
    return found


def why_no_manager():
    """Why the units cannot run under a manager here, or None."""
    if h.WINDOWS or h.KANDRELO_LAUNCHER:
        return "the units run a native Linux binary with no launcher"
    if not BUILD_DIR:
        return "KANDRELO_BUILD_DIR not set (CTest sets it to the build folder)"
    if os.geteuid() != 0:
        return "starting a service manager with sandboxing needs root"
    for tool in ("unshare", "systemctl", "systemd-sysusers", "systemd-escape"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    if not os.access(SYSTEMD, os.X_OK):
        return "%s is not installed" % SYSTEMD
    cache = os.path.join(BUILD_DIR, "CMakeCache.txt")
    if os.path.exists(cache) and "KANDRELO_SANITIZE:BOOL=ON" in read_file(cache).decode():
        return ("a sanitizer build: LeakSanitizer stops the threads with ptrace, "
                "which SystemCallFilter=@system-service refuses")
    if elf_machine(h.KANDRELO_BIN) != elf_machine(SYSTEMD):
        return ("the binary is not of systemd's own architecture, which "
                "SystemCallArchitectures=native admits alone")
    if not cgroup_hierarchies():
        return "no cgroup hierarchy is mounted"
    return None


class Manager:
    """A systemd user manager as root in a mount namespace of its own."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.log_dir = os.path.join(scratch, "log")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(scratch, "run"),
                        TZ="UTC")
        for d in ("etc-upper", "etc-work", "run-upper", "run-work", "home", "run",
                  "config", "data", "state", "cache", "log", "none"):
            os.mkdir(os.path.join(scratch, d), 0o700)
        # An overlay takes the mode of its upper folder.
        for d in ("etc-upper", "run-upper", "log"):
            os.chmod(os.path.join(scratch, d), 0o755)
        for name, text in _SCRATCH_UNITS.items():
            h.write_file(os.path.join(scratch, "units", name),
                         text.replace("@LOG@", self.log_dir).encode())
        self.cgroups = []
        self.proc = None

    def start(self):
        tag = "kandrelo-e2e-units-%d" % os.getpid()
        for mount in cgroup_hierarchies():
            path = os.path.join(mount, tag)
            try:
                os.mkdir(path)
            except OSError as e:
                raise unittest.SkipTest("cannot make a cgroup: %s" % e)
            self.cgroups.append(path)
        env = dict(os.environ, HOST_NAME=HOST_NAME, PATH=PATH, SYSTEMD=SYSTEMD,
                   PYTHON=sys.executable)
        boot_log = os.path.join(self.scratch, "boot.log")
        with open(boot_log, "wb") as err:
            self.proc = subprocess.Popen(
                ["unshare", "-m", "--propagation", "private", "--", "bash", "-c",
                 _BOOT_SCRIPT, "boot", self.scratch] + self.cgroups,
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=err, preexec_fn=_die_with_parent)
        socket = os.path.join(self.scratch, "run", "systemd", "private")
        up = h.wait_for(lambda: self.proc.poll() is not None or (
            os.path.exists(socket) and self.state() in ("running", "degraded")),
            timeout=20, step=0.05)
        if self.proc.poll() is not None or not up:
            logs = [read_file(p).decode(errors="replace") for p in (
                boot_log, os.path.join(self.scratch, "manager.log"))
                if os.path.exists(p)]
            self.stop()
            raise RuntimeError("the service manager did not start: %s" % logs)
        return self

    def state(self):
        r = self.systemctl("show", "-p", "SystemState", "--value", check=False)
        return r.stdout.strip()

    def path(self, inside):
        """Where a path of the namespace is seen from outside it."""
        return "/proc/%d/root%s" % (self.proc.pid, inside)

    def systemctl(self, *args, check=True):
        r = subprocess.run(["systemctl", "--user", "--no-pager"] + list(args),
                           env=self.env, capture_output=True, text=True,
                           timeout=60)
        if check and r.returncode != 0:
            raise AssertionError("systemctl %s: %d %s" % (
                " ".join(args), r.returncode, r.stderr))
        return r

    def show(self, unit, *props):
        r = self.systemctl("show", unit, *("--property=" + p for p in props))
        return dict(line.split("=", 1) for line in r.stdout.splitlines())

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.systemctl("stop", "kandrelo@*.service", "kandrelo@*.timer",
                               check=False)
                self.systemctl("exit", "--force", check=False)
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    h.note("the service manager did not exit; killed")
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None
        # Whatever the manager left behind is ours: end it, then the cgroups.
        for top in self.cgroups:
            for dirpath, _dirs, _files in sorted(os.walk(top), reverse=True):
                try:
                    for pid in read_file(os.path.join(dirpath, "cgroup.procs")).split():
                        os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
            for dirpath, _dirs, _files in sorted(os.walk(top), reverse=True):
                h.wait_for(lambda: _try_rmdir(dirpath), timeout=5, step=0.05)
        self.cgroups = []


def _die_with_parent():
    """A manager outliving a killed test run would hold its cgroup for good."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _try_rmdir(path):
    try:
        os.rmdir(path)
        return True
    except FileNotFoundError:
        return True
    except OSError:
        return False


def escape_path(path):
    return subprocess.run(["systemd-escape", "--path", path], check=True,
                          capture_output=True, text=True).stdout.strip()


@h.posix_only("systemd units")
class UnitsTest(h.KandreloCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        reason = why_no_manager()
        if reason:
            raise unittest.SkipTest(reason)
        cls.scratch = h.new_tempdir("kandrelo-e2e-units-")
        cls.addClassCleanup(h.remove_tree, cls.scratch)
        root = os.path.join(cls.scratch, "root")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr/local"],
                       env=dict(os.environ, DESTDIR=root), check=True,
                       stdout=subprocess.DEVNULL)
        cls.example = read_file(os.path.join(
            root, "usr/local/share/doc/kandrelo/examples/srv-mirror.conf")).decode()
        cls.www = h.new_tempdir("kandrelo-e2e-www-")
        cls.addClassCleanup(h.remove_tree, cls.www)
        os.chmod(cls.www, 0o755)
        cls.nginx = h.Nginx(cls.www).start()
        cls.addClassCleanup(cls.nginx.stop)
        if not h.Authority.available():
            raise unittest.SkipTest("openssl not found")
        cls.ca = h.Authority()
        cls.addClassCleanup(cls.ca.remove)
        cert = cls.ca.issue("mirror", (HOST_NAME,))
        cls.web = h.WebServer(cls.www, cert, cert).start()
        cls.addClassCleanup(cls.web.stop)
        cls.origin = h.Origin().start()
        cls.addClassCleanup(cls.origin.stop)
        cls.manager = Manager(cls.scratch).start()
        cls.addClassCleanup(cls.manager.stop)
        # Where the unit's user can read it: PrivateTmp= hides /tmp.
        shutil.copy(cls.ca.ca_file, cls.manager.path(TEST_CA))
        os.chmod(cls.manager.path(TEST_CA), 0o644)
        with open(cls.manager.path("/etc/passwd")) as f:
            users = dict((e[0], e) for e in (line.split(":") for line in f))
        cls.kandrelo_uid = int(users["kandrelo"][2])

    def site(self, files, manifest=None):
        """Publishes files on nginx under a folder of their own: its URL path."""
        name = "%s-%d" % (self.id().rsplit(".", 1)[-1], len(os.listdir(self.www)))
        h.make_tree(os.path.join(self.www, name), files, manifest)
        return "/dl/%s/" % name

    def mirror_dir(self, directory):
        """A new empty mirror folder owned by the kandrelo user: its instance."""
        outside = self.manager.path(directory)
        os.mkdir(outside, 0o755)
        os.chown(outside, self.kandrelo_uid, self.kandrelo_uid)
        instance = escape_path(directory)
        self.addCleanup(self.manager.systemctl, "reset-failed",
                        "kandrelo@%s.service" % instance, check=False)
        return instance

    def settings(self, instance, **values):
        """Writes the settings file of an instance: the shipped example with
        the lines of values set (each line must be in the example, commented
        or not).  systemd reads EnvironmentFile= as a glob pattern, in which
        a backslash quotes the next character: the file of srv-my\\x2dmirror
        is /etc/kandrelo/srv-myx2dmirror.conf."""
        lines = self.example.splitlines()
        for name, value in values.items():
            at = [i for i, line in enumerate(lines)
                  if line.lstrip("#").startswith(name + "=")]
            self.assertTrue(at, "the example lacks a line for %s" % name)
            lines[at[0]] = "%s=%s" % (name, value)
        name = re.sub(r"\\(.)", r"\1", instance)
        h.write_file(self.manager.path("/etc/kandrelo/%s.conf" % name),
                     ("\n".join(lines) + "\n").encode())

    def log(self, instance):
        """(kandrelo's output, the end systemd saw) of the last run of an
        instance: its ExecStopPost= line gives $SERVICE_RESULT, $EXIT_CODE and
        $EXIT_STATUS, and is taken off the output; None for no output."""
        path = os.path.join(self.manager.log_dir, instance + ".log")
        if not os.path.exists(path):
            return None, None
        out = read_file(path).decode()
        head, sep, end = out.rpartition(END_MARK)
        return (head, tuple(end.split())) if sep else (out, None)

    def start(self, instance):
        """Starts an instance's service and waits for the run; its log."""
        path = os.path.join(self.manager.log_dir, instance + ".log")
        if os.path.exists(path):
            os.unlink(path)
        self.manager.systemctl("start", "kandrelo@%s.service" % instance,
                               check=False)
        return self.log(instance)

    def assertFailed(self, instance, result):
        """The service is failed for result and listed as such."""
        unit = "kandrelo@%s.service" % instance
        self.assertEqual(self.manager.show(unit, "ActiveState", "Result"),
                         {"ActiveState": "failed", "Result": result})
        listed = self.manager.systemctl("list-units", "--failed", "--plain",
                                        "--no-legend").stdout
        self.assertIn(unit, [line.split()[0] for line in listed.splitlines()])

    def test_service_mirrors_the_directory_its_instance_names(self):
        files = {"a.txt": b"alpha\n", "sub/b.bin": bytes(range(256)) * 8}
        cases = [
            # The documented instance, with -d, by a name of two addresses:
            # glibc asks netlink, which the unit refuses, to sort them.
            ("/srv/mirror", "http://%s:%d" % (HOST_NAME, self.nginx.port),
             {"MIRROR_OPTIONS": "-d"}),
            # A "-" in the folder: the instance escapes it (srv-my\x2dmirror).
            ("/srv/my-mirror", self.nginx.url, {}),
            # HTTPS (HTTP/2), with the trusted roots named in the file.
            ("/srv/secure", self.web.url(HOST_NAME, tls=True),
             {"SSL_CERT_FILE": TEST_CA}),
        ]
        for directory, server, values in cases:
            with self.subTest(directory=directory):
                url = server + self.site(files)
                instance = self.mirror_dir(directory)
                sub = self.manager.path(directory + "/sub")
                os.mkdir(sub)
                os.chown(sub, self.kandrelo_uid, self.kandrelo_uid)
                self.settings(instance, MIRROR_URL=url, **values)

                out, end = self.start(instance)

                deleted = "-d" in values.get("MIRROR_OPTIONS", "")
                self.assertEqual(out, BANNER + announce(url) +
                                 new_ok("a.txt") + valid("a.txt") +
                                 new_ok("sub/b.bin") + valid("sub/b.bin") +
                                 (manifest_deleted() if deleted else ""))
                self.assertEqual(end, ("success", "exited", "0"))
                for name, data in files.items():
                    path = self.manager.path("%s/%s" % (directory, name))
                    st = os.stat(path)
                    self.assertEqual(read_file(path), data)
                    # UMask=0022 under User=kandrelo: a mirror others read.
                    self.assertEqual((st.st_mode & 0o777, st.st_uid),
                                     (0o644, self.kandrelo_uid), name)
                self.assertEqual(os.path.exists(self.manager.path(
                    directory + "/md5sums.md5")), not deleted)

    @unittest.skipIf(shutil.which("minisign") is None, "minisign not found")
    def test_a_signed_list_with_the_key_in_etc(self):
        # The key is read by kandrelo itself, as the unit's user, inside its sandbox.
        keys = h.new_tempdir("kandrelo-e2e-keys-")
        self.addCleanup(h.remove_tree, keys)
        for name in ("publisher", "stranger"):
            subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(keys, name + ".pub"),
                            "-s", os.path.join(keys, name + ".key")],
                           check=True, capture_output=True)
        shutil.copy(os.path.join(keys, "publisher.pub"),
                    self.manager.path("/etc/kandrelo/publisher.pub"))
        os.chmod(self.manager.path("/etc/kandrelo/publisher.pub"), 0o644)
        key_id = read_file(os.path.join(keys, "publisher.pub")).split()[5].decode()
        cases = [
            ("/srv/signed", "publisher", ("success", "exited", "0")),
            ("/srv/forged", "stranger", ("exit-code", "exited", "1")),
        ]
        for directory, signer, status in cases:
            with self.subTest(signer=signer):
                path = self.site({"a.txt": b"alpha\n"})
                subprocess.run(["minisign", "-S", "-s", os.path.join(keys, signer + ".key"),
                                "-m", os.path.join(self.www, path[len("/dl/"):], "md5sums.md5"),
                                "-t", "release 1"], check=True, capture_output=True)
                url = self.nginx.url + path
                instance = self.mirror_dir(directory)
                self.settings(instance, MIRROR_URL=url,
                              KANDRELO_MANIFEST_KEY="/etc/kandrelo/publisher.pub")

                out, end = self.start(instance)

                self.assertEqual(end, status)
                if signer == "publisher":
                    self.assertEqual(out, BANNER + announce(url) +
                                     "[Info] md5sums.md5 signed by key %s, trusted comment: "
                                     "release 1\n" % key_id + new_ok("a.txt") + valid("a.txt"))
                    self.assertEqual(sorted(os.listdir(self.manager.path(directory))),
                                     ["a.txt", "md5sums.md5", "md5sums.md5.minisig"])
                else:
                    self.assertFailed(instance, "exit-code")
                    self.assertTrue(out.startswith(BANNER + announce(url) + "[!] Signature "
                                                   "check of md5sums.md5 failed: signed by key "),
                                    out)
                    self.assertEqual(os.listdir(self.manager.path(directory)), [])

    def test_a_mismatch_fails_the_unit_unless_kept(self):
        served, listed = b"what the server has\n", b"what the list describes\n"
        want, got = md5hex(listed), md5hex(served)
        cases = [
            ("/srv/strict", "", ("exit-code", "exited", "5"), True),
            ("/srv/kept", "-k", ("success", "exited", "0"), False),
        ]
        for directory, options, status, removed in cases:
            with self.subTest(options=options):
                url = self.nginx.url + self.site(
                    {"c.txt": served}, manifest=want.encode() + b"  c.txt\n")
                instance = self.mirror_dir(directory)
                self.settings(instance, MIRROR_URL=url, MIRROR_OPTIONS=options)

                out, end = self.start(instance)

                self.assertEqual(out, BANNER + announce(url) + new_ok("c.txt") +
                                 still_bad("c.txt", want, got, deleted=removed))
                self.assertEqual(end, status)
                if status[0] != "success":
                    self.assertFailed(instance, status[0])
                self.assertEqual(os.path.exists(
                    self.manager.path(directory + "/c.txt")), not removed)

    def probe(self, instance, folders):
        """Ends each run of an instance with a line for each of folders, whether
        the run could write it: ExecStartPost= runs in the sandbox ExecStart=
        has, set up after the same ExecStartPre=."""
        dropin = os.path.join(self.scratch, "units", "kandrelo@%s.service.d" % instance)
        h.write_file(os.path.join(dropin, "probe.conf"), (
            "[Service]\n"
            "ExecStartPost=/bin/sh -c 'for d; do if e=$$(touch \"$$d/probe\" 2>&1); "
            "then rm \"$$d/probe\"; echo \"probe: $$d writable\"; "
            "else echo \"probe: $$d $${e##*: }\"; fi; done' probe %s\n"
            % " ".join(folders)).encode())
        self.addCleanup(self.manager.systemctl, "daemon-reload")
        self.addCleanup(h.remove_tree, dropin)
        self.manager.systemctl("daemon-reload")

    def test_report_and_metrics_folders_are_writable_only_while_set(self):
        url = self.nginx.url + self.site({"a.txt": b"alpha\n"})
        # A "-" in the folder: the links are named after the instance as it is,
        # srv-watched\x2dmirror, backslash and all.
        directory = "/srv/watched-mirror"
        instance = self.mirror_dir(directory)
        folders = ("/srv/reports", "/srv/collector")
        for folder in folders:
            os.mkdir(self.manager.path(folder), 0o755)
            os.chown(self.manager.path(folder), self.kandrelo_uid, self.kandrelo_uid)
        self.probe(instance, folders)
        report, metrics = "/srv/reports/watched.json", "/srv/collector/kandrelo-watched.prom"
        refused = "kandrelo: %s: its folder is not made writable: a path with . or .. in it\n"
        cases = [
            # (settings, the folders the run can write, lines before kandrelo's
            # and at the end of its own)
            ({"KANDRELO_REPORT": report, "KANDRELO_METRICS": metrics}, folders, "", ""),
            # Both links lead to one folder.
            ({"KANDRELO_REPORT": "/srv/collector/watched.json", "KANDRELO_METRICS": metrics},
             ("/srv/collector",), "", ""),
            # The link leads to the mirror directory, which the unit names itself.
            ({"KANDRELO_REPORT": directory + "/run.json"}, (), "", ""),
            ({"KANDRELO_METRICS": metrics}, ("/srv/collector",), "", ""),
            ({}, (), "", ""),
            # Paths the unit gives no folder for: the run says it could not
            # write them, and ends as it would have.
            ({"KANDRELO_REPORT": "/srv/reports/../reports/x.json",
              "KANDRELO_METRICS": "/kandrelo.prom"}, (),
             refused % "KANDRELO_REPORT=/srv/reports/../reports/x.json" +
             "kandrelo: KANDRELO_METRICS=/kandrelo.prom: the root folder is not made writable\n",
             "[!] Error writing report /srv/reports/../reports/x.json: Read-only file system\n"
             "[!] Error writing report /kandrelo.prom: Read-only file system\n"),
            # A folder that is missing costs the run nothing but its metrics; a
            # relative path is in the mirror directory, which the run can write.
            ({"KANDRELO_METRICS": "/srv/absent/x.prom", "KANDRELO_REPORT": "rel.json"}, (), "",
             "[!] Error writing report /srv/absent/x.prom: No such file or directory\n"),
        ]
        written = {}
        for i, (values, writable, before, after) in enumerate(cases):
            with self.subTest(settings=values):
                self.settings(instance, MIRROR_URL=url, **values)

                out, end = self.start(instance)

                self.assertEqual(end, ("success", "exited", "0"))
                probes = "".join("probe: %s %s\n" % (
                    f, "writable" if f in writable else "Read-only file system")
                    for f in folders)
                self.assertEqual(out, before + BANNER + announce(url) +
                                 (new_ok("a.txt") if i == 0 else "") + valid("a.txt") +
                                 after + probes)
                for path in (report, metrics):
                    if path in values.values():
                        st = os.stat(self.manager.path(path))
                        # Read by node_exporter, which runs as a user of its own.
                        self.assertEqual((st.st_mode & 0o777, st.st_uid),
                                         (0o644, self.kandrelo_uid), path)
                        written[path] = read_file(self.manager.path(path)).decode()
                    elif path in written:
                        # Left as the last run that had it wrote it.
                        self.assertEqual(read_file(self.manager.path(path)).decode(),
                                         written[path], path)
        first = json.loads(written[report])
        self.assertEqual((first["directory"], first["status"], first["success"],
                          first["counts"]["fetched"]), (directory, 0, True, 1))
        self.assertIn('kandrelo_exit_status{directory="%s"} 0\n' % directory, written[metrics])
        self.assertTrue(json.loads(read_file(self.manager.path(directory + "/rel.json")))
                        ["success"])

    def test_a_listed_file_missing_fails_the_unit_unless_strict_is_off(self):
        listed = "%s  a.txt\n%s  gone.txt\n" % (md5hex(b"alpha\n"), md5hex(b"gone\n"))
        url = self.nginx.url + self.site({"a.txt": b"alpha\n"}, manifest=listed.encode())
        cases = [
            # The unit's own KANDRELO_STRICT=1.
            ("/srv/incomplete", {}, ("exit-code", "exited", "6")),
            # The settings file wins over the unit.
            ("/srv/lenient", {"KANDRELO_STRICT": "0"}, ("success", "exited", "0")),
        ]
        for directory, values, status in cases:
            with self.subTest(settings=values):
                instance = self.mirror_dir(directory)
                self.settings(instance, MIRROR_URL=url, **values)

                out, end = self.start(instance)

                self.assertEqual(out, BANNER + announce(url) + new_ok("a.txt") + valid("a.txt") +
                                 new_failed("gone.txt", h.DL_FAIL + "HTTP status 404 Not Found"))
                self.assertEqual(end, status)
                if status[0] != "success":
                    self.assertFailed(instance, status[0])

    def test_settings_file_missing_or_wrong_fails_the_unit(self):
        url = self.nginx.url + self.site({"f.txt": b"f\n"})
        cases = [
            # No file: systemd does not start kandrelo at all.
            ("/srv/unset", None, "resources", None, None),
            # No MIRROR_URL: "-u ''", refused; never the built-in base URL.
            ("/srv/nourl", {"MIRROR_URL": ""}, "exit-code", "1",
             BANNER + announce("/")),
            # The KANDRELO_* of the file reach kandrelo as its environment.
            ("/srv/badset", {"MIRROR_URL": url, "KANDRELO_TRANSFERS": "0"},
             "exit-code", "2", BANNER),
        ]
        for directory, values, result, status, out_start in cases:
            with self.subTest(directory=directory):
                instance = self.mirror_dir(directory)
                if values is not None:
                    self.settings(instance, **values)
                requests = len(self.nginx.log_lines())

                out, end = self.start(instance)

                self.assertFailed(instance, result)
                if out_start is None:
                    self.assertEqual((out, end), (None, None), "kandrelo ran")
                else:
                    self.assertEqual(end, (result, "exited", status))
                    self.assertTrue(out.startswith(out_start), out)
                    self.assertNotIn(h.DEFAULT_BASE_URL, out)
                self.assertEqual(os.listdir(self.manager.path(directory)), [])
                self.assertEqual(len(self.nginx.log_lines()), requests)
        out, _ = self.log(escape_path("/srv/badset"))
        self.assertIn("KANDRELO_TRANSFERS", out)

    def test_stop_ends_a_run_unfailed_and_a_second_start_joins_it(self):
        body = bytes(range(256)) * 64
        held = self.origin.event()
        prefix = "/stop/"
        self.origin.route(prefix + "md5sums.md5",
                          h.Reply(md5hex(body).encode() + b"  big.bin\n"))
        reply = h.Reply(body, pause=(held, 1000))
        self.origin.route(prefix + "big.bin", reply)
        directory = "/srv/stopped"
        instance = self.mirror_dir(directory)
        unit = "kandrelo@%s.service" % instance
        self.settings(instance, MIRROR_URL=self.origin.url + prefix)
        self.manager.systemctl("start", "--no-block", unit)
        self.assertTrue(reply.paused.wait(20), "the run never fetched big.bin")
        pid = self.manager.show(unit, "MainPID")["MainPID"]

        # What a timer elapsing now would do: the start joins the run.
        self.manager.systemctl("start", "--no-block", unit)
        time.sleep(1)
        self.assertEqual(self.manager.show(unit, "MainPID")["MainPID"], pid)
        self.assertEqual(self.origin.targets().count(prefix + "md5sums.md5"), 1)

        self.manager.systemctl("stop", unit)
        held.set()

        out, end = self.log(instance)
        self.assertEqual(end, ("success", "exited", "143"))
        self.assertEqual(self.manager.show(unit, "ActiveState")["ActiveState"],
                         "inactive")
        self.assertEqual(os.listdir(self.manager.path(directory)), ["md5sums.md5"])
        self.assertEqual(self.origin.targets().count(prefix + "md5sums.md5"), 1)

    def test_timer_elapses_daily_and_catches_up_a_missed_day(self):
        stamps = os.path.join(self.scratch, "data", "systemd", "timers")
        os.makedirs(stamps, exist_ok=True)
        tomorrow = datetime.datetime.now(datetime.timezone.utc).date() + \
            datetime.timedelta(days=1)
        midnight = datetime.datetime(tomorrow.year, tomorrow.month, tomorrow.day,
                                     tzinfo=datetime.timezone.utc).timestamp()
        cases = [
            # Never run: the first run falls in tomorrow's first hour.
            ("/srv/ontime", None, midnight),
            # Last run three days ago: the run missed comes within the hour
            # of the randomized delay, today.
            ("/srv/late", 3, None),
        ]
        for directory, days_ago, window in cases:
            with self.subTest(directory=directory):
                timer = "kandrelo@%s.timer" % escape_path(directory)
                if days_ago is not None:
                    stamp = os.path.join(stamps, "stamp-" + timer)
                    h.write_file(stamp, b"")
                    then = time.time() - days_ago * 86400
                    os.utime(stamp, (then, then))
                self.addCleanup(self.manager.systemctl, "stop", timer, check=False)
                started = time.time()

                self.manager.systemctl("start", timer)

                elapse = self.next_elapse(timer)
                low = started - 1 if window is None else window
                self.assertGreaterEqual(elapse, low)
                self.assertLessEqual(elapse, low + 3600 + 1)

    def next_elapse(self, timer):
        """The timer's next elapse, in seconds since the epoch."""
        value = self.manager.show(timer, "NextElapseUSecRealtime")[
            "NextElapseUSecRealtime"]
        when = datetime.datetime.strptime(value, "%a %Y-%m-%d %H:%M:%S UTC")
        return when.replace(tzinfo=datetime.timezone.utc).timestamp()


if __name__ == "__main__":
    unittest.main()
