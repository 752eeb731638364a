"""The world's own test, with a stand-in for the agent (a script that reports what it was given and
leaves a detached process behind, as an agent that hands over does): the store over TLS with the
world's CA, the published builds' signatures, the key containers known to the simulator, the agent's
settings, and a stop that leaves no process. Needs build/standin and build-world/keys
(scripts/build_world.sh)."""
import hashlib
import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

import world as w

FAKE_AGENT = r"""#!/bin/bash
if [ "$1" = -h ]; then echo "Version: 9.9.9, git commit: , build time: " >&2; exit 0; fi
echo "args: $*" >&2
echo "env: HOME=$HOME DEV_MODE=$DEV_MODE AGENT_UI_POLICY=$AGENT_UI_POLICY" >&2
setsid sleep 1000 </dev/null >/dev/null 2>&1 &
echo "detached: $!" >&2
trap 'exit 0' TERM
while :; do sleep 0.1; done
"""


class WorldSelfTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="tarvelo-world-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        fake = self.tmp / "builds" / "current" / w.AGENT_IN_BUILD
        fake.parent.mkdir(parents=True)
        fake.write_text(FAKE_AGENT)
        fake.chmod(0o755)
        self.world = w.World(self.tmp / "world", builds=self.tmp / "builds")
        self.addCleanup(self.world.stop)

    def fetch(self, path, host="127.0.0.1"):
        context = ssl.create_default_context(cafile=str(w.KEYS / "ca.pem"))
        url = "https://%s:%d%s" % (host, self.world.store_port, path)
        with urllib.request.urlopen(url, context=context, timeout=10) as r:
            return r.read()

    def verifies(self, data, signature):
        (self.tmp / "data").write_bytes(data)
        (self.tmp / "sig").write_bytes(signature)
        return subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey",
                               str(w.KEYS / "release.pub.pem"), "-in", str(self.tmp / "data"), "-sigfile",
                               str(self.tmp / "sig")], capture_output=True).returncode == 0

    def test_the_store_serves_packages_and_signed_builds_over_tls_to_the_worlds_ca(self):
        self.world.start(agent=False)
        self.assertEqual(self.fetch("/tarvelo/agent/stable-version"), b"9.9.9")
        self.assertEqual(self.fetch("/tarvelo/agent/latest-version", host="localhost"), b"9.9.9")
        ui_zip = "/tarvelo/agent-ui/agent-ui-1.3.13-linux-x64.zip"
        self.assertEqual(self.fetch(ui_zip), (w.STANDIN_STORE / ui_zip[1:]).read_bytes())
        with self.assertRaises(urllib.error.HTTPError):
            self.fetch("/tarvelo/agent/agent-9.9.10-linux-x64")
        # Not trusted without the world's CA.
        with self.assertRaises(urllib.error.URLError):
            urllib.request.urlopen("https://127.0.0.1:%d/tarvelo/agent/stable-version" % self.world.store_port,
                                   context=ssl.create_default_context(), timeout=10)

        table = [("good", True), ("bad", False)]
        for signature, verifies in table:
            with self.subTest(signature=signature):
                binary = self.tmp / ("build-" + signature)
                binary.write_bytes(b"\x7fELF an agent build " + signature.encode())
                self.world.publish_agent(binary, "9.9.10", channels=("stable",), signature=signature)
                body = self.fetch("/tarvelo/agent/agent-9.9.10-linux-x64")
                sig = self.fetch("/tarvelo/agent/agent-9.9.10-linux-x64.sig")
                self.assertEqual(len(sig), 64)
                self.assertEqual(body, binary.read_bytes())
                self.assertEqual(self.verifies(body, sig), verifies)
        self.assertEqual(self.fetch("/tarvelo/agent/stable-version"), b"9.9.10")
        self.assertEqual(self.fetch("/tarvelo/agent/latest-version"), b"9.9.9")
        self.world.publish_agent(binary, "9.9.11", signature="none")
        with self.assertRaises(urllib.error.HTTPError):
            self.fetch("/tarvelo/agent/agent-9.9.11-linux-x64.sig")

    def get_raw(self, path):
        """(status, announced length, body) of one request; the body is None when the connection
        ended before the announced length."""
        context = ssl.create_default_context(cafile=str(w.KEYS / "ca.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", self.world.store_port, context=context, timeout=10)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            try:
                return r.status, int(r.getheader("Content-Length")), r.read()
            except http.client.IncompleteRead:
                return r.status, int(r.getheader("Content-Length")), None
        finally:
            conn.close()

    def test_the_store_spoils_the_next_answers_for_a_path_as_told(self):
        self.world.start(agent=False)
        paths = self.world.package_paths()
        self.assertEqual([p.rsplit("/", 1)[1].split("-")[0] for p in paths], ["agent", "corvik", "orvajceprov"])
        path = paths[0]
        whole = (self.world.store_root / path[1:]).read_bytes()
        n = len(whole)
        table = [  # mode, what a spoilt answer announces, what it sends (None: cut off before its end)
            ("cut", n, None),
            ("garbage", n, bytes(b ^ 0x5A for b in whole)),
            ("short", n // 2, whole[: n // 2]),
            ("long", 2 * n, whole + bytes(b ^ 0x5A for b in whole)),
        ]
        for mode, announced, body in table:
            with self.subTest(mode=mode):
                self.world.store_fault(path, mode, count=2)
                for _ in range(2):
                    self.assertEqual(self.get_raw(path), (200, announced, body))
                self.assertEqual(self.get_raw(path), (200, n, whole))
                self.assertEqual(hashlib.sha256(self.fetch(path)).digest(), hashlib.sha256(whole).digest())
                self.assertEqual([line for line in self.world.store_requests() if line.startswith(path)][-4:],
                                 ["%s [%s]" % (path, mode)] * 2 + [path] * 2)
        # Only that path: its neighbours are served whole meanwhile.
        self.world.store_fault(path, "garbage")
        self.assertEqual(self.fetch(paths[1]), (self.world.store_root / paths[1][1:]).read_bytes())
        self.assertNotEqual(self.fetch(path), whole)
        self.assertEqual(self.fetch(path), whole)

    def test_stop_at_stops_a_process_before_the_nth_matching_call(self):
        self.world.root.mkdir(parents=True)
        folder = self.world.root / "files"
        folder.mkdir()
        script = ": > one; : > stop-here; : > two; : > stop-here; : > three"
        table = [  # the executable named, whether it stops
            ("/" + os.path.basename(os.path.realpath("/bin/sh")), True),
            ("/agent.new", False),
        ]
        for exe, stops in table:
            with self.subTest(exe=exe):
                for f in folder.iterdir():
                    f.unlink()
                env = dict(os.environ, LD_PRELOAD=str(self.world.stop_at_library()),
                           TARVELO_STOP_AT="%s open stop-here 2" % exe)
                err = self.tmp / "stderr"
                with open(err, "wb") as e:
                    proc = subprocess.Popen(["/bin/sh", "-c", script], cwd=folder, env=env, stderr=e)
                self.addCleanup(proc.kill)
                if not stops:
                    self.assertEqual(proc.wait(30), 0)
                    self.assertEqual(sorted(f.name for f in folder.iterdir()), ["one", "stop-here", "three", "two"])
                    continue
                deadline = time.monotonic() + 30
                while w.process_state(proc.pid) != "T":
                    self.assertLess(time.monotonic(), deadline, "not stopped")
                    time.sleep(0.02)
                # Stopped before the second open of stop-here: what came before it is there, nothing after.
                self.assertEqual(sorted(f.name for f in folder.iterdir()), ["one", "stop-here", "two"])
                self.assertIn("stop_at: open stop-here: stopped (pid %d)" % proc.pid, err.read_text())
                proc.send_signal(signal.SIGCONT)
                self.assertEqual(proc.wait(30), 0)
                self.assertTrue((folder / "three").exists())

    def test_two_key_containers_known_to_the_simulator(self):
        self.world.start(agent=False)
        serials = [k.cert_serial for k in self.world.keys]
        self.assertEqual(len(set(serials)), 2, serials)
        for key in self.world.keys:
            for suffix in (".p12", ".cer"):
                self.assertTrue((self.world.tokens / key.serial / (key.container + suffix)).is_file())
        subjects = [subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-in",
                                    str(self.world.tokens / k.serial / (k.container + ".cer"))],
                                   capture_output=True, text=True, check=True).stdout for k in self.world.keys]
        self.assertNotEqual(subjects[0], subjects[1])
        self.world.unplug(self.world.keys[1])
        self.assertFalse((self.world.tokens / self.world.keys[1].serial).exists())
        self.world.plug(self.world.keys[1])
        self.assertTrue((self.world.tokens / self.world.keys[1].serial / "world-2.p12").is_file())

    def test_the_agent_is_given_the_worlds_settings_and_nothing_outlives_the_stop(self):
        self.world.start()
        log = self.world.wait_log("agent", "detached: ", timeout=30)
        self.assertIn("args: -server-addr=ws://127.0.0.1:%d -store-url=https://127.0.0.1:%d "
                      "-ws-listen-addr=127.0.0.1:%d -no-embedded-ui" % (
                          self.world.sim_port, self.world.store_port, self.world.ui_port), log)
        self.assertIn("env: HOME=%s DEV_MODE=true AGENT_UI_POLICY=%s" % (
            self.world.home, self.world.root / "ui-policy.json"), log)
        policy = json.loads((self.world.root / "ui-policy.json").read_text())
        self.assertEqual(policy, w.auto_sign_policy(self.world.keys))
        detached = int(log.split("detached: ")[1].split()[0])
        self.assertIn(detached, self.world.world_processes())
        peers = [p.pid for p in self.world.peers.values()]
        for path in (self.world.root / "ui-policy.json", w.KEYS / "tokens" / "A1B2" / "world-1.json"):
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)
        # A person's process in the world's folder, naming it, is not the world's.
        # Its own session, so that its sleep goes with it; no stream of ours, so that nothing it
        # leaves can hold the test runner's output open.
        bystander = subprocess.Popen(["sh", "-c", "sleep 1000; : %s/" % self.world.logs], cwd=self.world.logs,
                                     start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.addCleanup(bystander.wait)
        self.addCleanup(os.killpg, bystander.pid, signal.SIGKILL)

        self.assertEqual(self.world.stop(), [])
        for pid in peers + [detached]:
            self.assertFalse(w.alive(pid), pid)
        self.assertFalse(os.path.exists("/proc/%d" % detached) and w.alive(detached))
        self.assertIsNone(bystander.poll())

    def run_program(self, *args):
        return subprocess.Popen([sys.executable, str(Path(w.__file__)), "--builds", str(self.tmp / "builds")] +
                                list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_sighup_to_the_program_leaves_no_process(self):
        root = (self.tmp / "run").resolve()
        program = self.run_program("--headless", "--dir", str(root))
        self.addCleanup(program.kill)
        deadline = time.monotonic() + 60
        while "detached: " not in self.read(root / "logs" / "agent.log"):
            if program.poll() is not None:
                self.fail("world.py ended early: %s" % program.stdout.read())
            self.assertLess(time.monotonic(), deadline, "the stand-in agent did not start")
            time.sleep(0.1)
        marked = [p for p in w.all_pids() if w.world_mark(p) == str(root)]
        self.assertGreaterEqual(len(marked), 4, marked)  # store, simulator, agent, its detached child

        program.send_signal(signal.SIGHUP)
        out, _ = program.communicate(timeout=60)
        self.assertIn("Stopped: no process of the world is left", out)
        self.assertEqual([p for p in w.all_pids() if w.world_mark(p) == str(root) and w.alive(p)], [])

    def test_a_folder_that_is_not_a_worlds_is_not_emptied(self):
        other = self.tmp / "papers"
        other.mkdir()
        (other / "thesis.txt").write_text("years of work")
        program = self.run_program("--headless", "--dir", str(other))
        out, _ = program.communicate(timeout=30)
        self.assertEqual(program.returncode, 1, out)
        self.assertIn("not a world's folder", out)
        self.assertEqual((other / "thesis.txt").read_text(), "years of work")

    @staticmethod
    def read(path):
        return path.read_text(errors="replace") if path.exists() else ""


if __name__ == "__main__":
    unittest.main()
