"""SIGKILL of the agent at the worst moments on disk: with a component package half unpacked, or
unpacked beside its folder and not yet in place, and during the switch-over to a downloaded update.
Each kill lands at an exact step: the agent stops itself just before that file call (stop_at in
the world), the test looks at what is on disk, then kills it. The next start, as autostart would
make it, works without a hand: packages whole, sessions open, the agent in place and runnable."""
import filecmp
import io
import os
import re
import signal
import time
import unittest
import zipfile

from world_test import OPEN_TIMEOUT, UpdateTest, WorldTest, w


class KillDuringUnpacking(WorldTest):
    policy = staticmethod(w.auto_sign_policy)
    start_agent = False

    # In the order a first run meets them: what the kill leaves, where the agent is stopped, the
    # package's folder, and whether its unpacking is whole beside the folder.
    STOPS = [
        ("the crypto provider half unpacked", "/agent open .orvajceprov.partial/version.properties", "orvajceprov",
         False),
        ("the crypto service unpacked, not yet in place", "/agent rename corvik-agent", "corvik-agent", True),
        ("the UI application half unpacked", "/agent open .agent-ui.partial/version.txt", "agent-ui", False),
    ]

    def published(self, folder):
        (path,) = [p for p in self.world.package_paths() if p.split("/")[2] == folder]
        with zipfile.ZipFile(io.BytesIO((self.world.store_root / path[1:]).read_bytes())) as z:
            return path, {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}

    def test_killed_while_unpacking_each_package_and_started_again(self):
        self.world.install_agent()
        for what, stop_at, folder, whole in self.STOPS:
            with self.subTest(what):
                agent = self.world.start_agent(stop_at=stop_at)
                self.assertEqual(self.world.wait_stopped(timeout=OPEN_TIMEOUT), agent.pid)
                _, files = self.published(folder)
                partial = self.world.install / ("." + folder + ".partial")
                made = sorted(str(p.relative_to(partial)) for p in partial.rglob("*") if p.is_file())
                version_file = [n for n in files if n.startswith("version.")]
                expected = sorted(files) if whole else sorted(set(files) - set(version_file))
                self.assertEqual(made, expected)
                self.assertFalse((self.world.install / folder).exists())
                os.kill(agent.pid, signal.SIGKILL)
                self.assertEqual(self.world.agent_exit(timeout=30), -signal.SIGKILL)
                killed_at = time.monotonic()

        # Started again at once, as autostart would, with whatever the kills left.
        self.world.start_agent()
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        recover_s = time.monotonic() - killed_at
        requests = self.world.store_requests()
        for _, _, folder, _ in self.STOPS:
            path, files = self.published(folder)
            root = self.world.install / folder
            installed = {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}
            self.assertEqual(installed, files, folder)
            self.assertEqual([p.name for p in self.world.install.iterdir() if p.name.startswith("." + folder + ".")],
                             [], folder)
            # Fetched again only where the kill left no whole package.
            self.assertEqual(requests.count(path), 2, path)
        self.assertEqual(len(self.world.crypto_service_pids()), 1)
        self.assertEqual(len(self.world.ui_pids()), 1)
        for key in self.world.keys:
            self.world.wait_sign_results(self.sign_and_wait(key, 2, session=opened[key.ref]["id"]))
        account = self.assert_accounted()
        self.record_figure("SIGKILL during unpacking (3 kills, then a start)", account, recover_s=recover_s,
                           kills=len(self.STOPS))


class KillDuringSwitchOver(UpdateTest):
    def setUp(self):
        super().setUp()
        self.world.publish_agent(self.world.next_build, self.next_version)

    def temporaries(self, name):
        """The temporaries a writer of the file name makes beside it (".agent.Ab12Cd")."""
        return [p for p in self.world.install.iterdir() if re.fullmatch(r"\.%s\.[A-Za-z0-9]{6}" % re.escape(name), p.name)]

    def kill_switch_over_at(self, stop_at, what, on_disk):
        first = self.world.start_agent(stop_at="/agent.new " + stop_at)
        stopped = self.world.wait_stopped(timeout=OPEN_TIMEOUT)
        self.assertEqual(self.world.agent_exit(timeout=30), 0)  # it handed over to agent.new
        self.assertNotEqual(stopped, first.pid)
        self.assertEqual(w.proc_info(stopped)[0], str(self.world.install / "agent.new"))
        on_disk()
        os.kill(stopped, signal.SIGKILL)
        self.world.wait_pids(lambda: [p for p in [stopped] if w.alive(p)], present=False, timeout=30,
                             what="the killed agent.new")
        killed_at = time.monotonic()

        # The next start, as autostart would make it: the installed agent, whichever it is now.
        self.world.start_agent()
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT + 90)
        recover_s = time.monotonic() - killed_at
        holders = w.lock_holders()
        self.assertEqual(len(holders), 1)
        self.assertEqual(w.proc_info(holders[0])[0], str(self.world.installed_agent))
        self.assertEqual(w.agent_version(self.world.installed_agent), self.next_version)
        self.assertTrue(filecmp.cmp(self.world.installed_agent, self.world.next_build, shallow=False))
        self.assertTrue(filecmp.cmp(self.world.install / "agent.old", self.world.current_build, shallow=False))
        for gone in ("agent.new", "agent.refused"):
            self.assertFalse((self.world.install / gone).exists(), gone)
        self.assertEqual(self.temporaries("agent") + self.temporaries("agent.old"), [])
        for key in self.world.keys:
            self.assertEqual(opened[key.ref]["version"], self.next_version)
            self.world.wait_sign_results(self.sign_and_wait(key, 2, session=opened[key.ref]["id"]))
        account = self.assert_accounted()
        self.record_figure("SIGKILL during the switch-over: %s" % what, account, recover_s=recover_s)

    def test_killed_while_the_old_executable_is_kept_aside(self):
        def on_disk():
            # The copy of the running version is written, not yet named agent.old.
            self.assertFalse((self.world.install / "agent.old").exists())
            (kept,) = self.temporaries("agent.old")
            self.assertTrue(filecmp.cmp(kept, self.world.current_build, shallow=False))
            self.assertTrue(filecmp.cmp(self.world.installed_agent, self.world.current_build, shallow=False))

        self.kill_switch_over_at("rename /agent.old", "the old executable being kept aside", on_disk)

    def test_killed_between_keeping_the_old_executable_and_replacing_it(self):
        def on_disk():
            self.assertTrue(filecmp.cmp(self.world.install / "agent.old", self.world.current_build, shallow=False))
            self.assertTrue(filecmp.cmp(self.world.installed_agent, self.world.current_build, shallow=False))
            (written,) = self.temporaries("agent")
            self.assertTrue(filecmp.cmp(written, self.world.next_build, shallow=False))

        self.kill_switch_over_at("rename /agent", "agent.old made, agent not yet replaced", on_disk)


if __name__ == "__main__":
    unittest.main()
