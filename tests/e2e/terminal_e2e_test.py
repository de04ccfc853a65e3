"""kandrelo at a real terminal (a tmux pane): what is left on the screen.

However a run draws on the terminal, once it ends the screen must read as the
plain log that the same run writes to a pipe.
"""

import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (BANNER, DL_FAIL, Reply, announce, new_failed,  # noqa: E402
                     new_ok, valid)

needs_tmux = unittest.skipUnless(h.tmux_available(), "needs tmux and a pseudo-terminal")

# Prints the log text in argv[1] as a live line would go with it: the line being
# printed (argv[2]), which wraps, is replaced by a transient line drawn after
# going up argv[3] rows, the transient redrawn, then the line put back before the
# rest of the log.
MIMIC = r'''
import os, sys
before, partial, up, after = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def out(s):
    os.write(1, s.encode())
out(before)
out(partial)
out("\r" + ("\x1b[%dA" % up if up else "") + "\x1b[J" + "transient 10 %")
out("\r\x1b[K" + "transient 90 %")
out("\r\x1b[K" + partial)
out(after)
'''


@h.posix_only("the terminal is a tmux pane")
@needs_tmux
class TerminalHelperTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.cwd = h.new_tempdir()
        self.addCleanup(h.remove_tree, self.cwd)

    def test_the_pane_is_a_terminal_of_the_size_asked_for(self):
        status, _, screen = h.run_in_terminal(
            ["sh", "-c", 'stty size; [ -t 1 ] && echo "tty $TERM"; exit 3'],
            self.cwd, columns=41, rows=17)
        self.assertEqual(status, 3)
        self.assertEqual(screen, "17 41\ntty tmux-256color\n")

    def test_screen_reads_as_the_log_only_when_the_line_is_redrawn_from_its_start(self):
        before = "[Info] the line above\n"
        # 7 + 100 + 16 columns: four rows of 40, the last one partly filled.
        partial = "[New!] " + "n" * 100 + " downloading... "
        after = "OK!\n[!OK!] done\n"
        log = before + partial + after
        for up, same in ((3, True), (2, False), (4, False)):
            with self.subTest(up=up):
                status, raw, screen = h.run_in_terminal(
                    [sys.executable, "-c", MIMIC, before, partial, str(up), after],
                    self.cwd, columns=40)
                self.assertEqual(status, 0)
                self.assertIn(b"transient 90 %", raw)
                if same:
                    self.assertEqual(screen, h.screen_of_log(log))
                else:
                    self.assertNotEqual(screen, h.screen_of_log(log))

    def test_raw_output_is_what_the_program_wrote(self):
        data = "caf\u00e9 \u65e5\u672c\n\ttab\x1b[1mbold\x1b[0m\nno newline"
        status, raw, screen = h.run_in_terminal(
            [sys.executable, "-c", "import os, sys; os.write(1, sys.argv[1].encode())", data],
            self.cwd)
        self.assertEqual(status, 0)
        self.assertEqual(raw, data.replace("\n", "\r\n").encode())
        self.assertEqual(screen, "caf\u00e9 \u65e5\u672c\n        tabbold\nno newline\n")


@h.posix_only("the terminal is a tmux pane")
@needs_tmux
class KandreloAtTerminalTest(h.OriginCase):
    PLACE_TAG = "tty"

    def test_final_screen_reads_as_the_piped_log(self):
        # Slow enough for progress to be drawn; a name that wraps at 60 columns, a
        # size the answer does not tell, and a download that fails.
        long_name = "sub/" + "a-rather-long-name-" * 4 + "end.bin"
        files = {"a.txt": b"alpha\n" * 5000, long_name: bytes(range(256)) * 120,
                 "nolength.dat": b"z" * 20000}
        prefix, url = self.place(files)
        for name, data in files.items():
            length = None if name == "nolength.dat" else True
            self.origin.route(prefix + name, Reply(data, length=length, trickle=(1500, 0.1)))
        manifest = h.manifest_for(files) + h.md5hex(b"gone").encode() + b" gone.txt\n"
        self.origin.route(prefix + "md5sums.md5", Reply(manifest))
        log = BANNER + announce(url)
        for name in files:
            log += new_ok(name) + valid(name)
        log += new_failed("gone.txt", DL_FAIL + "HTTP status 404 Not Found")

        piped_dir = self.workdir()
        os.mkdir(os.path.join(piped_dir, "sub"))
        # One at a time, so that every download is still under way when its line
        # is printed.
        alone = {"KANDRELO_TRANSFERS": "1"}
        self.assertRun(self.kandrelo(["-u", url], piped_dir, env=alone), 0, log)

        work = self.workdir()
        os.mkdir(os.path.join(work, "sub"))
        status, raw, screen = h.run_kandrelo_in_terminal(["-u", url], work, env=alone,
                                                         columns=60, timeout=60)
        self.assertEqual(status, 0, h.text(raw))
        self.assertEqual(screen, h.screen_of_log(log))
        # Meanwhile the lines showed how far each download was, the size when
        # known, the long name shortened to fit the 60 columns.
        self.assertRegex(raw, rb"\r\x1b\[K\[New!\] a\.txt downloading\.\.\. [0-9.]+ KiB of 29\.3 KiB")
        self.assertRegex(raw, rb"\r\x1b\[K\[New!\] sub/\.\.\.[^\r]*bin downloading\.\.\. [0-9]")
        self.assertRegex(raw, rb"\[New!\] nolength\.dat downloading\.\.\. [0-9.]+ KiB[,\x1b]")
        # Every transient line (each is followed by the next redraw or by the
        # line put back) kept off the last column.
        transient = re.findall(rb"\x1b\[[JK]([^\r]*)(?=\r\x1b\[K)", raw)
        self.assertGreater(len(transient), 3)
        for shown in transient:
            self.assertLess(len(shown), 60, shown)
        for name, data in files.items():
            self.assertEqual(h.read_file(os.path.join(work, name)), data, name)
        self.assertEqual(h.temp_leftovers(work), [])

    def test_a_wait_for_another_try_and_a_long_digest_show_transient_notes(self):
        body = b"payload\n" * 100
        files = {"busy.txt": body, "piped.bin": body}
        prefix, url = self.place(files)
        self.origin.route(prefix + "busy.txt",
                          Reply(b"", 503, "Service Unavailable", headers=[("Retry-After", "2")]),
                          Reply(body))
        log = (BANNER + announce(url) + new_ok("busy.txt") + valid("busy.txt") +
               valid("piped.bin"))
        work = self.workdir()
        # A digest that takes a while: the file is a pipe filled slowly (one at a
        # time, as a digest done ahead of a pipe whose time stamp then moves would
        # be thrown away).
        fifo = os.path.join(work, "piped.bin")
        os.mkfifo(fifo)

        def fill():
            with open(fifo, "wb") as f:
                for i in range(0, len(body), 100):
                    f.write(body[i:i + 100])
                    f.flush()
                    time.sleep(0.3)

        writer = threading.Thread(target=fill, daemon=True)
        writer.start()
        status, raw, screen = h.run_kandrelo_in_terminal(
            ["-u", url], work, timeout=60,
            env={"KANDRELO_TEST_RETRY_SECOND_MS": "1000", "KANDRELO_TRANSFERS": "1"})
        writer.join(10)

        self.assertEqual(status, 0, h.text(raw))
        self.assertEqual(screen, h.screen_of_log(log))
        self.assertIn(b"[New!] busy.txt downloading... try 2 of 4 in ", raw)
        self.assertIn(b"\r\x1b[Kchecking piped.bin", raw)

    def test_not_drawn_on_a_dumb_terminal_nor_into_a_pipe(self):
        files = {"slow.txt": b"s" * 6000}
        prefix, url = self.place(files)
        self.origin.route(prefix + "slow.txt", Reply(files["slow.txt"], trickle=(1000, 0.3)))
        piped = self.kandrelo(["-u", url], self.workdir())
        self.assertRun(piped, 0, BANNER + announce(url) + new_ok("slow.txt") + valid("slow.txt"))

        status, raw, _ = h.run_in_terminal(
            ["env", "TERM=dumb"] + h.kandrelo_command(["-u", url]), self.workdir(),
            h.child_env(), timeout=60)
        self.assertEqual(status, 0)
        self.assertEqual(raw.replace(b"\r\n", b"\n"), piped[1])


if __name__ == "__main__":
    unittest.main()
