"""Commands without a data connection: TYPE, HELP, DELE, SIZE, MKD, RMD, RNFR/RNTO."""

import os
import re
import socket
import subprocess
import unittest

from server_fixture import ALICE_PASSWORD, CONTACT, ServerTestCase, expected_list_line, read_all

HELP_LINES = [
    "214-The following commands are recognized (* =>'s unimplemented).",
    "   USER    PORT    RETR    MSND*   ALLO*   DELE    SITE*   XMKD*   CDUP",
    "   PASS    PASV    STOR    MSOM*   REST*   CWD     STAT*   RMD     XCUP*",
    "   ACCT*   TYPE    APPE*   MSAM*   RNFR    XCWD*   HELP    XRMD*   STOU*",
    "   REIN*   STRU*   MLFL*   MRSQ*   RNTO    LIST    NOOP    PWD     SYST",
    "   QUIT    MODE    MAIL*   MRCP*   ABOR    NLST    MKD     XPWD*   SMNT*",
    "214 Direct comments to " + CONTACT + ".",
]


class FileCommandCase(ServerTestCase):
    def make_tree(self):
        self.write_file("s512.bin", b"s" * 512)
        self.write_file("a.txt", b"alpha")
        self.write_file("pub/keep.txt", b"keep")
        self.write_file("full/inside.txt", b"x")
        os.mkdir(self.path("emptydir"))
        self.write_file("ro.txt", b"read only")
        os.chmod(self.path("ro.txt"), 0o444)
        for name in ("one.tmp", "two.tmp", "three.txt"):
            self.write_file("wild/" + name, name.encode())

    def retr_150(self, client, name):
        data = client.pasv()
        reply = client.cmd("RETR " + name)
        read_all(data)
        data.close()
        self.assertTrue(client.reply().startswith("226 "))
        return reply


class TypeAndHelpTest(FileCommandCase):
    def test_type_replies_and_effect(self):
        client = self.raw()
        mode = lambda: re.search(r"\((\w+) mode\)", self.retr_150(client, "a.txt")).group(1)
        self.assertEqual(mode(), "ascii")
        cases = [
            # (line, reply, mode after)
            ("TYPE I", "200 Type set to I.", "binary"),
            ("TYPE E", "500 'TYPE E': command not understood.", "binary"),
            ("TYPE a", "200 Type set to a.", "ascii"),
            ("TYPE L 8", "500 'TYPE L 8': command not understood.", "ascii"),
            ("TYPE i", "200 Type set to i.", "binary"),
            ("TYPE", "500 'TYPE ': command not understood.", "binary"),
            ("TYPE A N", "200 Type set to A N.", "ascii"),
            ("TYPE I junk", "200 Type set to I junk.", "binary"),
        ]
        for line, reply, after in cases:
            with self.subTest(line):
                self.assertEqual(client.cmd(line), reply)
                self.assertEqual(mode(), after)

    def help_bytes(self, client, line):
        client.send(line)
        got = b"".join(client.file.readline(4096) for _ in HELP_LINES)
        self.assertEqual(got, ("\r\n".join(HELP_LINES) + "\r\n").encode())

    def test_help_before_and_after_login(self):
        client = self.raw(login=False)
        self.help_bytes(client, "HELP")
        self.help_bytes(client, "help me please")
        self.assertEqual(client.login("alice", ALICE_PASSWORD), "230 User alice logged in.")
        self.help_bytes(client, "HELP")
        self.help_bytes(client, "HELP RETR")
        self.assertEqual(client.cmd("NOOP"), "200 NOOP command successful.")


class DeleteAndSizeTest(FileCommandCase):
    def test_dele(self):
        client = self.raw()
        self.assertEqual(client.cmd("DELE a.txt"), "226 DELE command successful.")
        self.assertFalse(os.path.exists(self.path("a.txt")))
        for name in ("a.txt", "emptydir", "ro.txt", "pub/nothere", "nodir/x"):
            with self.subTest(name):
                self.assertTrue(client.cmd("DELE " + name).startswith("550 %s:" % name))
        self.assertTrue(os.path.isdir(self.path("emptydir")))
        self.assertEqual(self.read_file("ro.txt"), b"read only")

    def test_dele_wildcard(self):
        client = self.raw()
        self.assertEqual(client.cmd("DELE wild/*.tmp"), "226 DELE command successful.")
        self.assertEqual(os.listdir(self.path("wild")), ["three.txt"])
        self.assertTrue(client.cmd("DELE wild/*.tmp").startswith("550 wild/*.tmp:"))
        self.assertEqual(client.cmd("DELE wild/thr??.txt"), "226 DELE command successful.")
        self.assertEqual(os.listdir(self.path("wild")), [])

    def test_size(self):
        client = self.raw()
        self.assertEqual(client.cmd("SIZE s512.bin"), "213 512")
        self.assertEqual(client.cmd("SIZE /pub/../s512.bin"), "213 512")
        self.assertTrue(client.cmd("SIZE missing.bin").startswith("550 missing.bin:"))

    def test_file_beyond_2_gib(self):
        length = (1 << 31) + 5
        subprocess.run(["truncate", "-s", str(length), self.path("sparse.img")], check=True)
        client = self.raw()
        self.assertEqual(client.cmd("SIZE sparse.img"), "213 %d" % length)
        data = client.pasv()
        self.assertEqual(client.cmd("LIST sparse.img")[:4], "150 ")
        listing = read_all(data).decode()
        data.close()
        self.assertEqual(client.reply(), "226 Transfer complete.")
        self.assertEqual(listing, "total 0\r\n%s\r\n" % expected_list_line(
            self.path("sparse.img"), "sparse.img"))
        client.cmd("TYPE I")
        data = client.pasv()
        self.assertEqual(
            client.cmd("RETR sparse.img"),
            "150 Opening data connection for sparse.img (binary mode) (%d bytes)." % length,
        )
        self.assertEqual(data.recv(4096)[:16], bytes(16))
        data.shutdown(socket.SHUT_WR)
        read_all(data, limit=1 << 24)
        data.close()
        self.assertEqual(client.reply(), "226 Transfer complete(%d bytes)." % length)


class DirectoryTest(FileCommandCase):
    def test_mkd_and_rmd(self):
        client = self.raw()
        cases = [
            ("MKD newdir", "226 MKD command successful."),
            ("MKD newdir", "550 newdir:"),
            ("MKD pub", "550 pub:"),
            ("MKD a.txt", "550 a.txt:"),
            ("MKD x/y", "550 x/y:"),
            ("MKD newdir/inner", "226 MKD command successful."),
            ("RMD newdir", "550 newdir:"),
            ("RMD full", "550 full:"),
            ("RMD a.txt", "550 a.txt:"),
            ("RMD missing", "550 missing:"),
            ("RMD newdir/inner", "226 RMD command successful."),
            ("RMD /newdir", "226 RMD command successful."),
        ]
        for line, reply in cases:
            with self.subTest(line):
                self.assertTrue(client.cmd(line).startswith(reply))
        self.assertFalse(os.path.exists(self.path("newdir")))
        self.assertFalse(os.path.exists(self.path("x")))
        self.assertEqual(os.listdir(self.path("full")), ["inside.txt"])
        self.assertEqual(self.read_file("a.txt"), b"alpha")


class RenameTest(FileCommandCase):
    def test_rnfr_of_what_is_not_an_ordinary_file(self):
        client = self.raw()
        for name in ("pub", "missing.txt"):
            with self.subTest(name):
                self.assertEqual(client.cmd("RNFR " + name), "550 %s:No such file." % name)
                self.assertEqual(client.cmd("RNTO other"), "503 Bad sequence of commands.")
        self.assertTrue(os.path.isdir(self.path("pub")))

    def test_rename_across_directories(self):
        client = self.raw()
        self.assertEqual(client.cmd("RNFR a.txt"), "350 File exists, ready for destination name")
        self.assertEqual(client.cmd("RNTO pub/moved.txt"), "250 RNTO command successful.")
        self.assertEqual(self.read_file("pub/moved.txt"), b"alpha")
        self.assertFalse(os.path.exists(self.path("a.txt")))
        self.assertEqual(client.cmd("RNTO again.txt"), "503 Bad sequence of commands.")

    def test_noop_does_not_break_the_pair(self):
        client = self.raw()
        self.assertEqual(client.cmd("RNFR a.txt"), "350 File exists, ready for destination name")
        self.assertEqual(client.cmd("NOOP"), "200 NOOP command successful.")
        self.assertEqual(client.cmd("RNTO b.txt"), "250 RNTO command successful.")
        self.assertEqual(self.read_file("b.txt"), b"alpha")

    def test_other_command_breaks_the_pair(self):
        client = self.raw()
        self.assertEqual(client.cmd("RNTO b.txt"), "503 Bad sequence of commands.")
        self.assertEqual(client.cmd("RNFR a.txt"), "350 File exists, ready for destination name")
        self.assertEqual(client.cmd("PWD"), '257 "/" is current directory.')
        self.assertEqual(client.cmd("RNTO b.txt"), "503 Bad sequence of commands.")
        self.assertEqual(self.read_file("a.txt"), b"alpha")
        self.assertFalse(os.path.exists(self.path("b.txt")))

    def test_rnto_onto_existing_file_is_refused(self):
        client = self.raw()
        self.assertEqual(client.cmd("RNFR a.txt"), "350 File exists, ready for destination name")
        self.assertTrue(client.cmd("RNTO s512.bin").startswith("550 s512.bin:"))
        self.assertEqual(self.read_file("s512.bin"), b"s" * 512)
        self.assertEqual(self.read_file("a.txt"), b"alpha")


if __name__ == "__main__":
    unittest.main()
