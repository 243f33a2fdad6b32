#!/usr/bin/env python3
"""Many hosts filling the peer door, and a clean hello from another host, with the real client.

Starts `quorvex "port P" !` in a fresh directory. Reference first: PROBES_BEFORE clean hellos from
127.0.2.1 to the idle client. Then, for each mode asked for, a flood from HOSTS addresses
(127.0.1.1 ..) that each hold all the connections they can (8 each, reopened at once as the client
closes them):
  silent   connections that never greet (the client closes them after its greeting time);
  greeted  connections that greet, read the answer and then stay silent;
  mixed    half the hosts of each kind.
Once the door is full the flood holds it for WARMUP_S seconds, then PROBES clean hellos come from
127.0.2.1, one every 1.5 s, each on a new connection; a hello counts as answered when the client's
hello answer (0x4C) arrives within 2 s. Reports the answered count, the latency min/median/max (next to the
reference), the flood's open connections and connects, and the client's open files
(/proc/<pid>/fd) idle, at most during the flood and at its end.

usage: bench/peer_door_flood.py path/to/quorvex [silent|greeted|mixed ...]
"""
import os
import random
import select
import statistics
import sys
import threading
import time

from loopback_client import (connect_from, free_port, hello, hello_answered_s, read_answer,
                             start_client, stop_client)

HOSTS = 45
PER_HOST = 8
PROBES = 20
PROBES_BEFORE = 5
PROBE_EVERY_S = 1.5
ANSWER_S = 2.0
WARMUP_S = 12.0
PROBE_FROM = "127.0.2.1"


def probe(port, user_port):
    """Seconds until the hello was answered, or None."""
    return hello_answered_s(PROBE_FROM, port, user_port, ANSWER_S)


def open_files(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


class Host(threading.Thread):
    """One flooding address holding all the connections it can."""

    def __init__(self, source, port, greets, stop):
        super().__init__(daemon=True)
        self.source, self.port, self.greets, self.stop = source, port, greets, stop
        self.held = []
        # Every connect the client's kernel took, whatever the client did with it then.
        self.connects = 0

    def fill(self):
        while len(self.held) < PER_HOST and not self.stop.is_set():
            try:
                s = connect_from(self.source, self.port, 2.0)
                self.connects += 1
                if self.greets:
                    s.sendall(hello(self.source, 7000 + self.connects % 50000))
                    if not read_answer(s, time.time() + 2.0):
                        s.close()
                        return
                s.setblocking(False)
                self.held.append(s)
            except OSError:
                return

    def run(self):
        while not self.stop.is_set():
            self.fill()
            if not self.held:
                time.sleep(0.005)
                continue
            readable, _, _ = select.select(self.held, [], [], 0.05)
            for s in readable:
                try:
                    gone = not s.recv(4096)
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    self.held.remove(s)
                    s.close()
        for s in self.held:
            s.close()


def run_mode(binary, mode):
    port = free_port()
    client, _, out = start_client(binary, ["port %d" % port, "!"], port, "qvx-door-")
    time.sleep(0.5)
    user_port = [9000]

    def next_probe():
        user_port[0] += 1
        return probe(port, user_port[0])

    before = [next_probe() for _ in range(PROBES_BEFORE)]
    files_idle = open_files(client.pid)

    stop = threading.Event()
    hosts = []
    for i in range(HOSTS):
        greets = mode == "greeted" or (mode == "mixed" and i % 2 == 1)
        hosts.append(Host("127.0.1.%d" % (i + 1), port, greets, stop))
    files_max = [files_idle]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            files_max[0] = max(files_max[0], open_files(client.pid))
            time.sleep(0.2)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    start = time.time()
    for h in hosts:
        h.start()
    # Full: the flood holds as many as it did a second ago, and no fewer than the door's 120.
    full_at = None
    last = -1
    while time.time() - start < 30:
        time.sleep(1.0)
        held = sum(len(h.held) for h in hosts)
        if held >= 100 and held <= last + 2:
            full_at = time.time() - start
            break
        last = held
    time.sleep(WARMUP_S)
    connects_before_probes = sum(h.connects for h in hosts)
    probes_start = time.time()
    latencies = []
    held_at_probes = []
    for _ in range(PROBES):
        t = time.time()
        held_at_probes.append(sum(len(h.held) for h in hosts))
        latencies.append(next_probe())
        time.sleep(max(0.0, PROBE_EVERY_S - (time.time() - t)))
    probes_s = time.time() - probes_start
    reconnects = sum(h.connects for h in hosts) - connects_before_probes
    files_end = open_files(client.pid)
    stop.set()
    for h in hosts:
        h.join()
    sampling.set()
    sampler.join()
    stop_client(client, out)

    def figures(values):
        got = [v for v in values if v is not None]
        if not got:
            return "none answered"
        return "answered %d of %d, latency ms min %.1f median %.1f max %.1f" % (
            len(got), len(values), 1000 * min(got), 1000 * statistics.median(got),
            1000 * max(got))

    print("mode %s: %d hosts x %d connections, door full after %s s, then held %.0f s"
          % (mode, HOSTS, PER_HOST, "%.1f" % full_at if full_at is not None else "(never)",
             WARMUP_S))
    print("  reference, idle client: %s" % figures(before))
    print("  under the flood:        %s" % figures(latencies))
    # A connection the client refused counts as open here until the flood reads its end.
    print("  flood's connections open at each probe: min %d max %d; its connects during the"
          " probes: %d (%.0f a second)" % (min(held_at_probes), max(held_at_probes), reconnects,
                                           reconnects / probes_s))
    print("  client's open files: idle %d, at most %d, at the end of the flood %d"
          % (files_idle, files_max[0], files_end))


def main():
    binary = os.path.abspath(sys.argv[1])
    modes = sys.argv[2:] or ["silent", "greeted", "mixed"]
    random.seed()
    for mode in modes:
        run_mode(binary, mode)


if __name__ == "__main__":
    main()
