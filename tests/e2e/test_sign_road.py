"""The road of a sign request with the real agent: the agent downloads and starts the crypto
service and its UI application, the UI application opens each key's session and confirms the
session's authentication with a real signature, and plain requests are signed and verified."""
import unittest

from world_test import OPEN_TIMEOUT, WorldTest, w

PLAIN = 3


class AutoSign(WorldTest):
    policy = staticmethod(w.auto_sign_policy)

    def test_plain_requests_are_signed_without_asking_and_verified(self):
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        for key in self.world.keys:
            session = opened[key.ref]["id"]
            at_open = self.counters(session)
            # The session opened only after its authentication verified against this key's certificate.
            self.assertEqual((at_open["requests"], at_open["verified"], at_open["invalid"]), (1, 1, 0), key.ref)
            _, req_ids = self.world.sign(key, count=PLAIN, session=session)
            self.world.wait_counter(session, "answers", 1 + PLAIN)
            after = self.counters(session)
            self.assertEqual(after["verified"], 1 + PLAIN, after)
            self.assertEqual(after["invalid"] + after["refused"] + after["duplicates"] + after["unknown"], 0, after)
            # Signed automatically: the UI application saw the results, never the plain requests.
            for req_id in req_ids:
                self.world.wait_log("agent-ui", req_id)
                self.assertFalse([line for line in self.ui_lines("<- SignRequest") if req_id in line], req_id)
        # The only requests the UI application was asked about: one session authentication per key.
        self.assertEqual(len(self.ui_lines("<- SignRequest")), len(self.world.keys))
        self.assert_no_password_in_logs()


class ManualConfirmation(WorldTest):
    policy = staticmethod(w.manual_policy)

    def test_each_plain_request_is_confirmed_in_the_ui_application_and_verified(self):
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        for key in self.world.keys:
            session = opened[key.ref]["id"]
            _, req_ids = self.world.sign(key, count=PLAIN, session=session)
            self.world.wait_counter(session, "answers", 1 + PLAIN)
            after = self.counters(session)
            self.assertEqual(after["verified"], 1 + PLAIN, after)
            self.assertEqual(after["invalid"] + after["refused"], 0, after)
            # Each one was put to the UI application and answered there.
            for req_id in req_ids:
                self.assertTrue([line for line in self.ui_lines("<- SignRequest") if req_id in line], req_id)
                self.assertTrue([line for line in self.ui_lines("-> SignAnswer") if req_id in line], req_id)
        self.assertEqual(len(self.ui_lines("<- SignRequest")), len(self.world.keys) * (1 + PLAIN))
        self.assert_no_password_in_logs()
        # The headless walk reports automatic signing: here it must fail instead.
        with self.assertRaisesRegex(w.WorldError, "shown to the UI application"):
            w.walk(self.world, count=1, out=lambda *_: None, timeout=30)


if __name__ == "__main__":
    unittest.main()
