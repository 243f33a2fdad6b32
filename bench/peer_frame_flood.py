#!/usr/bin/env python3
"""Greeted peers that each send most of a large frame and never finish it, with the real client.

Starts `quorvex "port P" !` in a fresh directory. Reference first: PROBES_BEFORE clean hellos from
127.0.2.1 to the idle client. Then a flood shape: HOSTS addresses (127.0.3.1 ..) with CONNS
connections each; every connection greets, reads the answer, then declares a frame of FRAME bytes
with the opcode asked for and sends all of it but its last byte, as fast as the client takes it.
While the flood sends, and for HOLD_S seconds after, a clean hello comes from 127.0.2.1 every
PROBE_EVERY_S seconds on a new connection (answered: the client's 0x4C within ANSWER_S), and the
client's resident size (VmRSS) is sampled every 50 ms. Reports the resident size idle, at its
peak and at the end, the seconds the flood took to send (or to be closed), how many of its
connections the client closed, and the hello latencies min/median/max next to the reference.

usage: bench/peer_frame_flood.py path/to/quorvex [shape ...]
  shape: HOSTSxCONNS:OPCODE, e.g. 3x8:46 (24 connections, data blocks) or 15x8:60 (120, file
  lists); default: 3x8:46 3x8:60 15x8:46 15x8:60
"""
import os
import select
import statistics
import struct
import sys
import threading
import time

from loopback_client import (connect_from, free_port, hello, hello_answered_s, read_answer,
                             resident_kb, start_client, stop_client)

FRAME = 15_900_000
PROBES_BEFORE = 5
PROBE_EVERY_S = 0.25
ANSWER_S = 2.0
HOLD_S = 5.0
SEND_LIMIT_S = 60.0
PROBE_FROM = "127.0.2.1"




def probe(port, user_port):
    """Seconds until the hello was answered, or None."""
    return hello_answered_s(PROBE_FROM, port, user_port, ANSWER_S)


class Host(threading.Thread):
    """One address: greets on each of its connections, then sends all but the last byte of a
    large frame on all of them."""

    def __init__(self, source, port, conns, opcode, user_base):
        super().__init__(daemon=True)
        self.source, self.port, self.conns, self.opcode = source, port, conns, opcode
        self.user_base = user_base
        self.greeted = 0
        self.gone = set()
        self.sent = 0
        self.socks = []

    def run(self):
        for i in range(self.conns):
            try:
                s = connect_from(self.source, self.port, 2.0)
                s.sendall(hello(self.source, self.user_base + i))
                if not read_answer(s, time.time() + 2.0):
                    s.close()
                    continue
            except OSError:
                continue
            self.greeted += 1
            self.socks.append(s)
        head = b"\xE3" + struct.pack("<I", FRAME) + bytes([self.opcode])
        chunk = b"\x00" * (256 * 1024)
        left = {}
        for s in self.socks:
            try:
                s.sendall(head)
                s.setblocking(False)
                left[s] = FRAME - 2  # the opcode went with the header; the last byte never goes
            except OSError:
                self.gone.add(s)
        deadline = time.time() + SEND_LIMIT_S
        while left and time.time() < deadline:
            _, writable, broken = select.select([], list(left), list(left), 0.1)
            for s in set(writable) | set(broken):
                if s not in left:
                    continue
                try:
                    n = s.send(chunk[:min(len(chunk), left[s])])
                    self.sent += n
                    left[s] -= n
                    if left[s] == 0:
                        del left[s]
                except BlockingIOError:
                    pass
                except OSError:
                    del left[s]
                    self.gone.add(s)

    def finish(self):
        """Counts the connections the client closed since, then closes them all."""
        for s in self.socks:
            try:
                s.setblocking(False)
                while True:
                    data = s.recv(65536)
                    if not data:
                        self.gone.add(s)
                        break
            except BlockingIOError:
                pass
            except OSError:
                self.gone.add(s)
            s.close()

    def closed(self):
        return len(self.gone)


def figures(values):
    got = [v for v in values if v is not None]
    if not got:
        return "none answered of %d" % len(values)
    return "answered %d of %d, latency ms min %.1f median %.1f max %.1f" % (
        len(got), len(values), 1000 * min(got), 1000 * statistics.median(got), 1000 * max(got))


def run_shape(binary, shape):
    counts, opcode = shape.split(":")
    hosts_n, conns = (int(v) for v in counts.split("x"))
    opcode = int(opcode, 16)
    # A start that finds its port taken after all is tried again on another.
    for _ in range(3):
        port = free_port()
        client, _, out = start_client(binary, ["port %d" % port, "!"], port, "qvx-frames-")
        time.sleep(0.5)
        if probe(port, 8999) is not None:
            break
        client.terminate()
        client.wait(timeout=30)
        out.close()
    user_port = [9000]

    def next_probe():
        user_port[0] += 1
        return probe(port, user_port[0])

    before = [next_probe() for _ in range(PROBES_BEFORE)]
    idle = resident_kb(client.pid) / 1024.0
    peak = [idle]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], resident_kb(client.pid) / 1024.0)
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    hosts = [Host("127.0.3.%d" % (i + 1), port, conns, opcode, 20000 + 100 * i)
             for i in range(hosts_n)]
    start = time.time()
    for h in hosts:
        h.start()
    latencies = []
    while any(h.is_alive() for h in hosts):
        t = time.time()
        latencies.append(next_probe())
        time.sleep(max(0.0, PROBE_EVERY_S - (time.time() - t)))
    send_s = time.time() - start
    hold_end = time.time() + HOLD_S
    while time.time() < hold_end:
        t = time.time()
        latencies.append(next_probe())
        time.sleep(max(0.0, PROBE_EVERY_S - (time.time() - t)))
    end = resident_kb(client.pid) / 1024.0
    for h in hosts:
        h.finish()
    sampling.set()
    sampler.join()
    stop_client(client, out)
    greeted = sum(h.greeted for h in hosts)
    print("shape %s: %d hosts x %d connections, frames of %d bytes with opcode 0x%02X, all but the"
          " last byte sent" % (shape, hosts_n, conns, FRAME, opcode))
    print("  greeted %d; flood sent %.1f MB in %.1f s; connections closed by the client %d"
          % (greeted, sum(h.sent for h in hosts) / 1e6, send_s, sum(h.closed() for h in hosts)))
    print("  resident MiB: idle %.1f, peak %.1f, %.0f s after the flood %.1f"
          % (idle, peak[0], HOLD_S, end))
    print("  reference, idle client: %s" % figures(before))
    print("  during and after the flood: %s" % figures(latencies))
    sys.stdout.flush()


def main():
    binary = os.path.abspath(sys.argv[1])
    shapes = sys.argv[2:] or ["3x8:46", "3x8:60", "15x8:46", "15x8:60"]
    for shape in shapes:
        run_shape(binary, shape)


if __name__ == "__main__":
    main()
