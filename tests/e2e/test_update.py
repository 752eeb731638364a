"""The self-update through the world's store: a newer signed build is downloaded, verified and
switched over to; one whose signature does not verify is refused and the running version goes on."""
import filecmp
import unittest

from world_test import OPEN_TIMEOUT, UpdateTest, w


class Update(UpdateTest):

    def test_a_signed_update_is_downloaded_verified_and_switched_over(self):
        self.world.publish_agent(self.world.next_build, self.next_version)
        first = self.world.start_agent()
        # The agent that downloaded the update ends once it has started "agent.new".
        # Bounds, not delays: together under the 300 s a test may take.
        self.assertEqual(self.world.agent_exit(timeout=90), 0)
        opened = self.world.wait_sessions_open(timeout=120)

        # The new version runs from "agent", holds the lock, and speaks to the server.
        holders = w.lock_holders()
        self.assertEqual(len(holders), 1)
        self.assertNotEqual(holders[0], first.pid)
        self.assertEqual(w.proc_info(holders[0])[0], str(self.world.installed_agent))
        self.assertEqual(w.agent_version(self.world.installed_agent), self.next_version)
        self.assertTrue(filecmp.cmp(self.world.install / "agent.old", self.world.current_build, shallow=False))
        self.assertFalse((self.world.install / "agent.new").exists())
        for key in self.world.keys:
            self.assertEqual(opened[key.ref]["version"], self.next_version)
        self.assertIn("/tarvelo/agent/agent-%s-linux-x64.sig" % self.next_version, self.world.store_requests())
        session, _ = self.world.sign(self.world.keys[0], count=1)
        self.world.wait_counter(session, "verified", 2)

    def test_an_update_whose_signature_does_not_verify_is_refused(self):
        self.world.publish_agent(self.world.next_build, self.next_version, signature="bad")
        first = self.world.start_agent()
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)

        self.assertIn("/tarvelo/agent/agent-%s-linux-x64.sig" % self.next_version, self.world.store_requests())
        self.assertTrue(first.running())
        self.assertEqual(w.lock_holders(), [first.pid])
        self.assertTrue(filecmp.cmp(self.world.installed_agent, self.world.current_build, shallow=False))
        self.assertFalse((self.world.install / "agent.new").exists())
        for key in self.world.keys:
            self.assertEqual(opened[key.ref]["version"], self.world.current_version)
        self.assertIn("agent signature refused", self.world.read_log("agent"))


if __name__ == "__main__":
    unittest.main()
