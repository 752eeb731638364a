"""The signing server closes a key's session: the agent reports it to the UI application, does not
reconnect by itself, and leaves the other key's session alone. Requests pending or being answered
at the close end once; a server that cannot be reached fails the opens clearly, and a new open
once it is back succeeds."""
import time
import unittest

from world_test import OPEN_TIMEOUT, WorldTest, w

# The stand-in crypto service signs a digest in some tens of milliseconds: a request of this many
# digests keeps its key busy for seconds, so that the requests behind it are still pending when
# the server closes.
MANY_DIGESTS = 100


def confirmed(key, req_id):
    """The agent's log line that the key is told to sign req_id (it starts at once)."""
    return 'EventSignConfirmed({KeyID: "%s:%s", ReqID: "%s"' % (key.serial, key.container, req_id)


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



class ServerClosesWithRequestsInFlight(WorldTest):
    ui_by_hand = True  # the test opens the new session by typing into its own reference client

    def reopen(self, client, keys, newer_than):
        """Opens the keys' sessions again from the UI application, as a person would."""
        for key in keys:
            client.send("open %s auto" % key.ref)
        return self.world.wait_sessions_open(keys, timeout=OPEN_TIMEOUT, newer_than=newer_than)

    def test_pending_requests_end_once_and_no_session_comes_back_by_itself(self):
        first, second = self.world.keys
        client = self.world.start_ui_client(w.auto_sign_policy(self.world.keys))
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        victim = opened[first.ref]["id"]
        # One request being signed at the close, and others waiting behind it in the key's queue.
        _, (busy,) = self.world.sign(first, session=victim, digest_count=MANY_DIGESTS)
        _, behind = self.world.sign(first, count=20, session=victim)
        self.world.wait_log("agent", confirmed(first, busy))

        closed_at = time.monotonic()
        self.world.sim("close", session=victim, code=1000, reason="bye")
        self.world.wait_state("closed", session=victim)
        self.world.wait_log("agent-ui", "<- CloseSessionResult")
        for req_id in [busy] + behind:
            self.world.wait_log("agent-ui", '<- SignResult{req_id="%s"' % req_id, timeout=120)
        # The other key signs meanwhile, and the closed one has got no new session by itself.
        session, _ = self.world.sign(second, count=2, session=opened[second.ref]["id"])
        self.world.wait_counter(session, "verified", 3)
        self.assertEqual([s["id"] for s in self.world.sessions(first)], [victim])

        back = self.reopen(client, [first], newer_than=max(s["id"] for s in opened.values()))[first.ref]["id"]
        self.world.sign(first, count=2, session=back)
        self.world.wait_counter(back, "verified", 3)
        recovered = time.monotonic() - closed_at
        account = self.assert_accounted()
        # The request being signed at the close is never answered on a connection that is gone.
        self.assertIn(busy, account.ended_by_close)
        self.record_figure("server closes a session with %d requests in flight" % (1 + len(behind)), account,
                           recover_s=recovered)

    def test_the_connection_ends_as_a_sign_answer_arrives(self):
        # Each key's session ends as the server receives its answer to one request, before its
        # verdict: one with a closing handshake, one by a dropped connection.
        client = self.world.start_ui_client(w.auto_sign_policy(self.world.keys))
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        cut = {}
        cut_at = time.monotonic()
        for key, how in zip(self.world.keys, ("close", "abrupt")):
            session = opened[key.ref]["id"]
            _, (req_id,) = self.world.sign(key, session=session, close_on_answer=how)
            _, behind = self.world.sign(key, count=3, session=session)
            cut[key.ref] = (session, req_id, behind)
        for key in self.world.keys:
            session, req_id, behind = cut[key.ref]
            self.world.wait_state("closed", session=session)
            # The answer reached the server once; the UI application hears that the request ended
            # with the session, since no verdict will come.
            self.world.wait_log("agent-ui", '<- SignResult{req_id="%s"' % req_id)
            (line,) = self.ui_lines('<- SignResult{req_id="%s"' % req_id)
            self.assertIn("SESSION_CLOSED", line)
            for other in behind:
                self.world.wait_log("agent-ui", '<- SignResult{req_id="%s"' % other, timeout=60)
        self.world.wait_log("agent-ui", "<- CloseSessionResult", count=2)
        # Neither comes back by itself; a new open from the UI application serves again.
        self.assertEqual(sorted(s["id"] for s in self.world.sim("sessions")["sessions"]),
                         sorted(s["id"] for s in opened.values()))
        back = self.reopen(client, self.world.keys, newer_than=max(s["id"] for s in opened.values()))
        for key in self.world.keys:
            self.world.sign(key, count=2, session=back[key.ref]["id"])
            self.world.wait_counter(back[key.ref]["id"], "verified", 3)
        recovered = time.monotonic() - cut_at
        account = self.assert_accounted()
        verdicts = {r["req_id"]: (r["answers"], r["verdict"])
                    for s in self.world.sim("requests")["sessions"] for r in s["requests"]}
        for key in self.world.keys:
            self.assertEqual(verdicts[cut[key.ref][1]], (1, None), key.ref)
        self.record_figure("server connection ends as a sign answer arrives (close, abrupt)", account,
                           recover_s=recovered)


class ServerUnreachableAtStart(WorldTest):
    ui_by_hand = True
    start_agent = False

    def test_opens_fail_clearly_and_succeed_once_the_server_is_back(self):
        port = self.world.sim_port
        self.world.stop_simulator()
        self.world.install_agent()
        self.world.start_agent()
        client = self.world.start_ui_client(w.auto_sign_policy(self.world.keys))
        # Each key's open fails, and says why.
        self.world.wait_log("agent-ui", "<- OpenSessionResult", count=len(self.world.keys), timeout=OPEN_TIMEOUT)
        failed = self.ui_lines("<- OpenSessionResult")
        self.assertEqual(len(failed), len(self.world.keys), failed)
        for line in failed:
            self.assertIn("error=", line)
            self.assertIn("127.0.0.1:%d" % port, line)
            self.assertIn("Connection refused", line)

        self.world.start_simulator(port=port)
        back_at = time.monotonic()
        self.assertEqual(self.world.sim("sessions")["sessions"], [])  # nothing retried by itself
        for key in self.world.keys:
            client.send("open %s auto" % key.ref)
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        recovered = time.monotonic() - back_at
        for key in self.world.keys:
            self.world.sign(key, count=2, session=opened[key.ref]["id"])
            self.world.wait_counter(opened[key.ref]["id"], "verified", 3)
        account = self.assert_accounted()
        self.assertEqual(len(account.verified), len(account.sent))
        self.record_figure("server unreachable at start, back later", account, recover_s=recovered)


if __name__ == "__main__":
    unittest.main()
