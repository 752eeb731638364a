"""The base of the end-to-end tests: each test gets a fresh stand-in world (tools/world/world.py) in
build-world/e2e/<test>, kept after the run for its logs, and stopped at the end with no process left."""
import json
import os
import shutil
import sys
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True  # nothing written into the checkout
sys.path.insert(0, str(REPO / "tools" / "world"))
sys.path.insert(0, str(REPO / "tests"))

import canary_check  # noqa: E402
import world as w  # noqa: E402

# A cold start downloads and unpacks the packages and starts the Java crypto service.
OPEN_TIMEOUT = int(os.environ.get("TARVELO_E2E_OPEN_TIMEOUT", "150"))
E2E_WORLDS = REPO / "build-world" / "e2e"


class WorldTest(unittest.TestCase):
    """Starts the world before each test with the policy policy(keys) (default: automatic signing)."""

    policy = None
    start_agent = True
    ui_by_hand = False  # the agent starts no UI application (-no-ui); the test runs its own client

    def setUp(self):
        # A test cut short (a ctest time-out kills the test, not the world) leaves its agent holding
        # the machine-wide instance lock: whatever a world under build-world/e2e left is ended first.
        for pid in w.orphans(E2E_WORLDS):
            w.World._end(pid, grace=5)
        root = E2E_WORLDS / self.id().split(".", 1)[-1]
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        keys = w.default_keys()
        policy = type(self).policy(keys) if type(self).policy else None
        self.world = w.World(root, headless=True, keys=keys, policy=policy, ui_by_hand=self.ui_by_hand)
        self.addCleanup(self.stop_world)
        self.world.start(agent=self.start_agent)

    def stop_world(self):
        left = self.world.stop()
        self.world.discard_binaries()
        print("the world's logs: %s" % self.world.logs, file=sys.stderr)
        leaks = canary_check.sweep_world(self.world.root)
        self.assertEqual(left, [], "processes of the world still running after the stop")
        # The key passwords, access tokens and account password of the world are the suite's canaries.
        self.assertEqual(leaks, [], "secret canaries in the world's logs or in files the agent wrote")
        reports = self.world.sanitizer_reports()
        self.assertEqual(reports, [], "sanitizer reports: %s" % "".join(
            "\n--- %s\n%s" % (p, p.read_text(errors="replace")[:4000]) for p in reports))

    def counters(self, session):
        return self.world.counters(session)

    def sign_and_wait(self, key, count, session=None, counter="verified"):
        """Sends count plain requests on the key's session (default: its open one) and waits until
        the simulator's counter (verified, or answers) has grown by count; returns their req_ids."""
        session = self.world.session_of(key)["id"] if session is None else session
        before = self.counters(session)[counter]
        _, req_ids = self.world.sign(key, count=count, session=session)
        self.world.wait_counter(session, counter, before + count)
        return req_ids

    def ui_lines(self, marker):
        """The UI application's log lines that hold marker (say "<- SignRequest")."""
        return [line for line in self.world.read_log("agent-ui").splitlines() if marker in line]

    def assert_accounted(self, ui=True, settle=30):
        """Every sign request the simulator sent is answered once or ended with an error the UI
        application saw; returns the Account. The UI application hears of a verdict after the
        simulator has given it: an account with faults is taken again for up to settle seconds
        before it counts."""
        deadline = time.monotonic() + settle
        account = self.world.account(ui=ui)
        while account.faults() and time.monotonic() < deadline:
            time.sleep(0.2)
            account = self.world.account(ui=ui)
        self.assertEqual(account.faults(), [], account.figures())
        return account

    def record_figure(self, what, account, recover_s=None, **extra):
        """Keeps this run's figures beside its logs (figure.json); tools/world/figures.py makes the table."""
        figure = dict(account.figures(), what=what, test=self.id().split(".", 1)[-1], **extra)
        if recover_s is not None:
            figure["recover_s"] = round(recover_s, 2)
        (self.world.root / "figure.json").write_text(json.dumps(figure) + "\n")

    def assert_no_password_in_logs(self):
        for name in ("agent", "agent-ui", "signing-server"):
            text = self.world.read_log(name)
            for key in self.world.keys:
                self.assertNotIn(key.password, text, "a key's password in %s" % self.world.log_path(name))


class UpdateTest(WorldTest):
    """A world whose store will offer the next build as an update: the agent is installed, not yet
    started, so that what a test publishes first is found by the first run's check."""

    policy = staticmethod(w.auto_sign_policy)
    start_agent = False

    def setUp(self):
        super().setUp()
        self.next_version = w.agent_version(self.world.next_build)
        self.assertNotEqual(self.next_version, self.world.current_version)
        self.world.install_agent()
