"""The agent's children die under it: the crypto service is started again for the next signature,
and the UI application is started again and finds the sessions as they were."""
import unittest

from world_test import OPEN_TIMEOUT, WorldTest, w


class ChildrenKilled(WorldTest):
    policy = staticmethod(w.auto_sign_policy)

    def test_the_crypto_service_killed_between_two_signatures(self):
        key = self.world.keys[0]
        session = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)[key.ref]["id"]
        self.world.sign(key, count=1, session=session)
        self.world.wait_counter(session, "verified", 2)
        (service,) = self.world.crypto_service_pids()

        self.world.kill(service)
        self.world.wait_pids(lambda: [p for p in self.world.crypto_service_pids() if p == service], present=False)
        self.world.sign(key, count=1, session=session)
        self.world.wait_counter(session, "answers", 3)
        counters = self.counters(session)
        self.assertEqual((counters["verified"], counters["invalid"]), (3, 0), counters)
        self.assertNotIn(service, self.world.crypto_service_pids())
        self.assertEqual(len(self.world.crypto_service_pids()), 1)

    def test_the_ui_application_killed_is_started_again_and_automatic_signing_goes_on(self):
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        (ui,) = self.world.ui_pids()
        self.world.wait_log("agent-ui", "<- FullState")

        self.world.kill(ui)
        again = self.world.wait_pids(lambda: [p for p in self.world.ui_pids() if p != ui], timeout=60,
                                     what="a new UI application")
        self.assertEqual(len(again), 1)
        self.world.wait_log("agent-ui", "<- FullState", count=2)
        # The sessions stayed open with automatic signing; the new client opened none.
        for key in self.world.keys:
            session = opened[key.ref]["id"]
            self.world.sign(key, count=2, session=session)
            self.world.wait_counter(session, "verified", 3)
        self.assertEqual(len(self.world.sim("sessions")["sessions"]), len(self.world.keys))
        self.assertEqual(len(self.ui_lines("<- SignRequest")), len(self.world.keys))


if __name__ == "__main__":
    unittest.main()
