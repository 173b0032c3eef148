#!/usr/bin/env python3
"""The workload of bench/peers: brevan and four other FTP servers, one at a time on 127.0.0.1,
each measured the same way. Started by bench/peers, which installs the peers and makes the bench
account; this file owns everything from the temporary tree to the table.

Each server runs under a launcher (this file with --launch) that makes itself the child
subreaper of the server's whole process tree. Forked session processes that outlive their parent
are then reaped by the launcher instead of init, so their CPU time still lands in the launcher's
children's time, and stopping the launcher ends every process of the server.
"""

import argparse
import collections
import ctypes
import dataclasses
import ftplib
import json
import os
import pwd
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SYSTEM_PYTHON = "/usr/bin/python3"

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


@dataclasses.dataclass(frozen=True)
class Workload:
    file_bytes: int
    small_files: int
    list_entries: int
    client_counts: tuple
    noop_seconds: float
    small_file_bytes: int = 4 * KIB
    repeats: int = 3
    client_limit_seconds: float = 60.0
    # Connections still waiting for their greeting, as in bench/sessions.cpp; a client without a
    # greeting after greeting_timeout_seconds connects again (see measure_clients).
    connect_window: int = 512
    greeting_timeout_seconds: float = 15.0
    connect_attempts: int = 4
    transfer_limit_seconds: float = 600.0
    small_files_limit_seconds: float = 300.0
    settle_limit_seconds: float = 60.0


FULL = Workload(GIB, 2000, 10000, (1000, 5000), 5.0)
QUICK = Workload(64 * MIB, 200, 1000, (200, 500), 1.0, transfer_limit_seconds=120.0)
NOOP_LIMIT = 2_000_000


# --- /proc ---------------------------------------------------------------------------------------


def read_stat(pid):
    """(ppid, own ticks, reaped children's ticks) of a process, None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The command name may hold spaces and brackets: the fields follow the last ')'.
    fields = text[text.rindex(")") + 2 :].split()
    own = int(fields[11]) + int(fields[12])
    reaped = int(fields[13]) + int(fields[14])
    return int(fields[1]), own, reaped


def process_table():
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read_stat(int(entry))
            if stat is not None:
                table[int(entry)] = stat
    return table


def descendants(root, table=None):
    """Every process below root (not root itself), from one snapshot of /proc."""
    table = process_table() if table is None else table
    children = collections.defaultdict(list)
    for pid, (ppid, _, _) in table.items():
        children[ppid].append(pid)
    found, stack = [], [root]
    while stack:
        for child in children.get(stack.pop(), ()):
            found.append(child)
            stack.append(child)
    return found


def status_field_kib(pid, path, field):
    try:
        with open(f"/proc/{pid}/{path}") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def server_memory(launcher):
    """Summed VmRSS and Pss in KiB and the process count of the server under the launcher."""
    pids = descendants(launcher)
    rss = sum(status_field_kib(pid, "status", "VmRSS:") for pid in pids)
    pss = sum(status_field_kib(pid, "smaps_rollup", "Pss:") for pid in pids)
    return rss, pss, len(pids)


def server_cpu_seconds(launcher):
    """CPU time of the server's processes, living and ended, in seconds. The launcher's own time
    is left out; everything that ended below it was reaped into its children's time."""
    table = process_table()
    ticks = table[launcher][2] if launcher in table else 0
    for pid in descendants(launcher, table):
        _, own, reaped = table[pid]
        ticks += own + reaped
    return ticks / CLOCK_TICKS


# --- the launcher --------------------------------------------------------------------------------


def launch(argv):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    # Ends with the driver even when the driver is killed outright.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() == 1:
        return 1
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit[1], limit[1]))
    server = os.fork()
    if server == 0:
        try:
            # Python ignores these; the server should start with the usual dispositions.
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)

    def forward(number, _frame):
        try:
            os.kill(server, number)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    status = 0
    while True:
        try:
            pid, wait_status = os.wait()
        except ChildProcessError:
            break
        if pid == server:
            status = os.waitstatus_to_exitcode(wait_status)
            end_orphans()
    return 0 if status < 0 else status


def end_orphans():
    """Ends the session processes the server left behind (reparented to this launcher)."""
    deadline = time.monotonic() + 5
    signalled = set()
    while time.monotonic() < deadline:
        left = descendants(os.getpid())
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                break
        if not left:
            return
        for pid in left:
            if pid not in signalled:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                signalled.add(pid)
        time.sleep(0.05)
    for pid in descendants(os.getpid()):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# --- servers -------------------------------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ephemeral_range():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = f.read().split()
    return int(low), int(high)


def package_version(binary, package):
    if binary.startswith("/usr/"):
        result = subprocess.run(
            ["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True
        )
        return result.stdout.strip() or "?"
    # bench/peers unpacks each package into a folder named PACKAGE-VERSION.
    for part in binary.split("/"):
        if part.startswith(package + "-"):
            return part[len(package) + 1 :]
    return "?"


@dataclasses.dataclass
class Context:
    work: str
    tree: str
    account: str
    password: str
    password_hash: str
    max_clients: int


class Server:
    name = ""

    def version(self):
        return "?"

    def argv(self, port, ctx):
        raise NotImplementedError


class Brevan(Server):
    name = "brevan"

    def __init__(self, program):
        self.program = os.path.abspath(program)

    def version(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        result = subprocess.run(
            ["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True, text=True
        )
        return (result.stdout.strip() or "?") + " + working tree"

    def argv(self, port, ctx):
        users = os.path.join(ctx.work, "brevan.users")
        with open(users, "w") as f:
            f.write(f"{ctx.account}\t{ctx.tree}\t{ctx.password_hash}\n")
        return [self.program, "--headless", "--port", str(port), "--users", users]


class Vsftpd(Server):
    name = "vsftpd"

    def __init__(self, binary):
        self.binary = binary

    def version(self):
        return package_version(self.binary, "vsftpd")

    def argv(self, port, ctx):
        low, high = ephemeral_range()
        empty = os.path.join(ctx.work, "vsftpd-empty")
        os.makedirs(empty, mode=0o755, exist_ok=True)
        conf = os.path.join(ctx.work, "vsftpd.conf")
        settings = {
            "listen": "YES",
            "listen_ipv6": "NO",
            "listen_address": "127.0.0.1",
            "listen_port": port,
            "background": "NO",
            "anonymous_enable": "NO",
            "local_enable": "YES",
            "write_enable": "YES",
            "local_umask": "022",
            # No such PAM service: PAM takes Debian's "other" stack, the common auth and
            # account checks without vsftpd's ftpusers and shells lists.
            "pam_service_name": "brevan-peers",
            "max_clients": 0,
            "max_per_ip": 0,
            "pasv_enable": "YES",
            "pasv_min_port": low,
            "pasv_max_port": high,
            "connect_from_port_20": "NO",
            "seccomp_sandbox": "NO",
            "secure_chroot_dir": empty,
            "xferlog_enable": "NO",
            "dirmessage_enable": "NO",
            "tcp_wrappers": "NO",
            "ssl_enable": "NO",
            "idle_session_timeout": 900,
            "vsftpd_log_file": os.path.join(ctx.work, "vsftpd.log"),
        }
        with open(conf, "w") as f:
            f.writelines(f"{key}={value}\n" for key, value in settings.items())
        return [self.binary, conf]


class PureFtpd(Server):
    name = "pure-ftpd"

    def __init__(self, binary):
        self.binary = binary

    def version(self):
        return package_version(self.binary, "pure-ftpd")

    def argv(self, port, ctx):
        low, high = ephemeral_range()
        limit = str(ctx.max_clients)
        return [
            self.binary,
            "--bind", f"127.0.0.1,{port}",
            "--ipv4only",
            "--login", "unix",
            "--noanonymous",
            "--dontresolve",
            "--maxclientsnumber", limit,
            "--maxclientsperip", limit,
            "--passiveportrange", f"{low}:{high}",
            # The default caps a listing at 2,000 entries (a guard against huge listings).
            "--limitrecursion", "100000:5",
            "--pidfile", os.path.join(ctx.work, "pure-ftpd.pid"),
        ]


class Proftpd(Server):
    name = "proftpd"

    def __init__(self, binary):
        self.binary = binary

    def version(self):
        return package_version(self.binary, "proftpd-core")

    def argv(self, port, ctx):
        low, high = ephemeral_range()
        conf = os.path.join(ctx.work, "proftpd.conf")
        with open(conf, "w") as f:
            f.write(
                f"""ServerName "brevan peers bench"
ServerType standalone
DefaultServer on
Port {port}
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
User nobody
Group nogroup
MaxInstances {ctx.max_clients}
MaxClients none
MaxClientsPerHost none
MaxClientsPerUser none
MaxHostsPerUser none
PidFile {ctx.work}/proftpd.pid
ScoreboardFile {ctx.work}/proftpd.scoreboard
SystemLog {ctx.work}/proftpd.log
WtmpLog off
TransferLog none
UseReverseDNS off
<IfModule mod_ident.c>
  IdentLookups off
</IfModule>
<IfModule mod_delay.c>
  DelayEngine off
</IfModule>
<IfModule mod_auth_pam.c>
  AuthPAM off
</IfModule>
AuthOrder mod_auth_unix.c
RequireValidShell off
PassivePorts {low} {high}
AllowOverwrite on
Umask 022
TimeoutIdle 900
"""
            )
        return [self.binary, "--nodaemon", "--config", conf]


PYFTPDLIB_SCRIPT = """\
import logging, os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.WARNING)
port, home, user, limit = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
authorizer = DummyAuthorizer()
authorizer.add_user(user, os.environ["BENCH_PASSWORD"], home, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
server = FTPServer(("127.0.0.1", port), FTPHandler)
server.max_cons, server.max_cons_per_ip = limit, 0
server.serve_forever()
"""


class Pyftpdlib(Server):
    name = "pyftpdlib"

    def version(self):
        result = subprocess.run(
            [SYSTEM_PYTHON, "-c", "import pyftpdlib; print(pyftpdlib.__ver__)"],
            capture_output=True,
            text=True,
        )
        return result.stdout.strip() or "?"

    def argv(self, port, ctx):
        script = os.path.join(ctx.work, "pyftpdlib_server.py")
        with open(script, "w") as f:
            f.write(PYFTPDLIB_SCRIPT)
        return [SYSTEM_PYTHON, script, str(port), ctx.tree, ctx.account, str(ctx.max_clients)]


class Running:
    """One server under its launcher, on its port."""

    def __init__(self, server, ctx):
        self.server = server
        self.ctx = ctx
        self.port = free_port()
        self.log = os.path.join(ctx.work, server.name + ".err")
        argv = [sys.executable, os.path.abspath(__file__), "--launch", "--"]
        argv += server.argv(self.port, ctx)
        env = dict(os.environ, BENCH_PASSWORD=ctx.password)
        with open(self.log, "w") as err:
            self.process = subprocess.Popen(
                argv,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=err,
                env=env,
                cwd=ctx.work,
                start_new_session=True,
            )
        self.launcher = self.process.pid
        with open(os.path.join(ctx.work, "server.pids"), "a") as f:
            f.write(f"{self.launcher}\n")

    def log_tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-600:].strip()
        except OSError:
            return ""

    def wait_ready(self, limit=20.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                status = self.process.returncode
                raise RuntimeError(f"exited with status {status}: {self.log_tail()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    s.settimeout(5)
                    if s.recv(512).startswith(b"220"):
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"no greeting on port {self.port} within {limit:.0f} s")

    def settle(self, processes, limit):
        """Waits until the server is back to its idle process count (sessions ended)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if len(descendants(self.launcher)) <= processes:
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.launcher, signal.SIGKILL)
                self.process.wait(timeout=15)
        # Nothing of the server may outlive it: its process group is the launcher's.
        leftovers = group_members(self.launcher)
        for pid in leftovers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return leftovers


def group_members(group):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        if int(text[text.rindex(")") + 2 :].split()[2]) == group:
            members.append(int(entry))
    return members


# --- the workload --------------------------------------------------------------------------------


def make_tree(ctx, workload, big_source):
    tree = ctx.tree
    big = os.path.join(tree, "big.bin")
    if big_source:
        try:
            os.link(big_source, big)
        except OSError:
            shutil.copyfile(big_source, big)
    else:
        with open(big, "wb") as f:
            for _ in range(workload.file_bytes // MIB):
                f.write(os.urandom(MIB))
    small = os.path.join(tree, "small")
    os.mkdir(small)
    content = os.urandom(workload.small_file_bytes)
    for i in range(workload.small_files):
        with open(os.path.join(small, f"f{i:05d}"), "wb") as f:
            f.write(content)
    listing = os.path.join(tree, "list")
    os.mkdir(listing)
    for i in range(workload.list_entries):
        open(os.path.join(listing, f"e{i:05d}"), "wb").close()
    # Uploads land in the tree's top; the forking servers write as the bench account.
    account = pwd.getpwnam(ctx.account)
    os.chown(tree, account.pw_uid, account.pw_gid)


def ftp_session(port, ctx):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=30)
    ftp.login(ctx.account, ctx.password)
    return ftp


def measure_noop(port, ctx, workload):
    ftp = ftp_session(port, ctx)
    count = 0
    start = time.monotonic()
    while count < NOOP_LIMIT:
        ftp.sendcmd("NOOP")
        count += 1
        if time.monotonic() - start >= workload.noop_seconds:
            break
    elapsed = time.monotonic() - start
    ftp.quit()
    return {"noop_per_s": count / elapsed, "noop_round_trips": count}


def measure_list(port, ctx, workload):
    ftp = ftp_session(port, ctx)
    ftp.cwd("list")
    times, entries = [], []
    for _ in range(workload.repeats):
        lines = []
        start = time.monotonic()
        ftp.retrlines("LIST", lines.append)
        times.append(time.monotonic() - start)
        names = [line.rsplit(None, 1)[-1] for line in lines if line.strip()]
        entries.append(sum(1 for name in names if name.startswith("e") and name[1:].isdigit()))
    ftp.quit()
    if min(entries) != workload.list_entries:
        raise RuntimeError(f"LIST gave {min(entries)} of {workload.list_entries} entries")
    return {"list_s": statistics.median(times), "list_runs_s": times}


def measure_small_files(port, ctx, workload):
    ftp = ftp_session(port, ctx)
    ftp.voidcmd("TYPE I")
    received = done = 0
    start = time.monotonic()
    for i in range(workload.small_files):
        if time.monotonic() - start > workload.small_files_limit_seconds:
            break
        with ftp.transfercmd(f"RETR small/f{i:05d}") as data:
            while True:
                block = data.recv(65536)
                if not block:
                    break
                received += len(block)
        ftp.voidresp()
        done += 1
    elapsed = time.monotonic() - start
    ftp.quit()
    if done != workload.small_files or received != done * workload.small_file_bytes:
        raise RuntimeError(
            f"{done} of {workload.small_files} files, {received} bytes, in {elapsed:.1f} s"
        )
    return {"small_files_per_s": done / elapsed, "small_files_s": elapsed}


def curl(port, ctx, workload, extra, url_path, write_out):
    url = f"ftp://127.0.0.1:{port}/{url_path}"
    argv = ["curl", "-sS", "--disable-epsv", "--netrc-file", os.path.join(ctx.work, "netrc")]
    argv += ["--max-time", str(int(workload.transfer_limit_seconds)), "-w", write_out]
    result = subprocess.run(argv + extra + [url], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"curl exit {result.returncode}: {result.stderr.strip()[:200]}")
    speed, size = result.stdout.split()
    return float(speed), int(float(size))


def measure_download(running, ctx, workload, idle_processes):
    speeds = []
    cpu_before = server_cpu_seconds(running.launcher)
    for _ in range(workload.repeats):
        speed, size = curl(
            running.port, ctx, workload, ["-o", "/dev/null"], "big.bin",
            "%{speed_download} %{size_download}",
        )
        if size != workload.file_bytes:
            raise RuntimeError(f"downloaded {size} of {workload.file_bytes} bytes")
        speeds.append(speed)
        # The session's process must have ended and been reaped for its time to count.
        running.settle(idle_processes, 10)
    cpu = server_cpu_seconds(running.launcher) - cpu_before
    gib = workload.repeats * workload.file_bytes / GIB
    return {
        "download_mb_per_s": statistics.median(speeds) / 1e6,
        "download_runs_mb_per_s": [s / 1e6 for s in speeds],
        "cpu_s_per_gib_download": cpu / gib,
    }


def measure_upload(running, ctx, workload, idle_processes):
    speeds = []
    source = os.path.join(ctx.tree, "big.bin")
    target = os.path.join(ctx.tree, "up.bin")
    for _ in range(workload.repeats):
        speed, _ = curl(
            running.port, ctx, workload, ["-T", source], "up.bin", "%{speed_upload} %{size_upload}"
        )
        running.settle(idle_processes, 10)
        stored = os.path.getsize(target) if os.path.exists(target) else 0
        if os.path.exists(target):
            os.unlink(target)
        if stored != workload.file_bytes:
            raise RuntimeError(f"stored {stored} of {workload.file_bytes} bytes")
        speeds.append(speed)
    return {
        "upload_mb_per_s": statistics.median(speeds) / 1e6,
        "upload_runs_mb_per_s": [s / 1e6 for s in speeds],
    }


class Client:
    __slots__ = ("sock", "stage", "buffer", "connected_at", "attempts")

    def __init__(self):
        self.sock = None
        self.stage = "greeting"
        self.buffer = b""
        self.connected_at = 0.0
        self.attempts = 0


def final_replies(client):
    """Final reply lines ('ddd text') that have arrived; continuation lines are dropped."""
    replies = []
    while b"\r\n" in client.buffer:
        line, client.buffer = client.buffer.split(b"\r\n", 1)
        if len(line) >= 4 and line[:3].isdigit() and line[3:4] == b" ":
            replies.append(line[:3].decode())
    return replies


def measure_clients(running, ctx, workload, count):
    """count clients connect and log in at once; at most connect_window wait for a greeting.

    When a burst overflows a small listen backlog, the kernel answers with SYN cookies and then
    drops the client's final ACK: the client believes it is connected and the server never hears
    of it. Like any FTP client with a timeout, a client without a greeting after
    greeting_timeout_seconds closes and connects again, a bounded number of times."""
    user = f"USER {ctx.account}\r\n".encode()
    password = f"PASS {ctx.password}\r\n".encode()
    selector = selectors.DefaultSelector()
    clients, reasons = [], collections.Counter()
    waiting = collections.deque()  # clients awaiting a greeting, oldest connection first
    greeting = served = failed = reconnects = 0
    start = time.monotonic()
    deadline = start + workload.client_limit_seconds
    last_login = start

    def fail(client, reason):
        nonlocal failed, greeting
        if client.stage == "greeting":
            greeting -= 1
        client.stage = "failed"
        failed += 1
        reasons[reason] += 1
        selector.unregister(client.sock)

    def connect(client):
        if client.sock is not None:
            selector.unregister(client.sock)
            client.sock.close()
        client.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        client.sock.setblocking(False)
        client.buffer = b""
        client.attempts += 1
        client.connected_at = time.monotonic()
        selector.register(client.sock, selectors.EVENT_READ, client)
        waiting.append(client)
        code = client.sock.connect_ex(("127.0.0.1", running.port))
        if code not in (0, 115):  # EINPROGRESS
            fail(client, os.strerror(code))

    try:
        while served + failed < count and time.monotonic() < deadline:
            while len(clients) < count and greeting < workload.connect_window:
                clients.append(Client())
                greeting += 1
                connect(clients[-1])
            now = time.monotonic()
            patience = workload.greeting_timeout_seconds
            while waiting and (
                waiting[0].stage != "greeting" or now - waiting[0].connected_at >= patience
            ):
                client = waiting.popleft()
                if client.stage != "greeting":
                    continue
                if client.attempts >= workload.connect_attempts:
                    fail(client, f"no greeting in {client.attempts} connections")
                else:
                    reconnects += 1
                    connect(client)
            timeout = min(0.5, max(0.0, deadline - now))
            for key, _ in selector.select(timeout=timeout):
                client = key.data
                try:
                    data = client.sock.recv(4096)
                except BlockingIOError:
                    continue
                except OSError as error:
                    fail(client, error.strerror or str(error))
                    continue
                if not data:
                    fail(client, f"closed at {client.stage}")
                    continue
                client.buffer += data
                for code in final_replies(client):
                    try:
                        if client.stage == "greeting" and code == "220":
                            greeting -= 1
                            client.stage = "user"
                            client.sock.send(user)
                        elif client.stage == "user" and code == "331":
                            client.stage = "pass"
                            client.sock.send(password)
                        elif client.stage in ("user", "pass") and code == "230":
                            client.stage = "in"
                            served += 1
                            last_login = time.monotonic()
                            selector.unregister(client.sock)
                        else:
                            fail(client, f"{code} at {client.stage}")
                    except OSError as error:
                        fail(client, error.strerror or str(error))
                    if client.stage in ("in", "failed"):
                        break
        ended = time.monotonic()
        # Every served session is still open here: the server's peak.
        rss, pss, processes = server_memory(running.launcher)
    finally:
        selector.close()
        for client in clients:
            if client.sock is not None:
                client.sock.close()
    unfinished = count - served - failed
    if unfinished:
        reasons["not logged in within the bound"] += unfinished
    return {
        "clients": count,
        "served": served,
        "failed": failed + unfinished,
        "reconnects": reconnects,
        "seconds": (last_login if served == count else ended) - start,
        "rss_kib": rss,
        "pss_kib": pss,
        "processes": processes,
        "failures": dict(reasons.most_common(5)),
    }


def run_server(server, ctx, workload, results):
    figures, notes = {}, []
    results[server.name] = {"version": server.version(), "figures": figures, "notes": notes}
    print(f"--- {server.name} {results[server.name]['version']}", flush=True)
    running = Running(server, ctx)
    try:
        running.wait_ready()
        # The readiness probe's session may still be ending in a forking server.
        running.settle(1, 5)
        idle_processes = len(descendants(running.launcher))
        figures["rss_idle_kib"], figures["pss_idle_kib"], _ = server_memory(running.launcher)

        def storm(count):
            return {f"clients_{count}": measure_clients(running, ctx, workload, count)}

        steps = [
            ("NOOP", lambda: measure_noop(running.port, ctx, workload)),
            ("LIST", lambda: measure_list(running.port, ctx, workload)),
            ("small files", lambda: measure_small_files(running.port, ctx, workload)),
            ("download", lambda: measure_download(running, ctx, workload, idle_processes)),
            ("upload", lambda: measure_upload(running, ctx, workload, idle_processes)),
        ]
        for count in workload.client_counts:
            steps.append((f"{count} clients", lambda count=count: storm(count)))
        for label, step in steps:
            if running.process.poll() is not None:
                status = running.process.returncode
                notes.append(f"{label}: server gone (status {status}): {running.log_tail()}")
                continue
            started = time.monotonic()
            got = {}
            try:
                got = step()
                figures.update(got)
            except (OSError, EOFError, RuntimeError, ftplib.Error) as error:
                notes.append(f"{label}: {type(error).__name__}: {error}")
            if not running.settle(idle_processes, workload.settle_limit_seconds):
                bound = workload.settle_limit_seconds
                notes.append(f"{label}: sessions still open {bound:.0f} s after")
            detail = ""
            if label.endswith("clients") and got:
                burst = next(iter(got.values()))
                detail = (
                    f" ({burst['served']} logged in, {burst['reconnects']} reconnects,"
                    f" {burst['processes']} processes)"
                )
            print(f"    {label}: {time.monotonic() - started:.1f} s{detail}", flush=True)
    except RuntimeError as error:
        notes.append(f"start: {error}")
    finally:
        leftovers = running.stop()
        if leftovers:
            notes.append(f"stop: killed {len(leftovers)} processes left behind")
        if ss_listening(running.port):
            notes.append(f"stop: port {running.port} still listening")
    for note in notes:
        print(f"    ! {note}", flush=True)


def ss_listening(port):
    result = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True)
    return bool(result.stdout.strip())


# --- the table -----------------------------------------------------------------------------------


def rows_for(workload):
    """(key, label, which way is better, figure getter, partial-run test) for each table row."""
    size = "1 GiB" if workload.file_bytes == GIB else f"{workload.file_bytes // MIB} MiB"

    def never(_figures):
        return False

    def field(name):
        return lambda f: f.get(name)

    small = f"{workload.small_files:,} x 4 KiB, one session (files/s)"
    rows = [
        ("download", f"download {size} (MB/s)", "high", field("download_mb_per_s"), never),
        ("upload", f"upload {size} (MB/s)", "high", field("upload_mb_per_s"), never),
        ("small_files", small, "high", field("small_files_per_s"), never),
        ("list", f"LIST {workload.list_entries:,} entries (s)", "low", field("list_s"), never),
        ("noop", "NOOP round trips (/s)", "high", field("noop_per_s"), never),
    ]
    for count in workload.client_counts:
        key = f"clients_{count}"

        def pick(field, scale=1.0, key=key):
            return lambda f: f[key][field] * scale if key in f else None

        # Time and memory of a run that did not log everybody in stand for fewer sessions.
        def partial(f, key=key, count=count):
            return key in f and f[key]["served"] < count

        head = f"{count:,} clients:"
        rows += [
            (f"{key}_seconds", f"{head} time to log in (s)", "low", pick("seconds"), partial),
            (f"{key}_served", f"{head} logged in", "high", pick("served"), never),
            (f"{key}_rss", f"{head} summed RSS (MiB)", "low", pick("rss_kib", 1 / 1024), partial),
            (f"{key}_pss", f"{head} summed PSS (MiB)", "low", pick("pss_kib", 1 / 1024), partial),
        ]
    cpu = "server CPU per GiB downloaded (s)"
    rows.append(("cpu", cpu, "low", field("cpu_s_per_gib_download"), never))
    return rows


def brevan_ratio(values, partial, better):
    """brevan against the best peer, >= 1 when brevan leads, and a mark: '>' when the best peer's
    figure is from a partial run (the true ratio is higher), '<' when brevan's is, '?' both."""
    mine = values.get("brevan")
    peers = {name: v for name, v in values.items() if name != "brevan" and v is not None}
    if mine is None or not peers:
        return None, ""
    pick = max if better == "high" else min
    best_name = pick(peers, key=peers.get)
    best = peers[best_name]
    if better == "high":
        ratio = mine / best if best > 0 else None
    else:
        ratio = best / mine if mine > 0 else None
    mark = {(True, False): ">", (False, True): "<", (True, True): "?"}.get(
        (partial[best_name], partial["brevan"]), ""
    )
    return ratio, mark


def fmt(value):
    if value is None:
        return "-"
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.3f}" if value < 1 else f"{value:.2f}"


def table(names, results, workload):
    rows = []
    for key, label, better, get, is_partial in rows_for(workload):
        figures = {name: results[name]["figures"] for name in names}
        values = {name: get(figures[name]) for name in names}
        partial = {name: is_partial(figures[name]) for name in names}
        ratio, mark = brevan_ratio(values, partial, better)
        rows.append(
            {
                "measure": key,
                "label": label,
                "better": better,
                "values": values,
                "partial": [n for n in names if partial[n]],
                "brevan_ratio": ratio,
                "brevan_ratio_mark": mark,
            }
        )
    width = max(len(r["label"]) for r in rows)
    header = f"{'measure':<{width}}" + "".join(f"{n:>11}" for n in names) + f"{'brevan/best':>13}"
    lines = [header, "-" * len(header)]
    for row in rows:
        cells = "".join(
            f"{fmt(row['values'][n]) + ('*' if n in row['partial'] else ' '):>11}" for n in names
        )
        ratio = row["brevan_ratio"]
        shown = f"{row['brevan_ratio_mark']}{ratio:.2f}" if ratio else "-"
        lines.append(f"{row['label']:<{width}}{cells}{shown:>13}")
    lines.append("* not everybody logged in within the bound: the figure stands for fewer sessions")
    return rows, "\n".join(lines)


# --- main ----------------------------------------------------------------------------------------


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--launch" and sys.argv[2] == "--":
        return launch(sys.argv[3:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--program", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--account", required=True)
    parser.add_argument("--vsftpd", required=True)
    parser.add_argument("--pure-ftpd", required=True)
    parser.add_argument("--proftpd", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--only", help="comma-separated server names (for a partial check)")
    args = parser.parse_args()
    # A stop request unwinds like an exception, so the running server is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda number, _frame: sys.exit(128 + number))
    workload = QUICK if args.quick else FULL
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    ctx = Context(
        work=args.work,
        tree=os.path.join(args.work, "tree"),
        account=args.account,
        password=os.environ["BENCH_PASSWORD"],
        password_hash=os.environ["BENCH_HASH"],
        max_clients=2 * max(workload.client_counts) + 100,
    )
    netrc = os.path.join(ctx.work, "netrc")
    with open(os.open(netrc, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(f"machine 127.0.0.1 login {ctx.account} password {ctx.password}\n")

    out_dir = os.path.dirname(os.path.abspath(args.out))
    big_source = None
    if workload.file_bytes == GIB:
        big_source = os.path.join(out_dir, "random-1g.bin")
        if not os.path.isfile(big_source) or os.path.getsize(big_source) != GIB:
            print(f"making {big_source} once (1 GiB of random bytes)...", flush=True)
            with open(big_source + ".part", "wb") as f:
                for _ in range(1024):
                    f.write(os.urandom(MIB))
            os.replace(big_source + ".part", big_source)
    make_tree(ctx, workload, big_source)

    servers = [
        Brevan(args.program),
        Vsftpd(args.vsftpd),
        PureFtpd(args.pure_ftpd),
        Proftpd(args.proftpd),
        Pyftpdlib(),
    ]
    if args.only:
        wanted = args.only.split(",")
        servers = [s for s in servers if s.name in wanted]
    results = {}
    began = time.monotonic()
    for server in servers:
        run_server(server, ctx, workload, results)
    names = [s.name for s in servers]
    rows, text = table(names, results, workload)
    mode = "quick" if args.quick else "full"
    print(
        f"\nbrevan and peers on 127.0.0.1 ({mode}; MB = 10^6 bytes; medians of {workload.repeats};"
        f" brevan/best >= 1 means brevan leads)\n{text}"
    )
    for name in names:
        for note in results[name]["notes"]:
            print(f"  {name}: {note}")
    report = {
        "mode": mode,
        "workload": dataclasses.asdict(workload),
        "seconds": time.monotonic() - began,
        "servers": results,
        "rows": rows,
    }
    with open(args.out, "w") as f:
        json.dump(report, f, indent=2)
    print(f"figures in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
