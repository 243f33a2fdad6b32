#!/usr/bin/env python3
"""A server that identifies itself with a flood of tags, against the real client.

Starts the client in a fresh directory and a one-connection index server of its own on loopback;
the client connects ("n", "c 1"), gets its client ID, and then the server sends FRAMES
identifications (0x41) of TAGS_PER_FRAME int tags each (every name in one frame only, 15 bytes a
tag: 1.5 MB for 20 frames of 5,000), one more with a new name, and a message (0x38) that shows
once the client has read them all. Reports, for RUNS runs: the time from the first frame to that
message, the CPU time the busiest thread of the client spent meanwhile (the task thread, which
reads every packet), the client's resident size before and after, and the size of server.met after
"q". The reference in the same run is the CPU time of this script's own decoding of the frames it
sent (a plain walk over the same tags).

usage: bench/identification_flood.py path/to/quorvex [runs] [frames] [tags per frame]
"""
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from loopback_client import frame, resident_kb

RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
FRAMES = int(sys.argv[3]) if len(sys.argv) > 3 else 20
TAGS_PER_FRAME = int(sys.argv[4]) if len(sys.argv) > 4 else 5000
TICKS = os.sysconf("SC_CLK_TCK")


def wire_str(text):
    data = text.encode()
    return struct.pack("<H", len(data)) + data


def int_tag(name, value):
    return b"\x03" + wire_str(name) + struct.pack("<I", value)


def str_tag(name_byte, text):
    return b"\x02" + struct.pack("<H", 1) + bytes([name_byte]) + wire_str(text)


def identification(port, tags):
    return frame(0x41, bytes(16) + socket.inet_aton("127.0.0.1") + struct.pack("<H", port) +
                 struct.pack("<I", len(tags)) + b"".join(tags))


def flood(port):
    frames = []
    for f in range(FRAMES):
        tags = [int_tag("%ct%06d" % (chr(ord("a") + f % 26), i), i) for i in range(TAGS_PER_FRAME)]
        if f == 0:
            tags = [str_tag(0x01, "First"), str_tag(0x0B, "d" * 1000)] + tags
        frames.append(identification(port, tags))
    frames.append(identification(port, [str_tag(0x01, "Renamed")]))
    return frames


def decode_reference(frames):
    """CPU seconds to walk every tag of the frames once."""
    start = time.process_time()
    names = set()
    for data in frames:
        pos = 1 + 4 + 1 + 22
        (count,) = struct.unpack_from("<I", data, pos)
        pos += 4
        for _ in range(count):
            kind = data[pos]
            (n,) = struct.unpack_from("<H", data, pos + 1)
            names.add(data[pos + 3:pos + 3 + n])
            pos += 3 + n
            if kind == 3:
                pos += 4
            else:
                (length,) = struct.unpack_from("<H", data, pos)
                pos += 2 + length
    return time.process_time() - start


def thread_cpu(pid):
    """CPU seconds of each thread of the process."""
    cpu = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu[tid] = (int(fields[11]) + int(fields[12])) / TICKS
        except OSError:
            pass
    return cpu




def read_frame(conn):
    head = b""
    while len(head) < 5:
        part = conn.recv(5 - len(head))
        if not part:
            return None
        head += part
    (length,) = struct.unpack_from("<I", head, 1)
    body = b""
    while len(body) < length:
        part = conn.recv(length - len(body))
        if not part:
            return None
        body += part
    return body


def wait_for(path, text, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open(path, "rb") as f:
            if text in f.read():
                return True
        time.sleep(0.01)
    return False


def run_once(binary):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    work = tempfile.mkdtemp(prefix="qvx-ident-")
    console = os.path.join(work, "console.txt")
    out = open(console, "wb")
    client = subprocess.Popen([binary], cwd=work, stdin=subprocess.PIPE, stdout=out,
                              stderr=subprocess.STDOUT)
    client.stdin.write(b"n 127.0.0.1 %d\nc 1\n" % port)
    client.stdin.flush()
    listener.settimeout(30)
    conn, _ = listener.accept()
    read_frame(conn)  # the login
    conn.sendall(frame(0x40, struct.pack("<I", 0x0A000001)))
    frames = flood(port)
    time.sleep(1.0)  # the client's answers to its ID settle
    rss_before = resident_kb(client.pid)
    cpu_before = thread_cpu(client.pid)
    start = time.monotonic()
    for data in frames:
        conn.sendall(data)
    conn.sendall(frame(0x38, wire_str("identifications read")))
    read = wait_for(console, b"identifications read", 3600)
    took = time.monotonic() - start
    cpu_after = thread_cpu(client.pid)
    rss_after = resident_kb(client.pid)
    busiest = max(cpu_after.get(t, 0) - c for t, c in cpu_before.items())
    client.stdin.write(b"q\ny\n")
    client.stdin.flush()
    client.wait(60)
    conn.close()
    listener.close()
    met = os.path.getsize(os.path.join(work, "server.met"))
    out.close()
    shutil.rmtree(work, ignore_errors=True)
    return {"read": read, "wall_s": took, "task_cpu_s": busiest, "rss_before_kb": rss_before,
            "rss_after_kb": rss_after, "server_met_bytes": met,
            "flood_bytes": sum(len(f) for f in frames), "reference_cpu_s": decode_reference(frames)}


def main():
    binary = os.path.abspath(sys.argv[1])
    results = [run_once(binary) for _ in range(RUNS)]
    print("%d frames of %d tags (%d bytes), %d runs" %
          (FRAMES, TAGS_PER_FRAME, results[0]["flood_bytes"], RUNS))
    for key in ("wall_s", "task_cpu_s", "reference_cpu_s", "rss_before_kb", "rss_after_kb",
                "server_met_bytes"):
        values = [r[key] for r in results]
        print("%-18s min %10.3f  median %10.3f  max %10.3f" %
              (key, min(values), statistics.median(values), max(values)))
    if not all(r["read"] for r in results):
        print("the client did not read every frame in time")


if __name__ == "__main__":
    main()
