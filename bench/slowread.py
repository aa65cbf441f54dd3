#!/usr/bin/env python3
"""Slow readers for the benchmark: COUNT connections that each ask for PATH
and then take the reply a few bytes at a time, with a small receive buffer
so that the kernel cannot take the reply for them.

  slowread.py HOST PORT PATH COUNT SECONDS [BYTES [EVERY]]

Connects COUNT sockets (within CONNECT_SECONDS), prints "connected N", then
every EVERY seconds (default 3) reads at most BYTES (default 32) from each,
and after SECONDS in all closes every socket and prints what it saw.
Loopback use only; bounded in count and time.
"""
import errno
import selectors
import socket
import sys
import time

RCVBUF = 1024  # the kernel doubles it; still far below a 16 KiB reply
CONNECT_SECONDS = 10
MAX_COUNT = 20000
MAX_SECONDS = 600


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    count = min(int(sys.argv[4]), MAX_COUNT)
    seconds = min(float(sys.argv[5]), MAX_SECONDS)
    nbytes = int(sys.argv[6]) if len(sys.argv) > 6 else 32
    every = float(sys.argv[7]) if len(sys.argv) > 7 else 3.0
    start = time.monotonic()
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()

    sel = selectors.DefaultSelector()
    pending = {}
    socks = []
    failed = 0
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Before connecting, so that the window offered is small from the start.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
        s.setblocking(False)
        e = s.connect_ex((host, port))
        if e not in (0, errno.EINPROGRESS):
            failed += 1
            s.close()
            continue
        pending[s] = True
        sel.register(s, selectors.EVENT_WRITE)
    deadline = start + CONNECT_SECONDS
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            sel.unregister(s)
            del pending[s]
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                failed += 1
                s.close()
                continue
            try:
                s.send(request)
                socks.append(s)
            except OSError:
                failed += 1
                s.close()
    for s in pending:
        sel.unregister(s)
        s.close()
        failed += 1
    print(f"connected {len(socks)} failed {failed}", flush=True)

    got = 0
    ended = 0
    open_socks = list(socks)
    end = start + seconds
    while open_socks and time.monotonic() < end:
        still = []
        for s in open_socks:
            try:
                data = s.recv(nbytes)
            except BlockingIOError:
                still.append(s)
                continue
            except OSError:
                ended += 1
                s.close()
                continue
            if not data:
                ended += 1
                s.close()
                continue
            got += len(data)
            still.append(s)
        open_socks = still
        time.sleep(max(0.0, min(every, end - time.monotonic())))
    for s in open_socks:
        s.close()
    print(f"open-at-end {len(open_socks)} closed-by-peer {ended} bytes-read {got}", flush=True)


if __name__ == "__main__":
    main()
