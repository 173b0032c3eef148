"""Real FTP clients against the real program: lftp, wget, curl, and ftplib's own abort."""

import filecmp
import os
import shutil
import subprocess
import threading
import unittest

from server_fixture import ALICE_PASSWORD, TIMEOUT, ServerTestCase, expected_list_line, read_all

CLIENT_TIMEOUT = 120  # seconds for one client run; each network wait inside it is bounded too


def same_tree(test, left, right):
    """Asserts that two local trees hold the same directories and byte-identical files."""
    walk = lambda top: sorted(
        (os.path.relpath(d, top), sorted(dirs), sorted(files)) for d, dirs, files in os.walk(top)
    )
    test.assertEqual(walk(left), walk(right))
    for rel, _, files in walk(left):
        for name in files:
            a, b = os.path.join(left, rel, name), os.path.join(right, rel, name)
            test.assertTrue(filecmp.cmp(a, b, shallow=False), "differs: " + os.path.join(rel, name))


class ClientCase(ServerTestCase):
    def make_tree(self):
        self.big = os.urandom((1 << 20) + 123)
        self.write_file("big.bin", self.big)
        self.write_file("tree/a.txt", b"first file\r\n")
        self.write_file("tree/sub/b.bin", os.urandom(200000))
        self.write_file("tree/sub/deeper/c.bin", os.urandom(8192))
        self.write_file("tree/sub/empty.bin", b"")
        self.local = os.path.join(self.root, "local")
        os.mkdir(self.local)

    def run_client(self, args, ok=True):
        done = subprocess.run(
            args, cwd=self.local, capture_output=True, timeout=CLIENT_TIMEOUT,
            stdin=subprocess.DEVNULL,
        )
        if ok:
            self.assertEqual(
                done.returncode, 0,
                "%s failed: %s\nserver log:\n%s" % (args[0], done.stderr.decode(), self.server.log()),
            )
        return done

    def local_path(self, *parts):
        return os.path.join(self.local, *parts)

    def read_local(self, rel):
        with open(self.local_path(rel), "rb") as f:
            return f.read()

    def logged(self, text):
        return self.server.wait_for_log(text)


class LftpMixin:
    passive = True

    def lftp(self, *commands, ok=True):
        script = "; ".join([
            "set net:max-retries 1",
            "set net:timeout %d" % TIMEOUT,
            "set ftp:ssl-allow no",
            "set cmd:fail-exit yes",
            "set xfer:clobber on",
            "set ftp:passive-mode %s" % ("on" if self.passive else "off"),
            "open -u alice,%s ftp://127.0.0.1:%d" % (ALICE_PASSWORD, self.port),
            *commands,
        ])
        return self.run_client(["lftp", "-c", script], ok=ok)

    def assert_mode_used(self):
        if self.passive:
            self.assertTrue(self.logged("227 Entering Pasive mode ("))
            self.assertNotIn("PORT : ", self.server.log())
        else:
            self.assertTrue(self.logged("200 PORT command successful."))
            self.assertNotIn("PASV : ", self.server.log())

    def test_ls_get_put(self):
        upload = os.urandom(300000)
        with open(self.local_path("up.bin"), "wb") as f:
            f.write(upload)
        done = self.lftp("ls", "get big.bin -o got.bin", "put up.bin -o stored.bin")
        listing = done.stdout.decode().splitlines()
        self.assertEqual(listing[0], "total 0")
        self.assertIn(expected_list_line(self.path("big.bin"), "big.bin"), listing)
        self.assertIn(expected_list_line(self.path("tree"), "tree"), listing)
        self.assertEqual(self.read_local("got.bin"), self.big)
        self.assertEqual(self.read_file("stored.bin"), upload)
        # lftp asks for FEAT and MDTM and goes on without them.
        self.assertTrue(self.logged("500 'FEAT': command not understood."))
        self.assertTrue(self.logged("500 'MDTM': command not understood."))
        self.assert_mode_used()

    def test_mirror_both_ways(self):
        self.lftp("mirror tree down")
        same_tree(self, self.path("tree"), self.local_path("down"))
        self.lftp("mirror -R down up")
        same_tree(self, self.path("tree"), self.path("up"))
        self.assert_mode_used()

    def test_mkdir_mv_rm(self):
        self.lftp("mkdir newdir", "mv tree/a.txt newdir/moved.txt", "rm big.bin",
                  "rm tree/sub/deeper/c.bin", "rmdir tree/sub/deeper")
        self.assertTrue(os.path.isdir(self.path("newdir")))
        with open(self.path("newdir", "moved.txt"), "rb") as f:
            self.assertEqual(f.read(), b"first file\r\n")
        self.assertFalse(os.path.exists(self.path("tree", "a.txt")))
        self.assertFalse(os.path.exists(self.path("big.bin")))
        self.assertFalse(os.path.exists(self.path("tree", "sub", "deeper")))

    def test_failure_is_reported(self):
        done = self.lftp("get missing.bin -o missing.bin", ok=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"missing.bin", done.stderr)
        self.assertFalse(os.path.exists(self.local_path("missing.bin")))


@unittest.skipUnless(shutil.which("lftp"), "lftp is not installed")
class LftpPassiveTest(LftpMixin, ClientCase):
    passive = True


@unittest.skipUnless(shutil.which("lftp"), "lftp is not installed")
class LftpActiveTest(LftpMixin, ClientCase):
    passive = False


@unittest.skipUnless(shutil.which("wget"), "wget is not installed")
class WgetTest(ClientCase):
    def url(self, path):
        return "ftp://alice:%s@127.0.0.1:%d/%s" % (ALICE_PASSWORD, self.port, path)

    def test_download_passive_and_active(self):
        for flags, name in [([], "passive.bin"), (["--no-passive-ftp"], "active.bin")]:
            with self.subTest(flags=flags):
                self.run_client(["wget", "-q", *flags, "-O", name, self.url("big.bin")])
                self.assertEqual(self.read_local(name), self.big)
        self.assertTrue(self.logged("200 PORT command successful."))
        self.run_client(["wget", "-q", "-O", "c.bin", self.url("tree/sub/deeper/c.bin")])
        with open(self.path("tree", "sub", "deeper", "c.bin"), "rb") as f:
            self.assertEqual(self.read_local("c.bin"), f.read())

    def test_continue_falls_back_to_whole_download(self):
        # wget -c asks for the rest with REST; without it, it fetches the whole file again.
        with open(self.local_path("part.bin"), "wb") as f:
            f.write(self.big[:5000])
        self.run_client(["wget", "-q", "-c", "-O", "part.bin", self.url("big.bin")])
        self.assertEqual(self.read_local("part.bin"), self.big)
        self.assertTrue(self.logged("500 'REST': command not understood."))

    def test_missing_file(self):
        done = self.run_client(["wget", "-q", "-O", "none.bin", self.url("none.bin")], ok=False)
        self.assertEqual(done.returncode, 8)  # wget: the server issued an error response
        self.assertTrue(self.logged("550 none.bin:No such file."))


@unittest.skipUnless(shutil.which("curl"), "curl is not installed")
class CurlTest(ClientCase):
    def curl(self, path, *args, ok=True):
        return self.run_client([
            "curl", "-sS", "--connect-timeout", str(TIMEOUT), "--max-time", str(CLIENT_TIMEOUT),
            "-u", "alice:" + ALICE_PASSWORD, *args,
            "ftp://127.0.0.1:%d/%s" % (self.port, path),
        ], ok=ok)

    def test_list(self):
        # curl turns the listing's CR LF into LF (an ASCII-mode transfer); the lines stay.
        lines = self.curl("").stdout.decode().splitlines()
        self.assertEqual(lines[0], "total 0")
        names = sorted(os.listdir(self.home))
        self.assertEqual(sorted(lines[1:]),
                         sorted(expected_list_line(self.path(n), n) for n in names))
        names = self.curl("tree/sub/", "--list-only").stdout.decode().splitlines()
        self.assertEqual(sorted(names), sorted(os.listdir(self.path("tree", "sub"))))

    def test_download_falls_back_from_epsv_to_pasv(self):
        self.assertEqual(self.curl("big.bin", "--ftp-pasv").stdout, self.big)
        self.assertTrue(self.logged("500 'EPSV': command not understood."))
        self.assertTrue(self.logged("226 Transfer complete(%d bytes)." % len(self.big)))
        log = self.server.log()
        self.assertLess(log.index("500 'EPSV'"), log.index("227 Entering Pasive mode"))

    def test_active_download_falls_back_from_eprt_to_port(self):
        self.assertEqual(self.curl("big.bin", "-P", "127.0.0.1").stdout, self.big)
        self.assertTrue(self.logged("500 'EPRT': command not understood."))
        self.assertTrue(self.logged("200 PORT command successful."))

    def test_upload(self):
        upload = os.urandom(500000)
        with open(self.local_path("up.bin"), "wb") as f:
            f.write(upload)
        self.curl("tree/up.bin", "-T", "up.bin")
        self.assertEqual(self.read_file("tree/up.bin"), upload)
        self.curl("tree/up.bin", "-T", "up.bin", "--append")
        self.assertEqual(self.read_file("tree/up.bin"), upload + upload)

    def test_delete_with_quote(self):
        self.curl("", "-Q", "DELE big.bin")
        self.assertFalse(os.path.exists(self.path("big.bin")))
        done = self.curl("", "-Q", "DELE big.bin", ok=False)
        self.assertEqual(done.returncode, 21)  # curl: quote command returned an error
        self.assertTrue(self.logged("550 big.bin:"))

    def test_missing_file(self):
        done = self.curl("nothere.bin", ok=False)
        self.assertEqual(done.returncode, 78)  # curl: remote file not found
        self.assertTrue(self.logged("550 nothere.bin:"))


class FtplibAbortTest(ClientCase):
    def test_abort_during_download(self):
        # ftplib sends "ABOR" CR LF as urgent data, so the line's last byte is the urgent one.
        huge = os.urandom(1 << 20) * 24
        self.write_file("huge.bin", huge)
        ftp = self.ftp()
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR huge.bin")
        result = {}

        def abort():
            try:
                result["reply"] = ftp.abort()
            except Exception as e:  # reported below
                result["reply"] = repr(e)

        aborter = threading.Thread(target=abort)
        aborter.start()
        received = read_all(conn, limit=len(huge))
        conn.close()
        aborter.join(2 * TIMEOUT)
        self.assertFalse(aborter.is_alive())
        self.assertEqual(received, huge[: len(received)])
        self.assertEqual(result["reply"], "426 Connection closed; transfer aborted.",
                         "server log:\n" + self.server.log())
        self.assertEqual(ftp.getresp(), "226 ABOR command successful.")
        self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP command successful.")


if __name__ == "__main__":
    unittest.main()
