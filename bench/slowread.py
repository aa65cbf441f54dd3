#!/usr/bin/env python3
"""Slow readers for the benchmark: COUNT connections that each ask for PATH
and then take the reply a few bytes at a time, with a small receive buffer
so that the kernel cannot take the reply for them.

  slowread.py HOST PORT PATH COUNT SECONDS [BYTES [EVERY]]

Connects COUNT sockets (within CONNECT_SECONDS), prints "connected N", then
every EVERY seconds (default 3) reads at most BYTES (default 32) from each,
and after SECONDS in all, or when sent SIGTERM, closes every socket and
prints what it saw: how many were still open, how many the peer closed
and the bytes read. A peer that closes leaves its last bytes waiting in the
receive buffer, which these readers would take minutes to reach, so its
close is seen in the socket's TCP state rather than at the end of the
stream.
Loopback use only; bounded in count and time.
"""
import errno
import selectors
import signal
import socket
import sys
import time

RCVBUF = 1024  # the kernel doubles it; still far below a 16 KiB reply
CONNECT_SECONDS = 10
MAX_COUNT = 20000
MAX_SECONDS = 600
TCP_ESTABLISHED = 1  # tcpi_state, the first byte of struct tcp_info


class Stopped(Exception):
    pass


def stop(_signum, _frame):
    raise Stopped


def peer_closed(s):
    return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] != TCP_ESTABLISHED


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
    open_socks = set(socks)
    end = start + seconds
    signal.signal(signal.SIGTERM, stop)
    try:
        while open_socks and time.monotonic() < end:
            for s in list(open_socks):
                try:
                    data = s.recv(nbytes)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                got += len(data)
                if not data or peer_closed(s):
                    ended += 1
                    open_socks.discard(s)
                    s.close()
            time.sleep(max(0.0, min(every, end - time.monotonic())))
    except Stopped:
        pass
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    for s in open_socks:
        s.close()
    print(f"open-at-end {len(open_socks)} closed-by-peer {ended} bytes-read {got}", flush=True)


if __name__ == "__main__":
    main()
