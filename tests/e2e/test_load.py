"""Load through the whole road: a thousand plain requests on two keys' sessions with automatic
signing, every one signed once and its signature verified by the simulator."""
import time
import unittest

from world_test import OPEN_TIMEOUT, WorldTest, w

PER_KEY = 500
BATCH = 100  # sent at once on each key; the next batch goes once these are answered
BATCH_LIMIT = 120  # seconds a batch of both keys may take, on a busy machine too


class ThousandRequests(WorldTest):
    policy = staticmethod(w.auto_sign_policy)

    def test_a_thousand_plain_requests_across_two_keys_are_each_answered_once_and_verified(self):
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        sessions = {key.ref: opened[key.ref]["id"] for key in self.world.keys}
        started = time.monotonic()
        sent = []
        for batch in range(PER_KEY // BATCH):
            for key in self.world.keys:
                _, req_ids = self.world.sign(key, count=BATCH, session=sessions[key.ref])
                sent += req_ids
            for key in self.world.keys:
                # One authentication, then the batches so far.
                self.world.wait_counter(sessions[key.ref], "answers", 1 + (batch + 1) * BATCH, timeout=BATCH_LIMIT)
        took = time.monotonic() - started

        for key in self.world.keys:
            counters = self.counters(sessions[key.ref])
            self.assertEqual((counters["requests"], counters["answers"], counters["verified"]),
                             (1 + PER_KEY, 1 + PER_KEY, 1 + PER_KEY), counters)
        account = self.assert_accounted()
        self.assertEqual(len(sent), len(self.world.keys) * PER_KEY)
        self.assertEqual(sorted(account.verified), sorted(account.sent))
        self.assertEqual(len(account.verified), len(sent) + len(self.world.keys))
        # Signed without asking: the UI application was asked about the two authentications only.
        self.assertEqual(len(self.ui_lines("<- SignRequest")), len(self.world.keys))
        self.record_figure("%d plain requests, automatic signing, two keys" % len(sent), account,
                           seconds=round(took, 1), per_second=round(len(sent) / took, 1))


if __name__ == "__main__":
    unittest.main()
