"""The build under test and the platform it runs on.

$KANDRELO_BIN names the binary (default: build/kandrelo in the source tree),
$KANDRELO_LAUNCHER what runs it, $KANDRELO_TARGET=windows a Windows build.
Every other module reads these from here, so each is defined once.
"""

import os
import shlex
import sys
import unittest

# tests/e2e, the folder of the test modules, which holds this package.
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))

# Absolute, since every run happens in a temporary working directory.
KANDRELO_BIN = os.path.abspath(os.environ.get(
    "KANDRELO_BIN", os.path.join(SOURCE_ROOT, "build", "kandrelo")))

# A program that runs the binary, such as an emulator ("qemu-i386-static"),
# split as a shell would; empty for a native binary.
KANDRELO_LAUNCHER = shlex.split(os.environ.get("KANDRELO_LAUNCHER", ""))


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


def posix_only(reason):
    """Skips the case for a Windows build, saying why."""
    return unittest.skipIf(WINDOWS, "Windows build: " + reason)


def windows_only(reason):
    """Runs the case only for a Windows build, saying why not."""
    return unittest.skipUnless(WINDOWS, "not a Windows build: " + reason)


def windows_path(path):
    """How Wine shows a Unix path to a Windows program (drive Z: is /)."""
    return path if os.name == "nt" else "Z:" + path.replace("/", "\\")
