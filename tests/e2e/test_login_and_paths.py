"""Login against the users file, the virtual tree a session sees, and the program's command line."""

import os
import re
import signal
import subprocess
import tempfile
import unittest

from server_fixture import (
    ALICE_PASSWORD,
    TIMEOUT,
    BrevanServer,
    RawFtp,
    ServerTestCase,
    brevan_bin,
    hash_password,
    write_users,
)


class LoginTest(ServerTestCase):
    def test_login_outcomes(self):
        cases = [
            # (user, password, reply)
            ("nobody", "x", "530 Login incorrect."),
            ("alice", ALICE_PASSWORD.upper(), "530 Login incorrect."),
            ("alice", ALICE_PASSWORD.lower(), "530 Login incorrect."),
            ("alice", "", "530 Login incorrect."),
            ("alice", ALICE_PASSWORD, "230 User alice logged in."),
            ("ALICE", ALICE_PASSWORD, "230 User ALICE logged in."),
            ("anonymous", "guest@example", "230 User anonymous logged in."),
            ("ANONYMOUS", "whatever", "230 User ANONYMOUS logged in."),
        ]
        for user, password, reply in cases:
            with self.subTest(user=user, password=password):
                client = self.raw(login=False)
                self.assertEqual(client.cmd("USER " + user), "331 Password required for %s." % user)
                self.assertEqual(client.cmd("PASS " + password), reply)
                expected = "257 \"/\" is current directory." if reply.startswith("230") else (
                    "530 Please login with USER and PASS.")
                self.assertEqual(client.cmd("PWD"), expected)

    def test_empty_password_for_empty_stored_one(self):
        client = self.raw(login=False)
        client.cmd("USER anonymous")
        self.assertEqual(client.cmd("PASS"), "230 User anonymous logged in.")

    def test_failed_login_needs_user_again(self):
        client = self.raw(login=False)
        client.cmd("USER alice")
        self.assertEqual(client.cmd("PASS wrong"), "530 Login incorrect.")
        self.assertEqual(client.cmd("PASS " + ALICE_PASSWORD), "503 Login with USER first.")

    def test_password_never_logged(self):
        client = self.raw()
        self.assertEqual(client.cmd("NOOP"), "200 NOOP command successful.")
        self.assertTrue(self.server.wait_for_log("NOOP : "))
        self.assertIn("PASS : *****", self.server.log())
        self.assertNotIn(ALICE_PASSWORD, self.server.log())

    def test_commands_outside_the_table(self):
        client = self.raw()
        for line, reply in [
            ("XPWD", "500 'XPWD': command not understood."),
            ("MDTM readme.txt", "500 'MDTM': command not understood."),
            ("xmkd new", "500 'XMKD': command not understood."),
            ("STOR", "500 'STOR': command not understood."),
            ("RETR", "500 'RETR': command not understood."),
            ("DELE", "500 'DELE': command not understood."),
        ]:
            with self.subTest(line=line):
                self.assertEqual(client.cmd(line), reply)
        self.assertEqual(os.listdir(self.home), [], "a refused command touched the home")


class PathTest(ServerTestCase):
    def make_tree(self):
        os.makedirs(self.path("pub", "deep"))
        self.write_file("readme.txt", b"top\n")
        with open(os.path.join(self.outside, "secret.txt"), "wb") as f:
            f.write(b"outside the home\n")
        os.symlink(self.outside, self.path("escape"))
        os.symlink(os.path.join(self.outside, "secret.txt"), self.path("pub", "secret-link"))
        os.symlink(self.path("pub"), self.path("inner"))

    def pwd_is(self, client, virtual):
        self.assertEqual(client.cmd("PWD"), '257 "%s" is current directory.' % virtual)

    def test_cwd_cdup_walk(self):
        client = self.raw()
        ok = "250 CWD command successful."
        self.pwd_is(client, "/")
        steps = [
            ("CWD pub", ok, "/pub"),
            ("CDUP", ok, "/"),
            ("CDUP", ok, "/"),
            ("CWD pub/deep", ok, "/pub/deep"),
            ("CWD ../..", ok, "/"),
            ("CWD pub", ok, "/pub"),
            ("CWD ../../..", ok, "/"),
            ("CWD /pub/../pub", ok, "/pub"),
            ("CWD /", ok, "/"),
            ("CWD pub/", ok, "/pub"),
            ("CWD \\", ok, "/"),
            ("CWD \\pub\\deep", ok, "/pub/deep"),
            ("CWD", ok, "/pub/deep"),
            ("CWD missing", "550 missing No such directory.", "/pub/deep"),
            ("CWD /readme.txt", "550 /readme.txt No such directory.", "/pub/deep"),
            ("CWD /inner", ok, "/pub"),
        ]
        for line, reply, after in steps:
            with self.subTest(line=line):
                self.assertEqual(client.cmd(line), reply)
                self.pwd_is(client, after)

    def test_symlink_out_of_home_is_not_reachable(self):
        client = self.raw()
        self.assertEqual(client.cmd("SIZE readme.txt"), "213 4")
        self.assertEqual(client.cmd("CWD escape"), "550 escape No such directory.")
        self.assertEqual(client.cmd("CWD /escape/"), "550 /escape/ No such directory.")
        self.assertEqual(client.cmd("SIZE escape/secret.txt")[:4], "550 ")
        self.assertEqual(client.cmd("SIZE pub/secret-link")[:4], "550 ")
        self.assertEqual(client.cmd("STOR escape/planted.txt")[:4], "550 ")
        self.assertEqual(client.cmd("MKD escape/newdir")[:4], "550 ")
        self.assertEqual(client.cmd("DELE escape/secret.txt")[:4], "550 ")
        self.assertEqual(client.cmd("CWD ../outside"), "550 ../outside No such directory.")
        for name in ("escape/secret.txt", "pub/secret-link", "../outside/secret.txt",
                     "/../../outside/secret.txt"):
            with self.subTest(retr=name):
                data = client.pasv()
                self.assertEqual(client.cmd("RETR " + name), "550 %s:No such file." % name)
                data.close()
        data = client.pasv()
        self.assertEqual(client.cmd("NLST escape/*")[:4], "150 ")
        listing = data.makefile("rb").read()
        data.close()
        self.assertEqual(client.reply(), "226 Transfer complete.")
        self.assertNotIn(b"secret", listing)
        self.pwd_is(client, "/")
        self.assertEqual(sorted(os.listdir(self.outside)), ["secret.txt"])

    def test_sessions_of_different_users_keep_their_own_trees(self):
        other_home = os.path.join(self.root, "bobhome")
        os.makedirs(os.path.join(other_home, "bobdir"))
        rows = self.user_rows() + [("bob", other_home, "")]
        write_users(self.users_file, rows)
        bob_server = BrevanServer(self.users_file).start()
        try:
            alice = RawFtp(bob_server.port)
            bob = RawFtp(bob_server.port)
            self._clients += [alice, bob]
            alice.login("alice", ALICE_PASSWORD)
            bob.login("bob", "")
            self.assertEqual(alice.cmd("CWD pub"), "250 CWD command successful.")
            self.assertEqual(bob.cmd("CWD pub"), "550 pub No such directory.")
            self.assertEqual(bob.cmd("CWD bobdir"), "250 CWD command successful.")
            self.assertEqual(alice.cmd("CWD bobdir"), "550 bobdir No such directory.")
            self.assertEqual(alice.cmd("PWD"), '257 "/pub" is current directory.')
            self.assertEqual(bob.cmd("PWD"), '257 "/bobdir" is current directory.')
        finally:
            self.assertEqual(bob_server.stop(), 0)


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="brevan-cli-")
        self.root = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def run_brevan(self, *args, stdin=""):
        return subprocess.run(
            [brevan_bin(), *args], input=stdin, capture_output=True, text=True, timeout=TIMEOUT
        )

    def test_users_file_errors(self):
        secret = "Hunter2-clear"
        home = self.root
        cases = [
            ("clear text password", "alice\t%s\t%s\n" % (home, secret), 1),
            ("missing directory", "bob\t%s/nope\t\n" % home, 1),
            ("spaces for tabs", "alice %s %s\n" % (home, secret), 1),
            ("too few fields", "# users\nanonymous\t%s\n" % home, 2),
            ("too many fields", "\nalice\t%s\t\t%s\n" % (home, secret), 2),
        ]
        for label, text, line in cases:
            with self.subTest(label):
                users = os.path.join(self.root, "users")
                with open(users, "w") as f:
                    f.write(text)
                done = self.run_brevan("--headless", "--port", "0", "--users", users)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("%s:%d:" % (users, line), done.stderr)
                self.assertNotIn(secret, done.stderr + done.stdout)
                self.assertNotIn("listening", done.stdout)

    def test_missing_users_file(self):
        done = self.run_brevan("--headless", "--port", "0", "--users", self.root + "/none")
        self.assertEqual(done.returncode, 2)
        self.assertIn(self.root + "/none", done.stderr)

    def test_help_lists_options(self):
        done = self.run_brevan("--help")
        self.assertEqual(done.returncode, 0)
        for option in ("--port", "--headless", "--users", "--codepage", "--contact",
                       "--hash-password", "--help"):
            self.assertIn(option, done.stdout)

    def test_bad_option(self):
        done = self.run_brevan("--bogus")
        self.assertEqual(done.returncode, 2)
        self.assertIn("--bogus", done.stderr)

    def test_hash_password(self):
        done = self.run_brevan("--hash-password", stdin="correct horse\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"^\$6\$[^$\s]+\$[./0-9A-Za-z]+\n$")
        self.assertNotIn("correct horse", done.stdout)
        again = self.run_brevan("--hash-password", stdin="correct horse\n")
        self.assertNotEqual(done.stdout, again.stdout, "hashes must be salted")

    def test_sigterm_with_open_session_exits_zero(self):
        users = os.path.join(self.root, "users")
        write_users(users, [("alice", self.root, hash_password(ALICE_PASSWORD))])
        server = BrevanServer(users).start()
        client = RawFtp(server.port)
        try:
            self.assertEqual(client.login("alice", ALICE_PASSWORD), "230 User alice logged in.")
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.proc.wait(TIMEOUT), 0)
        finally:
            client.close()
            server.stop()
        self.assertIn("stopping on signal %d" % signal.SIGTERM, server.log())

    def test_taken_port_exits_one(self):
        users = os.path.join(self.root, "users")
        write_users(users, [("anonymous", self.root, "")])
        first = BrevanServer(users).start()
        try:
            done = self.run_brevan("--headless", "--port", str(first.port), "--users", users)
            self.assertEqual(done.returncode, 1)
            self.assertRegex(done.stderr, re.compile(r"port %d .*in use" % first.port))
        finally:
            self.assertEqual(first.stop(), 0)


if __name__ == "__main__":
    unittest.main()
