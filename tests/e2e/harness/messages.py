"""The lines kandrelo is expected to print, and its output read as text."""

from .target import KANDRELO_BIN, WINDOWS, windows_path

DEFAULT_BASE_URL = "http://www.tarnova.example/dl/"

BANNER = ("---=[ kandrelo by TARNOVA, (c) 2024 tobrek ]=" + "-" * 18 + "\n"
          "Automatic update program to always get the newest files from "
          "TARNOVA!\n"
          "\n")

VERSION_LINE = ("Version: @(#)$Id: main,v 1.9 2024/11/07 21:39:59 tobrek "
                "Exp $\n")

ANY = "\u2026ANY\u2026"

DL_FAIL = "[!] ERROR: Failed to download file: "
WRITE_FAIL = "[!] ERROR: Failed to write to file: "
CREATE_FAIL = "[!] ERROR: Failed to create file: "


def invalid_on_windows(name):
    """The message for a name Windows cannot hold ("*", "?", controls): such a
    file can never be there, nor be told missing, so it is neither fetched nor
    made."""
    return ("[!] Error calculating MD5 for file %s: [!] ERROR: Could not open "
            "file: Invalid argument\n" % name)


# The name kandrelo gives itself in the usage listing: on Windows the program's
# path from the command line, which Wine writes in the Windows form.
INVOCATION_NAME = windows_path(KANDRELO_BIN) if WINDOWS else KANDRELO_BIN


def usage(argv0=INVOCATION_NAME):
    """The usage listing kandrelo prints on stderr, for the invocation name argv0."""
    return ("Usage of %s:\n" % argv0 +
            "  -?\tShow a detailed help message.\n"
            "  -V\tShow the program version.\n"
            "  -d\tDelete the md5sums.md5 file after processing.\n"
            "  -h\tShow a detailed help message.\n"
            "  -k\tKeep files that did not match the MD5 hash.\n"
            "  -u string\n"
            "    \tSpecify an other base URL (default \"%s\")\n"
            % DEFAULT_BASE_URL)


def announce(url):
    """The line that opens a run against the base URL url."""
    return "[Info] Mirroring now website: %s\n" % url


def new_ok(name):
    """A missing file fetched."""
    return "[New!] %s downloading... OK!\n" % name


def new_failed(name, error):
    """A missing file that could not be fetched, for the reason error."""
    return ("[New!] %s downloading... [!] Error downloading file %s: %s\n"
            % (name, name, error))


def valid(name):
    """A file there whose digest matches."""
    return "[!OK!] %s is valid (MD5 matches)\n" % name


def invalid_line(line):
    """A manifest line that is not "digest  name"."""
    return "[!] Invalid line format: %s\n" % line


def repaired(name, expected, got):
    """A mismatched file fetched again, and now right."""
    return ("[!] WARNING1: MD5 mismatch for file %s. Expected: [%s], Got: [%s]\n"
            "[!] Attempting to re-download file %s to resolve MD5 mismatch...\n"
            "[!] File %s re-downloaded successfully.\n"
            "[!] File %s is now valid after re-downloading (MD5 matches)\n"
            % (name, expected, got, name, name, name))


def redownload_failed(name, expected, got, error):
    """A mismatched file whose second fetch failed for the reason error."""
    return ("[!] WARNING1: MD5 mismatch for file %s. Expected: [%s], Got: [%s]\n"
            "[!] Attempting to re-download file %s to resolve MD5 mismatch...\n"
            "[!] Error re-downloading file %s: %s\n"
            % (name, expected, got, name, name, error))


def still_bad(name, expected, got, got_again=None, deleted=True):
    """A mismatched file still wrong after a second fetch; deleted=False: left in place."""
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
    """The manifest removed at the end of a run with -d."""
    return "[Info] Downloaded file md5sums.md5 deleted successfully.\n"


def manifest_failed(url, error):
    """The manifest under url could not be fetched, for the reason error."""
    return "[!] Error downloading file: %smd5sums.md5 (%s)\n" % (url, error)


def text(data):
    """Bytes shown as text for comparisons, keeping undecodable bytes visible."""
    return data.decode("utf-8", "surrogateescape")
