#!/usr/bin/env python3
"""The upload queue filled by users who are not there, and an honest downloader from another
network, with the real client.

Starts `quorvex "port P" !` in a fresh directory whose incoming directory holds one small file
(shared at start). Reference first: the honest downloader (127.1.K.1, see --first-net) asks the
idle client for the file and is timed to its rank (0x5C) and its slot (0x55, then the first data
block of the part it asks for at once).

Then NETS /24 networks (127.0.K.0/24, 127.0.K+1.0/24, ..) flood the queue from all their 250
addresses. Every address has USERS users of its own (own user hash, own port), each listening on
its advertised port. A user connects from its address, greets, asks for the file (0x54, then 0x58,
whose answer tells that the request was read), waits a moment for its rank and leaves (at most
CONCURRENCY asks under way at once). One without a rank asks again RETRY_S later; one with a place
asks again as soon as its call-back ends. When the client calls a user back, the user answers the
hello with a proper hello answer and then says nothing. Once every user has asked, the honest
downloader asks once, keeps its connection and listens where it said, answers a call-back like an
honest client and asks for a part (0x47) as soon as it is told to start. Reports the seconds from
its request to its rank and to its slot (and to the first block), the flood's asks, ranks and
call-backs, and how long each call-back stayed open until the client closed it.

usage: bench/upload_queue_flood.py path/to/quorvex [--users N] [--slot-limit S] [nets ...]
  nets          the numbers of networks, one run each (default: 1 16)
  --users N     users per address (default 3, what one address may queue; more are refused, and
                a client without that bound takes them: 9 fill its 2,000 places from one network)
  --slot-limit  seconds the honest downloader waits for its slot (default 4 hours)
  --first-net K the flood's first network is 127.0.K.0/24 (default 5), and the honest downloader
                comes from 127.1.K.1, so that two runs can go side by side
Every run is real time: with 16 networks the slot takes about half an hour.
"""
import argparse
import errno
import heapq
import os
import selectors
import socket
import statistics
import struct
import tempfile
import threading
import time

from loopback_client import frame, free_port, md4, start_client, stop_client

USERS = 3
CONCURRENCY = 64
# A user without a place asks again after this long; one with a place after its call-back ended.
RETRY_S = 10.0
# After the answer to 0x58, how long a user waits for its rank before it leaves.
RANK_WAIT_S = 1.0
SLOT_LIMIT_S = 4 * 3600
FILE_SIZE = 200000


def record(user_hash, address, port):
    # User hash, client ID (the address itself), port, no tags.
    return user_hash + socket.inet_aton(address) + struct.pack("<HI", port, 0)


def hello(user_hash, address, port):
    return frame(0x01, b"\x10" + record(user_hash, address, port) + struct.pack("<IHI", 0, 0, 0))


def hello_answer(user_hash, address, port):
    return frame(0x4C, record(user_hash, address, port) + struct.pack("<IHI", 0, 0, 0))


def frames(buffer):
    """The whole frames at the head of the buffer and what is left: ([(opcode, payload)], rest)."""
    out = []
    while len(buffer) >= 6:
        length = struct.unpack("<I", buffer[1:5])[0]
        if len(buffer) < 5 + length:
            break
        out.append((buffer[5], buffer[6:5 + length]))
        buffer = buffer[5 + length:]
    return out, buffer


class Flood(threading.Thread):
    """Every user of every address: its asks, and its answers to the client's call-backs."""

    def __init__(self, nets, door, file_hash):
        super().__init__(daemon=True)
        self.door, self.file_hash = door, file_hash
        self.sel = selectors.DefaultSelector()
        self.users = []
        for net in nets:
            for a in range(1, 251):
                address = "127.0.%d.%d" % (net, a)
                for u in range(USERS):
                    port = 7000 + u
                    user = (address, port, os.urandom(16))
                    listener = socket.socket()
                    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    listener.bind((address, port))
                    listener.listen(8)
                    listener.setblocking(False)
                    self.sel.register(listener, selectors.EVENT_READ, ("listen", user, None))
                    self.users.append(user)
        # (when, user): the asks to make, earliest first.
        self.due = [(0.0, i, user) for i, user in enumerate(self.users)]
        heapq.heapify(self.due)
        self.stop = threading.Event()
        self.asks = 0
        self.ranks = 0
        # Users that asked at least once.
        self.asked = 0
        self.callbacks = 0
        self.held_s = []

    def schedule(self, user, after_s):
        heapq.heappush(self.due, (time.time() + after_s, id(user), user))

    def ask(self, user):
        address, port, user_hash = user
        s = socket.socket()
        s.setblocking(False)
        s.bind((address, 0))
        err = s.connect_ex(("127.0.0.1", self.door))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        state = {"buf": b"", "sent": False, "began": time.time(), "answered": None,
                 "ranked": False}
        self.sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ, ("ask", user, state))
        return True

    def close(self, s):
        self.sel.unregister(s)
        s.close()

    def end_ask(self, s, user, state):
        """The user leaves; it asks again later unless it has a place (then after its call-back)."""
        self.close(s)
        if state["ranked"]:
            self.ranks += 1
        else:
            self.schedule(user, RETRY_S)

    def on_ask(self, s, mask, user, state):
        address, port, user_hash = user
        if not state["sent"] and mask & selectors.EVENT_WRITE:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                self.close(s)
                self.schedule(user, RETRY_S)
                return True
            s.send(hello(user_hash, address, port) + frame(0x54, self.file_hash) +
                   frame(0x58, self.file_hash))
            state["sent"] = True
            self.sel.modify(s, selectors.EVENT_READ, ("ask", user, state))
            return False
        try:
            chunk = s.recv(65536)
        except BlockingIOError:
            return False
        except OSError:
            chunk = b""
        if not chunk:
            self.end_ask(s, user, state)
            return True
        got, state["buf"] = frames(state["buf"] + chunk)
        for opcode, _ in got:
            if opcode == 0x5C:
                state["ranked"] = True
            if opcode in (0x59, 0x48) and state["answered"] is None:
                state["answered"] = time.time()
        if state["ranked"] and state["answered"] is not None:
            self.end_ask(s, user, state)
            return True
        return False

    def on_accept(self, listener, user):
        try:
            s, _ = listener.accept()
        except OSError:
            return
        s.setblocking(False)
        self.callbacks += 1
        self.sel.register(s, selectors.EVENT_READ,
                          ("callback", user, {"buf": b"", "answered": False, "at": time.time()}))

    def on_callback(self, s, user, state):
        try:
            chunk = s.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.held_s.append(time.time() - state["at"])
            self.close(s)
            # Its turn is gone: it asks for a place again at once.
            self.schedule(user, 0.0)
            return
        if state["answered"]:
            return
        got, state["buf"] = frames(state["buf"] + chunk)
        if any(opcode == 0x01 for opcode, _ in got):
            # A proper answer, then silence.
            s.send(hello_answer(user[2], user[0], user[1]))
            state["answered"] = True

    def run(self):
        in_flight = 0
        first = set()
        while not self.stop.is_set():
            now = time.time()
            while in_flight < CONCURRENCY and self.due and self.due[0][0] <= now:
                _, _, user = heapq.heappop(self.due)
                if self.ask(user):
                    in_flight += 1
                    self.asks += 1
                    if user not in first:
                        first.add(user)
                        self.asked = len(first)
                else:
                    self.schedule(user, RETRY_S)
            for key, mask in self.sel.select(timeout=0.05):
                kind, user, state = key.data
                if kind == "listen":
                    self.on_accept(key.fileobj, user)
                elif kind == "ask":
                    if self.on_ask(key.fileobj, mask, user, state):
                        in_flight -= 1
                else:
                    self.on_callback(key.fileobj, user, state)
            # A user leaves once its rank came, or RANK_WAIT_S after the answer to 0x58 without
            # one; an ask the client never answered is given up after 10 s.
            now = time.time()
            for key in list(self.sel.get_map().values()):
                kind, user, state = key.data
                if kind != "ask":
                    continue
                answered = state["answered"]
                if (answered is not None and now - answered > RANK_WAIT_S) or \
                        now - state["began"] > 10:
                    self.end_ask(key.fileobj, user, state)
                    in_flight -= 1
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


def honest(door, file_hash, limit_s, port, address):
    """Seconds from its request to its rank, its slot (0x55) and its first block: (r, s, b)."""
    user_hash = os.urandom(16)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(4)
    s = socket.socket()
    s.bind((address, 0))
    s.connect(("127.0.0.1", door))
    began = time.time()
    s.sendall(hello(user_hash, address, port) + frame(0x58, file_hash) +
              frame(0x54, file_hash))
    conns = {s: b""}
    rank_at = slot_at = block_at = None
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)
    sel.register(s, selectors.EVENT_READ)
    while time.time() - began < limit_s and block_at is None:
        for key, _ in sel.select(timeout=1.0):
            c = key.fileobj
            if c is listener:
                n, _ = listener.accept()
                conns[n] = b""
                sel.register(n, selectors.EVENT_READ)
                continue
            try:
                chunk = c.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(c)
                c.close()
                del conns[c]
                continue
            got, conns[c] = frames(conns[c] + chunk)
            for opcode, _ in got:
                now = time.time() - began
                if opcode == 0x01:
                    c.sendall(hello_answer(user_hash, address, port))
                elif opcode == 0x5C and rank_at is None:
                    rank_at = now
                elif opcode == 0x55 and slot_at is None:
                    slot_at = now
                    # Asks at once, as an honest downloader does.
                    c.sendall(frame(0x47, file_hash + struct.pack("<6I", 0, 0, 0, 1000, 0, 0)))
                elif opcode == 0x46 and slot_at is not None and block_at is None:
                    block_at = now
    for c in list(conns):
        c.close()
    listener.close()
    return rank_at, slot_at, block_at


def run(binary, nets, slot_limit_s, first_net):
    data = os.urandom(FILE_SIZE)
    file_hash = md4(data)
    work = tempfile.mkdtemp(prefix="qvx-uq-")
    # The client shares its incoming directory at start.
    os.makedirs(os.path.join(work, "incoming"))
    with open(os.path.join(work, "incoming", "file.bin"), "wb") as f:
        f.write(data)
    # A port found free may be taken by another program before the client listens: try another.
    for _ in range(5):
        work_port = free_port()
        client, work, out = start_client(binary, ["port %d" % work_port, "!"], work_port, "", work)
        deadline = time.time() + 30
        console = b""
        while time.time() < deadline and b"Done loading shared files." not in console:
            time.sleep(0.2)
            with open(os.path.join(work, "console.txt"), "rb") as f:
                console = f.read()
        if b"can't listen" not in console:
            break
        client.terminate()
        client.wait()
        out.close()

    def show(t):
        return "%.1f s" % t if t is not None else "none"

    try:
        ref = honest(work_port, file_hash, 60, 7100, "127.1.%d.1" % first_net)
        print("nets %d: reference, idle client: rank %s, slot %s, first block %s"
              % (nets, show(ref[0]), show(ref[1]), show(ref[2])))
        flood = Flood([first_net + i for i in range(nets)], work_port, file_hash)
        started = time.time()
        flood.start()
        # Every user asked once, and the ranks of the last came.
        while flood.asked < len(flood.users):
            time.sleep(0.2)
        time.sleep(2 * RANK_WAIT_S)
        fill_s = time.time() - started
        asks_at_fill, ranks_at_fill = flood.asks, flood.ranks
        got = honest(work_port, file_hash, slot_limit_s, 7101, "127.1.%d.1" % first_net)
        flood.stop.set()
        flood.join()
        print("  flood: %d addresses x %d users all asked in %.1f s (%d asks, %d ranks);"
              " then the honest downloader asked" % (nets * 250, USERS, fill_s, asks_at_fill,
                                                     ranks_at_fill))
        print("  honest downloader from %s: rank %s, slot %s, first block %s"
              % ("127.1.%d.1" % first_net, show(got[0]), show(got[1]), show(got[2])))
        held = flood.held_s
        if held:
            print("  flood in all: %d asks, %d ranks, %d call-backs, each held until closed:"
                  " min %.1f median %.1f max %.1f s"
                  % (flood.asks, flood.ranks, flood.callbacks, min(held),
                     statistics.median(held), max(held)))
        else:
            print("  flood in all: %d asks, %d ranks, %d call-backs"
                  % (flood.asks, flood.ranks, flood.callbacks))
    finally:
        stop_client(client, out)


def main():
    global USERS
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("nets", nargs="*", type=int, default=[1, 16])
    parser.add_argument("--users", type=int, default=USERS)
    parser.add_argument("--slot-limit", type=float, default=SLOT_LIMIT_S)
    parser.add_argument("--first-net", type=int, default=5)
    args = parser.parse_intermixed_args()
    USERS = args.users
    for nets in args.nets:
        run(os.path.abspath(args.binary), nets, args.slot_limit, args.first_net)


if __name__ == "__main__":
    main()
