#!/usr/bin/env python3
"""An index server that floods a download with sources, and clean hellos timed meanwhile.

Starts `quorvex "port P" "n 127.0.0.1 S" "c 1" "dllink ..." !` in a fresh directory, with a small
index server of this script's own at S (TCP only: it answers the login with a client ID and
records what the client sends). Once the client asks the server for the download's sources
(0x19), so the download looks for them, the server sends FRAMES frames of 0x42, each naming 255
users at loopback addresses where nothing listens (127.a.b.c, port 9; 153,000 users by default),
as fast as the client reads them, then a server message (0x38) that the console prints when the
frames before it were read. With ROUNDS above 1 the server sends that many such floods one after
the other (each naming new users), so that the client reads for longer while the hellos come.

A prober greets the client's peer door from 127.0.2.1 to 127.0.2.50 in turn, each hello on a new
connection, one every PROBE_EVERY_S seconds, from before the flood until HOLD_S seconds after its
last frame was read; a hello counts as answered when the client's answer (0x4C) arrives within
2 s. Reports the hello answer times (min / median / max, and the worst one) before the flood and
from the first frame until the end, the unanswered hellos, the time the client took to read the
flood, and its resident size (VmRSS) before the flood, at most during it and at the end.

usage: bench/source_flood.py path/to/quorvex [frames] [rounds]
"""
import os
import socket
import statistics
import struct
import sys
import threading
import time

from loopback_client import (connect_from, frame, free_port, hello, read_answer, resident_kb,
                             start_client, stop_client)

FRAMES = 600
PROBE_EVERY_S = 0.05
ANSWER_S = 2.0
HOLD_S = 10.0
FILE_HASH = bytes(range(0x30, 0x40))




class IndexServer(threading.Thread):
    """One client connection: reads its packets, answers the login, notes 0x19 for the hash."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.asked = threading.Event()
        self.conn = None
        self.connected = threading.Event()

    def run(self):
        self.conn, _ = self.listener.accept()
        self.connected.set()
        data = b""
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            data += chunk
            while len(data) >= 6:
                length = struct.unpack("<I", data[1:5])[0]
                if len(data) < 5 + length:
                    break
                opcode, body = data[5], data[6:5 + length]
                data = data[5 + length:]
                if opcode == 0x01:
                    self.conn.sendall(frame(0x40, struct.pack("<I", 0x0100007F)))
                elif opcode == 0x19 and body[:16] == FILE_HASH:
                    self.asked.set()

    def flood(self, frames):
        # 127.a.b.c from 127.0.1.1 on, port 9.
        for f in range(frames):
            entries = b""
            for n in range(f * 255, (f + 1) * 255):
                entries += struct.pack("<IH", 0x7F | ((0x010100 + n) << 8), 9)
            self.conn.sendall(frame(0x42, FILE_HASH + bytes([255]) + entries))
        text = b"sources read"
        self.conn.sendall(frame(0x38, struct.pack("<H", len(text)) + text))


class Prober(threading.Thread):
    def __init__(self, port, pid):
        super().__init__(daemon=True)
        self.port, self.pid = port, pid
        self.results = []  # (time sent, seconds to the answer or None)
        self.stop = threading.Event()
        self.rss_max = 0

    def run(self):
        n = 0
        while not self.stop.is_set():
            began = time.time()
            source = "127.0.2.%d" % (n % 50 + 1)
            n += 1
            latency = None
            try:
                s = connect_from(source, self.port, ANSWER_S)
                s.sendall(hello(source, 9000 + n % 50000))
                if read_answer(s, began + ANSWER_S):
                    latency = time.time() - began
                s.close()
            except OSError:
                pass
            self.results.append((began, latency))
            self.rss_max = max(self.rss_max, resident_kb(self.pid))
            time.sleep(max(0.0, PROBE_EVERY_S - (time.time() - began)))


def figures(values):
    got = [v for v in values if v is not None]
    if not got:
        return "none answered of %d" % len(values)
    return "%d hellos, %d unanswered, answer ms min %.1f median %.1f max %.1f" % (
        len(values), len(values) - len(got), 1000 * min(got), 1000 * statistics.median(got),
        1000 * max(got))


def main():
    binary = os.path.abspath(sys.argv[1])
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else FRAMES
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    server = IndexServer()
    server.start()
    port = free_port()
    link = "dllink qvx4://|file|flooded.bin|50000000|%s|" % FILE_HASH.hex()
    client, work, out = start_client(
        binary, ["port %d" % port, "n 127.0.0.1 %d" % server.port, "c 1", link, "!"], port,
        "qvx-sources-")
    try:
        if not server.asked.wait(60):
            print("the client never asked for the download's sources")
            return
        prober = Prober(port, client.pid)
        prober.start()
        time.sleep(3.0)
        rss_before = resident_kb(client.pid)
        prober.rss_max = rss_before
        flood_began = time.time()
        server.flood(frames * rounds)
        sent_s = time.time() - flood_began
        console = os.path.join(work, "console.txt")
        read_s = None
        while time.time() - flood_began < 1800:
            with open(console, "rb") as f:
                if b"sources read" in f.read():
                    read_s = time.time() - flood_began
                    break
            time.sleep(0.05)
        time.sleep(HOLD_S)
        prober.stop.set()
        prober.join()
        rss_after = resident_kb(client.pid)
    finally:
        stop_client(client, out)

    before = [l for t, l in prober.results if t < flood_began]
    during = [l for t, l in prober.results if t >= flood_began]
    print("%s: %d x %d frames of 255 sources (%d), sent in %.1f s, read in %s s" % (
        os.path.basename(binary), rounds, frames, rounds * frames * 255, sent_s,
        "%.1f" % read_s if read_s is not None else "(never)"))
    print("  hellos before the flood:              %s" % figures(before))
    print("  hellos from its first frame to %.0f s after it was read: %s" % (HOLD_S,
                                                                            figures(during)))
    slow = [(t - flood_began, l) for t, l in prober.results if t >= flood_began and
            (l is None or l > 0.1)]
    if slow:
        print("  answers slower than 100 ms (or none): %d, from %.0f s to %.0f s into the flood" % (
            len(slow), slow[0][0], slow[-1][0]))
    print("  resident size: %d KB before, at most %d KB, %d KB at the end (%+d KB)" % (
        rss_before, prober.rss_max, rss_after, rss_after - rss_before))


if __name__ == "__main__":
    main()
