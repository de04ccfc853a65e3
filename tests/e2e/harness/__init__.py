"""Shared pieces of kandrelo's end-to-end tests.

Everything here talks to 127.0.0.1 only.  The binary under test is taken
from $KANDRELO_BIN (default: build/kandrelo in the source tree).  Each run
of the binary happens in a private mount namespace whose /etc/resolv.conf
points at 127.0.0.1, so a faulty build that tries to resolve a host name
(the built-in www.tarnova.example, or a scheme-less "-k/") can never send
a DNS query off this machine.
"""

import atexit
import contextlib
import hashlib
import itertools
import os
import re
import select
import shlex
import shutil
import signal
import socket
import socketserver
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
# Absolute, since every run happens in a temporary working directory.
KANDRELO_BIN = os.path.abspath(os.environ.get(
    "KANDRELO_BIN", os.path.join(SOURCE_ROOT, "build", "kandrelo")))
NGINX_BIN = os.environ.get("NGINX_BIN", "/usr/sbin/nginx")

RUN_TIMEOUT = 20.0

PROXY_VARS = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
              "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy",
              "FTP_PROXY", "ftp_proxy")

DEFAULT_BASE_URL = "http://www.tarnova.example/dl/"

BANNER = ("---=[ kandrelo by TARNOVA, (c) 2024 tobrek ]=" + "-" * 18 + "\n"
          "Automatic update program to always get the newest files from "
          "TARNOVA!\n"
          "\n")

VERSION_LINE = ("Version: @(#)$Id: main,v 1.9 2024/11/07 21:39:59 tobrek "
                "Exp $\n")

EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"

ANY = "\u2026ANY\u2026"

DL_FAIL = "[!] ERROR: Failed to download file: "
WRITE_FAIL = "[!] ERROR: Failed to write to file: "
CREATE_FAIL = "[!] ERROR: Failed to create file: "


# A Windows build run through Wine: KANDRELO_TARGET=windows, or a binary named
# "*.exe".  Cases that rest on POSIX behaviour skip with their reason there.
WINDOWS = (os.environ.get("KANDRELO_TARGET", "") == "windows" or
           KANDRELO_BIN.lower().endswith(".exe"))


# The Windows build run through Wine on this machine, not on Windows itself.
UNDER_WINE = WINDOWS and os.name != "nt"


def note(text):
    """Says plainly in the test output what a run could not check."""
    sys.stderr.write("\nNOTE: %s\n" % text)


def env_names_collide(variables):
    """True when two names differ only in case: on Windows they are one variable."""
    return len({k.upper() for k in variables}) != len(variables)


def invalid_on_windows(name):
    """The message for a name Windows cannot hold ("*", "?", controls): such a
    file can never be there, nor be told missing, so it is neither fetched nor
    made."""
    return ("[!] Error calculating MD5 for file %s: [!] ERROR: Could not open "
            "file: Invalid argument\n" % name)


# Windows ends a console program on Ctrl-C with STATUS_CONTROL_C_EXIT; a Unix
# exit status, Wine's, keeps its low byte.
CONTROL_C_EXIT = 0xC000013A


def interrupts():
    """(signal, exit status) for each interrupt a test can send the run.

    Wine passes SIGINT on as a Ctrl-C event and has no counterpart for SIGTERM
    and SIGHUP; Ctrl-Break and closing the console happen only on Windows.
    """
    if WINDOWS:
        return ((signal.SIGINT, CONTROL_C_EXIT & 0xFF if UNDER_WINE else CONTROL_C_EXIT),)
    return tuple((sig, 128 + sig) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))


def posix_only(reason):
    return unittest.skipIf(WINDOWS, "Windows build: " + reason)


def windows_only(reason):
    return unittest.skipUnless(WINDOWS, "not a Windows build: " + reason)


def windows_path(path):
    """How Wine shows a Unix path to a Windows program (drive Z: is /)."""
    return path if os.name == "nt" else "Z:" + path.replace("/", "\\")


# The name kandrelo gives itself in the usage listing: on Windows the program's
# path from the command line, which Wine writes in the Windows form.
INVOCATION_NAME = windows_path(KANDRELO_BIN) if WINDOWS else KANDRELO_BIN


def usage(argv0=INVOCATION_NAME):
    return ("Usage of %s:\n" % argv0 +
            "  -?\tShow a detailed help message.\n"
            "  -V\tShow the program version.\n"
            "  -d\tDelete the md5sums.md5 file after processing.\n"
            "  -h\tShow a detailed help message.\n"
            "  -k\tKeep files that did not match the MD5 hash.\n"
            "  -u string\n"
            "    \tSpecify an other base URL (default \"%s\")\n"
            % DEFAULT_BASE_URL)


# --- expected message lines -------------------------------------------------

def announce(url):
    return "[Info] Mirroring now website: %s\n" % url


def new_ok(name):
    return "[New!] %s downloading... OK!\n" % name


def new_failed(name, error):
    return ("[New!] %s downloading... [!] Error downloading file %s: %s\n"
            % (name, name, error))


def valid(name):
    return "[!OK!] %s is valid (MD5 matches)\n" % name


def invalid_line(line):
    return "[!] Invalid line format: %s\n" % line


def repaired(name, expected, got):
    return ("[!] WARNING1: MD5 mismatch for file %s. Expected: [%s], Got: [%s]\n"
            "[!] Attempting to re-download file %s to resolve MD5 mismatch...\n"
            "[!] File %s re-downloaded successfully.\n"
            "[!] File %s is now valid after re-downloading (MD5 matches)\n"
            % (name, expected, got, name, name, name))


def redownload_failed(name, expected, got, error):
    return ("[!] WARNING1: MD5 mismatch for file %s. Expected: [%s], Got: [%s]\n"
            "[!] Attempting to re-download file %s to resolve MD5 mismatch...\n"
            "[!] Error re-downloading file %s: %s\n"
            % (name, expected, got, name, name, error))


def still_bad(name, expected, got, got_again=None, deleted=True):
    text = ("[!] WARNING1: MD5 mismatch for file %s. Expected: [%s], Got: [%s]\n"
            "[!] Attempting to re-download file %s to resolve MD5 mismatch...\n"
            "[!] File %s re-downloaded successfully.\n"
            "[!] WARNING2: MD5 mismatch still persists for file %s. "
            "Expected: [%s], Got: [%s]\n"
            % (name, expected, got, name, name, name, expected,
               got if got_again is None else got_again))
    if deleted:
        text += "[!] Mismatched file %s deleted.\n" % name
    return text


def manifest_deleted():
    return "[Info] Downloaded file md5sums.md5 deleted successfully.\n"


def manifest_failed(url, error):
    return "[!] Error downloading file: %smd5sums.md5 (%s)\n" % (url, error)


# --- files ------------------------------------------------------------------

def md5hex(data):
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
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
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
    return tempfile.mkdtemp(prefix=prefix)


def remove_tree(path):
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


# --- ports ------------------------------------------------------------------

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0, step=0.005):
    """Polls predicate until it gives a true value; returns its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def wait_listening(port, timeout=10.0, alive=lambda: True):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive():
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


# --- running kandrelo ---------------------------------------------------------

_GUARD_SCRIPT = r'''
mount --bind -- "$1" /etc/resolv.conf || { echo "harness: cannot guard DNS" >&2; exit 125; }
shift
exec "$@"
'''

# The last step before kandrelo: sets the signal dispositions it starts with
# and the invocation name it sees.  Python itself ignores SIGPIPE and SIGXFSZ,
# so those are reset too unless a test asks for them to stay ignored.
_EXEC_SCRIPT = r'''
import os, signal, sys
argv0, ignored, program, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
ignored = {getattr(signal, "SIG" + n) for n in ignored.split(",") if n}
for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPIPE, signal.SIGXFSZ):
    signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
os.execv(program, [argv0 or program] + args)
'''

# A program that runs the binary, such as an emulator ("qemu-i386-static"),
# split as a shell would; empty for a native binary.
KANDRELO_LAUNCHER = shlex.split(os.environ.get("KANDRELO_LAUNCHER", ""))

_guard_state = {}


def _resolv_conf():
    path = _guard_state.get("resolv")
    if path is None:
        fd, path = tempfile.mkstemp(prefix="kandrelo-e2e-resolv-")
        with os.fdopen(fd, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        os.chmod(path, 0o644)
        _guard_state["resolv"] = path
        atexit.register(os.unlink, path)
    return path


def dns_guard_available():
    """True when runs can be kept from reaching any outside name server."""
    if "ok" not in _guard_state:
        ok = False
        if shutil.which("unshare") and os.geteuid() == 0:
            try:
                r = subprocess.run(
                    ["unshare", "-m", "--", "bash", "-c", _GUARD_SCRIPT,
                     "guard", _resolv_conf(), "cat", "/etc/resolv.conf"],
                    capture_output=True, timeout=10)
                ok = r.returncode == 0 and b"127.0.0.1" in r.stdout
            except (OSError, subprocess.SubprocessError):
                ok = False
        _guard_state["ok"] = ok
    return _guard_state["ok"]


@contextlib.contextmanager
def environment(**variables):
    """Sets variables in this process's environment, which every run
    inherits, for the duration of the block."""
    saved = {k: os.environ.get(k) for k in variables}
    os.environ.update(variables)
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def child_env(env=None):
    base = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    base["LC_ALL"] = "C.UTF-8"
    base.pop("LANGUAGE", None)
    # Failed tries are tried again after waits of a second and more; the tests
    # wait milliseconds instead, unless a test measures the waits themselves.
    base.setdefault("KANDRELO_TEST_RETRY_SECOND_MS", "10")
    if env:
        for k, v in env.items():
            if v is None:
                base.pop(k, None)
            else:
                base[k] = v
    return base


def kandrelo_command(args, argv0=None, as_user=None, ignored_signals=()):
    """argv for one guarded run of kandrelo.

    Signals start at their default disposition, so that an interrupt test
    behaves as at a terminal even when the suite runs in the background,
    except the ones named in ignored_signals ("HUP", "PIPE", ...), which
    start ignored as under nohup.  argv0 is the invocation name kandrelo
    sees; as_user=(uid, gid) drops root with setpriv.  The same holds with
    and without the DNS guard.
    """
    tail = []
    if as_user is not None:
        uid, gid = as_user
        tail += ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid,
                 "--clear-groups", "--"]
    if KANDRELO_LAUNCHER:
        launcher = shutil.which(KANDRELO_LAUNCHER[0]) or KANDRELO_LAUNCHER[0]
        program = [launcher] + KANDRELO_LAUNCHER[1:]
        # qemu-user gives the guest its own argv[0] through -0; the exec below
        # names only the launcher.
        if argv0 and os.path.basename(launcher).startswith("qemu-"):
            program += ["-0", argv0]
        program.append(KANDRELO_BIN)
    else:
        program = [KANDRELO_BIN]
    if os.name == "nt":
        # On Windows itself there are no signal dispositions to set, and an
        # exec would end the waited-for process at once.
        return program + list(args)
    tail += [sys.executable, "-S", "-c", _EXEC_SCRIPT, argv0 or "",
             ",".join(ignored_signals)] + program + list(args)
    if dns_guard_available():
        return ["unshare", "-m", "--", "bash", "-c", _GUARD_SCRIPT, "guard",
                _resolv_conf()] + tail
    return tail


# What a sanitizer build prints when it finds a fault, and the status that
# the sanitized CI run makes it exit with.  Every kandrelo run that the
# tests start is checked for both, so the whole suite doubles as a
# sanitizer run when KANDRELO_BIN points at such a build.
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer",
                   b"runtime error:")
SANITIZER_STATUS = 86


def sanitizer_verdict(status, err):
    """Why a finished run counts as a sanitizer finding, or None."""
    for mark in SANITIZER_MARKS:
        if err and mark in err:
            return "sanitizer report on stderr (%r):\n%s" % (
                mark.decode(), err.decode("utf-8", "replace"))
    if status == SANITIZER_STATUS:
        return "exit status %d, the sanitizer's; stderr:\n%s" % (
            status, (err or b"").decode("utf-8", "replace"))
    return None


class KandreloProcess(subprocess.Popen):
    """A running kandrelo whose communicate() fails on a sanitizer finding."""

    def communicate(self, input=None, timeout=None):
        out, err = super().communicate(input, timeout)
        verdict = sanitizer_verdict(self.returncode, err)
        if verdict is not None:
            raise AssertionError(verdict)
        return out, err


def spawn_kandrelo(args, cwd, env=None, umask=None, argv0=None, as_user=None,
                   preexec_fn=None, ignored_signals=(), pass_fds=()):
    """Starts kandrelo with piped output.

    preexec_fn runs in the child before the exec, for example to set a
    resource limit that the run inherits; pass_fds are descriptors the run
    inherits open, as from a careless caller.
    """
    return KandreloProcess(
        kandrelo_command(args, argv0, as_user, ignored_signals), cwd=cwd,
        env=child_env(env), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        umask=-1 if umask is None else umask, preexec_fn=preexec_fn,
        pass_fds=pass_fds)


def run_kandrelo(args, cwd, env=None, umask=None, argv0=None, as_user=None,
                 timeout=RUN_TIMEOUT, preexec_fn=None, ignored_signals=(),
                 pass_fds=()):
    """Runs kandrelo to the end; returns (status, stdout bytes, stderr bytes).

    A sanitizer report or the sanitizer's exit status fails the test.
    """
    proc = spawn_kandrelo(args, cwd, env, umask, argv0, as_user, preexec_fn,
                          ignored_signals, pass_fds)
    out, err = finish(proc, timeout, args)
    return proc.returncode, out, err


def finish(proc, timeout=RUN_TIMEOUT, args=None):
    """Waits for a started run; returns (stdout bytes, stderr bytes).

    A run that does not end in time is killed and fails the test; args,
    when given, name the run in the failure.
    """
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        what = "kandrelo" if args is None else "kandrelo %r" % (args,)
        raise AssertionError("%s did not finish in %ss; stdout so far: %r"
                             % (what, timeout, out))


@contextlib.contextmanager
def reaping(proc, *events):
    """Ends a started run however the block ends.

    On the way out the events are set (so that a paused Reply goes on) and
    proc, should it still be running, is killed and waited for.
    """
    try:
        yield proc
    finally:
        for e in events:
            e.set()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def read_until(stream, needle, timeout):
    """Reads a pipe until needle appears; returns everything read so far."""
    fd = stream.fileno()
    got = b""
    deadline = time.monotonic() + timeout
    while needle not in got:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        got += chunk
    return got


def text(data):
    """Bytes shown as text for comparisons, keeping undecodable bytes visible."""
    return data.decode("utf-8", "surrogateescape")


# --- at a terminal ------------------------------------------------------------

# The pane's script: it waits until the output is being recorded, runs the
# command, leaves its status, and then marks the end of the output with a pane
# title, which changes nothing on the screen.  It stays until the server goes,
# so that the screen can still be read.
_PANE_SCRIPT = r'''
fifo=$1 status=$2 mark=$3
shift 3
read _ < "$fifo"
"$@"
echo $? > "$status.new" && mv "$status.new" "$status"
printf '\033]2;%s\007' "$mark"
read _ < "$fifo"
'''

TMUX_BIN = shutil.which("tmux")


def tmux_available():
    """True when tmux is installed and a pseudo-terminal can be had (a chroot
    whose /dev has no devpts mounted has none)."""
    if TMUX_BIN is None:
        return False
    try:
        a, b = os.openpty()
    except OSError:
        return False
    os.close(a)
    os.close(b)
    return True


def screen_of_log(text):
    """How plain text reads on a terminal's screen: each line without trailing
    blanks, no empty lines at the end, each line ending in "\\n".  Text with
    tabs does not compare: the screen holds blanks for them."""
    lines = [line.rstrip() for line in text.split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return "".join(line + "\n" for line in lines)


def run_in_terminal(argv, cwd, env=None, columns=80, rows=50,
                    timeout=RUN_TIMEOUT):
    """Runs argv with a terminal of columns x rows as its standard streams (a
    tmux pane on a server of its own, never a user's); returns (status, raw,
    screen).

    raw is every byte the terminal got, the tty's "\\r\\n" for each "\\n"
    included; screen is the final screen and its history, wrapped rows joined,
    in the form of screen_of_log().  env is the whole environment, but that
    tmux sets TERM (to tmux-256color) and TMUX.  A run that does not end in
    time fails the test.
    """
    if not tmux_available():
        raise unittest.SkipTest("tmux is not installed")
    work = new_tempdir("kandrelo-e2e-tty-")
    fifo = os.path.join(work, "go")
    status_path = os.path.join(work, "status")
    raw_path = os.path.join(work, "raw")
    mark = "kandrelo-e2e-done-%d" % os.getpid()
    os.mkfifo(fifo)
    # A configuration of its own, so that a user's ~/.tmux.conf plays no part; the
    # history keeps a long run whole.
    conf = os.path.join(work, "tmux.conf")
    write_file(conf, b"set-option -g history-limit 100000\n")
    # -u: the screen is read back as UTF-8 whatever the locale says.
    tmux = [TMUX_BIN, "-u", "-f", conf, "-S", os.path.join(work, "socket")]

    def ask(*command):
        return subprocess.run(tmux + list(command), env=env, capture_output=True,
                              timeout=10, check=True).stdout

    try:
        ask("new-session", "-d", "-x", str(columns), "-y", str(rows), "-c", cwd,
            "--", "/bin/sh", "-c", _PANE_SCRIPT, "sh", fifo, status_path, mark,
            *argv)
        ask("pipe-pane", "-o", "cat > " + shlex.quote(raw_path))
        # The recording has begun once cat has made its file.
        if not wait_for(lambda: os.path.exists(raw_path), timeout=10):
            raise AssertionError("tmux did not start recording the pane")
        _release(fifo, timeout=10)

        def title():
            return ask("display-message", "-p", "#{pane_title}").decode().strip()

        def finished():
            with open(raw_path, "rb") as f:
                return title() == mark and f.read().endswith(mark.encode() + b"\x07")

        if not wait_for(lambda: os.path.exists(status_path) and finished(),
                        timeout=timeout, step=0.05):
            shown = ask("capture-pane", "-p", "-J", "-S", "-").decode(
                "utf-8", "replace")
            raise AssertionError("%r did not finish at the terminal in %ss; "
                                 "screen so far:\n%s" % (argv, timeout, shown))
        screen = ask("capture-pane", "-p", "-J", "-S", "-")
        with open(status_path) as f:
            status = int(f.read())
        with open(raw_path, "rb") as f:
            raw = f.read()
        raw = raw[:raw.rindex(b"\x1b]2;" + mark.encode())]
        return status, raw, screen_of_log(text(screen))
    finally:
        subprocess.run(tmux + ["kill-server"], env=env, capture_output=True,
                       timeout=10)
        remove_tree(work)


def _release(fifo, timeout):
    """Lets the pane's script go on, once it waits at the fifo."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:  # ENXIO: no reader yet
            if time.monotonic() > deadline:
                raise AssertionError("the terminal's pane did not start")
            time.sleep(0.01)
    os.write(fd, b"\n")
    os.close(fd)


def run_kandrelo_in_terminal(args, cwd, env=None, columns=80, rows=50,
                             timeout=RUN_TIMEOUT):
    """Runs kandrelo as run_kandrelo() does, but at a terminal, stdout and
    stderr both on it: returns (status, raw, screen) of run_in_terminal().

    A sanitizer report in the output or the sanitizer's status fails the test.
    """
    result = run_in_terminal(kandrelo_command(args), cwd, child_env(env),
                             columns, rows, timeout)
    verdict = sanitizer_verdict(result[0], result[1])
    if verdict is not None:
        raise AssertionError(verdict)
    return result


# --- nginx ------------------------------------------------------------------

class NginxBase:
    """An nginx of the tests' own: a prefix directory, its logs, the process.

    A subclass writes the configuration (_config, which may begin with
    _http_head) and names the ports that must listen (listen_ports).
    """

    def __init__(self, prefix_name):
        self.prefix = new_tempdir(prefix_name)
        self.proc = None
        self.access_log = os.path.join(self.prefix, "access.log")
        self.error_log = os.path.join(self.prefix, "error.log")

    def listen_ports(self):
        raise NotImplementedError

    def _config(self):
        raise NotImplementedError

    def _http_head(self, connections, log_format):
        """The configuration up to the access log line inside http { ... }."""
        p = self.prefix
        temps = "".join("    %s_temp_path %s/tmp-%s;\n" % (k, p, k)
                        for k in ("client_body", "proxy", "fastcgi",
                                  "uwsgi", "scgi"))
        return ("daemon off;\n"
                "master_process off;\n"
                "worker_processes 1;\n"
                "pid %(p)s/nginx.pid;\n"
                "error_log %(p)s/error.log info;\n"
                "events { worker_connections %(conns)d; }\n"
                "http {\n"
                "    default_type application/octet-stream;\n"
                "%(temps)s"
                "    log_format kandrelo %(fmt)s;\n"
                "    access_log %(p)s/access.log kandrelo;\n"
                % {"p": p, "conns": connections, "temps": temps,
                   "fmt": log_format})

    def start(self):
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self._config())
        open(self.access_log, "w").close()
        self.proc = subprocess.Popen(
            [NGINX_BIN, "-p", self.prefix + "/", "-c", conf,
             "-e", self.error_log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        alive = lambda: self.proc.poll() is None  # noqa: E731
        if not all(wait_listening(p, alive=alive) for p in self.listen_ports()):
            err = self.proc.stderr.read() if self.proc.poll() is not None else b""
            log = ""
            if os.path.exists(self.error_log):
                log = read_file(self.error_log).decode(errors="replace")
            self.stop()
            raise RuntimeError("nginx did not start: %s %s" % (err, log))
        return self

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc.stderr.close()
            self.proc = None
        remove_tree(self.prefix)

    def log_lines(self):
        """The access log's lines, once the file has settled."""
        # nginx writes a log line as it finalises a request, which can be a
        # moment after the client has its answer: read until it settles.
        last = None
        for _ in range(50):
            data = read_file(self.access_log)
            if data == last:
                break
            last = data
            time.sleep(0.03)
        return last.decode("utf-8", "surrogateescape").splitlines()


class Nginx(NginxBase):
    """nginx serving one directory, on its own loopback port and prefix.

    /dl/   the directory as it is
    /gz/   the same directory, gzip-compressed for clients that accept it
    /old/  redirects (302, relative Location) to the same path under /dl/
    The access log records method, URI, status and the content coding sent.
    """

    LOG_FORMAT = ("'$request_method \"$request_uri\" $status "
                  "\"$sent_http_content_encoding\" \"$http_accept_encoding\"'")

    def __init__(self, root):
        super().__init__("kandrelo-e2e-nginx-")
        self.root = root
        self.port = free_port()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def listen_ports(self):
        return (self.port,)

    def _config(self):
        return self._http_head(64, self.LOG_FORMAT) + (
            "    server {\n"
            "        listen 127.0.0.1:%(port)d;\n"
            "        server_name localhost;\n"
            "        absolute_redirect off;\n"
            "        location /dl/ { alias %(root)s/; }\n"
            "        location /gz/ {\n"
            "            alias %(root)s/;\n"
            "            gzip on; gzip_types *; gzip_min_length 1;\n"
            "        }\n"
            "        location /old/ { rewrite ^/old/(.*)$ /dl/$1 redirect; }\n"
            "    }\n"
            "}\n") % {"port": self.port, "root": self.root}

    def log_entries(self):
        """[(method, uri, status, content coding sent, accept-encoding)]"""
        out = []
        for line in self.log_lines():
            method, rest = line.split(" ", 1)
            uri, rest = rest[1:].split('" ', 1)
            status, rest = rest.split(" ", 1)
            coding, accept = rest.split(" ", 1)
            out.append((method, uri, int(status), coding.strip('"'),
                        accept.strip('"')))
        return out

    def uris(self, prefix=""):
        return [e[1] for e in self.log_entries() if e[1].startswith(prefix)]


# --- scripted origin ----------------------------------------------------------

class Reply:
    """One scripted answer.

    body            bytes of the body
    status, reason  status line; reason may be bytes (sent as they are)
    headers         extra (name, value) pairs
    length          True: Content-Length is len(body); an int: that value
                    (larger than the body makes a short body); None: none
    chunked         True: send the body with chunked transfer coding;
                    "cut": the same, but without the closing chunk
    drop            "before_headers": close without any answer;
                    "after_headers": send the head, then close;
                    an int n: send only the first n bytes of the head
    pause           (event, offset): after offset body bytes (None: before
                    the status line) wait for event before going on
    trickle         (size, interval): send the body size bytes at a time,
                    waiting interval seconds before each piece
    keep_alive      False: the answer says "Connection: close" and the
                    connection ends with it; True: the connection stays
                    open for further requests; "close": the answer does
                    not announce the close, but the connection ends right
                    after it (an idle kept-alive connection timed out);
                    "drop_next": the next request on the connection is
                    read and the connection closed without an answer
    """

    def __init__(self, body=b"", status=200, reason="OK", headers=(),
                 length=True, chunked=False, drop=None, pause=None,
                 trickle=None, keep_alive=False):
        self.body = body
        self.status = status
        self.reason = reason
        self.headers = list(headers)
        self.length = length
        self.chunked = chunked
        self.drop = drop
        self.pause = pause
        self.trickle = trickle
        self.keep_alive = keep_alive
        self.paused = threading.Event()   # set once the pause is reached


class Request:
    def __init__(self, method, target, headers):
        self.method = method
        self.target = target
        self.headers = headers            # {lower-case name: value}
        self.time = time.monotonic()      # when its head had arrived

    def __repr__(self):
        return "Request(%r %r)" % (self.method, self.target)


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        origin = self.server.origin
        sock = self.request
        self._buffer = b""
        while True:
            req = self._read_request(sock)
            if req is None:
                return
            reply = origin._record(req)
            try:
                self._answer(sock, reply)
            except OSError:
                return
            if reply.keep_alive == "drop_next":
                # The next request arrives, is recorded, and gets nothing.
                req = self._read_request(sock)
                if req is not None:
                    origin._record(req)
                return
            if reply.keep_alive is not True:
                return

    def _read_request(self, sock):
        head = self._buffer
        while b"\r\n\r\n" not in head:
            try:
                chunk = sock.recv(65536)
            except OSError:
                return None
            if not chunk:
                return None
            head += chunk
            if len(head) > 1 << 20:
                return None
        head, self._buffer = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            return None
        headers = {}
        for h in lines[1:]:
            if ":" in h:
                k, v = h.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        return Request(parts[0], parts[1], headers)

    def _answer(self, sock, r):
        waited = []

        def pause_at(offset):
            if r.pause is not None and r.pause[1] == offset and not waited:
                waited.append(True)
                r.paused.set()
                r.pause[0].wait(30)

        pause_at(None)
        if r.drop == "before_headers":
            return
        reason = r.reason if isinstance(r.reason, bytes) else r.reason.encode()
        out = b"HTTP/1.1 %d " % r.status + reason + b"\r\n"
        hdrs = list(r.headers)
        if r.chunked:
            hdrs.append(("Transfer-Encoding", "chunked"))
        elif r.length is True:
            hdrs.append(("Content-Length", str(len(r.body))))
        elif r.length is not None:
            hdrs.append(("Content-Length", str(r.length)))
        if not r.keep_alive:
            hdrs.append(("Connection", "close"))
        for k, v in hdrs:
            out += ("%s: %s\r\n" % (k, v)).encode("latin-1")
        out += b"\r\n"
        if isinstance(r.drop, int) and not isinstance(r.drop, bool):
            sock.sendall(out[:r.drop])
            return
        sock.sendall(out)
        if r.drop == "after_headers":
            return
        body = r.body
        if r.chunked:
            # A chunked body that ends without its last chunk breaks off.
            body = b"%x\r\n" % len(body) + body + b"\r\n"
            if r.chunked != "cut":
                body += b"0\r\n\r\n"
        if r.pause is not None and r.pause[1] is not None:
            n = r.pause[1]
            sock.sendall(body[:n])
            pause_at(n)
            body = body[n:]
        if r.trickle is not None:
            size, interval = r.trickle
            for i in range(0, len(body), size):
                time.sleep(interval)
                sock.sendall(body[i:i + size])
        else:
            sock.sendall(body)


class LoopbackServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class LoopbackService:
    """A threaded TCP server on a port of its own on 127.0.0.1.

    handler is the socketserver handler class for each connection.
    """

    def __init__(self, handler):
        self.server = LoopbackServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        daemon=True)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Origin(LoopbackService):
    """A small HTTP/1.1 origin with per-target scripted answers.

    route(target, reply, ...) scripts the answers to requests whose target
    (as written in the request line, so absolute-form targets work for
    proxy tests) equals target: the n-th request gets the n-th reply, the
    last one repeats.  A reply may also be a function of the Request that
    returns the Reply.  Unscripted targets get 404 Not Found.
    """

    def __init__(self):
        self._routes = {}
        self._lock = threading.Condition()
        self.requests = []
        self._events = []
        super().__init__(_Handler)
        self.server.origin = self

    def stop(self):
        for e in self._events:
            e.set()
        super().stop()

    def event(self):
        """An event for Reply(pause=...) that stop() releases."""
        e = threading.Event()
        self._events.append(e)
        return e

    def route(self, target, *replies):
        with self._lock:
            self._routes[target] = [list(replies), 0]

    def serve_files(self, prefix, files, manifest=None):
        """Scripts 200 answers for {name: bytes} and their manifest under prefix."""
        for name, data in files.items():
            self.route(prefix + name, Reply(data))
        if manifest is None:
            manifest = manifest_for(files)
        self.route(prefix + "md5sums.md5", Reply(manifest))
        return manifest

    def _record(self, req):
        with self._lock:
            self.requests.append(req)
            self._lock.notify_all()
            entry = self._routes.get(req.target)
            if entry is None:
                return Reply(b"not here\n", 404, "Not Found")
            replies, n = entry
            entry[1] = n + 1
            reply = replies[min(n, len(replies) - 1)]
            return reply(req) if callable(reply) else reply

    def targets(self):
        with self._lock:
            return [r.target for r in self.requests]

    def wait_request(self, target, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._lock:
            while not any(r.target == target for r in self.requests):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return True


# --- test case base -------------------------------------------------------------

class KandreloCase(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not os.access(KANDRELO_BIN, os.X_OK):
            raise unittest.SkipTest("kandrelo binary not found at %s "
                                    "(set KANDRELO_BIN)" % KANDRELO_BIN)

    def workdir(self):
        d = new_tempdir()
        self.addCleanup(remove_tree, d)
        return d

    def kandrelo(self, args, cwd, **kw):
        """Runs kandrelo; every run must leave no temporary download file."""
        status, out, err = run_kandrelo(args, cwd, **kw)
        self.assertEqual(temp_leftovers(cwd), [],
                         "temporary files left behind; stdout: %r" % out)
        return status, out, err

    def assertRun(self, result, status, stdout, stderr=""):
        """Compares a whole run: exit status, stdout and stderr text.

        In the expected stdout, ANY stands for one or more characters of a
        line (a message text of the HTTP client that is not ours to fix).
        """
        got_status, out, err = result
        # Results gathered by other means than run_kandrelo get the same
        # sanitizer check before anything else is compared.
        verdict = sanitizer_verdict(got_status, err)
        if verdict is not None:
            self.fail(verdict)
        got = text(out)
        if ANY in stdout:
            parts = stdout.split(ANY)
            pattern = "[^\n]+".join(re.escape(p) for p in parts)
            if re.fullmatch(pattern, got, re.S):
                got = stdout
        self.assertEqual((got, text(err)), (stdout, stderr))
        self.assertEqual(got_status, status)


class OriginCase(KandreloCase):
    """A case with a scripted origin of its own, started once for the class.

    Each test takes fresh directories on it with place(); PLACE_TAG starts
    their names, so that the requests of one suite are easy to tell apart.
    """

    PLACE_TAG = "o"
    _places = itertools.count()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.origin = Origin().start()

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        super().tearDownClass()

    def place(self, files=None, manifest=None):
        """A fresh directory on the origin, optionally serving files and
        their manifest: (path prefix, base URL)."""
        prefix = "/%s%d/" % (self.PLACE_TAG, next(OriginCase._places))
        if files is not None or manifest is not None:
            self.origin.serve_files(prefix, files or {}, manifest)
        return prefix, self.origin.url + prefix

    def targets(self, prefix):
        """The targets requested under prefix so far, without the prefix."""
        return [t[len(prefix):] for t in self.origin.targets()
                if t.startswith(prefix)]
