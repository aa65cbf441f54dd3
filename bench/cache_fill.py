#!/usr/bin/env python3
"""Requests PREFIX0 .. PREFIX(COUNT-1) once each from 127.0.0.1:PORT over one
keep-alive connection, to fill a reply cache with distinct URLs; bench/run.sh
uses it. Stops at COUNT requests or after SECONDS, whichever comes first, and
prints "requests N ok M seconds S" (ok: 200 replies read in full).

    cache_fill.py PORT PREFIX COUNT SECONDS
"""
import http.client
import sys
import time

# One reply may not hold the walk up for long.
REQUEST_TIMEOUT = 5


def main():
    port, prefix, count, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    deadline = time.monotonic() + seconds
    start = time.monotonic()
    conn = None
    sent = ok = 0
    while sent < count and time.monotonic() < deadline:
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
        sent += 1
        try:
            conn.request("GET", f"{prefix}{sent - 1}")
            reply = conn.getresponse()
            reply.read()
            if reply.status == 200:
                ok += 1
            if reply.will_close:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            # A dropped connection costs that one URL; the walk goes on.
            conn.close()
            conn = None
    if conn is not None:
        conn.close()
    print(f"requests {sent} ok {ok} seconds {time.monotonic() - start:.2f}")


if __name__ == "__main__":
    main()
