"""The agent's process as a whole: installed from elsewhere and handed over, a second instance
refused, and SIGTERM ending it during a run and during the pause after a failed run."""
import filecmp
import shutil
import signal
import socket
import subprocess
import unittest

from world_test import OPEN_TIMEOUT, WorldTest, w


class InstallFromOutside(WorldTest):
    policy = staticmethod(w.auto_sign_policy)
    start_agent = False

    def test_installs_itself_and_hands_over_to_the_installed_copy(self):
        outside = self.world.root / "downloads"
        outside.mkdir()
        shutil.copy(self.world.current_build, outside / "agent")
        first = self.world.start_agent(program=outside / "agent", cwd=outside)
        self.assertEqual(self.world.agent_exit(timeout=60), 0)

        self.assertTrue(filecmp.cmp(self.world.installed_agent, self.world.current_build, shallow=False))
        self.assertTrue((self.world.home / ".config" / "autostart" / "tarvelo-agent.desktop").exists())
        self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        holders = w.lock_holders()
        self.assertEqual(len(holders), 1)
        self.assertNotEqual(holders[0], first.pid)
        self.assertEqual(w.proc_info(holders[0])[0], str(self.world.installed_agent))


class SecondInstance(WorldTest):
    policy = staticmethod(w.auto_sign_policy)

    def test_a_second_agent_is_refused_and_the_first_goes_on(self):
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        first = self.world.peers["agent"].pid
        second = subprocess.run(self.world.agent_argv(), env=self.world.agent_env(), cwd=self.world.install,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("Приложение уже запущено: timeout acquiring mutex", second.stderr)
        self.assertEqual(w.lock_holders(), [first])
        key = self.world.keys[0]
        self.world.sign(key, count=1, session=opened[key.ref]["id"])
        self.world.wait_counter(opened[key.ref]["id"], "verified", 2)


class Sigterm(WorldTest):
    policy = staticmethod(w.auto_sign_policy)
    start_agent = False

    def setUp(self):
        super().setUp()
        self.world.install_agent()

    def test_during_a_run_ends_the_agent_and_its_children(self):
        agent = self.world.start_agent()
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        self.assertTrue(self.world.crypto_service_pids() and self.world.ui_pids())

        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.world.agent_exit(timeout=30), 0)
        self.world.wait_pids(self.world.world_processes, present=False, timeout=10, what="the agent's children")
        self.assertEqual(w.lock_holders(), [])
        for key in self.world.keys:
            self.world.wait_state("closed", session=opened[key.ref]["id"], timeout=10)
        # Nothing of it stands in the way of the next start.
        self.world.restart_agent()
        newest = max(s["id"] for s in opened.values())
        self.world.wait_sessions_open(timeout=OPEN_TIMEOUT, newer_than=newest)

    def test_during_the_pause_after_a_failed_run(self):
        # The UI listening address is taken: every run fails when it starts the UI server.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            self.world.ui_port = taken.getsockname()[1]
            agent = self.world.start_agent()
            # The run logs the failure first, then the supervisor's own line as it pauses.
            self.world.wait_log("agent", "Address already in use", count=2, timeout=120)

            agent.proc.send_signal(signal.SIGTERM)
            # Ended within the 10 s pause, not at its end.
            self.assertEqual(self.world.agent_exit(timeout=5), 0)
        self.world.wait_pids(self.world.world_processes, present=False, timeout=10, what="the agent's children")
        self.assertEqual(w.lock_holders(), [])


if __name__ == "__main__":
    unittest.main()
