"""Keys unplugged and plugged back: the agent notices only when the UI application asks for a
refresh, closes the gone key's session, and opens a new one once the key is back."""
import unittest

from world_test import OPEN_TIMEOUT, WorldTest, w


class KeyRefresh(WorldTest):
    ui_by_hand = True  # the test types "refresh" into its own reference client

    def test_a_key_unplugged_and_plugged_back_through_refresh(self):
        first, second = self.world.keys
        client = self.world.start_ui_client(w.auto_sign_policy(self.world.keys))
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        gone = opened[second.ref]["id"]

        self.world.unplug(second)
        client.send("refresh")
        self.world.wait_log("agent-ui", "<- KeyDisconnectedEvent")
        # Its server session is closed by the agent; the other key's session goes on.
        self.world.wait_state("closed", session=gone)
        self.assertEqual(self.world.session_of(first)["id"], opened[first.ref]["id"])
        session, _ = self.world.sign(first, count=1)
        self.world.wait_counter(session, "verified", 2)

        self.world.plug(second)
        client.send("refresh")
        self.world.wait_log("agent-ui", "<- KeyConnectedEvent")
        # Seen again: a new session, authenticated afresh, signing verified.
        back = self.world.wait_sessions_open([second], timeout=OPEN_TIMEOUT, newer_than=gone)[second.ref]["id"]
        self.world.sign(second, count=2, session=back)
        self.world.wait_counter(back, "verified", 3)
        self.assertEqual(self.counters(back)["invalid"], 0)


if __name__ == "__main__":
    unittest.main()
