"""Listings, downloads and uploads over real data connections: ftplib and raw sockets."""

import calendar
import ftplib
import io
import os
import re
import resource
import socket
import threading
import unittest

from server_fixture import TIMEOUT, ServerTestCase, expected_list_line, read_all, wait_until

BIG_SIZE = 3 << 20


class TransferCase(ServerTestCase):
    def make_tree(self):
        os.mkdir(self.path("empty"))
        os.mkdir(self.path("full"))
        # 43 entries plus "." and "..": three batches of 20 on the wire.
        for i in range(40):
            self.write_file("full/f%02d.dat" % i, bytes([i]) * (i * 37))
        os.mkdir(self.path("full", "sub"))
        self.write_file("full/.hidden", b"h")
        old = self.write_file("full/old.txt", b"x" * 512)
        stamp = calendar.timegm((2005, 12, 25, 9, 7, 0))
        os.utime(old, (stamp, stamp))
        os.chmod(self.path("full", "f01.dat"), 0o444)
        self.files = {
            "zero.bin": b"",
            "e8192.bin": os.urandom(8192),
            "e8193.bin": os.urandom(8193),
            "big.bin": os.urandom(BIG_SIZE),
            "long.txt": b"L" * 10000,
            ".dotfile": b"dot",
        }
        for name, data in self.files.items():
            self.write_file(name, data)
        os.mkdir(self.path("adir"))

    def retr(self, ftp, name):
        buf = bytearray()
        final = ftp.retrbinary("RETR " + name, buf.extend)
        return bytes(buf), final

    def session_replies(self, code_prefix):
        return [l for l in self.server.log_lines() if re.match(r"^\d+ " + code_prefix, l)]


class ListingTest(TransferCase):
    def list_raw(self, ftp, command):
        conn = ftp.transfercmd(command)
        data = read_all(conn)
        conn.close()
        return data, ftp.voidresp()

    def test_empty_directory(self):
        ftp = self.ftp()
        ftp.cwd("empty")
        for command, data in [("LIST", b"total 0\r\n"), ("NLST", b"")]:
            with self.subTest(command):
                got, final = self.list_raw(ftp, command)
                self.assertEqual(got, data)
                self.assertEqual(final, "226 Transfer complete.")
                self.assertEqual(
                    ftp.replies[-2], "150 Opening data connection for /bin/ls(ascii mode)."
                )

    def test_full_directory(self):
        ftp = self.ftp()
        ftp.cwd("full")
        names = sorted(os.listdir(self.path("full")))
        self.assertEqual(len(names), 43)

        got, final = self.list_raw(ftp, "LIST")
        self.assertEqual(final, "226 Transfer complete.")
        self.assertTrue(got.startswith(b"total 0\r\n"))
        self.assertTrue(got.endswith(b"\r\n"))
        lines = got.decode().split("\r\n")[1:-1]
        expected = [expected_list_line(self.path("full", n), n) for n in names]
        self.assertEqual(sorted(lines), sorted(expected))
        self.assertIn("-rwxrwxrwx 12 owner    group         512 Dec 25  2005 old.txt", lines)
        self.assertTrue(any(l.startswith("-r-xr-xr-x ") and l.endswith(" f01.dat") for l in lines))
        self.assertTrue(any(l.startswith("drwxrwxrwx ") and l.endswith(" sub") for l in lines))

        got, final = self.list_raw(ftp, "NLST")
        self.assertEqual(final, "226 Transfer complete.")
        self.assertTrue(got.endswith(b"\r\n"))
        self.assertEqual(sorted(got.decode().split("\r\n")[:-1]), names)

    def test_listing_arguments_are_patterns(self):
        ftp = self.ftp()
        for command, names in [
            ("NLST full/f0*.dat", ["f%02d.dat" % i for i in range(10)]),
            ("NLST full/old.txt", ["old.txt"]),
            ("NLST adir", ["adir"]),
            ("NLST nothing*", []),
        ]:
            with self.subTest(command):
                got, final = self.list_raw(ftp, command)
                self.assertEqual(final, "226 Transfer complete.")
                self.assertEqual(sorted(got.decode().split("\r\n")[:-1]), names)
        got, final = self.list_raw(ftp, "LIST -la")
        self.assertEqual((got, final), (b"total 0\r\n", "226 Transfer complete."))

    def test_japanese_names_travel_in_the_code_page(self):
        self.write_file("日本語.txt", "本文".encode("utf-8"))
        ftp = self.ftp(encoding="cp932")
        got, _ = self.list_raw(ftp, "NLST *.txt")
        self.assertEqual(sorted(got.split(b"\r\n")[:-1]),
                         sorted([b"long.txt", "日本語.txt".encode("cp932")]))
        data, final = self.retr(ftp, "日本語.txt")
        self.assertEqual(data, "本文".encode("utf-8"))
        self.assertEqual(final, "226 Transfer complete(6 bytes).")
        ftp.storbinary("STOR 新規.bin", io.BytesIO(b"new"))
        self.assertEqual(self.read_file("新規.bin"), b"new")


class Utf8CodePageTest(TransferCase):
    server_args = ("--codepage", "UTF-8")

    def test_names_travel_in_the_chosen_code_page(self):
        self.write_file("日本語.txt", b"x")
        ftp = self.ftp(encoding="utf-8")
        lines = []
        ftp.retrlines("NLST *.txt", lines.append)
        self.assertEqual(sorted(lines), ["long.txt", "日本語.txt"])
        self.assertEqual(self.retr(ftp, "日本語.txt"), (b"x", "226 Transfer complete(1 bytes)."))


class DownloadTest(TransferCase):
    def test_retr_sizes(self):
        ftp = self.ftp()
        for name in ("zero.bin", "e8192.bin", "e8193.bin", "big.bin"):
            with self.subTest(name):
                size = len(self.files[name])
                data, final = self.retr(ftp, name)
                self.assertEqual(
                    ftp.replies[-2],
                    "150 Opening data connection for %s (binary mode) (%d bytes)." % (name, size),
                )
                self.assertEqual(final, "226 Transfer complete(%d bytes)." % size)
                self.assertEqual(data, self.files[name])

    def test_ascii_type_changes_only_the_wording(self):
        ftp = self.ftp()
        self.assertEqual(ftp.sendcmd("TYPE A"), "200 Type set to A.")
        conn = ftp.transfercmd("RETR e8193.bin")
        data = read_all(conn)
        conn.close()
        self.assertEqual(
            ftp.replies[-1],
            "150 Opening data connection for e8193.bin (ascii mode) (8193 bytes).",
        )
        self.assertEqual(ftp.voidresp(), "226 Transfer complete(8193 bytes).")
        self.assertEqual(data, self.files["e8193.bin"])

    def test_retr_of_what_is_not_an_ordinary_file(self):
        ftp = self.ftp()
        for name in ("missing.bin", "adir", ".dotfile", "full/.hidden", "*.bin"):
            with self.subTest(name):
                with self.assertRaises(ftplib.error_perm) as caught:
                    self.retr(ftp, name)
                if name == "*.bin":
                    self.assertTrue(str(caught.exception).startswith("550 *.bin:"))
                else:
                    self.assertEqual(str(caught.exception), "550 %s:No such file." % name)
        self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP command successful.")

    def test_failed_retr_then_transfers_on_the_same_session(self):
        # ftplib connects to the passive port before it sends RETR; the refused RETR leaves
        # that connection behind, and the next transfers must not see any of it.
        ftp = self.ftp()
        with self.assertRaises(ftplib.error_perm) as caught:
            self.retr(ftp, "missing.bin")
        self.assertEqual(str(caught.exception), "550 missing.bin:No such file.")

        data, final = self.retr(ftp, "big.bin")
        self.assertEqual(data, self.files["big.bin"])
        self.assertEqual(final, "226 Transfer complete(%d bytes)." % BIG_SIZE)

        lines = []
        self.assertEqual(ftp.retrlines("NLST", lines.append), "226 Transfer complete.")
        self.assertEqual(sorted(lines), sorted(os.listdir(self.home)))

        upload = os.urandom(100000)
        self.assertEqual(ftp.storbinary("STOR up.bin", io.BytesIO(upload)),
                         "226 Transfer complete.")
        self.assertEqual(self.read_file("up.bin"), upload)

        self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP command successful.")
        finals = [r for r in ftp.replies if r[:3] in ("226", "426", "550", "425")]
        self.assertEqual(finals, [
            "550 missing.bin:No such file.",
            "226 Transfer complete(%d bytes)." % BIG_SIZE,
            "226 Transfer complete.",
            "226 Transfer complete.",
        ])
        self.assertTrue(self.server.wait_for_log("NOOP : "))
        logged = [l.split(" ", 1)[1] for l in self.session_replies("(226|426|425|550) ")]
        self.assertEqual(logged, finals)

    def test_client_closes_data_connection_mid_download(self):
        # An orderly close (FIN) ends the download with the whole length in the reply.
        client = self.raw()
        data = client.pasv()
        self.assertEqual(
            client.cmd("RETR big.bin"),
            "150 Opening data connection for big.bin (ascii mode) (%d bytes)." % BIG_SIZE,
        )
        self.assertTrue(data.recv(4096))
        data.shutdown(socket.SHUT_WR)
        read_all(data, limit=BIG_SIZE)
        data.close()
        self.assertEqual(client.reply(), "226 Transfer complete(%d bytes)." % BIG_SIZE)
        self.assertEqual(client.cmd("NOOP"), "200 NOOP command successful.")
        self.assertNotIn("SYSTEM ERROR", self.server.log())

    def test_client_resets_data_connection_mid_download(self):
        # Closing with unread data resets the connection: the engine may see the reset as an
        # error (426) or as the end of the stream (226 with the whole length), never both.
        client = self.raw()
        for _ in range(3):
            data = client.pasv()
            self.assertTrue(client.cmd("RETR big.bin").startswith("150 "))
            self.assertTrue(data.recv(4096))
            data.close()
            self.assertIn(client.reply(), ("226 Transfer complete(%d bytes)." % BIG_SIZE,
                                           "426 Connection closed; transfer aborted."))
            self.assertEqual(client.cmd("NOOP"), "200 NOOP command successful.")
        self.assertNotIn("SYSTEM ERROR", self.server.log())

    def test_abor_during_download(self):
        huge = os.urandom(1 << 20) * 24
        self.write_file("huge.bin", huge)
        client = self.raw()
        client.cmd("TYPE I")
        data = client.pasv()
        self.assertTrue(client.cmd("RETR huge.bin").startswith("150 "))
        received = data.recv(65536)
        self.assertTrue(received)
        client.send("ABOR")
        # The engine closes the data connection at its next send, so keep reading.
        received += read_all(data, limit=len(huge))
        data.close()
        self.assertLess(len(received), len(huge))
        self.assertEqual(received, huge[: len(received)])
        self.assertEqual(client.reply(), "426 Connection closed; transfer aborted.")
        self.assertEqual(client.reply(), "226 ABOR command successful.")
        self.assert_session_still_works(client)

    def test_abor_after_telnet_interrupt_and_synch(self):
        # The RFC 959 form: IAC IP, then IAC DM sent urgent, then the ABOR line.
        self.write_file("huge.bin", os.urandom(1 << 20) * 24)
        client = self.raw()
        data = client.pasv()
        self.assertTrue(client.cmd("RETR huge.bin").startswith("150 "))
        self.assertTrue(data.recv(65536))
        client.sock.sendall(b"\xff\xf4\xff")
        client.sock.send(b"\xf2", socket.MSG_OOB)
        client.sock.sendall(b"ABOR\r\n")
        read_all(data, limit=24 << 20)
        data.close()
        self.assertEqual(client.reply(), "426 Connection closed; transfer aborted.")
        self.assertEqual(client.reply(), "226 ABOR command successful.")
        self.assertTrue(self.server.wait_for_log(re.compile(r"^\d+ RECV OOB 1$")))
        self.assert_session_still_works(client)

    def test_abor_without_transfer(self):
        client = self.raw()
        self.assertEqual(client.cmd("ABOR"), "226 ABOR command successful.")
        self.assert_session_still_works(client)

    def assert_session_still_works(self, client):
        self.assertEqual(client.cmd("NOOP"), "200 NOOP command successful.")
        data = client.pasv()
        self.assertTrue(client.cmd("RETR e8193.bin").startswith("150 "))
        self.assertEqual(read_all(data), self.files["e8193.bin"])
        data.close()
        self.assertEqual(client.reply(), "226 Transfer complete(8193 bytes).")

    def test_concurrent_downloads_of_one_file(self):
        results = {}

        def download(i):
            try:
                ftp = self.ftp()
                results[i] = self.retr(ftp, "big.bin")
            except Exception as e:  # reported through results below
                results[i] = e

        threads = [threading.Thread(target=download, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(6 * TIMEOUT)
        self.assertFalse(any(t.is_alive() for t in threads))
        for i in range(4):
            self.assertEqual(results[i][1], "226 Transfer complete(%d bytes)." % BIG_SIZE)
            self.assertTrue(results[i][0] == self.files["big.bin"], "download %d differs" % i)


def send_until_refused(sock, block, max_bytes):
    """Sends block repeatedly until the peer refuses more or max_bytes went out; returns sent."""
    sent = 0
    try:
        while sent < max_bytes:
            sock.sendall(block)
            sent += len(block)
    except (BrokenPipeError, ConnectionResetError):
        pass
    return sent


class UploadTest(TransferCase):
    def test_stor_replaces_a_longer_file(self):
        ftp = self.ftp()
        upload = b"short\r\ncontent\n"
        self.assertEqual(ftp.storbinary("STOR long.txt", io.BytesIO(upload)),
                         "226 Transfer complete.")
        self.assertEqual(ftp.replies[-2],
                         "150 Opening data connection for long.txt (binary mode).")
        self.assertEqual(self.read_file("long.txt"), upload)

    def test_stor_large_and_empty(self):
        ftp = self.ftp()
        for name, upload in [("big-up.bin", os.urandom(BIG_SIZE + 5)), ("empty-up.bin", b"")]:
            with self.subTest(name):
                self.assertEqual(ftp.storbinary("STOR " + name, io.BytesIO(upload)),
                                 "226 Transfer complete.")
                self.assertEqual(self.read_file(name), upload)

    def test_appe_creates_then_appends(self):
        ftp = self.ftp()
        first, second = os.urandom(1000), os.urandom(200000)
        self.assertEqual(ftp.storbinary("APPE new.bin", io.BytesIO(first)),
                         "226 Transfer complete.")
        self.assertEqual(ftp.replies[-2], "150 Opening data connection for new.bin (binary mode).")
        self.assertEqual(self.read_file("new.bin"), first)
        ftp.storbinary("APPE new.bin", io.BytesIO(second))
        self.assertEqual(self.read_file("new.bin"), first + second)
        ftp.storbinary("APPE e8193.bin", io.BytesIO(b"tail"))
        self.assertEqual(self.read_file("e8193.bin"), self.files["e8193.bin"] + b"tail")

    def test_stor_into_missing_directory(self):
        ftp = self.ftp()
        with self.assertRaises(ftplib.error_perm) as caught:
            ftp.storbinary("STOR nodir/x.bin", io.BytesIO(b"x"))
        self.assertTrue(str(caught.exception).startswith("550 nodir/x.bin:"))
        self.assertFalse(os.path.exists(self.path("nodir")))

    def test_abor_during_upload(self):
        client = self.raw()
        data = client.pasv()
        self.assertEqual(client.cmd("STOR up.bin"),
                         "150 Opening data connection for up.bin (ascii mode).")
        block = os.urandom(65536)
        data.sendall(block)
        # What arrived before the ABOR must stay in the file: wait until it is written.
        self.assertTrue(wait_until(lambda: os.path.getsize(self.path("up.bin")) >= len(block)))
        client.send("ABOR")
        # The engine closes the data connection at the next arrival, so keep sending.
        send_until_refused(data, block, 64 << 20)
        data.close()
        first = client.reply()
        if first == "426 Connection closed; transfer aborted.":
            self.assertEqual(client.reply(), "226 ABOR command successful.")
        else:
            self.fail("unexpected reply after ABOR: " + first)
        stored = self.read_file("up.bin")
        self.assertGreaterEqual(len(stored), len(block))
        self.assertEqual(stored, block * (len(stored) // len(block)) + block[: len(stored) % len(block)])
        self.assertEqual(client.cmd("NOOP"), "200 NOOP command successful.")
        data = client.pasv()
        self.assertTrue(client.cmd("STOR after.bin").startswith("150 "))
        data.sendall(b"after")
        data.close()
        self.assertEqual(client.reply(), "226 Transfer complete.")
        self.assertEqual(self.read_file("after.bin"), b"after")


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))


class WriteFailureTest(TransferCase):
    server_preexec = staticmethod(limit_file_size)

    def test_write_failure_gives_452_and_keeps_the_written_part(self):
        client = self.raw()
        client.cmd("TYPE I")
        data = client.pasv()
        self.assertTrue(client.cmd("STOR limited.bin").startswith("150 "))
        upload = os.urandom(200 * 1024)
        send_until_refused(data, upload, len(upload))
        data.close()
        final = client.reply()
        self.assertTrue(
            final.startswith("452 Requested action aborted:local error in processing."), final
        )
        stored = self.read_file("limited.bin")
        self.assertLessEqual(len(stored), 65536)
        self.assertEqual(stored, upload[: len(stored)])
        self.assertEqual(client.cmd("NOOP"), "200 NOOP command successful.")
        data = client.pasv()
        self.assertTrue(client.cmd("STOR small.bin").startswith("150 "))
        data.sendall(b"fits")
        data.close()
        self.assertEqual(client.reply(), "226 Transfer complete.")
        self.assertEqual(self.read_file("small.bin"), b"fits")


if __name__ == "__main__":
    unittest.main()
