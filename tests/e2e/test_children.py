"""The agent's children die under it: the crypto service is started again for the next signature,
and the UI application is started again and finds the sessions as they were."""
import time
import unittest

from world_test import OPEN_TIMEOUT, WorldTest, w

# The stand-in crypto service signs a digest in some tens of milliseconds: a request of this many
# digests keeps the key busy for seconds, long enough for a kill to land inside it.
MANY_DIGESTS = 200


def confirmed(key, req_id):
    """The agent's log line that the key is told to sign req_id (it starts at once)."""
    return 'EventSignConfirmed({KeyID: "%s:%s", ReqID: "%s"' % (key.serial, key.container, req_id)


class ChildrenKilled(WorldTest):
    policy = staticmethod(w.auto_sign_policy)

    def verdicts(self):
        """{req_id: (answers, verdict)} of every request the simulator sent."""
        return {r["req_id"]: (r["answers"], r["verdict"])
                for s in self.world.sim("requests")["sessions"] for r in s["requests"]}

    def test_the_crypto_service_killed_between_two_signatures(self):
        key = self.world.keys[0]
        session = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)[key.ref]["id"]
        self.world.sign(key, count=1, session=session)
        self.world.wait_counter(session, "verified", 2)
        (service,) = self.world.crypto_service_pids()

        killed = time.monotonic()
        self.world.kill(service)
        self.world.wait_pids(lambda: [p for p in self.world.crypto_service_pids() if p == service], present=False)
        self.world.sign(key, count=1, session=session)
        self.world.wait_counter(session, "answers", 3)
        recovered = time.monotonic() - killed
        counters = self.counters(session)
        self.assertEqual((counters["verified"], counters["invalid"]), (3, 0), counters)
        self.assertNotIn(service, self.world.crypto_service_pids())
        self.assertEqual(len(self.world.crypto_service_pids()), 1)
        account = self.assert_accounted()
        self.assertEqual(len(account.verified), len(account.sent), account.figures())
        self.record_figure("crypto service killed while idle", account, recover_s=recovered)

    def test_the_crypto_service_killed_in_the_middle_of_a_multi_digest_signing(self):
        key = self.world.keys[0]
        session = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)[key.ref]["id"]
        (service,) = self.world.crypto_service_pids()
        _, (cut,) = self.world.sign(key, count=1, session=session, digest_count=MANY_DIGESTS)
        # Waiting behind it in the key's queue: they must be signed by the service started next.
        _, behind = self.world.sign(key, count=3, session=session)
        self.world.wait_log("agent", confirmed(key, cut))

        killed = time.monotonic()
        self.world.kill(service)
        self.world.wait_counter(session, "verified", 2, timeout=120)
        recovered = time.monotonic() - killed
        self.world.wait_counter(session, "answers", 1 + 1 + len(behind), timeout=120)

        # The cut request is refused to the server once, and the UI application hears of its end.
        verdicts = self.verdicts()
        self.assertEqual(verdicts[cut], (1, "SIGN_REFUSED"))
        (result,) = self.ui_lines('<- SignResult{req_id="%s"' % cut)
        self.assertIn(" error=", result)
        # Behind it, the one request that may reach the service as it dies is cut too; the rest
        # are signed by a new service, not refused until the agent has seen the old one end.
        refused = [r for r in behind if verdicts[r] == (1, "SIGN_REFUSED")]
        self.assertLessEqual(len(refused), 1, [verdicts[r] for r in behind])
        self.assertEqual([verdicts[r] for r in behind if r not in refused], [(1, "")] * (len(behind) - len(refused)))
        self.assertEqual(verdicts[behind[-1]], (1, ""))
        _, (later,) = self.world.sign(key, count=1, session=session)
        self.world.wait_counter(session, "answers", 1 + 1 + len(behind) + 1)
        self.assertEqual(self.verdicts()[later], (1, ""))
        services = self.world.crypto_service_pids()
        self.assertEqual(len(services), 1)
        self.assertNotEqual(services[0], service)
        account = self.assert_accounted()
        self.assertEqual(sorted(account.verified), sorted(set(account.sent) - {cut} - set(refused)),
                         account.figures())
        self.record_figure("crypto service killed during a %d-digest signing" % MANY_DIGESTS, account,
                           recover_s=recovered)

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
