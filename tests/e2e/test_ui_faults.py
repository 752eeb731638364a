"""The UI link under faults: a storm of UI clients connecting and leaving, and a UI client that stops
reading. The agent keeps its tables through both, the UI application gets the full state, and sign
requests go on, each answered once."""
import asyncio
import base64
import collections
import contextlib
import os
import re
import socket
import threading
import time
import unittest

import websockets

from world_test import OPEN_TIMEOUT, WorldTest, w

CLOSED_LINE = "Closed UI session by:"


def sockets_of(pid):
    """How many sockets the process holds."""
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        with contextlib.suppress(OSError):
            count += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
    return count


async def _storm(port, count, seconds, parallel):
    """count WebSocket clients against the UI port, parallel at a time, each leaving in one of three
    ways: a close handshake at once, a close after the first message (the full state, or the
    agent's close), or a dropped connection with no close frame. Valid Host, no Origin. Ends early
    when seconds have passed. Returns the counts of what happened."""
    url = "ws://127.0.0.1:%d/" % port
    seen = collections.Counter()
    started = iter(range(count))
    deadline = time.monotonic() + seconds

    async def one(i):
        try:
            ws = await websockets.connect(url, open_timeout=10, close_timeout=5, compression=None, max_size=None)
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
            seen["not connected: %s" % type(e).__name__] += 1
            return
        seen["connected"] += 1
        try:
            if i % 3 == 1:
                try:
                    await asyncio.wait_for(ws.recv(), 5)
                    seen["got a message"] += 1
                except websockets.exceptions.ConnectionClosed:
                    seen["closed by the agent"] += 1
            if i % 3 == 2:
                ws.transport.abort()
            else:
                await ws.close()
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
            seen["failed: %s" % type(e).__name__] += 1

    async def worker():
        for i in started:
            if time.monotonic() >= deadline:
                return
            await one(i)

    await asyncio.gather(*(worker() for _ in range(parallel)))
    return seen


class Storm:
    """The storm run on a thread of its own, so that the test can sign meanwhile."""

    def __init__(self, port, count, seconds=120, parallel=4):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(port, count, seconds, parallel), daemon=True)
        self.thread.start()

    def _run(self, *args):
        try:
            self.result = asyncio.run(_storm(*args))
        except Exception as e:  # reported by join
            self.error = e

    def running(self):
        return self.thread.is_alive()

    def join(self, timeout=180):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise AssertionError("the storm did not end within %ds" % timeout)
        if self.error:
            raise self.error
        return self.result


class UiStorm(WorldTest):
    policy = staticmethod(w.auto_sign_policy)

    def sign_during(self, storm, opened, sent):
        """Rounds of plain requests on every key while the storm lasts, each round answered before
        the next; returns the number of rounds."""
        rounds = 0
        while storm.running() and rounds < 50:
            for key in self.world.keys:
                sent.extend(self.sign_and_wait(key, 2, session=opened[key.ref]["id"], counter="answers"))
            rounds += 1
        return rounds

    def ui_connected_with_state(self, connections_before):
        """True when the UI application has connected since connections_before connections were
        logged, got the full state, and its connection still stands."""
        lines = self.world.read_log("agent-ui").splitlines()
        starts = [i for i, line in enumerate(lines) if " connected to ws://" in line]
        if len(starts) <= connections_before or not self.world.ui_pids():
            return False
        after = lines[starts[-1]:]
        return any(line.endswith(" <- FullState") for line in after) and not any(line.endswith(" done")
                                                                                  for line in after)

    def test_a_storm_of_clients_leaves_the_ui_application_its_state_and_signing_goes_on(self):
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        self.world.wait_log("agent-ui", "<- FullState")
        agent = self.world.peers["agent"].pid
        (ui,) = self.world.ui_pids()
        sockets_before = sockets_of(agent)
        sent = []

        # While the UI application is connected: every client of the storm is one too many.
        closes = self.world.read_log("agent").count(CLOSED_LINE)
        storm = Storm(self.world.ui_port, count=240)
        rounds = self.sign_during(storm, opened, sent)
        seen = storm.join()
        self.assertEqual(seen["connected"], 240, seen)
        self.assertEqual(seen["got a message"], 0, seen)  # refused, never given the state
        self.assertGreater(rounds, 0)
        self.assertEqual(self.world.ui_pids(), [ui])
        self.assertEqual(len(self.ui_lines("<- FullState")), 1)  # never displaced
        # Each one closed, and logged, once; the refusal is its reason unless the client left first.
        log = self.world.wait_log("agent", CLOSED_LINE, count=closes + 240)
        self.assertEqual(log.count(CLOSED_LINE), closes + 240)
        self.assertGreater(log.count(CLOSED_LINE + "ILLEGAL_STATE: duplicate UI connection"), 0)

        # With no UI application: the clients of the storm are taken in turn, each given the
        # state, while the agent starts its UI application again.
        closes = self.world.read_log("agent").count(CLOSED_LINE)
        connections = len(self.ui_lines(" connected to ws://"))
        self.world.kill(ui)
        self.world.wait_log("agent", CLOSED_LINE, count=closes + 1)
        storm = Storm(self.world.ui_port, count=240)
        seen = storm.join()
        ended = time.monotonic()
        self.assertEqual(seen["connected"], 240, seen)
        self.assertGreater(seen["got a message"], 0, seen)

        # Then the UI application gets its full state, and automatic signing goes on.
        deadline = time.monotonic() + 60
        while not self.ui_connected_with_state(connections):
            self.assertLess(time.monotonic(), deadline, "the UI application has no full state after the storm")
            time.sleep(0.1)
        after = []
        for key in self.world.keys:
            after.extend(self.sign_and_wait(key, 3, session=opened[key.ref]["id"]))
        recover_s = time.monotonic() - ended
        self.world.wait_sign_results(sent + after)
        self.assertEqual(len(self.world.ui_pids()), 1)
        self.assertEqual(w.lock_holders(), [agent])
        # Nothing of the 480 connections is kept.
        deadline = time.monotonic() + 30
        while sockets_of(agent) > sockets_before + 2:
            self.assertLess(time.monotonic(), deadline, "the agent holds %d sockets, %d before the storm" % (
                sockets_of(agent), sockets_before))
            time.sleep(0.2)
        account = self.assert_accounted()
        self.assertEqual(len(account.verified), len(self.world.keys) + len(sent) + len(after))
        self.record_figure("UI link: 480 clients connecting and leaving in a storm", account, recover_s=recover_s,
                           clients=480)


def stalled_client(port):
    """A UI client that completes the WebSocket handshake and then never reads: its receive buffer is
    as small as the kernel allows, so that what the agent sends piles up at once."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = s.recv(1)  # one at a time: nothing after the answer's head is taken
        if not byte:
            raise AssertionError("the agent closed the connection during the handshake: %r" % head)
        head += byte
    if not head.startswith(b"HTTP/1.1 101"):
        raise AssertionError("no upgrade: %r" % head)
    return s


def full_state_requests(ui_log, nth):
    """The req_ids of the pending requests listed in the nth full state (0-based) the UI client logged."""
    lines = ui_log.splitlines()
    starts = [i for i, line in enumerate(lines) if line.endswith(" <- FullState")]
    listed = []
    for line in lines[starts[nth] + 1:]:
        if not line[9:].startswith("   "):  # after "HH:MM:SS ", the state's lines are indented
            break
        found = re.match(r"\d\d:\d\d:\d\d    \[\d+\] request ([^:]+): ", line)
        if found:
            listed.append(found.group(1))
    return listed


class UiStopsReading(WorldTest):
    policy = staticmethod(w.manual_policy)
    ui_by_hand = True  # the test runs each UI client itself

    PER_KEY = 12
    DESCRIPTION = 256 * 1024  # characters: 24 requests are some 6 MB to write to the UI

    def test_a_ui_that_stops_reading_is_closed_and_the_next_one_gets_every_pending_request(self):
        first = self.world.start_ui_client(w.manual_policy(self.world.keys))
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        # Each session's authentication has its outcome in the first client before it leaves.
        self.world.wait_log("agent-ui", "<- SignResult", count=len(self.world.keys))
        closes = self.world.read_log("agent").count(CLOSED_LINE)
        first.send("quit")
        first.proc.wait(30)
        self.world.wait_log("agent", CLOSED_LINE, count=closes + 1)

        stalled = stalled_client(self.world.ui_port)
        self.addCleanup(stalled.close)
        # Taken as the UI: the full state was written to it.
        self.world.wait_log("agent", "UI session write agent.FullState", count=2)
        sent = []
        for n, key in enumerate(self.world.keys):
            _, req_ids = self.world.sign(key, count=self.PER_KEY, session=opened[key.ref]["id"],
                                         description=chr(ord("a") + n) * self.DESCRIPTION)
            sent.extend(req_ids)
        # The 1 s write limit closes it; the agent goes on reading the server meanwhile.
        log = self.world.wait_log("agent", CLOSED_LINE + "websocket write: i/o timeout", timeout=60)
        closed_at = time.monotonic()
        self.assertEqual(log.count(CLOSED_LINE), closes + 2, "no other UI session closed")
        for req_id in sent:
            self.world.wait_log("agent", req_id)
        for key in self.world.keys:
            self.assertEqual(self.counters(opened[key.ref]["id"])["answers"], 1)  # nothing answered meanwhile

        # The next UI client is given every pending request and answers each.
        self.world.start_ui_client(w.manual_policy(self.world.keys))
        for key in self.world.keys:
            self.world.wait_counter(opened[key.ref]["id"], "verified", 1 + self.PER_KEY)
        recover_s = time.monotonic() - closed_at
        self.world.wait_sign_results(sent)
        self.assertEqual(sorted(full_state_requests(self.world.read_log("agent-ui"), 1)), sorted(sent))
        self.assertTrue(self.world.peers["agent"].running())
        account = self.assert_accounted()
        self.assertEqual(len(account.verified), len(self.world.keys) * (1 + self.PER_KEY))
        self.record_figure("UI link: a UI that stops reading, closed by the write limit", account,
                           recover_s=recover_s)


if __name__ == "__main__":
    unittest.main()
