"""Runs interrupted at random moments against a large tree on nginx: whichever
thread the interrupt finds and whatever the others are doing, no temporary
file is left behind."""

import os
import random
import select
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402

# Transfers, the writer and the digests all create or hold files at every moment
# of such a run; a file created while an interrupt cleans up is the fault looked
# for, and it shows in a few runs out of a hundred, so there are many runs. Under
# Wine every start costs seconds and only Ctrl-C exists: there the runs show the
# console-event path at a dozen moments, not the race's rare ones.
RUNS = 12 if h.WINDOWS else 150
FILES = 2500
SIZE = 30000
# How long after the first file's notice the interrupt comes at the latest, as a
# share of how long a whole run goes on after it here.
LATEST_SHARE = 0.8


def drain(stream, stop):
    """Reads a run's output until it ends, or until stop is set: then the
    reader goes away, as a pager that was quit does."""
    fd = stream.fileno()
    while not stop.is_set():
        ready, _, _ = select.select([fd], [], [], 0.005)
        if ready and not os.read(fd, 65536):
            return
    stream.close()  # close() again later does nothing


class InterruptsAtRandomMoments(h.NginxTreeCase):

    @classmethod
    def tree(cls):
        block = os.urandom(SIZE + FILES)
        return {"f%04d.bin" % i: block[i:i + SIZE] for i in range(FILES)}

    def ways_to_stop(self):
        """(name, signal to send or None for a reader that goes away, status)."""
        ways = [(sig.name, sig, status) for sig, status in h.interrupts()[:2]]
        if not h.WINDOWS:
            # Windows raises no signal for a closed pipe: the run goes on there.
            ways.append(("reader gone", None, 128 + signal.SIGPIPE))
        return ways

    def whole_run_seconds(self):
        """How long a run left alone goes on after its first file's notice."""
        work = h.new_tempdir()
        try:
            proc = h.spawn_kandrelo(["-u", self.url], work)
            with h.reaping(proc, threading.Event()):
                started = h.read_until(proc.stdout, b"[New!] ", 30)
                self.assertIn(b"[New!] ", started)
                begun = time.monotonic()
                proc.stdout.read()
                proc.wait(timeout=60)
                took = time.monotonic() - begun
                err = proc.stderr.read()
                for stream in (proc.stdout, proc.stderr):
                    stream.close()
            self.assertEqual(proc.returncode, 0, h.text(err))
            return took
        finally:
            h.remove_tree(work)

    def test_no_temporary_file_survives_an_interrupt_at_any_moment(self):
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        ways = self.ways_to_stop()
        url = self.url
        # The moments are spread over the run as it goes on this machine, so that
        # most of them fall within it however fast it is here.
        latest = LATEST_SHARE * self.whole_run_seconds()
        interrupted = 0
        for run in range(RUNS):
            name, sig, status = ways[run % len(ways)]
            delay = rng.uniform(0, latest)
            work = h.new_tempdir()
            try:
                proc = h.spawn_kandrelo(["-u", url], work)
                stop = threading.Event()
                with h.reaping(proc, stop):
                    started = h.read_until(proc.stdout, b"[New!] ", 30)
                    self.assertIn(b"[New!] ", started, "run %d never started" % run)
                    reader = threading.Thread(target=drain, args=(proc.stdout, stop))
                    reader.start()
                    stop.wait(delay)
                    if sig is None:
                        stop.set()
                    elif proc.poll() is None:
                        proc.send_signal(sig)
                    proc.wait(timeout=30)
                    stop.set()
                    reader.join()
                    err = proc.stderr.read()
                    for stream in (proc.stdout, proc.stderr):
                        stream.close()
                verdict = h.sanitizer_verdict(proc.returncode, err)
                self.assertIsNone(verdict, verdict)
                what = "run %d (%s after %.0f ms, seed %d)" % (run, name, delay * 1000, seed)
                # A run that ended first tested nothing, but must have ended well.
                self.assertIn(proc.returncode, (status, 0), what + ": " + h.text(err))
                interrupted += proc.returncode == status
                self.assertEqual(h.temps_left_by_interrupt(work), [], what)
            finally:
                h.remove_tree(work)
        # Most runs must have been cut short, or the test shows nothing.
        self.assertGreater(interrupted, RUNS * 3 // 4, "%.0f ms" % (latest * 1000))


if __name__ == "__main__":
    unittest.main()
