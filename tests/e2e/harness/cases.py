"""The test-case base classes: a run of kandrelo checked whole, a case with a
scripted origin of its own, one with an nginx serving a tree of its own, and one
with an authority and an nginx over HTTPS of its own."""

import itertools
import os
import re
import unittest

from .files import make_tree, new_tempdir, remove_tree, temp_leftovers
from .messages import ANY, text
from .nginx import NGINX_BIN, Nginx
from .origin import Origin
from .running import run_kandrelo, sanitizer_verdict
from .target import KANDRELO_BIN
from .tls import Authority, WebServer


class KandreloCase(unittest.TestCase):
    """A case that runs kandrelo, skipped when the binary is not there."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not os.access(KANDRELO_BIN, os.X_OK):
            raise unittest.SkipTest("kandrelo binary not found at %s "
                                    "(set KANDRELO_BIN)" % KANDRELO_BIN)

    def workdir(self):
        """A temporary directory that goes when the test ends."""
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


class NginxTreeCase(KandreloCase):
    """A case with an nginx of its own, started once for the class, serving the
    files that tree() returns ({name: bytes}, with their manifest) at url."""

    @classmethod
    def tree(cls):
        """The files to serve."""
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = new_tempdir("kandrelo-e2e-www-")
        os.chmod(cls.root, 0o755)
        cls.files = cls.tree()
        make_tree(cls.root, cls.files)
        cls.nginx = Nginx(cls.root).start()
        cls.url = cls.nginx.url + "/dl/"

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        remove_tree(cls.root)
        super().tearDownClass()


class TlsWebCase(KandreloCase):
    """A case with a certificate authority (ca) and an nginx over HTTPS with HTTP/2
    (web) of its own, started once for the class; web serves the directory www at
    /dl/. With UPSTREAM, a scripted origin (origin) is started too, served at /up/."""
    UPSTREAM = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not Authority.available():
            raise unittest.SkipTest("openssl not found")
        if not os.access(NGINX_BIN, os.X_OK):
            raise unittest.SkipTest("nginx not found")
        cls.ca = Authority()
        good = cls.ca.issue("good", ("localhost",), ("127.0.0.1",))
        other = cls.ca.issue("other", ("other.test",))
        cls.www = new_tempdir("kandrelo-e2e-www-")
        os.chmod(cls.www, 0o755)
        cls.origin = Origin().start() if cls.UPSTREAM else None
        cls.web = WebServer(cls.www, good, other,
                            upstream=cls.origin.port if cls.origin else None).start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        if cls.origin:
            cls.origin.stop()
        cls.ca.remove()
        remove_tree(cls.www)
        super().tearDownClass()
