"""kandrelo's HTTP client against real peers on loopback.

nginx serves HTTP, and HTTPS with HTTP/2 under certificates from an
authority the tests make with openssl; a forward proxy of the tests' own
stands between kandrelo and made-up host names.  Runs that use such names
get an /etc/hosts that maps them to 127.0.0.1 and a resolver that points
at 127.0.0.1, so not even a DNS query leaves the machine.
"""

import itertools
import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (ANY, BANNER, DL_FAIL, Reply, announce,  # noqa: E402
                     manifest_failed, manifest_for, new_ok, read_file, valid)

MIRROR = "mirror.test"
NAMES = (MIRROR, "dl." + MIRROR, "not" + MIRROR)

CGI_REFUSAL = ("refusing to use HTTP_PROXY in a CGI environment, where a "
               "request header can set it")

# Variables from the outer environment that would change what a run does.
CLEAN = {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None, "REQUEST_METHOD": None}

_world = {}
_sites = itertools.count()


def world():
    """The authority, nginx and the proxies, made once for the module."""
    if not _world:
        if not h.Authority.available():
            raise unittest.SkipTest("openssl not found")
        if not os.access(h.NGINX_BIN, os.X_OK):
            raise unittest.SkipTest("nginx not found")
        ca = h.Authority()
        _world["ca"] = ca
        _world["stranger"] = h.Authority("kandrelo unrelated authority")
        good = ca.issue("good", ("localhost",) + NAMES, ("127.0.0.1", "::1"))
        other = ca.issue("other", ("other.test",))
        root = h.new_tempdir("kandrelo-e2e-www-")
        os.chmod(root, 0o755)
        _world["root"] = root
        _world["web"] = h.WebServer(root, good, other).start()
        _world["proxy_a"] = h.ForwardProxy(NAMES).start()
        _world["proxy_b"] = h.ForwardProxy(NAMES).start()
    return _world


def tearDownModule():
    for key in ("proxy_a", "proxy_b", "web"):
        if key in _world:
            _world[key].stop()
    for key in ("ca", "stranger"):
        if key in _world:
            _world[key].remove()
    if "root" in _world:
        h.remove_tree(_world["root"])
    _world.clear()


def mirror_lines(names):
    return "".join(new_ok(n) + valid(n) for n in names)


class NetCase(h.KandreloCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        w = world()
        cls.ca = w["ca"]
        cls.stranger = w["stranger"]
        cls.root = w["root"]
        cls.web = w["web"]
        cls.proxy_a = w["proxy_a"]
        cls.proxy_b = w["proxy_b"]

    def setUp(self):
        self.proxy_a.reset()
        self.proxy_b.reset()

    def site(self, files, manifest=None):
        """Publishes files in a directory of their own; returns its path."""
        name = "s%d" % next(_sites)
        h.make_tree(os.path.join(self.root, name), files, manifest)
        return "/dl/%s/" % name

    def trusted(self, **env):
        return dict(CLEAN, SSL_CERT_FILE=self.ca.ca_file, **env)

    def run_named(self, url, env):
        """Runs kandrelo -u url where the made-up NAMES lead to loopback."""
        work = self.workdir()
        result = h.run_with_hosts(["-u", url], work, NAMES, env=env)
        self.assertEqual(h.temp_leftovers(work), [],
                         "temporary files left behind; stdout: %r" % result[1])
        return result, work


class TlsTest(NetCase):

    def test_certificate_from_trusted_authority(self):
        files = {"a.txt": b"alpha\n", "b.bin": bytes(range(256)) * 16}
        hosts = ["localhost", "127.0.0.1"] + (["[::1]"] if self.web.ipv6 else [])
        trust = {"SSL_CERT_FILE": self.trusted(),
                 "SSL_CERT_DIR": dict(CLEAN, SSL_CERT_DIR=self.ca.ca_dir)}
        for (how, env), host in itertools.product(trust.items(), hosts):
            with self.subTest(trust=how, host=host):
                if h.WINDOWS and how == "SSL_CERT_DIR":
                    self.skipTest("Schannel reads no CA directory: on Windows "
                                  "SSL_CERT_FILE alone adds roots")
                if h.WINDOWS and host != "localhost":
                    self.skipTest("Schannel matches a certificate by host name, "
                                  "not by IP address")
                path = self.site(files)
                url = self.web.url(host, tls=True) + path
                work = self.workdir()

                result = self.kandrelo(["-u", url], work, env=env)

                self.assertRun(result, 0, BANNER + announce(url) +
                               mirror_lines(files))
                for name, data in files.items():
                    self.assertEqual(read_file(os.path.join(work, name)), data)
                # HTTP/2 is what nginx offers, so it is what was spoken.
                self.assertEqual(
                    [(e.protocol, e.status) for e in self.web.entries(path)],
                    [("HTTP/2.0", 200)] * 3)

    def test_certificate_refused(self):
        cases = {
            "no test authority": (self.web.url("localhost", tls=True), CLEAN),
            "another authority": (self.web.url("localhost", tls=True),
                                  dict(CLEAN, SSL_CERT_FILE=self.stranger.ca_file)),
            "names only other.test, asked for localhost":
                (self.web.url("localhost", port=self.web.other_port, tls=True),
                 self.trusted()),
            "names only other.test, asked for 127.0.0.1":
                (self.web.url("127.0.0.1", port=self.web.other_port, tls=True),
                 self.trusted()),
        }
        for case, (server, env) in cases.items():
            with self.subTest(case):
                if h.UNDER_WINE and case == "no test authority":
                    h.note("refusal of an unknown authority without SSL_CERT_FILE "
                           "is only checked on real Windows: Wine's Schannel "
                           "verifies nothing unless a CA file is given")
                    self.skipTest("Wine's Schannel accepts any certificate "
                                  "without a CA file")
                path = self.site({"a.txt": b"alpha\n"})
                url = server + path
                work = self.workdir()

                result = self.kandrelo(["-u", url], work, env=env)

                self.assertRun(result, 1, BANNER + announce(url) +
                               manifest_failed(url, DL_FAIL + ANY))
                self.assertEqual(os.listdir(work), [])
                self.assertEqual(self.web.entries(path), [],
                                 "a request went out over an unverified link")

    @h.posix_only("Schannel reads no openssl.cnf")
    def test_the_machines_openssl_policy_applies(self):
        # Security level 5 asks for 256-bit keys, more than the test certificate's: a
        # policy an administrator set in openssl.cnf refuses the server.
        r = subprocess.run(["ldd", h.KANDRELO_BIN], capture_output=True)
        if r.returncode != 0:
            self.skipTest("a static build's OpenSSL reads no openssl.cnf")
        policy = os.path.join(self.workdir(), "openssl.cnf")
        with open(policy, "w") as f:
            f.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                    "system_default = policy\n[policy]\nCipherString = DEFAULT:@SECLEVEL=5\n")
        path = self.site({"a.txt": b"alpha\n"})
        url = self.web.url("localhost", tls=True) + path
        for conf, status in ((None, 0), (policy, 1)):
            with self.subTest(openssl_conf=conf):
                work = self.workdir()
                result = self.kandrelo(["-u", url], work, env=self.trusted(OPENSSL_CONF=conf))
                if status == 0:
                    self.assertRun(result, 0, BANNER + announce(url) + mirror_lines({"a.txt"}))
                else:
                    self.assertRun(result, 1, BANNER + announce(url) +
                                   manifest_failed(url, DL_FAIL + ANY))
                    self.assertEqual(os.listdir(work), [])

    def test_http2_answers_get_the_standard_reason_phrase(self):
        path = self.site({})
        cases = [(path + "missing/", "404 Not Found"),
                 ("/s403/", "403 Forbidden"),
                 ("/s410/", "410 Gone"),
                 ("/s429/", "429 Too Many Requests"),
                 ("/s503/", "503 Service Unavailable")]
        for where, status_text in cases:
            with self.subTest(status_text):
                url = self.web.url("localhost", tls=True) + where
                work = self.workdir()

                result = self.kandrelo(["-u", url], work, env=self.trusted())

                self.assertRun(result, 1, BANNER + announce(url) + manifest_failed(
                    url, DL_FAIL + "HTTP status " + status_text))
                self.assertEqual(os.listdir(work), [])
                # Servers that are busy just now are asked again; the others not.
                tries = 4 if status_text[:3] in ("429", "503") else 1
                self.assertEqual(
                    [(e.protocol, e.status) for e in self.web.entries(where)],
                    [("HTTP/2.0", int(status_text[:3]))] * tries)

    def test_gzip_over_tls_is_stored_decoded(self):
        text = b"".join(b"line %05d of a compressible text\n" % i
                        for i in range(3000))
        files = {"big.txt": text}
        path = self.site(files)
        gz_path = "/gz/" + path[len("/dl/"):]
        url = self.web.url("localhost", tls=True) + gz_path
        work = self.workdir()

        result = self.kandrelo(["-u", url], work, env=self.trusted())

        self.assertRun(result, 0, BANNER + announce(url) + mirror_lines(files))
        self.assertEqual(read_file(os.path.join(work, "big.txt")), text)
        sent = {e.uri[len(gz_path):]: (e.protocol, e.coding)
                for e in self.web.entries(gz_path)}
        self.assertEqual(sent["big.txt"], ("HTTP/2.0", "gzip"))


class ProxyTest(NetCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not h.hosts_guard_available():
            raise unittest.SkipTest(
                "made-up host names need a private mount namespace (root and "
                "unshare), so that no DNS query can leave the machine")

    def plain(self, host, path):
        return "http://%s:%d%s" % (host, self.web.port, path)

    def secure(self, host, path):
        return "https://%s:%d%s" % (host, self.web.tls_port, path)

    def test_proxy_chosen_from_the_environment(self):
        a, b = self.proxy_a, self.proxy_b
        bare_a = "127.0.0.1:%d" % a.port
        # (scheme, variables, proxy expected to carry the run or None)
        cases = [
            ("http", {}, None),
            ("http", {"HTTP_PROXY": a.url}, a),
            ("http", {"http_proxy": a.url}, a),
            ("http", {"HTTP_PROXY": a.url, "http_proxy": b.url}, a),
            ("http", {"HTTP_PROXY": "", "http_proxy": b.url}, b),
            ("http", {"HTTP_PROXY": bare_a}, a),
            ("http", {"HTTPS_PROXY": a.url, "https_proxy": a.url}, None),
            ("https", {}, None),
            ("https", {"HTTPS_PROXY": a.url}, a),
            ("https", {"https_proxy": a.url}, a),
            ("https", {"HTTPS_PROXY": a.url, "https_proxy": b.url}, a),
            ("https", {"HTTPS_PROXY": a.url, "HTTP_PROXY": b.url}, a),
            # HTTP_PROXY governs http requests only.
            ("https", {"HTTP_PROXY": b.url}, None),
            ("https", {"HTTPS_PROXY": "", "http_proxy": b.url}, None),
        ]
        files = {"f.txt": b"through or around\n"}
        for scheme, variables, want in cases:
            shown = {k: v.replace(str(a.port), "A").replace(str(b.port), "B")
                     for k, v in variables.items()}
            with self.subTest(scheme=scheme, env=shown):
                if h.WINDOWS and h.env_names_collide(variables):
                    self.skipTest("Windows has one variable for both spellings")
                a.reset()
                b.reset()
                path = self.site(files)
                if scheme == "http":
                    url = self.plain(MIRROR, path)
                    through = ["GET " + url + n for n in ("md5sums.md5", "f.txt")]
                else:
                    url = self.secure(MIRROR, path)
                    through = ["CONNECT %s:%d" % (MIRROR, self.web.tls_port)]

                result, work = self.run_named(url, self.trusted(**variables))

                self.assertRun(result, 0, BANNER + announce(url) +
                               mirror_lines(files))
                self.assertEqual(read_file(os.path.join(work, "f.txt")),
                                 files["f.txt"])
                seen = {"A": a.seen(), "B": b.seen()}
                self.assertEqual(seen, {
                    "A": through if want is a else [],
                    "B": through if want is b else []})
                self.assertEqual([e.host for e in self.web.entries(path)],
                                 [MIRROR] * 2)

    def test_no_proxy_bypass(self):
        port = self.web.port
        elsewhere = h.free_port()
        # (variables besides HTTP_PROXY, host asked for, bypassed)
        cases = [
            ({"NO_PROXY": MIRROR}, MIRROR, True),
            ({"NO_PROXY": MIRROR}, "dl." + MIRROR, True),
            ({"NO_PROXY": MIRROR}, "not" + MIRROR, False),
            ({"NO_PROXY": "." + MIRROR}, "dl." + MIRROR, True),
            ({"NO_PROXY": "." + MIRROR}, MIRROR, False),
            ({"NO_PROXY": "*." + MIRROR}, "dl." + MIRROR, True),
            ({"NO_PROXY": "*." + MIRROR}, MIRROR, False),
            ({"NO_PROXY": "%s:%d" % (MIRROR, port)}, MIRROR, True),
            ({"NO_PROXY": "%s:%d" % (MIRROR, elsewhere)}, MIRROR, False),
            ({"NO_PROXY": "*"}, MIRROR, True),
            ({"NO_PROXY": " other.test , MIRROR.TEST "}, MIRROR, True),
            ({"NO_PROXY": "other.test"}, MIRROR, False),
            ({"no_proxy": MIRROR}, MIRROR, True),
            ({"NO_PROXY": "other.test", "no_proxy": MIRROR}, MIRROR, False),
            ({"NO_PROXY": "", "no_proxy": MIRROR}, MIRROR, True),
        ]
        for variables, host, bypassed in cases:
            with self.subTest(env=variables, host=host):
                if h.WINDOWS and h.env_names_collide(variables):
                    self.skipTest("Windows has one variable for both spellings")
                self.proxy_a.reset()
                path = self.site({})
                url = self.plain(host, path)
                env = self.trusted(HTTP_PROXY=self.proxy_a.url, **variables)

                result, _ = self.run_named(url, env)

                self.assertRun(result, 0, BANNER + announce(url))
                self.assertEqual(self.proxy_a.seen(),
                                 [] if bypassed else ["GET %smd5sums.md5" % url])
                self.assertEqual(len(self.web.entries(path)), 1)

    def test_no_proxy_applies_to_https(self):
        path = self.site({})
        url = self.secure(MIRROR, path)
        env = self.trusted(HTTPS_PROXY=self.proxy_a.url, NO_PROXY=MIRROR)

        result, _ = self.run_named(url, env)

        self.assertRun(result, 0, BANNER + announce(url))
        self.assertEqual(self.proxy_a.seen(), [])
        self.assertEqual([e.host for e in self.web.entries(path)], [MIRROR])

    def test_loopback_and_localhost_never_proxied(self):
        p = self.proxy_a.url
        env = self.trusted(HTTP_PROXY=p, http_proxy=p, HTTPS_PROXY=p,
                           https_proxy=p, NO_PROXY="", no_proxy="")
        # (server, address nginx must see the request arrive on)
        cases = [(self.web.url("127.0.0.1"), {"127.0.0.1"}),
                 (self.web.url(self.web.ALT_LOOPBACK), {self.web.ALT_LOOPBACK}),
                 (self.web.url("localhost"), {"127.0.0.1", "::1"}),
                 (self.web.url("localhost", tls=True), {"127.0.0.1", "::1"})]
        if self.web.ipv6:
            cases.append((self.web.url("[::1]"), {"::1"}))
        files = {"p.txt": b"direct\n"}
        for server, addresses in cases:
            with self.subTest(server):
                self.proxy_a.reset()
                path = self.site(files)
                url = server + path

                result, _ = self.run_named(url, env)

                self.assertRun(result, 0, BANNER + announce(url) +
                               mirror_lines(files))
                self.assertEqual(self.proxy_a.seen(), [])
                arrived = {e.server_addr for e in self.web.entries(path)}
                self.assertEqual(len(self.web.entries(path)), 2)
                self.assertLessEqual(arrived, addresses)

    def test_cgi_refuses_a_proxy_from_http_proxy(self):
        p = self.proxy_a.url
        # (scheme, variables, what becomes of the run)
        cases = [("http", {"HTTP_PROXY": p}, "refused"),
                 ("http", {"http_proxy": p}, "refused"),
                 ("https", {"HTTP_PROXY": p}, "direct"),
                 ("https", {"HTTPS_PROXY": p}, "proxied")]
        for scheme, variables, outcome in cases:
            with self.subTest(scheme=scheme, variables=sorted(variables)):
                self.proxy_a.reset()
                path = self.site({})
                url = (self.plain if scheme == "http" else self.secure)(MIRROR, path)
                env = self.trusted(REQUEST_METHOD="GET", **variables)

                result, work = self.run_named(url, env)

                if outcome == "refused":
                    self.assertRun(result, 1, BANNER + announce(url) +
                                   manifest_failed(url, DL_FAIL + CGI_REFUSAL))
                    self.assertEqual(self.web.entries(path), [],
                                     "refused proxy, yet the server was asked")
                    self.assertEqual(os.listdir(work), [])
                else:
                    self.assertRun(result, 0, BANNER + announce(url))
                self.assertEqual(self.proxy_a.seen(), [
                    "CONNECT %s:%d" % (MIRROR, self.web.tls_port)]
                    if outcome == "proxied" else [])

    def test_unusable_proxy_setting_fails_the_request(self):
        # Going direct would send the traffic around the proxy the user set:
        # the request fails, naming the variable, and nothing leaves at all.
        cases = [
            ("http", "HTTP_PROXY", "ftp://%s:21" % MIRROR,
             'the scheme "ftp" is not http, https, socks5 or socks5h'),
            ("https", "https_proxy", "socks4://%s:1080" % MIRROR,
             'the scheme "socks4" is not http, https, socks5 or socks5h'),
            ("http", "http_proxy", "http://:3128", "it names no host"),
            ("https", "HTTPS_PROXY", "http://user:secret@%s:0" % MIRROR,
             "its port is not a number from 1 to 65535"),
            ("http", "HTTP_PROXY", "http://%s:99999" % MIRROR,
             "its port is not a number from 1 to 65535"),
            ("http", "HTTP_PROXY", "http://a proxy:8080", "it is not a proxy address"),
        ]
        for scheme, name, value, why in cases:
            with self.subTest(name=name, value=value):
                path = self.site({})
                url = (self.plain if scheme == "http" else self.secure)(MIRROR, path)
                # The variable of the other scheme holds a good proxy, unused.
                other = "HTTPS_PROXY" if scheme == "http" else "HTTP_PROXY"
                env = self.trusted(**{name: value, other: self.proxy_a.url})

                result, work = self.run_named(url, env)

                self.assertRun(result, 1, BANNER + announce(url) + manifest_failed(
                    url, DL_FAIL + "unusable proxy in %s: %s" % (
                        # Windows names are case-blind: the name asked for is shown.
                        name.upper() if h.WINDOWS else name, why)))
                self.assertEqual(self.web.entries(path), [])
                self.assertEqual(self.proxy_a.seen(), [])
                self.assertEqual(os.listdir(work), [])
                self.assertNotIn(b"secret", result[1])

    def test_https_status_comes_from_the_server_not_the_tunnel(self):
        path = self.site({})
        url = self.secure(MIRROR, path + "missing/")

        result, _ = self.run_named(url, self.trusted(HTTPS_PROXY=self.proxy_a.url))

        self.assertRun(result, 1, BANNER + announce(url) + manifest_failed(
            url, DL_FAIL + "HTTP status 404 Not Found"))
        self.assertEqual(len(self.proxy_a.seen()), 1)


class RedirectTest(h.OriginCase, NetCase):
    PLACE_TAG = "r"
    FOLLOWED = (301, 302, 303, 307, 308)
    REASONS = {301: "Moved Permanently", 302: "Found", 303: "See Other",
               307: "Temporary Redirect", 308: "Permanent Redirect"}

    def requests(self, prefix):
        return [r for r in self.origin.requests if r.target.startswith(prefix)]

    def chain(self, first, hops, final, tag):
        """Routes first -> hops redirects (every followed code in turn,
        absolute and relative Locations alternating) -> final reply."""
        targets = [first] + ["%s-%s%d" % (first, tag, i) for i in range(1, hops + 1)]
        for i in range(hops):
            code = self.FOLLOWED[i % len(self.FOLLOWED)]
            to = targets[i + 1]
            location = self.origin.url + to if i % 2 == 0 else to
            self.origin.route(targets[i], Reply(b"moved\n", code, self.REASONS[code],
                                                headers=[("Location", location)]))
        self.origin.route(targets[-1], final)
        return targets

    def test_nine_redirects_for_every_request_succeed(self):
        prefix, url = self.place()
        data = b"at the end of the road\n"
        mtargets = self.chain(prefix + "md5sums.md5", 9,
                              Reply(manifest_for({"f.bin": data})), "m")
        ftargets = self.chain(prefix + "f.bin", 9, Reply(data), "f")
        work = self.workdir()

        result = self.kandrelo(["-u", url], work, env=CLEAN)

        self.assertRun(result, 0, BANNER + announce(url) + mirror_lines(["f.bin"]))
        self.assertEqual(read_file(os.path.join(work, "f.bin")), data)
        self.assertEqual([(r.method, r.target) for r in self.requests(prefix)],
                         [("GET", t) for t in mtargets + ftargets])

    def test_tenth_redirect_answer_fails_after_ten_requests(self):
        prefix, url = self.place()
        targets = self.chain(prefix + "md5sums.md5", 10,
                             Reply(manifest_for({})), "m")
        work = self.workdir()

        result = self.kandrelo(["-u", url], work, env=CLEAN)

        self.assertRun(result, 1, BANNER + announce(url) + manifest_failed(
            url, DL_FAIL + "stopped after 10 requests: too many redirects"))
        self.assertEqual([r.target for r in self.requests(prefix)], targets[:10])
        self.assertEqual(os.listdir(work), [])

    def test_answers_that_are_not_followed_report_their_status(self):
        # (status, reason, with a Location, status text reported)
        cases = [(300, "Multiple Choices", True, "300 Multiple Choices"),
                 (304, "Not Modified", True, "304 Not Modified"),
                 (305, "Use Proxy", True, "305 Use Proxy"),
                 (302, "Found", False, "302 Found")]
        for code, reason, with_location, status_text in cases:
            with self.subTest(status=code, location=with_location):
                prefix, url = self.place()
                there = prefix + "there/md5sums.md5"
                self.origin.route(there, Reply(manifest_for({})))
                headers = [("Location", there)] if with_location else []
                self.origin.route(prefix + "md5sums.md5",
                                  Reply(b"", code, reason, headers=headers))
                work = self.workdir()

                result = self.kandrelo(["-u", url], work, env=CLEAN)

                self.assertRun(result, 1, BANNER + announce(url) + manifest_failed(
                    url, DL_FAIL + "HTTP status " + status_text))
                self.assertEqual([r.target for r in self.requests(prefix)],
                                 [prefix + "md5sums.md5"])

    def test_status_after_redirects_is_the_final_answers(self):
        prefix, url = self.place()
        self.chain(prefix + "md5sums.md5", 2,
                   Reply(b"no\n", 404, "Gone Fishing"), "m")
        work = self.workdir()

        result = self.kandrelo(["-u", url], work, env=CLEAN)

        self.assertRun(result, 1, BANNER + announce(url) + manifest_failed(
            url, DL_FAIL + "HTTP status 404 Gone Fishing"))

    def test_redirect_to_another_scheme_fails(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.setblocking(False)
        self.addCleanup(listener.close)
        elsewhere = ["file:///etc/passwd",
                     "ftp://127.0.0.1:%d/md5sums.md5" % listener.getsockname()[1]]
        for location in elsewhere:
            with self.subTest(location):
                prefix, url = self.place()
                self.origin.route(prefix + "md5sums.md5", Reply(
                    b"", 302, "Found", headers=[("Location", location)]))
                work = self.workdir()

                result = self.kandrelo(["-u", url], work, env=CLEAN)

                self.assertRun(result, 1, BANNER + announce(url) +
                               manifest_failed(url, DL_FAIL + ANY))
                self.assertEqual(os.listdir(work), [])
        with self.assertRaises(BlockingIOError, msg="the ftp address was contacted"):
            listener.accept()[0].close()

    def test_http_base_redirected_to_https(self):
        files = {"f.txt": b"secure now\n"}
        path = self.site(files)
        secure = self.web.url("localhost", tls=True) + path
        prefix, url = self.place()
        self.origin.route(prefix + "md5sums.md5", Reply(
            b"", 301, "Moved Permanently",
            headers=[("Location", secure + "md5sums.md5")]))
        self.origin.route(prefix + "f.txt", Reply(
            b"", 308, "Permanent Redirect", headers=[("Location", secure + "f.txt")]))
        work = self.workdir()

        result = self.kandrelo(["-u", url], work, env=self.trusted())

        self.assertRun(result, 0, BANNER + announce(url) + mirror_lines(files))
        self.assertEqual(read_file(os.path.join(work, "f.txt")), files["f.txt"])
        self.assertEqual([(e.protocol, e.uri) for e in self.web.entries(path)],
                         [("HTTP/2.0", path + "md5sums.md5"),
                          ("HTTP/2.0", path + "f.txt")])


class RequestTargetTest(NetCase):

    def test_names_keep_their_meaning_and_odd_bytes_are_encoded(self):
        served = {"get": b"answer to a query\n", "page": b"a page\n",
                  "d\u00e9j\u00e0.txt": b"seen before\n"}
        listed = {"get?name=a.bin": served["get"], "page#top": served["page"],
                  "d\u00e9j\u00e0.txt": served["d\u00e9j\u00e0.txt"]}
        path = self.site(served, manifest=manifest_for(listed))
        url = self.web.url() + path
        work = self.workdir()

        result = self.kandrelo(["-u", url], work, env=CLEAN)

        # "?" cannot stand in a Windows name; there the other two entries still
        # show that "#" and non-ASCII bytes keep their meaning.
        query = "get?name=a.bin"
        kept = {n: d for n, d in listed.items() if not (h.WINDOWS and n == query)}
        self.assertRun(result, 0, BANNER + announce(url) +
                       "".join(h.invalid_on_windows(n) if n not in kept else
                               new_ok(n) + valid(n) for n in listed))
        for name, data in kept.items():
            self.assertEqual(read_file(os.path.join(work, name)), data, name)
        got = [(e.request_uri, e.args, e.status) for e in self.web.entries(path)]
        # nginx writes bytes outside printable ASCII as \xNN in its log, so
        # the raw name would show as d\xC3\xA9j\xC3\xA0.txt here.
        want = [(path + "md5sums.md5", "-", 200)]
        if query in kept:
            want.append((path + query, "name=a.bin", 200))
        want.append((path + "page", "-", 200))
        # The files are fetched at once, so they arrive in any order.
        encoded = re.compile("^" + re.escape(path) + "d%[cC]3%[aA]9j%[cC]3%[aA]0\\.txt$")
        others = [g for g in got if not encoded.match(g[0])]
        self.assertEqual(len(got), len(want) + 1, got)
        self.assertEqual(others[:1], want[:1])
        self.assertEqual(sorted(others[1:]), sorted(want[1:]))
        self.assertEqual([g[2] for g in got if encoded.match(g[0])], [200])

    def test_connections_are_kept_and_shared(self):
        # HTTP/2 carries a whole run on one connection; HTTP/1.1 opens at
        # most one per transfer allowed at once, and keeps each alive.
        files = {"f%02d.dat" % i: b"file %d\n" % i * (i + 1) for i in range(40)}
        cases = [(False, None, 8), (False, "1", 1), (False, "3", 3),
                 (True, None, 1), (True, "1", 1)]
        for tls, transfers, most in cases:
            with self.subTest("https" if tls else "http", transfers=transfers):
                path = self.site(files)
                url = self.web.url("localhost" if tls else "127.0.0.1", tls=tls) + path
                work = self.workdir()

                result = self.kandrelo(["-u", url], work, env=self.trusted(
                    KANDRELO_TRANSFERS=transfers))

                self.assertRun(result, 0, BANNER + announce(url) +
                               mirror_lines(files))
                entries = self.web.entries(path)
                self.assertEqual(len(entries), 41)
                connections = {e.connection for e in entries}
                self.assertLessEqual(len(connections), most, sorted(connections))
                if most == 1:
                    self.assertEqual(len(connections), 1)

    def test_fetches_beyond_one_connections_streams_share_the_spare_ones(self):
        # nginx takes 128 streams at a time on a connection. The two
        # connections opened while the list came carry those beyond; without
        # them each fetch past the limit would open a connection of its own.
        # (A client slow enough never to fill the first one needs no other.)
        files = {"f%03d.dat" % i: b"file %d\n" % i for i in range(300)}
        path = self.site(files)
        url = self.web.url("localhost", tls=True) + path
        work = self.workdir()

        result = self.kandrelo(["-u", url], work, env=self.trusted())

        self.assertRun(result, 0, BANNER + announce(url) + mirror_lines(files))
        entries = self.web.entries(path)
        self.assertEqual(len(entries), 301)
        per = {}
        for e in entries:
            per[e.connection] = per.get(e.connection, 0) + 1
        self.assertLessEqual(len(per), 3, per)

    def test_fetches_run_further_ahead_than_the_lines_reported(self):
        # The first file is sent slowly; the log has an entry when an answer
        # ends. The fetches ahead go past the 64 lines reported and digested
        # ahead: over HTTP/2 on the shared connection, over HTTP/1.1 on the
        # connections the slow one leaves free.
        files = {"slow-first.dat": b"s" * 4000}
        files.update(("f%03d.dat" % i, b"file %d\n" % i) for i in range(199))
        for tls, least, most in ((True, 150, 199), (False, 150, 199)):
            with self.subTest("https" if tls else "http"):
                path = self.site(files)
                url = self.web.url("localhost" if tls else "127.0.0.1", tls=tls) + path
                work = self.workdir()

                result = self.kandrelo(["-u", url], work, env=self.trusted())

                self.assertRun(result, 0, BANNER + announce(url) + mirror_lines(files))
                done = [e.uri.rsplit("/", 1)[1] for e in self.web.entries(path)]
                before = done.index("slow-first.dat") - 1  # the list came first
                self.assertGreaterEqual(before, least, done[:5])
                self.assertLessEqual(before, most, done[:5])

if __name__ == "__main__":
    unittest.main()
