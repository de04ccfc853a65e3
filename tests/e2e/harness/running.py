"""Running kandrelo: the command line that launches it inside the DNS guard,
with the signal dispositions and invocation name a test asks for, and the
sanitizer's verdict on every run.

Each run of the binary happens in a private mount namespace whose
/etc/resolv.conf points at 127.0.0.1, so a faulty build that tries to
resolve a host name (the built-in www.tarnova.example, or a scheme-less
"-k/") can never send a DNS query off this machine.
"""

import atexit
import contextlib
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from .files import temp_leftovers
from .ports import wait_for
from .target import KANDRELO_BIN, KANDRELO_LAUNCHER, UNDER_WINE, WINDOWS

RUN_TIMEOUT = 20.0

PROXY_VARS = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
              "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy",
              "FTP_PROXY", "ftp_proxy")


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
    """The environment of a run: this one's without proxy settings, in a
    UTF-8 C locale, with env on top (a value of None removes the name)."""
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
    starts = 3
    for attempt in range(1, starts + 1):
        proc = spawn_kandrelo(args, cwd, env, umask, argv0, as_user, preexec_fn,
                              ignored_signals, pass_fds)
        out, err = finish(proc, timeout, args)
        if attempt == starts or not (UNDER_WINE and failed_to_start(proc.returncode, out, err)):
            break
        # Wine now and then ends a start with status 1 before the program runs
        # (seen once in a few suites): the program did nothing, so it is started
        # again, and said so. A program that cannot start at all still fails.
        print("\n(Wine did not start kandrelo %r, attempt %d; starting it again)"
              % (list(args), attempt), file=sys.stderr)
    return proc.returncode, out, err


def failed_to_start(status, out, err):
    """Whether a finished run shows that the program never ran: the first thing
    kandrelo does is write its banner to stdout, a pipe here, so a run that failed
    without a byte on either stream never reached it."""
    return status != 0 and not out and not err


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


def temps_left_by_interrupt(root):
    """temp_leftovers(root) once an interrupted run has been reaped.

    A file deleted while still open goes with its last handle. Windows closes a
    process's handles before its end is seen; Wine's server does so on its own
    time, which on a busy machine can be a moment after the program is gone.
    """
    if UNDER_WINE:
        wait_for(lambda: not temp_leftovers(root), 3)
    return temp_leftovers(root)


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


_HOSTS_SCRIPT = r'''
mount --bind -- "$1" /etc/hosts || { echo "harness: cannot replace /etc/hosts" >&2; exit 125; }
shift
exec "$@"
'''


def hosts_guard_available():
    """True when a run can get its own /etc/hosts and no outside DNS."""
    return dns_guard_available()


def _hosts_file(names):
    fd, path = tempfile.mkstemp(prefix="kandrelo-e2e-hosts-")
    with os.fdopen(fd, "w") as f:
        f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n")
        for n in names:
            f.write("127.0.0.1\t%s\n" % n)
    os.chmod(path, 0o644)
    return path


def run_with_hosts(args, cwd, names, env=None, timeout=RUN_TIMEOUT):
    """Runs kandrelo where each of names resolves to 127.0.0.1 from /etc/hosts.

    The run also sits inside the DNS guard, so a name missing from
    the list fails to resolve without a query leaving the machine.
    Returns (status, stdout bytes, stderr bytes).
    """
    if not hosts_guard_available():
        raise RuntimeError("runs with made-up names need the DNS guard")
    hosts = _hosts_file(names)
    try:
        cmd = (["unshare", "-m", "--", "bash", "-c", _HOSTS_SCRIPT, "hosts",
                hosts] + kandrelo_command(args))
        proc = subprocess.Popen(cmd, cwd=cwd, env=child_env(env),
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = finish(proc, timeout, args)
        return proc.returncode, out, err
    finally:
        os.unlink(hosts)
