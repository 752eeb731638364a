"""Hostile input on the running agent's doors: a flood of connections that never finish their
WebSocket handshake, web origins, a foreign Host and malformed frames on the UI port; garbage
frames and unknown message types from the signing server on one key's session. Each gets its
clear error in the agent's log, the agent stays up, the other key's session goes on signing, and
the UI application is served again afterwards."""
import os
import socket
import struct
import time
import unittest

from world_test import OPEN_TIMEOUT, WorldTest, w

FLOOD = 300  # connections that never finish their handshake, well above the agent's cap
CAP = 16  # the agent's cap on unfinished handshakes
UPGRADE = ("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
CUT = "upgrade error: handshake cut short"


def varint(n):
    out = b""
    while True:
        out += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
        n >>= 7
        if not n:
            return out


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def envelope(type_url):
    """A UI envelope whose payload names type_url and carries nothing."""
    return field(1, field(1, type_url.encode()))


def frame(first_byte, payload, mask=b"\x01\x02\x03\x04"):
    """A client frame: masked unless mask is None."""
    n = len(payload)
    head = bytes([first_byte])
    bit = 0x80 if mask is not None else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if mask is None:
        return head + payload
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_until_closed(s, limit=10):
    """Everything the agent sends until it closes the connection (a reset counts as a close)."""
    s.settimeout(limit)
    data = b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    raise AssertionError("the agent kept the connection open for %ds" % limit)


class HostileDoors(WorldTest):
    ui_by_hand = True  # the test stops and starts its own reference client around the UI probes

    def upgrade(self, headers):
        """A raw handshake with these headers after the upgrade ones; (socket, status line)."""
        s = socket.create_connection(("127.0.0.1", self.world.ui_port), timeout=10)
        s.sendall((UPGRADE + headers + "\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        return s, answer.split(b"\r\n", 1)[0].decode()

    def agent_fds(self):
        return sum(len(os.listdir("/proc/%d/fd" % pid)) for pid in self.world.agent_pids())

    def test_hostile_input_on_the_ui_port_and_a_server_session_leaves_the_rest_working(self):
        victim, bystander = self.world.keys
        policy = w.auto_sign_policy(self.world.keys)
        client = self.world.start_ui_client(policy)
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        for key in self.world.keys:
            self.world.sign(key, count=3, session=opened[key.ref]["id"])
            self.world.wait_counter(opened[key.ref]["id"], "verified", 4)
        port = self.world.ui_port
        host = "Host: 127.0.0.1:%d\r\n" % port

        # ---- the UI port ----
        # A flood of connections that never finish their handshake: half say nothing, half start a
        # request and stop. The agent holds at most its cap of them and cuts the oldest short.
        fds_before = self.agent_fds()
        flood = []
        started = time.monotonic()
        try:
            for i in range(FLOOD):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                if i % 2:
                    s.sendall(UPGRADE.encode())
                flood.append(s)
            self.world.wait_log("agent", CUT, count=FLOOD - CAP, timeout=30)
            flood_s = time.monotonic() - started
            extra_fds = self.agent_fds() - fds_before
            self.assertLessEqual(extra_fds, CAP + 4, "descriptors the agent holds for the flood")

            # In the midst of the flood: a web page's origin, an extension's, a foreign Host.
            for headers, refusal in [
                (host + "Origin: https://evil.example\r\n", 'Origin "https://evil.example" belongs to a web page'),
                (host + "Origin: chrome-extension://abcdef\r\n",
                 'Origin "chrome-extension://abcdef" belongs to a browser extension'),
                ("Host: evil.example:%d\r\n" % port, 'Host "evil.example:%d" is not 127.0.0.1' % port),
            ]:
                s, status = self.upgrade(headers)
                s.close()
                self.assertEqual(status, "HTTP/1.1 403 Forbidden", headers)
                self.world.wait_log("agent", refusal)
        finally:
            for s in flood:
                s.close()

        # Malformed frames from a client that passed the check: the UI application steps aside,
        # and each hostile client in its place is closed with the protocol's or the codec's error.
        ui_closes = self.world.read_log("agent").count("Closed UI session by:")
        self.world.kill(client.pid, 15)
        self.world.wait_log("agent", "Closed UI session by:", count=ui_closes + 1)
        hostile = [
            (frame(0x82, b"hello", mask=None), "The WebSocket frame was unmasked"),
            (frame(0x83, b"x"), "The WebSocket frame contained an illegal opcode"),
            (bytes([0x82, 0xFF]) + struct.pack("!Q", 64 << 20) + b"\x01\x02\x03\x04",
             "The WebSocket message exceeded the locally configured limit"),
            (frame(0x82, b"\xff\xff\xff"), "proto: cannot parse invalid wire-format data"),
            (frame(0x82, envelope("type.googleapis.com/evil.Unknown")),
             "unknown message type: type.googleapis.com/evil.Unknown"),
        ]
        for data, what in hostile:
            s, status = self.upgrade(host)
            self.assertEqual(status, "HTTP/1.1 101 Switching Protocols", what)
            s.sendall(data)
            read_until_closed(s)
            s.close()
            self.world.wait_log("agent", "Closed UI session by:" + what)

        # The UI application comes back and is served: it sees both keys' sessions open and signs.
        states = self.world.read_log("agent-ui").count("; session open")
        client = self.world.start_ui_client(policy)
        self.world.wait_log("agent-ui", "; session open", count=states + 2)
        self.sign_and_wait(bystander, 3)

        # ---- the server link ----
        # A text frame is passed over; the session goes on.
        victim_session = self.world.session_of(victim)["id"]
        self.world.sim("raw", session=victim_session, hex="0a", text=True)
        self.world.sign(victim, count=1, session=victim_session)
        self.world.wait_counter(victim_session, "verified", 5)
        # Garbage bytes close the victim's session; the bystander's goes on signing.
        self.world.sim("raw", session=victim_session, hex="ffffff")
        self.world.wait_state("closed", session=victim_session)
        self.world.wait_log("agent", "Closed server session by:proto: cannot parse invalid wire-format data")
        self.sign_and_wait(bystander, 5)

        # The key comes back with a new session, which a message of an unknown type closes.
        self.world.unplug(victim)
        client.send("refresh")
        self.world.wait_log("agent-ui", "<- KeyDisconnectedEvent")
        self.world.plug(victim)
        client.send("refresh")
        back = self.world.wait_sessions_open([victim], timeout=OPEN_TIMEOUT,
                                             newer_than=victim_session)[victim.ref]["id"]
        self.world.sim("send", session=back, type="AccessRefused", fields={"client_id": "x"},
                       type_url="type.googleapis.com/evil.Unknown")
        self.world.wait_state("closed", session=back)
        self.world.wait_log("agent", "Closed server session by:unknown message type: type.googleapis.com/evil.Unknown")
        self.sign_and_wait(bystander, 5)

        self.assertEqual(len(self.world.agent_pids()), 1, "the agent stays up")
        account = self.assert_accounted()
        self.record_figure("hostile input: UI port flood, origins, host, malformed frames; server garbage and "
                           "unknown types", account, flood=FLOOD, flood_s=round(flood_s, 2), agent_extra_fds=extra_fds,
                           cut_short=self.world.read_log("agent").count(CUT))


if __name__ == "__main__":
    unittest.main()
