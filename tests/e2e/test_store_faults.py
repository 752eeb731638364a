"""The download store spoils the component packages: one cut off halfway, one of the right length with
every byte wrong, one of a wrong length. Each run of the agent that meets one ends with a clear
error, and the next run, started by the agent itself after its pause, downloads the package whole:
the packages are unpacked as published and the sessions open."""
import io
import time
import unittest
import zipfile

from world_test import OPEN_TIMEOUT, WorldTest, w

# The supervisor's pause after each failed run is 10 s; three failed runs come before the good one.
REPAIR_TIMEOUT = OPEN_TIMEOUT + 60


class PackageFaults(WorldTest):
    policy = staticmethod(w.auto_sign_policy)
    start_agent = False

    def assert_unpacked_as_published(self, path):
        """The package's folder holds exactly the archive's files, byte for byte, and nothing of an
        unpacking is left beside it."""
        folder = path.split("/")[2]
        with zipfile.ZipFile(io.BytesIO((self.world.store_root / path[1:]).read_bytes())) as z:
            published = {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}
        root = self.world.install / folder
        installed = {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}
        self.assertEqual(sorted(installed), sorted(published), folder)
        for name, data in published.items():
            self.assertEqual(installed[name], data, "%s/%s" % (folder, name))
        leftovers = [p.name for p in self.world.install.iterdir() if p.name.startswith("." + folder + ".")]
        self.assertEqual(leftovers, [], folder)

    def test_each_spoilt_package_fails_one_run_and_the_next_run_repairs_it(self):
        self.world.install_agent()
        paths = self.world.package_paths()
        # Package path, how the store spoils its first answer, what the agent's log says of it.
        table = [
            (paths[0], "cut", "transfer closed with"),
            (paths[1], "garbage", "archive SHA-256 mismatch"),
            (paths[2], "long", "archive SHA-256 mismatch"),
        ]
        for path, mode, _ in table:
            self.world.store_fault(path, mode)
        start = time.monotonic()
        self.world.start_agent()
        opened = self.world.wait_sessions_open(timeout=REPAIR_TIMEOUT)
        recover_s = time.monotonic() - start

        requests = self.world.store_requests()
        log = self.world.read_log("agent")
        for path, mode, said in table:
            with self.subTest(path=path, mode=mode):
                # Once spoilt, once whole, and then left alone.
                self.assertEqual([r for r in requests if r.startswith(path)], ["%s [%s]" % (path, mode), path])
                folder = path.split("/")[2]
                said_lines = [line for line in log.splitlines() if said in line and folder in line]
                self.assertTrue(said_lines, "%s: no %r in %s" % (path, said, self.world.log_path("agent")))
                self.assert_unpacked_as_published(path)
        # One failed run per fault, each followed by the supervisor's pause.
        self.assertGreaterEqual(recover_s, 3 * 10)
        self.assertTrue(self.world.peers["agent"].running())
        self.assertEqual(len(self.world.crypto_service_pids()), 1)
        self.assertEqual(len(self.world.ui_pids()), 1)

        for key in self.world.keys:
            self.world.wait_sign_results(self.sign_and_wait(key, 3, session=opened[key.ref]["id"]))
        account = self.assert_accounted()
        self.record_figure("store: packages cut off, garbled and too long, repaired by the next runs", account,
                           recover_s=recover_s, failed_runs=len(table))


if __name__ == "__main__":
    unittest.main()
