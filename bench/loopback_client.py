"""The real client on loopback for the flood scripts, and connections to its doors from chosen
loopback source addresses (the client bounds what it keeps per address)."""
import os
import socket
import struct
import subprocess
import tempfile
import time


def frame(opcode, payload=b""):
    return b"\xE3" + struct.pack("<I", 1 + len(payload)) + bytes([opcode]) + payload


def md4(data):
    """The MD4 of the bytes (a file's hash when it has one part), by openssl's legacy provider."""
    out = subprocess.run(["openssl", "dgst", "-md4", "-binary", "-provider", "legacy", "-provider",
                          "default"], input=data, capture_output=True, check=True).stdout
    assert len(out) == 16
    return out


def free_port():
    # Asked of every address, as the client's doors bind: a port free on 127.0.0.1 alone may still
    # be held on another loopback address (a flood's connections in TIME_WAIT), and the door's
    # bind then fails.
    s = socket.socket()
    s.bind(("", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def hello(source, port):
    # User record (hash, client ID = the address it comes from, port, no tags), server address and
    # port, trailer.
    record = os.urandom(16) + socket.inet_aton(source) + struct.pack("<HI", port, 0)
    return frame(0x01, b"\x10" + record + struct.pack("<IHI", 0, 0, 0))


def read_answer(s, deadline):
    """True once a whole 0x4C frame arrived before the deadline."""
    data = b""
    while time.time() < deadline:
        s.settimeout(max(0.01, deadline - time.time()))
        try:
            chunk = s.recv(4096)
        except OSError:
            return False
        if not chunk:
            return False
        data += chunk
        if len(data) >= 6:
            length = struct.unpack("<I", data[1:5])[0]
            if len(data) >= 5 + length:
                return data[0] == 0xE3 and data[5] == 0x4C
    return False


def hello_answered_s(source, port, user_port, answer_s):
    """Seconds until a clean hello from source was answered at the door, or None."""
    began = time.time()
    try:
        s = connect_from(source, port, answer_s)
    except OSError:
        return None
    try:
        s.sendall(hello(source, user_port))
        ok = read_answer(s, began + answer_s)
    except OSError:
        ok = False
    s.close()
    return time.time() - began if ok else None


def resident_kb(pid):
    """The process's resident size (VmRSS) in KiB, 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def stop_client(client, out):
    """Ends the client as a signal does (it saves and quits), killing it if it takes over 30 s."""
    client.terminate()
    try:
        client.wait(timeout=30)
    except subprocess.TimeoutExpired:
        client.kill()
    out.close()


def connect_from(source, port, timeout):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def start_client(binary, args, port, prefix, work=None):
    """Starts the binary with args in a fresh directory (or in work, made ready by the caller), its
    console going to console.txt there.

    Returns (process, directory, console file) once the port takes connections, or after 10 s.
    """
    work = work or tempfile.mkdtemp(prefix=prefix)
    out = open(os.path.join(work, "console.txt"), "wb")
    client = subprocess.Popen([binary] + args, cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    return client, work, out
