#!/usr/bin/env python3
"""Mixed load against a server of this build, with clients that misbehave.

    bench/soak.py BUILD_FOLDER [SECONDS]

Lays an installation in a temporary folder and runs kxappsvr on a free
loopback port for SECONDS (default 600) while these clients run at once:
  - static clients: 1 KiB and 256 KiB files, every body compared byte for byte;
  - database clients: a program that answers at once, one that answers after
    0.3 s, one that leaves a background process holding its output, one that
    ends without an answer; every answer is checked, and its time is compared
    with the program's own;
  - slow readers that ask for the large file and never read;
  - clients that reset their connection mid-request, and ones that half-close
    after sending it;
  - clients that send their request head a byte at a time.
At the end the server gets SIGTERM, and every program it started must be gone.
Prints one summary; exits 1 when a check failed. Traffic stays on 127.0.0.1.
"""
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 600.0

PROGRAM = r"""#!/bin/sh
# Reads the request's variables and answers as the mode names.
read -r vars
mode=${vars#mode=}
mode=${mode%%&*}
case "$mode" in
  slow) sleep 0.3 ;;
  crash) exit 3 ;;
esac
printf '700 WSK-START\r\nContent-type: text/plain\r\n\r\nanswer %s\r\n800 WSK-COMPLETE\r\n' "$mode"
if [ "$mode" = leave ]; then sleep 100 & fi
exit 0
"""

CONFIG = """[behavior]
TcpPort = {port}
Debug = 0
[handlers]
files = mod_static
db = mod_kxconnector
[files]
Directory = files
DefaultMime = application/octet-stream
[db]
dbType = SCRIPT
dbRequired = dbBinary
dbCommand = [DBBINARY] [DBCMDLINE]
dbBinary = {root}/program.sh
dbVarMode = 1
dbTimeout = 20
"""


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []
        self.worst_extra = 0.0

    def add(self, name, ok, detail=""):
        with self.lock:
            key = name + (" ok" if ok else " FAILED")
            self.counts[key] = self.counts.get(key, 0) + 1
            if not ok and len(self.failures) < 20:
                self.failures.append(f"{name}: {detail}")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def connect(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def read_all(s, limit=2 << 20):
    chunks = []
    size = 0
    while size < limit:
        b = s.recv(65536)
        if not b:
            break
        chunks.append(b)
        size += len(b)
    return b"".join(chunks)


def split_answer(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head, body


def static_client(port, files, stop, tally):
    rng = random.Random()
    while not stop.is_set():
        name = rng.choice(list(files))
        try:
            s = connect(port)
            for _ in range(rng.randint(1, 5)):
                s.sendall(f"GET /files/{name} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    b = s.recv(4096)
                    if not b:
                        raise OSError("closed in the head")
                    head += b
                head, _, body = head.partition(b"\r\n\r\n")
                length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
                while len(body) < length:
                    b = s.recv(65536)
                    if not b:
                        break
                    body += b
                tally.add("static", body == files[name], f"{name}: {len(body)} of {len(files[name])} bytes")
            s.close()
        except Exception as e:  # noqa: BLE001
            tally.add("static", False, repr(e))


def db_client(port, stop, tally):
    rng = random.Random()
    modes = {"now": 0.0, "slow": 0.3, "leave": 0.0, "crash": 0.0}
    while not stop.is_set():
        mode = rng.choice(list(modes))
        start = time.monotonic()
        try:
            s = connect(port, timeout=30)
            s.sendall(f"GET /db/x?mode={mode} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            raw = read_all(s)
            s.close()
            took = time.monotonic() - start
            extra = took - modes[mode]
            with tally.lock:
                tally.worst_extra = max(tally.worst_extra, extra)
            if mode == "crash":
                ok = raw.startswith(b"HTTP/1.1 500")
            else:
                ok = raw.startswith(b"HTTP/1.1 200") and raw.endswith(f"answer {mode}\r\n".encode())
            tally.add("database " + mode, ok and extra < 1.0, f"{took:.2f} s, {raw[:60]!r}...{raw[-40:]!r}")
        except Exception as e:  # noqa: BLE001
            tally.add("database " + mode, False, repr(e))


def slow_reader(port, stop, tally):
    while not stop.is_set():
        try:
            s = connect(port)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /files/large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            stop.wait(8)
            s.close()
            tally.add("slow reader", True)
        except Exception as e:  # noqa: BLE001
            tally.add("slow reader", False, repr(e))


def resetter(port, stop, tally):
    rng = random.Random()
    while not stop.is_set():
        try:
            s = connect(port)
            target = rng.choice([b"/files/large", b"/db/x?mode=slow"])
            s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n"[: rng.randint(5, 20)])
            time.sleep(rng.random() * 0.2)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            tally.add("reset", True)
        except Exception as e:  # noqa: BLE001
            tally.add("reset", False, repr(e))
        stop.wait(0.1)


def half_closer(port, files, stop, tally):
    while not stop.is_set():
        try:
            s = connect(port)
            s.sendall(b"GET /files/small HTTP/1.1\r\nHost: x\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            raw = read_all(s)
            s.close()
            _, body = split_answer(raw)
            tally.add("half-close", body == files["small"], f"{len(body)} bytes")
        except Exception as e:  # noqa: BLE001
            tally.add("half-close", False, repr(e))
        stop.wait(0.05)


def trickler(port, stop, tally):
    while not stop.is_set():
        try:
            s = connect(port, timeout=30)
            started = time.monotonic()
            closed = False
            try:
                for ch in b"GET /files/small HTTP/1.1\r\n":
                    s.send(bytes([ch]))
                    if stop.wait(1.0):
                        break
                raw = read_all(s)
                closed = raw == b""
            except (BrokenPipeError, ConnectionResetError):
                closed = True
            s.close()
            if stop.is_set() and not closed:
                continue
            # The read time-out (15 s) ends the head before it is whole.
            took = time.monotonic() - started
            tally.add("trickle closed", closed and took < 20, f"after {took:.1f} s")
        except Exception as e:  # noqa: BLE001
            tally.add("trickle closed", False, repr(e))


def programs_left(root):
    left = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if root.encode() in cmd or (b"sleep\x00100" in cmd and os.getppid() != int(pid)):
            left.append(pid)
    return left


def main():
    root = tempfile.mkdtemp(prefix="kxsoak")
    port = free_port()
    os.makedirs(root + "/docroot/files")
    files = {"small": os.urandom(1024), "large": os.urandom(256 * 1024)}
    for name, data in files.items():
        with open(f"{root}/docroot/files/{name}", "wb") as f:
            f.write(data)
    with open(root + "/program.sh", "w") as f:
        f.write(PROGRAM)
    os.chmod(root + "/program.sh", 0o755)
    with open(root + "/kx_appsvr.conf", "w") as f:
        f.write(CONFIG.format(port=port, root=root))
    server = subprocess.Popen([BUILD + "/kxappsvr", "-d", "-b", root, "-l", root + "/kx.log"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            connect(port, 1).close()
            break
        except OSError:
            time.sleep(0.1)
    tally = Tally()
    stop = threading.Event()
    threads = []
    plan = [(static_client, (port, files), 16), (db_client, (port,), 16), (slow_reader, (port,), 20),
            (resetter, (port,), 5), (half_closer, (port, files), 5), (trickler, (port,), 10)]
    for fn, args, count in plan:
        for _ in range(count):
            t = threading.Thread(target=fn, args=args + (stop, tally), daemon=True)
            t.start()
            threads.append(t)
    started = time.monotonic()
    while time.monotonic() - started < SECONDS and server.poll() is None:
        time.sleep(1)
    stop.set()
    for t in threads:
        t.join(40)
    alive = server.poll() is None
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(30)
    except subprocess.TimeoutExpired:
        server.kill()
    time.sleep(1)
    left = programs_left(root)
    failed = sum(v for k, v in tally.counts.items() if k.endswith("FAILED"))
    for key in sorted(tally.counts):
        print(f"{key:28} {tally.counts[key]}")
    print(f"worst database answer beyond its program's time: {tally.worst_extra:.2f} s")
    print(f"server ran to the end: {alive}; exit code {server.returncode}; programs left after it: {len(left)}")
    for line in tally.failures:
        print("  " + line)
    shutil.rmtree(root, ignore_errors=True)
    return 1 if failed or left or not alive else 0


if __name__ == "__main__":
    sys.exit(main())
