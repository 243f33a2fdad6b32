#!/usr/bin/env python3
"""Kills the real client at random moments of the copy of a finished download into incoming.

The temp directory lives on /dev/shm (a symbolic link from the work directory) and the incoming
directory on the disk, so the finished file is copied across file systems. Each round puts a whole
data file temp/1.part of SIZE bytes and its progress record (no gaps, every part hash, the data
file's time) in place, starts the client, which completes the download at once, and SIGKILLs it
once a file in incoming holds a random number of bytes (one round in ten waits for the whole size:
the final sync or just after). Then it starts the client again, lets it finish, quits it, and
checks that incoming holds exactly one file, big.bin, byte-identical to the data, and that nothing
is left in temp.

The part hashes are MD4, which Python's hashlib lacks here: they come from
`openssl dgst -md4 -provider legacy -provider default`.

usage: bench/kill_during_incoming_copy.py path/to/quorvex [rounds] [size in bytes]
"""
import filecmp
import os
import random
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from loopback_client import md4

PART = 9728000
NAME = "big.bin"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
SIZE = int(sys.argv[3]) if len(sys.argv) > 3 else 200000000


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def text(s):
    b = s.encode()
    return struct.pack("<H", len(b)) + b


def pref_met(port):
    """An identity and an option record holding only doorPort, so the client opens its own door."""
    out = struct.pack("<IH", 0, port) + os.urandom(15) + b"\x01"
    out += struct.pack("<I", 1) + b"\x02" + text("\x01") + text("tester")
    out += struct.pack("<I", 1) + b"\x03" + text("doorPort") + struct.pack("<I", port)
    return out


def record(date, file_hash, part_hashes, size):
    out = b"\xE0" + struct.pack("<I", date) + file_hash
    hashes = part_hashes if len(part_hashes) > 1 else []
    out += struct.pack("<H", len(hashes)) + b"".join(hashes)
    out += struct.pack("<I", 2)
    out += b"\x02" + text("\x01") + text(NAME)
    out += b"\x03" + text("\x02") + struct.pack("<I", size)
    return out


def files_in(directory):
    out = {}
    for e in os.scandir(directory):
        try:
            out[e.name] = e.stat(follow_symlinks=False).st_size
        except FileNotFoundError:
            pass
    return out


def wait(predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def main():
    binary = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="qvx-kill-")
    shm = tempfile.mkdtemp(prefix="qvx-kill-", dir="/dev/shm")
    if os.stat(work).st_dev == os.stat(shm).st_dev:
        print("/dev/shm and", work, "share a file system")
        return 1
    temp = os.path.join(shm, "temp")
    incoming = os.path.join(work, "incoming")
    os.mkdir(temp)
    os.mkdir(incoming)
    os.symlink(temp, os.path.join(work, "temp"))
    with open(os.path.join(work, "pref.met"), "wb") as f:
        f.write(pref_met(free_port()))

    rng = random.Random(int(time.time()))
    data = rng.randbytes(SIZE)
    fixture = os.path.join(shm, "fixture.bin")
    with open(fixture, "wb") as f:
        f.write(data)
    parts = [md4(data[i * PART:(i + 1) * PART]) for i in range(SIZE // PART + 1)]
    file_hash = parts[0] if len(parts) == 1 else md4(b"".join(parts))
    del data
    date = int(time.time()) - 3600
    met = record(date, file_hash, parts, SIZE)

    good = 0
    at_kill = []
    for round_ in range(1, ROUNDS + 1):
        part = os.path.join(temp, "1.part")
        shutil.copyfile(fixture, part)
        os.utime(part, (date, date))
        with open(part + ".met", "wb") as f:
            f.write(met)
        threshold = SIZE if rng.random() < 0.1 else rng.randrange(1, SIZE)
        console = open(os.path.join(work, "console-%d.txt" % round_), "wb")
        client = subprocess.Popen([binary], cwd=work, stdin=subprocess.PIPE, stdout=console,
                                  stderr=subprocess.STDOUT)
        seen = {}
        deadline = time.time() + 120
        while time.time() < deadline:
            seen = files_in(incoming)
            if any(s >= threshold for s in seen.values()):
                break
        client.send_signal(signal.SIGKILL)
        client.wait()
        left = files_in(incoming)
        at_kill.append(max(seen.values(), default=0))

        client = subprocess.Popen([binary], cwd=work, stdin=subprocess.PIPE, stdout=console,
                                  stderr=subprocess.STDOUT)
        finished = wait(lambda: not os.path.exists(part + ".met") and not os.path.exists(part),
                        120)
        client.stdin.write(b"q\ny\n")
        client.stdin.flush()
        client.wait(timeout=60)
        console.close()
        after = files_in(incoming)
        whole = (finished and list(after) == [NAME] and after[NAME] == SIZE and
                 filecmp.cmp(os.path.join(incoming, NAME), fixture, shallow=False) and
                 not os.listdir(temp))
        good += whole
        print("round %2d: killed at %s bytes (threshold %d); left at the kill %s; after the restart"
              " %s, temp %s: %s" % (round_, at_kill[-1], threshold, left, after,
                                    sorted(os.listdir(temp)), "ok" if whole else "FAILED"))
        for name in os.listdir(incoming):
            os.unlink(os.path.join(incoming, name))
        for name in os.listdir(temp):
            os.unlink(os.path.join(temp, name))

    print("%d of %d kills ended with exactly one byte-identical %s and nothing else" %
          (good, ROUNDS, NAME))
    print("bytes in incoming at the kill: min %d, median %d, max %d" %
          (min(at_kill), statistics.median(at_kill), max(at_kill)))
    shutil.rmtree(work)
    shutil.rmtree(shm)
    return 0 if good == ROUNDS else 1


if __name__ == "__main__":
    sys.exit(main())
