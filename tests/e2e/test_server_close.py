"""The signing server closes a key's session: the agent reports it to the UI application, does not
reconnect by itself, and leaves the other key's session alone."""
import unittest

from world_test import OPEN_TIMEOUT, WorldTest, w


def ask_policy(keys):
    """Sessions asked for, their authentication left to the person (no password given)."""
    return {"open_sessions": [{"key": k.ref, "auto_sign": True} for k in keys], "answer": "ask"}


class ServerClosesWhileOpened(WorldTest):
    policy = staticmethod(w.auto_sign_policy)

    def test_the_session_ends_and_is_not_reopened(self):
        first, second = self.world.keys
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        closed = opened[first.ref]["id"]
        self.world.sim("close", session=closed, code=1000, reason="bye")
        self.world.wait_state("closed", session=closed)
        self.world.wait_log("agent-ui", "<- CloseSessionResult")

        # The other key still signs; afterwards the first has still no new session (no reconnect).
        session, _ = self.world.sign(second, count=2)
        self.world.wait_counter(session, "verified", 3)
        self.assertEqual([s["id"] for s in self.world.sessions(first)], [closed])
        self.assertEqual(len(self.world.sim("sessions")["sessions"]), 2)


class ServerClosesWhileOpening(WorldTest):
    policy = staticmethod(ask_policy)

    def test_the_pending_authentication_ends_with_session_closed(self):
        # Both sessions wait for their authentication, which the UI application was shown.
        self.world.wait_log("agent-ui", "<- SignRequest", count=2, timeout=OPEN_TIMEOUT)
        victim, other = self.world.sim("sessions")["sessions"]
        self.assertEqual((victim["state"], other["state"]), ("authenticating", "authenticating"))
        (req_id,) = victim["pending"]

        self.world.sim("close", session=victim["id"], code=1000, reason="bye")
        self.world.wait_state("closed", session=victim["id"])
        # The UI application is told that the request ended with the session (the session's own
        # OpenSessionResult may come first, and says SESSION_CLOSED too).
        log = self.world.wait_log("agent-ui", '<- SignResult{req_id="%s"' % req_id)
        self.assertTrue([line for line in log.splitlines()
                         if "<- SignResult" in line and req_id in line and "SESSION_CLOSED" in line], log)
        # Nothing opened in its place, and the other session still waits for the person.
        now = self.world.sim("sessions")["sessions"]
        self.assertEqual([(s["id"], s["state"]) for s in now],
                         [(victim["id"], "closed"), (other["id"], "authenticating")])


if __name__ == "__main__":
    unittest.main()
