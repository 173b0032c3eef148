"""Descriptor exhaustion: the real program with 64 descriptors and more clients than that.

Sessions already established must go on being served, the server must not spin while it cannot
accept, and once clients go away a new client must be greeted again.

BREVAN_BIN names the program (ctest sets it).
"""

import os
import resource
import select
import shutil
import socket
import tempfile
import time
import unittest

from test_soak import BIN, binary_contains, start_server, stop_server

DESCRIPTOR_LIMIT = 64
CLIENTS = 100


def limit_descriptors():
    # Both limits: the program raises its soft limit to the hard one.
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line; the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Client:
    """A control connection read without blocking."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.received = b""
        self.eof = False
        try:
            self.sock.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass

    def poll(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, ConnectionError, OSError):
            return
        if data:
            self.received += data
        else:
            self.eof = True

    def wait_for(self, text, seconds):
        """Reads until `text` arrives or `seconds` pass; True when it arrived."""
        deadline = time.monotonic() + seconds
        while text not in self.received and not self.eof:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.poll(left)
        return text in self.received

    def greeted(self):
        return b"\r\n220 " in self.received

    def ask(self, line, answer, seconds=5):
        before = len(self.received)
        self.sock.sendall(line.encode() + b"\r\n")
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.eof:
            if answer in self.received[before:]:
                return True
            self.poll(deadline - time.monotonic())
        return answer in self.received[before:]

    def close(self):
        self.sock.close()


# UBSan's check of dynamic types probes memory through a pipe of its own; in a process without a
# free descriptor that probe fails, and the first check of each type stops the program as if the
# object were corrupt. A sanitized server therefore cannot be run out of descriptors.
@unittest.skipIf(binary_contains(BIN, b"__ubsan_handle_dynamic_type_cache_miss"),
                 "sanitized build: UBSan needs free descriptors of its own")
class DescriptorExhaustion(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="brevan-exhaust-")
        self.home = os.path.join(self.base, "home")
        os.mkdir(self.home)
        self.proc, self.port = start_server(
            self.home, os.path.join(self.base, "users"), os.path.join(self.base, "server.log"),
            preexec_fn=limit_descriptors)
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        stop_server(self.proc)
        shutil.rmtree(self.base, ignore_errors=True)

    def test_full_descriptor_table_degrades_gracefully(self):
        early = Client(self.port)
        self.clients.append(early)
        self.assertTrue(early.wait_for(b"\r\n220 ", 5), early.received)
        self.assertTrue(early.ask("USER soak", b"331 "))
        self.assertTrue(early.ask("PASS any", b"230 "), early.received)

        crowd = [Client(self.port) for _ in range(CLIENTS)]
        self.clients.extend(crowd)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            waiting = [c.sock for c in crowd if not c.greeted() and not c.eof]
            if not waiting:
                break
            ready, _, _ = select.select(waiting, [], [], deadline - time.monotonic())
            for client in crowd:
                if client.sock in ready:
                    client.poll(0)
        greeted = sum(client.greeted() for client in crowd)
        self.assertLess(greeted, CLIENTS, "the descriptor limit never bit")

        # Saturated: the early session is served and the server does not busy-loop.
        before = cpu_seconds(self.proc.pid)
        self.assertTrue(early.ask("NOOP", b"200 "),
                        "no NOOP reply; server exit status %s" % self.proc.poll())
        time.sleep(2)  # the span the CPU time is measured over, not a wait for anything
        self.assertTrue(early.ask("PWD", b"257 "), early.received[-200:])
        # No descriptor for a passive listener: the client hears so at once.
        self.assertTrue(early.ask("PASV", b"\r\n"), early.received[-200:])
        self.assertRegex(early.received.rsplit(b"\r\n", 2)[-2], rb"^(227|425) ")
        used = cpu_seconds(self.proc.pid) - before
        self.assertLess(used, 0.5, "CPU seconds used in 2 s of saturation")
        self.assertIsNone(self.proc.poll(), "server died")

        for client in crowd[:CLIENTS - 10]:
            client.close()
        newcomer = Client(self.port)
        self.clients.append(newcomer)
        self.assertTrue(newcomer.wait_for(b"\r\n220 ", 5), "no greeting for a new client")
        self.assertTrue(early.ask("NOOP", b"200 "))


if __name__ == "__main__":
    unittest.main()
