#!/usr/bin/python3
"""The field's anchor for the two-client benchmark: a seeder and a leecher of another peer-to-peer
protocol's engine (libtorrent, Debian's python3-libtorrent) exchange a 256 MiB file over loopback
TCP, every piece's hash checked by the leecher. Timed from the first megabyte reaching the leecher
to the leecher holding every piece checked; the processor time of both (one process, two sessions)
over that span is reported per GB. Three runs, then min/median/max.

Run with the system Python, which is the one the Debian package is built for:
    /usr/bin/python3 bench/libtorrent_pair.py [--size-mib N] [--runs N]
"""
import argparse
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time

try:
    import libtorrent as lt
except ImportError:
    print("libtorrent_pair: skipped, python3-libtorrent is not installed for %s "
          "(apt-get install -y python3-libtorrent, then run with /usr/bin/python3)" % sys.executable)
    sys.exit(0)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def session():
    return lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        # TCP only, as the clients it is compared with.
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": 0,
    })


def wait(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


def make_torrent(directory, size):
    path = os.path.join(directory, "big.bin")
    # Every 16 KiB block starts with its own number, and a piece is never smaller than a block,
    # so no two pieces hash alike whatever piece size the engine picks.
    block = 16 * 1024
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for i in range(size // block):
            start = (i * block) % len(chunk)
            out.write(i.to_bytes(8, "little") + chunk[start + 8 : start + block])
    files = lt.file_storage()
    lt.add_files(files, path)
    torrent = lt.create_torrent(files)
    lt.set_piece_hashes(torrent, directory)
    return lt.torrent_info(torrent.generate())


def one_run(size):
    root = tempfile.mkdtemp(prefix="libtorrent_pair.")
    try:
        seed_dir = os.path.join(root, "seed")
        leech_dir = os.path.join(root, "leech")
        os.mkdir(seed_dir)
        os.mkdir(leech_dir)
        info = make_torrent(seed_dir, size)
        seeder, leecher = session(), session()
        seed = seeder.add_torrent({"ti": info, "save_path": seed_dir})
        # The seeder checks its own copy before it offers it, as the sharer hashes its file.
        if not wait(lambda: seed.status().is_seeding, 300):
            raise RuntimeError("the seeder did not finish checking its file")
        leech = leecher.add_torrent({"ti": lt.torrent_info(info), "save_path": leech_dir})
        leech.connect_peer(("127.0.0.1", seeder.listen_port()))
        if not wait(lambda: leech.status().total_payload_download > (1 << 20), 60):
            raise RuntimeError("no data reached the leecher")
        cpu_start, begin = cpu_seconds(), time.monotonic()
        done = wait(lambda: leech.status().is_seeding, 600)
        seconds, cpu = time.monotonic() - begin, cpu_seconds() - cpu_start
        if not done:
            raise RuntimeError("the leecher did not finish")
        if leech.status().num_pieces != info.num_pieces():
            raise RuntimeError("the leecher does not hold every piece")
        del seed, leech, seeder, leecher
        return size / (1 << 20) / seconds, cpu / (size / 1e9)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    size = args.size_mib << 20
    rates, cpus = [], []
    for i in range(args.runs):
        rate, cpu = one_run(size)
        rates.append(rate)
        cpus.append(cpu)
        print("run %d: %.1f MiB/s, %.2f CPU s/GB" % (i + 1, rate, cpu), flush=True)

    def spread(values, fmt):
        return "/".join(fmt % v for v in (min(values), statistics.median(values), max(values)))

    print("libtorrent pair, %d MiB over loopback, %d runs, min/median/max: %s MiB/s, %s CPU s/GB"
          % (args.size_mib, args.runs, spread(rates, "%.1f"), spread(cpus, "%.2f")))


if __name__ == "__main__":
    main()
