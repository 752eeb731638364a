"""The secrets the agent relays, all of them the suite's canaries: each key's password (typed into
the UI application, used for every signature), the access token the server hands out (in the
session's state and freshly made on request) and the account password of a bind by credentials.
Each reaches the party it is for, and the world's sweep when it stops (WorldTest) finds none of
them in a log or a file the agent wrote."""
import unittest

from world_test import OPEN_TIMEOUT, WorldTest, w


class SecretsRelayed(WorldTest):
    ui_by_hand = True  # the test types the commands, and the account password, into its own client

    def test_a_bind_by_credentials_and_a_new_access_token_pass_through_without_a_trace(self):
        first = self.world.keys[0]
        client = self.world.start_ui_client(w.auto_sign_policy(self.world.keys))
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        session = opened[first.ref]["id"]

        # The account password is typed at the client's prompt, as a person would.
        client.send("bind 1 %s" % self.world.account_email)
        client.wait_output("account password of %s" % self.world.account_email)
        client.send(self.world.account_password)
        self.assertNotIn("error", self.wait_ui_line("<- BindKeyByCredentialsResult"))
        # The simulator binds only with the right password: the agent sent it as typed.
        sent = self.world.sim("messages", session=session, type="BindKeyByCredentialsCommand")["messages"]
        self.assertEqual([m["fields"] for m in sent], [{"email": self.world.account_email, "password": "***"}])
        self.assertIn('session %d send BindKeyByCredentialsResult{client=Client{id="bound-client-1"' % session,
                      self.world.read_log("signing-server"))

        client.send("token 1")
        self.assertNotIn("error", self.wait_ui_line("<- GenerateAccessTokenResult"))
        made = next(s for s in self.world.sessions(first) if s["id"] == session)["token"]
        self.assertTrue(made.startswith(self.world.access_token), "the simulator made a token of its own")

        # Signing goes on with the key's password the UI gave when the session opened.
        _, req_ids = self.world.sign(first, count=2, session=session)
        self.world.wait_counter(session, "verified", 3)
        self.assertEqual(self.counters(session)["invalid"], 0, req_ids)

    def wait_ui_line(self, marker, timeout=30):
        log = self.world.wait_log("agent-ui", marker, timeout=timeout)
        return [line for line in log.splitlines() if marker in line][-1]


if __name__ == "__main__":
    unittest.main()
