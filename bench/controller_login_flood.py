#!/usr/bin/env python3
"""Password guessing against the controller door from many addresses, with the real client.

Starts `quorvex "pass admin secret" "aport P" - !` in a fresh directory, then for FLOOD_S seconds:
  - GUESSERS threads each connect from a new source address (127.0.1.1 .. 127.0.8.250, 2,000 of
    them in turn), send a wrong login and wait for the door to close the connection;
  - SILENT threads open connections from rotating addresses and leave them silent;
  - the owner logs in from 127.0.0.1 with the right password OWNER_TRIES times, one after the other,
    and must get an answer within 30 s each time.
Reports the failed password checks the client counted (its console lines, which give the count),
the console lines about failed logins printed while the flood ran (the owner's own listing is not
counted), and the owner's logins. The reference in the same
run is the guessers' own attempt rate: what the door would have checked without its bound.

usage: bench/controller_login_flood.py path/to/quorvex [flood seconds]
"""
import os
import re
import struct
import sys
import threading
import time

from loopback_client import connect_from, frame, free_port, start_client

GUESSERS = 8
SILENT = 4
OWNER_TRIES = 5
FLOOD_S = float(sys.argv[2]) if len(sys.argv) > 2 else 15.0


def wire_str(text):
    data = text.encode()
    return struct.pack("<H", len(data)) + data


def login(name, password):
    return frame(100, wire_str(name) + wire_str(password))


def address(n):
    n %= 2000
    return "127.0.%d.%d" % (1 + n // 250, 1 + n % 250)


def main():
    binary = os.path.abspath(sys.argv[1])
    port = free_port()
    client, work, out = start_client(binary, ["pass admin secret", "aport %d" % port, "-", "!"],
                                     port, "qvx-flood-")
    time.sleep(1.0)  # the probe's silent connection times out of the door's count

    stop = threading.Event()
    attempts = [0]
    lock = threading.Lock()
    counter = [0]

    def next_address():
        with lock:
            counter[0] += 1
            return address(counter[0])

    def guesser():
        while not stop.is_set():
            try:
                s = connect_from(next_address(), port, timeout=2.0)
                s.sendall(login("admin", "guess"))
                with lock:
                    attempts[0] += 1
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
                s.close()
            except OSError:
                time.sleep(0.01)

    def silent():
        held = []
        while not stop.is_set():
            try:
                held.append(connect_from(next_address(), port, timeout=2.0))
            except OSError:
                pass
            if len(held) > 40:
                held.pop(0).close()
            time.sleep(0.02)
        for s in held:
            s.close()

    def failure_lines():
        text = open(os.path.join(work, "console.txt"), "rb").read()
        return text.count(b"Invalid name and pass")

    lines_before = failure_lines()
    threads = [threading.Thread(target=guesser) for _ in range(GUESSERS)]
    threads += [threading.Thread(target=silent) for _ in range(SILENT)]
    start = time.time()
    for t in threads:
        t.start()

    owner = []
    time.sleep(1.0)
    for _ in range(OWNER_TRIES):
        began = time.time()
        got = False
        try:
            s = connect_from("127.0.0.1", port, timeout=30.0)
            # A logged-in controller is answered when it asks: the option listing.
            s.sendall(login("admin", "secret") + frame(102, wire_str("vo")))
            got = len(s.recv(4096)) > 0
            s.close()
        except OSError:
            pass
        owner.append((got, time.time() - began))
        time.sleep(0.5)
    while time.time() - start < FLOOD_S:
        time.sleep(0.1)
    stop.set()
    for t in threads:
        t.join()
    flood_s = time.time() - start
    lines_during = failure_lines() - lines_before
    time.sleep(11.0)  # the door tells the counted failures once it is quiet
    client.terminate()
    client.wait(timeout=30)
    out.close()
    text = open(os.path.join(work, "console.txt"), "rb").read().decode(errors="replace")
    failed = text.count("Invalid name and pass\n")
    failed += sum(int(m) for m in re.findall(r"Invalid name and pass: (\d+) more failed", text))
    print("flood: %d guessing threads and %d silent ones over %.1f s, 2,000 source addresses"
          % (GUESSERS, SILENT, flood_s))
    print("reference (guesses sent, what an unbounded door would check): %d (%.1f a second)"
          % (attempts[0], attempts[0] / flood_s))
    print("failed password checks by the client: %d (%.2f a second)" % (failed, failed / flood_s))
    print("console lines about failed logins while the flood ran: %d" % lines_during)
    print("owner's logins answered: %d of %d, seconds each: %s"
          % (sum(1 for g, _ in owner if g), len(owner),
             " ".join("%.2f" % d for _, d in owner)))


if __name__ == "__main__":
    main()
