"""Soak: the real program under a minute of mixed work from many clients at once.

About fifty workers run a few hundred sessions against `brevan --headless`: listings, downloads,
uploads checked by SIZE and by reading them back, renames, deletes, clients that reset their
connections in the middle of a transfer, clients that connect and never speak, and passive
listeners that nobody connects to. Afterwards every completed upload must be intact on disk, the
server's descriptors and memory must be back near where they started, and a new session must work.

BREVAN_BIN names the program (ctest sets it).
"""

import concurrent.futures
import ftplib
import io
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("BREVAN_BIN", "brevan")
SOAK_SECONDS = 60
MAX_SESSIONS = 600
WORKERS = 50
SILENT_CLIENTS = 20
BIG_SIZE = 4 * 1024 * 1024
CLIENT_TIMEOUT = 30


def stop_server(proc):
    """Ends the server by its PID: SIGTERM first, SIGKILL if it does not end in time."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_server(home, users_path, log_path, preexec_fn=None):
    """Starts the headless server on a free port; returns (process, port)."""
    with open(users_path, "w") as users:
        users.write("soak\t%s\t\n" % home)
    log = open(log_path, "wb")
    proc = subprocess.Popen(
        [BIN, "--headless", "--port", "0", "--users", users_path],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
    log.close()
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with open(log_path, "rb") as f:
            found = re.search(rb"listening on port (\d+)", f.read())
        if found:
            return proc, int(found.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    raise AssertionError("server did not start: " + open(log_path, "rb").read()[-2000:].decode(
        "utf-8", "replace"))


def descriptor_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def binary_contains(path, marker):
    """True when the program file holds `marker` (a sanitizer's runtime symbol, for instance)."""
    resolved = shutil.which(path) or path
    with open(resolved, "rb") as f:
        return marker in f.read()


def reset_close(sock):
    """Abortive close: the peer sees a reset, not an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Soak(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="brevan-soak-")
        self.home = os.path.join(self.base, "home")
        os.mkdir(self.home)
        self.big = os.urandom(BIG_SIZE)
        with open(os.path.join(self.home, "big.bin"), "wb") as f:
            f.write(self.big)
        self.small = b"small file\r\n" * 100
        with open(os.path.join(self.home, "small.txt"), "wb") as f:
            f.write(self.small)
        self.proc, self.port = start_server(
            self.home, os.path.join(self.base, "users"), os.path.join(self.base, "server.log"))
        self.lock = threading.Lock()
        self.expected = {}  # name -> bytes that must be on disk at the end
        self.counter = 0
        self.outcomes = {}

    def tearDown(self):
        stop_server(self.proc)
        shutil.rmtree(self.base, ignore_errors=True)

    # --- helpers -------------------------------------------------------------------------------

    def login(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
        ftp.login("soak", "any")
        ftp.voidcmd("TYPE I")
        return ftp

    def unique(self, stem):
        with self.lock:
            self.counter += 1
            return "%s-%d.bin" % (stem, self.counter)

    def download(self, ftp, name):
        out = io.BytesIO()
        ftp.retrbinary("RETR " + name, out.write)
        return out.getvalue()

    def upload(self, ftp, name, rng):
        data = rng.randbytes(rng.choice([0, 1, 1000, 8192, 8193, 65536, 300000]))
        ftp.storbinary("STOR " + name, io.BytesIO(data))
        self.assertEqual(ftp.size(name), len(data), name)
        self.assertEqual(self.download(ftp, name), data, name)
        return data

    def note(self, kind):
        with self.lock:
            self.outcomes[kind] = self.outcomes.get(kind, 0) + 1

    # --- the kinds of work ---------------------------------------------------------------------

    def work_listing(self, rng):
        with self.login() as ftp:
            lines = []
            ftp.retrlines("LIST", lines.append)
            self.assertTrue(any(line.endswith(" big.bin") for line in lines), lines[:5])
            self.assertIn("small.txt", ftp.nlst())

    def work_download(self, rng):
        with self.login() as ftp:
            self.assertEqual(self.download(ftp, "small.txt"), self.small)
            if rng.random() < 0.3:
                self.assertEqual(self.download(ftp, "big.bin"), self.big)

    def work_upload(self, rng):
        with self.login() as ftp:
            name = self.unique("up")
            data = self.upload(ftp, name, rng)
            with self.lock:
                self.expected[name] = data

    def work_rename(self, rng):
        with self.login() as ftp:
            name = self.unique("from")
            data = self.upload(ftp, name, rng)
            target = self.unique("to")
            self.assertTrue(ftp.sendcmd("RNFR " + name).startswith("350"))
            self.assertTrue(ftp.sendcmd("RNTO " + target).startswith("250"))
            self.assertEqual(ftp.size(target), len(data))
            with self.assertRaises(ftplib.error_perm):
                ftp.size(name)
            with self.lock:
                self.expected[target] = data

    def work_delete(self, rng):
        with self.login() as ftp:
            name = self.unique("gone")
            self.upload(ftp, name, rng)
            self.assertTrue(ftp.sendcmd("DELE " + name).startswith("2"))
            with self.assertRaises(ftplib.error_perm):
                ftp.size(name)

    def work_vanish_download(self, rng):
        ftp = self.login()
        data = ftp.transfercmd("RETR big.bin")
        got = 0
        while got < 65536:
            chunk = data.recv(65536)
            if not chunk:
                break
            got += len(chunk)
        reset_close(data)
        reset_close(ftp.sock)
        ftp.close()

    def work_vanish_upload(self, rng):
        ftp = self.login()
        data = ftp.transfercmd("STOR " + self.unique("vanish"))
        data.sendall(rng.randbytes(100000))
        reset_close(data)
        reset_close(ftp.sock)
        ftp.close()

    def work_vanish_idle(self, rng):
        ftp = self.login()
        ftp.sendcmd("PWD")
        reset_close(ftp.sock)
        ftp.close()

    def work_unused_passive(self, rng):
        ftp = self.login()
        self.assertTrue(ftp.sendcmd("PASV").startswith("227"))
        if rng.random() < 0.5:
            self.assertTrue(ftp.sendcmd("PASV").startswith("227"))
            ftp.quit()
        else:
            reset_close(ftp.sock)
            ftp.close()

    KINDS = [
        ("listing", 3), ("download", 3), ("upload", 4), ("rename", 2), ("delete", 2),
        ("vanish_download", 1), ("vanish_upload", 1), ("vanish_idle", 1), ("unused_passive", 1),
    ]

    def run_one(self, number):
        rng = random.Random(number)
        names = [name for name, weight in self.KINDS for _ in range(weight)]
        kind = rng.choice(names)
        getattr(self, "work_" + kind)(rng)
        self.note(kind)

    # --- the test ------------------------------------------------------------------------------

    def test_mixed_load_leaves_server_sound(self):
        pid = self.proc.pid
        start_fds = descriptor_count(pid)
        start_rss = rss_kib(pid)

        silent = []
        for _ in range(SILENT_CLIENTS):
            silent.append(socket.create_connection(("127.0.0.1", self.port), timeout=10))

        failures = []
        deadline = time.monotonic() + SOAK_SECONDS
        with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
            pending = set()
            submitted = 0
            while submitted < MAX_SESSIONS and time.monotonic() < deadline:
                while len(pending) < WORKERS * 2 and submitted < MAX_SESSIONS:
                    pending.add(pool.submit(self.run_one, submitted))
                    submitted += 1
                done, pending = concurrent.futures.wait(
                    pending, timeout=1, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    if future.exception() is not None:
                        failures.append(repr(future.exception()))
            if time.monotonic() >= deadline:
                # Time is up: what is still queued is not started.
                for future in pending:
                    future.cancel()
            for future in concurrent.futures.as_completed(
                    [f for f in pending if not f.cancelled()], timeout=120):
                if future.exception() is not None:
                    failures.append(repr(future.exception()))

        self.assertIsNone(self.proc.poll(), "server died")
        self.assertEqual(failures, [], "%d sessions failed" % len(failures))
        finished = sum(self.outcomes.values())
        self.assertGreaterEqual(finished, 100, self.outcomes)

        # The silent clients are still being served: each has its greeting, then goes.
        for sock in silent:
            sock.settimeout(10)
            self.assertTrue(sock.recv(4096).startswith(b"220"))
            sock.close()

        for name, data in self.expected.items():
            with open(os.path.join(self.home, name), "rb") as f:
                self.assertEqual(f.read(), data, name)

        # Graceful closes linger a few seconds at most; vanished peers not at all.
        fds = descriptor_count(pid)
        wait_until = time.monotonic() + 20
        while fds > start_fds + 10 and time.monotonic() < wait_until:
            time.sleep(0.2)
            fds = descriptor_count(pid)
        self.assertLessEqual(fds, start_fds + 10, "descriptors: %d at start" % start_fds)
        # ASan keeps freed memory in quarantine: resident size says nothing about leaks there.
        if not binary_contains(BIN, b"__asan_init"):
            self.assertLessEqual(rss_kib(pid), start_rss + 20 * 1024,
                                 "VmRSS in KiB, %d at start" % start_rss)

        with self.login() as ftp:
            name = self.unique("after")
            self.upload(ftp, name, random.Random(-1))
            lines = []
            ftp.retrlines("LIST", lines.append)
            self.assertTrue(any(line.endswith(" " + name) for line in lines))

        # A clean stop; under the sanitizers this is also where leaks would be reported.
        self.proc.terminate()
        status = self.proc.wait(timeout=60)
        with open(os.path.join(self.base, "server.log"), "rb") as log:
            tail = log.read()[-3000:].decode("utf-8", "replace")
        self.assertEqual(status, 0, tail)


if __name__ == "__main__":
    unittest.main()
