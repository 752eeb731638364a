"""The sweep for secret canaries against folders and CTest logs made here: what it finds, where it
says it found it, and that it never prints a canary itself."""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
import canary_check as cc  # noqa: E402

VALUES = cc.load()
PATTERNS = cc.patterns(VALUES)

PASSING_LOG = """Start testing: Dec 17 22:35 UTC
----------------------------------------------------------
1/3 Testing: canary_mark
1/3 Test: canary_mark
Output:
----------------------------------------------------------
canary run 0123456789abcdef
<end of output>
2/3 Testing: unit_one
2/3 Test: unit_one
Output:
----------------------------------------------------------
%s
<end of output>
"""


class Sweep(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="canary-check-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def write(self, rel, data):
        path = self.dir / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path

    def run_check(self, log_text, worlds=None, stamp=None):
        log = self.write("build/Testing/Temporary/LastTest.log", log_text)
        stamp = stamp or self.write("stamp", "0123456789abcdef\n")
        args = ["check", "--build", str(self.dir / "build"), "--worlds", str(worlds or self.dir / "no-worlds"),
                "--log", str(log), "--stamp", str(stamp)]
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = cc.main(args)
        text = out.getvalue()
        for value in VALUES.values():
            if value != VALUES["PROXY_USER"]:
                self.assertNotIn(value, text, "the check printed a canary")
        return status, text

    def test_every_canary_is_found_with_its_file_and_line(self):
        cases = [
            ("KEY_PASSWORD", "sign with %s2 now" % VALUES["KEY_PASSWORD"]),
            ("ACCOUNT_PASSWORD", 'password: "%s"' % VALUES["ACCOUNT_PASSWORD"]),
            ("ACCESS_TOKEN", "token=%s" % VALUES["ACCESS_TOKEN"]),
            ("PROXY_PASSWORD", "http://agent:%s@127.0.0.1:3128" % VALUES["PROXY_PASSWORD"]),
            ("PROXY_PASSWORD as Basic credentials", "Proxy-Authorization: Basic %s" % PATTERNS[-1][1].decode()),
        ]
        for name, line in cases:
            with self.subTest(name=name):
                path = self.write("f.txt", "one\ntwo\n" + line + "\nfour\n")
                self.assertEqual([(h[0], h[1]) for h in cc.hits_in(path, PATTERNS)], [(3, name)])
                status, text = self.run_check(PASSING_LOG % line)
                self.assertEqual(status, 1)
                self.assertIn("LastTest.log:13: %s: " % name, text)
                self.assertIn("<%s>" % name, text)

    def test_a_hit_across_two_chunks_is_found_once(self):
        token = VALUES["ACCESS_TOKEN"].encode()
        data = b"x\n" * 5 + b"ab" + token + b"\n" + token + b"\n"
        path = self.write("f.bin", data)
        for chunk in (3, 7, len(token), 1 << 20):
            with self.subTest(chunk=chunk):
                old, cc.CHUNK = cc.CHUNK, chunk
                try:
                    self.assertEqual([(h[0], h[1]) for h in cc.hits_in(path, PATTERNS)],
                                     [(6, "ACCESS_TOKEN"), (7, "ACCESS_TOKEN")])
                finally:
                    cc.CHUNK = old

    def test_a_clean_run_passes_and_an_unusable_log_fails(self):
        self.assertEqual(self.run_check(PASSING_LOG % "all masked: ******")[0], 0)
        # The log of another run.
        self.assertEqual(self.run_check(PASSING_LOG.replace("0123456789abcdef", "fedcba9876543210") % "")[0], 1)
        cut = PASSING_LOG % ("x" * 10 + "\nThe rest of the test output was removed since it exceeds the threshold "
                             "of 1024 bytes.")
        status, text = self.run_check(cut)
        self.assertEqual(status, 1)
        self.assertIn("CTEST_CUSTOM_MAXIMUM_PASSED_TEST_OUTPUT_SIZE", text)

    def test_worlds_of_this_run_are_swept_but_their_carriers(self):
        worlds = self.dir / "e2e"
        old = self.write("e2e/old/logs/agent.log", "pw %s\n" % VALUES["KEY_PASSWORD"]).parents[1]
        os.utime(old, (1, 1))  # made before the run
        stamp = self.write("stamp", "0123456789abcdef\n")
        self.write("e2e/new/ui-policy.json", '{"password": "%s"}' % VALUES["KEY_PASSWORD"])
        self.write("e2e/new/simulator-password", VALUES["ACCOUNT_PASSWORD"] + "\n")
        self.write("e2e/new/logs/signing-server.log", 'recv BindKeyByCredentialsCommand{password="***"}\n')
        self.assertEqual(self.run_check(PASSING_LOG % "", worlds, stamp)[0], 0)
        leak = self.write("e2e/new/home/.tarvelo-agent/settings.json", '{\n "token": "%s"\n}' % VALUES["ACCESS_TOKEN"])
        status, text = self.run_check(PASSING_LOG % "", worlds, stamp)
        self.assertEqual(status, 1)
        self.assertIn("%s:2: ACCESS_TOKEN: " % leak, text)
        self.assertNotIn(str(old), text)


if __name__ == "__main__":
    unittest.main()
