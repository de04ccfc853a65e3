"""Work done ahead never changes what a run reports when the disk or the
descriptors run short: the run reports what one that does one thing at a
time reports, and leaves the same files."""

import os
import resource
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import Reply  # noqa: E402

MIB = 1 << 20


def mount_small_disk(path, size):
    """Mounts a tmpfs of size bytes on path; None, or why it cannot be done."""
    if os.name == "nt" or not hasattr(os, "geteuid") or os.geteuid() != 0:
        return "mounting a file system needs root on Linux"
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size,
                        "kandrelo-e2e", path], capture_output=True)
    if r.returncode != 0:
        return "this machine does not let a tmpfs be mounted: " + h.text(r.stderr).strip()
    return None


def empty(path):
    for name in os.listdir(path):
        os.unlink(os.path.join(path, name))


class Shortage(h.OriginCase):
    PLACE_TAG = "s"

    def outcome(self, url, work, transfers, env=None, **kw):
        """(status, stdout, {name: bytes}) of a run with the given transfers."""
        env = dict(env or {}, KANDRELO_TRANSFERS=str(transfers))
        result = self.kandrelo(["-u", url], work, env=env, **kw)
        files = {n: h.read_file(os.path.join(work, n)) for n in sorted(os.listdir(work))}
        status, out, err = result
        self.assertEqual(h.text(err), "")
        return status, h.text(out), files

    def test_a_full_disk_gives_the_report_of_one_thing_at_a_time(self):
        disk = self.workdir()
        why = mount_small_disk(disk, 6 * MIB)
        if why:
            self.skipTest(why)
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        files = {"b%02d" % i: os.urandom(MIB) for i in range(20)}
        prefix, url = self.place(files)
        # The first file comes slowly, so that those after it fill the disk first
        # when they are fetched ahead.
        self.origin.route(prefix + "b00", Reply(files["b00"], trickle=(64 << 10, 0.02)))

        empty(disk)
        one_at_a_time = self.outcome(url, disk, 1)
        status, out, left = one_at_a_time
        # Five files fit beside the manifest; the others find the disk full.
        self.assertEqual(sorted(left), ["b00", "b01", "b02", "b03", "b04", "md5sums.md5"])
        self.assertIn("[New!] b05 downloading... [!] Error downloading file b05: "
                      + h.WRITE_FAIL, out)
        for name in left:
            if name in files:
                self.assertEqual(left[name], files[name], name)
        for transfers in (8, 64):
            with self.subTest(transfers=transfers):
                empty(disk)
                self.assertEqual(self.outcome(url, disk, transfers), one_at_a_time)



class FewDescriptors(h.NginxTreeCase):

    @classmethod
    def tree(cls):
        return {"f%03d" % i: os.urandom(5000 + i) for i in range(400)}

    outcome = Shortage.outcome

    @h.posix_only("a descriptor limit (RLIMIT_NOFILE) is POSIX; Windows handles have none")
    def test_few_descriptors_give_the_report_of_one_thing_at_a_time(self):
        files, url = self.files, self.url
        # A low limit cuts the work ahead down, to one thing at a time at 24. Past
        # that, descriptors left open by a careless caller count against the limit
        # unseen: with a limit that lets 16 fetches run at once (16 kept, 4 for
        # each fetch, one for each digest thread) and all but 16 of it taken, the
        # fetches ahead run out of descriptors for their files and connections.
        threads = os.cpu_count() or 1
        roomy = 16 + threads + 4 * 16
        held = [os.open(os.devnull, os.O_RDONLY) for _ in range(roomy - 16)]
        self.addCleanup(lambda: [os.close(fd) for fd in held])
        for limit, inherited in ((24, []), (roomy, held)):
            with self.subTest(limit=limit, inherited=len(inherited)):
                def low_limit():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

                outcomes, requests = [], []
                for transfers in (1, 64):
                    before = len(self.nginx.uris("/dl/"))
                    outcomes.append(self.outcome(url, self.workdir(), transfers,
                                                 preexec_fn=low_limit, pass_fds=inherited))
                    requests.append(len(self.nginx.uris("/dl/")) - before)
                status, out, left = outcomes[0]
                self.assertEqual(status, 0, out)
                self.assertEqual(left, dict(files, **{"md5sums.md5": h.manifest_for(files)}))
                self.assertEqual(outcomes[1], outcomes[0])
                self.assertEqual(requests[0], len(files) + 1)
                if inherited:
                    # Fetches that ran short were made again.
                    self.assertGreater(requests[1], requests[0])


class FewDescriptorsOverHttp2(h.TlsWebCase):
    """Lines are taken in far past the window for their fetches, and each holds a
    descriptor there: the file its fetch writes, held until it is put in place.
    Those run short too, and are given back."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = {"f%03d" % i: os.urandom(3000 + i) for i in range(600)}
        h.make_tree(os.path.join(cls.www, "t"), cls.files)

    outcome = Shortage.outcome

    @h.posix_only("a descriptor limit (RLIMIT_NOFILE) is POSIX; Windows handles have none")
    def test_lines_past_the_window_give_back_what_they_hold(self):
        url = self.web.url("localhost", tls=True) + "/dl/t/"
        env = {"SSL_CERT_FILE": self.ca.ca_file, "SSL_CERT_DIR": None}
        # A limit of 450 lets the run take lines in about 240 deep; with 340 of it
        # taken by descriptors it inherited unseen, the files those lines fetch
        # alone take what is left, and have to be given back.
        held = [os.open(os.devnull, os.O_RDONLY) for _ in range(340)]
        self.addCleanup(lambda: [os.close(fd) for fd in held])

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (450, 450))

        outcomes, requests = [], []
        for transfers in (1, 64):
            work = self.workdir()
            before = len(self.web.entries("/dl/t/"))
            outcomes.append(self.outcome(url, work, transfers, env=env,
                                         preexec_fn=low_limit, pass_fds=held))
            requests.append(len(self.web.entries("/dl/t/")) - before)
        status, out, left = outcomes[0]
        self.assertEqual(status, 0, out)
        self.assertEqual(left, dict(self.files, **{"md5sums.md5": h.manifest_for(self.files)}))
        self.assertEqual(outcomes[1], outcomes[0])
        self.assertEqual(requests[0], len(self.files) + 1)
        # Fetches that ran short were made again.
        self.assertGreater(requests[1], requests[0])


if __name__ == "__main__":
    unittest.main()
