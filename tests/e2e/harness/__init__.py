"""Shared pieces of kandrelo's end-to-end tests, one module a concern.

Everything here talks to 127.0.0.1 only, and every run of kandrelo is kept
from any outside name server (see running).  The modules, lowest first; each
imports only from those above it:

  target     the build under test (KANDRELO_BIN, its launcher, Windows)
  messages   the lines kandrelo is expected to print
  files      files, trees and manifests on disk
  ports      loopback ports, waiting for them, a threaded server on one
  running    running kandrelo: DNS guard, signals, invocation name, sanitizer,
             an /etc/hosts of a run's own
  terminal   runs at a terminal (tmux)
  nginx      nginx of the tests' own
  origin     the scripted HTTP origin
  tls        a certificate authority of the tests' own, nginx over HTTPS
  proxy      a forward proxy for made-up host names
  loopfs     file systems in images on loop devices, and power cuts of them
  faultdisk  a disk that fails writes and flushes on command and logs what it
             took, served by a FUSE process of its own (faultdisk_daemon)
  cases      the test-case base classes

The test modules use them through this package (import harness as h), which
names each public name of the modules.  Each setting and each piece of state
(the DNS guard's, for one) is defined in one module and imported from there.
The settings are read from the environment once, as the package loads: a run
sets them in its environment, since assigning to a name here or in a module
would reach no module that imported it already.
"""

from .target import (HERE, SOURCE_ROOT, KANDRELO_BIN, WINDOWS, UNDER_WINE,  # noqa: F401
                     note, env_names_collide, posix_only, windows_only,
                     windows_path, KANDRELO_LAUNCHER)
from .messages import (DEFAULT_BASE_URL, BANNER, VERSION_LINE, ANY, DL_FAIL,  # noqa: F401
                       WRITE_FAIL, CREATE_FAIL, invalid_on_windows,
                       INVOCATION_NAME, usage, announce, new_ok, new_failed,
                       valid, invalid_line, repaired, redownload_failed,
                       still_bad, manifest_deleted, manifest_failed, text)
from .files import (EMPTY_MD5, md5hex, manifest_for, write_file, read_file,  # noqa: F401
                    make_tree, temp_leftovers, new_tempdir, remove_tree)
from .ports import (free_port, ipv6_loopback_available, wait_for,  # noqa: F401
                    wait_listening, LoopbackServer, LoopbackService)
from .running import (RUN_TIMEOUT, PROXY_VARS, CONTROL_C_EXIT, interrupts,  # noqa: F401
                      dns_guard_available, environment, child_env,
                      kandrelo_command, SANITIZER_MARKS, SANITIZER_STATUS,
                      sanitizer_verdict, KandreloProcess, spawn_kandrelo,
                      run_kandrelo, finish, reaping, temps_left_by_interrupt,
                      read_until, hosts_guard_available, run_with_hosts)
from .terminal import (TMUX_BIN, tmux_available, screen_of_log,  # noqa: F401
                       run_in_terminal, run_kandrelo_in_terminal)
from .nginx import NGINX_BIN, NginxBase, Nginx  # noqa: F401
from .origin import Reply, Request, Origin  # noqa: F401
from .tls import OPENSSL_BIN, Authority, LogEntry, WebServer  # noqa: F401
from .proxy import ProxyRequest, ForwardProxy  # noqa: F401
from .loopfs import LoopFs, loopfs_unavailable, image_folder, remove_image_folder  # noqa: F401
from .faultdisk import FaultDisk, faultdisk_unavailable  # noqa: F401
from .cases import KandreloCase, NginxTreeCase, OriginCase, TlsWebCase  # noqa: F401
