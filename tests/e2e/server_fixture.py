"""Runs the real brevan program headless on a loopback port for end-to-end tests.

BrevanServer owns one child process: it starts it, reads its log from standard output on a
thread, and stops it by PID. ServerTestCase gives each test a fresh home tree, a users file and a
running server, and checks in tearDown that SIGTERM ended the server with status 0.
"""

import ftplib
import os
import re
import signal
import stat
import socket
import subprocess
import tempfile
import threading
import time
import unittest

TIMEOUT = 10  # seconds: bound of every network wait and log wait

# Users of every fixture: alice has a hashed password, anonymous accepts any password.
ALICE_PASSWORD = "Secret-Pw-7"
CONTACT = "ops@brevan.test"

_hash_cache = {}


def brevan_bin():
    path = os.environ.get("BREVAN_BIN")
    if not path:
        raise RuntimeError("BREVAN_BIN must name the brevan program (ctest sets it)")
    return path


def hash_password(password):
    """The "$6$" hash that `brevan --hash-password` prints for password."""
    if password not in _hash_cache:
        done = subprocess.run(
            [brevan_bin(), "--hash-password"],
            input=password + "\n",
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
        )
        if done.returncode != 0:
            raise RuntimeError("--hash-password failed: " + done.stderr)
        _hash_cache[password] = done.stdout.strip()
    return _hash_cache[password]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, timeout=TIMEOUT, interval=0.02):
    """Polls condition until it is true or timeout passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def write_users(path, rows):
    """rows: (name, directory, hash) tuples, written as name TAB directory TAB hash lines."""
    with open(path, "w", encoding="utf-8") as out:
        for row in rows:
            out.write("\t".join(row) + "\n")


MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def expected_list_line(full_path, name):
    """The ls -l style line the server must send for one entry (server runs with TZ=UTC)."""
    st = os.stat(full_path)
    is_dir = stat.S_ISDIR(st.st_mode)
    read_only = not (st.st_mode & stat.S_IWUSR)
    when = time.gmtime(st.st_mtime)
    if when.tm_year == time.gmtime().tm_year:
        clock = "%02d:%02d" % (when.tm_hour, when.tm_min)
    else:
        clock = "%5d" % when.tm_year
    return "%s%s 12 owner    group    %8d %s %2d %s %s" % (
        "d" if is_dir else "-",
        "r-xr-xr-x" if read_only else "rwxrwxrwx",
        0 if is_dir else st.st_size,
        MONTHS[when.tm_mon - 1],
        when.tm_mday,
        clock,
        name,
    )


class BrevanServer:
    """One headless brevan process. Its log lines are collected in `lines`."""

    def __init__(self, users_file, extra_args=(), env=None, preexec_fn=None):
        self.users_file = users_file
        self.extra_args = list(extra_args)
        self.env = dict(os.environ, **(env or {}))
        self.preexec_fn = preexec_fn
        self.proc = None
        self.port = None
        self.lines = []
        self.stderr = ""
        self._lock = threading.Lock()
        self._reader = None

    def start(self, attempts=5):
        """Starts on a free port; a port taken between probe and listen gives another try."""
        for _ in range(attempts):
            self.port = free_port()
            self.lines = []
            self.proc = subprocess.Popen(
                [brevan_bin(), "--headless", "--port", str(self.port), "--users", self.users_file]
                + self.extra_args,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=self.env,
                preexec_fn=self.preexec_fn,
            )
            self._reader = threading.Thread(target=self._read_log, daemon=True)
            self._reader.start()
            listening = "listening on port %d" % self.port
            if wait_until(lambda: listening in self.log() or self.proc.poll() is not None):
                if self.proc.poll() is None:
                    return self
                code = self.proc.wait(TIMEOUT)
                self._reader.join(TIMEOUT)
                self.stderr = self.proc.stderr.read().decode("utf-8", "replace")
                if code == 1:
                    continue
                raise RuntimeError("brevan exited with %d: %s" % (code, self.stderr))
            self.stop()
            raise RuntimeError("brevan did not report listening within %d s" % TIMEOUT)
        raise RuntimeError("no free port after %d attempts: %s" % (attempts, self.stderr))

    def _read_log(self):
        for raw in self.proc.stdout:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def log(self):
        with self._lock:
            return "\n".join(self.lines)

    def log_lines(self):
        with self._lock:
            return list(self.lines)

    def wait_for_log(self, text, timeout=TIMEOUT):
        """True once a log line contains text (a string) or matches it (a compiled pattern)."""

        def seen():
            for line in self.log_lines():
                if (text.search(line) if isinstance(text, re.Pattern) else text in line):
                    return True
            return False

        return wait_until(seen, timeout)

    def stop(self):
        """SIGTERM by PID, bounded wait, SIGKILL as the last resort; returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(TIMEOUT)
        if self._reader is not None:
            self._reader.join(TIMEOUT)
        self.stderr += self.proc.stderr.read().decode("utf-8", "replace")
        self.proc.stderr.close()
        self.proc.stdout.close()
        return self.proc.returncode


class RecordingFTP(ftplib.FTP):
    """ftplib client that keeps every control reply, in order, in `replies`."""

    def __init__(self, *args, **kwargs):
        self.replies = []
        super().__init__(*args, **kwargs)

    def getresp(self):
        try:
            resp = super().getresp()
        except ftplib.Error as e:
            self.replies.append(str(e))
            raise
        self.replies.append(resp)
        return resp


class RawFtp:
    """A control connection spoken line by line, for exact replies and unusual sequences."""

    def __init__(self, port, encoding="cp932"):
        self.encoding = encoding
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.file = self.sock.makefile("rb")
        self.greeting = self.reply()

    def close(self):
        self.file.close()
        self.sock.close()

    def send(self, line):
        self.sock.sendall(line.encode(self.encoding) + b"\r\n")

    def read_line(self):
        raw = self.file.readline(65536)
        if not raw:
            raise EOFError("control connection closed")
        if not raw.endswith(b"\r\n"):
            raise AssertionError("reply line without CR LF: %r" % raw)
        return raw[:-2].decode(self.encoding)

    def reply(self):
        """One reply; the lines of a multi-line reply joined with CR LF, as sent."""
        first = self.read_line()
        lines = [first]
        if len(first) > 3 and first[3] == "-":
            end = first[:3] + " "
            while not lines[-1].startswith(end):
                lines.append(self.read_line())
        return "\r\n".join(lines)

    def cmd(self, line):
        self.send(line)
        return self.reply()

    def login(self, user, password):
        self.cmd("USER " + user)
        return self.cmd("PASS " + password)

    def pasv(self):
        """Sends PASV and connects a data socket to the reported address."""
        resp = self.cmd("PASV")
        match = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", resp)
        if not resp.startswith("227") or not match:
            raise AssertionError("unexpected PASV reply: " + resp)
        fields = [int(f) for f in match.groups()]
        host = ".".join(str(f) for f in fields[:4])
        return socket.create_connection((host, fields[4] * 256 + fields[5]), timeout=TIMEOUT)


def read_all(sock, limit=1 << 34):
    """Reads a data socket to its end (bounded by the socket timeout per read)."""
    chunks = []
    total = 0
    while total < limit:
        chunk = sock.recv(1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
        total += len(chunk)
    return b"".join(chunks)


class ServerTestCase(unittest.TestCase):
    """A fresh home tree and a running server per test.

    self.root: temporary directory; self.home: alice's and anonymous's home (self.root/home);
    self.outside: a directory beside the home that no user may reach.
    """

    server_args = ()
    server_env = {"TZ": "UTC"}
    server_preexec = None

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="brevan-e2e-")
        self.root = os.path.realpath(self._tmp.name)
        self.home = os.path.join(self.root, "home")
        self.outside = os.path.join(self.root, "outside")
        os.mkdir(self.home)
        os.mkdir(self.outside)
        self.make_tree()
        self.users_file = os.path.join(self.root, "users")
        write_users(self.users_file, self.user_rows())
        preexec = type(self).server_preexec
        self.server = BrevanServer(
            self.users_file,
            ["--contact", CONTACT] + list(self.server_args),
            env=self.server_env,
            preexec_fn=preexec,
        )
        self.server.start()
        self.port = self.server.port
        self._clients = []

    def tearDown(self):
        for client in self._clients:
            try:
                client.close()
            except OSError:
                pass
        code = self.server.stop()
        self._tmp.cleanup()
        self.assertEqual(code, 0, "server exit status after SIGTERM; stderr: " + self.server.stderr)

    def make_tree(self):
        """Override to fill self.home before the server starts."""

    def user_rows(self):
        return [
            ("alice", self.home, hash_password(ALICE_PASSWORD)),
            ("anonymous", self.home, ""),
        ]

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def write_file(self, rel, data):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as out:
            out.write(data)
        return full

    def read_file(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def ftp(self, user="alice", password=ALICE_PASSWORD, encoding="utf-8"):
        client = RecordingFTP(encoding=encoding)
        client.connect("127.0.0.1", self.port, timeout=TIMEOUT)
        self._clients.append(client)
        client.login(user, password)
        return client

    def raw(self, login=True):
        client = RawFtp(self.port)
        self._clients.append(client)
        if login:
            self.assertEqual(client.login("alice", ALICE_PASSWORD), "230 User alice logged in.")
        return client
