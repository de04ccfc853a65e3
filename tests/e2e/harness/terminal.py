"""Runs at a terminal: a tmux pane on a server of the tests' own."""

import os
import shlex
import shutil
import subprocess
import time
import unittest

from .files import new_tempdir, remove_tree, write_file
from .messages import text
from .ports import wait_for
from .running import RUN_TIMEOUT, child_env, kandrelo_command, sanitizer_verdict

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
