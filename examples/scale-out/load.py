#!/usr/bin/env python3
"""Steady load for the scale-out recipe: simulated users, each on a kept-alive
connection through the balancer, each remembering its session cookie. SIGUSR1
marks the moment one instance is being stopped. Prints the table and exits 1
when a request failed or a user lost its backend.

    load.py --target ADDR:PORT --instance ADDR=NAME... --stopped NAME [options]
"""
import argparse
import http.client
import select
import signal
import threading
import time

COOKIE_NAME = "brondell"
REQUEST_TIMEOUT = 5
# A kept-alive connection the server closed as this request went out: no
# byte of a reply came, so the request is sent again on a new connection,
# as browsers do for an idempotent request.
CLOSED_IDLE = (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError)
FAILURES_SHOWN = 5


class User:
    def __init__(self):
        self.cookie = None
        self.replies = []  # (time, backend, instance address)
        self.failed = 0
        self.retried = 0
        self.found_closed = 0
        self.client_seen_ok = 0
        self.reasons = []


def parse_reply(body):
    fields = dict(part.split("=", 1) for part in body.decode().split())
    return fields["backend"], fields["instance"], fields["client"]


def one_request(conn, user):
    headers = {"Host": "scale-out", "User-Agent": "scale-out-load/1"}
    if user.cookie:
        headers["Cookie"] = user.cookie
    conn.request("GET", "/", headers=headers)
    resp = conn.getresponse()
    body = resp.read()
    for name, value in resp.getheaders():
        if name.lower() == "set-cookie" and value.startswith(COOKIE_NAME + "="):
            user.cookie = value.split(";", 1)[0]
    return resp, body


def run_user(args, user, deadline):
    host, port = args.target.rsplit(":", 1)
    conn, used = None, 0
    for n in range(args.max_requests):
        if time.monotonic() >= deadline:
            break
        if conn is None or used >= args.reconnect_every:
            if conn:
                conn.close()
            conn, used = http.client.HTTPConnection(host, int(port), timeout=REQUEST_TIMEOUT), 0
        elif conn.sock and select.select([conn.sock], [], [], 0)[0]:
            # Readable while idle: the server closed it (nothing else comes
            # unasked). A browser checks this before reusing a connection.
            user.found_closed += 1
            conn.close()
            conn, used = http.client.HTTPConnection(host, int(port), timeout=REQUEST_TIMEOUT), 0
        try:
            try:
                resp, body = one_request(conn, user)
            except CLOSED_IDLE:
                if used == 0:
                    raise
                user.retried += 1
                conn.close()
                conn, used = http.client.HTTPConnection(host, int(port), timeout=REQUEST_TIMEOUT), 0
                resp, body = one_request(conn, user)
            if resp.status != 200:
                raise RuntimeError("status %d" % resp.status)
            backend, instance, client = parse_reply(body)
            if conn.sock and client == conn.sock.getsockname()[0]:
                user.client_seen_ok += 1
            user.replies.append((time.monotonic(), backend, instance))
            used += 1
            if resp.will_close:
                conn.close()
                conn = None
        except Exception as e:  # every other outcome is a failed request
            user.failed += 1
            if len(user.reasons) < FAILURES_SHOWN:
                user.reasons.append("%s: %s" % (type(e).__name__, e))
            if conn:
                conn.close()
            conn = None
        time.sleep(args.think)
    if conn:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--target", required=True)
    p.add_argument("--instance", action="append", required=True, help="ADDR=NAME")
    p.add_argument("--stopped", required=True)
    p.add_argument("--users", type=int, default=50)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--max-requests", type=int, default=2000, help="per user")
    p.add_argument("--think", type=float, default=0.02, help="seconds between a user's requests")
    p.add_argument("--reconnect-every", type=int, default=20,
                   help="requests per connection before a user opens a new one")
    args = p.parse_args()
    names = dict(i.split("=", 1) for i in args.instance)

    stop_time = []
    signal.signal(signal.SIGUSR1, lambda *_: stop_time.append(time.monotonic()))
    users = [User() for _ in range(args.users)]
    deadline = time.monotonic() + args.seconds
    threads = [threading.Thread(target=run_user, args=(args, u, deadline)) for u in users]
    for t in threads:
        t.start()
    for t in threads:
        while t.is_alive():
            t.join(0.1)
    report(args, names, users, stop_time[0] if stop_time else None)


def report(args, names, users, stop_at):
    served = sum(len(u.replies) for u in users)
    failed = sum(u.failed for u in users)
    per_instance, per_backend = {}, {}
    for u in users:
        for _, backend, instance in u.replies:
            name = names.get(instance, instance)
            per_instance[name] = per_instance.get(name, 0) + 1
            per_backend[backend] = per_backend.get(backend, 0) + 1
    kept = [u for u in users if u.replies and len({b for _, b, _ in u.replies}) == 1]
    # Users whose last reply before the stop came through the stopped instance,
    # and of those the ones served later through another instance.
    on_stopped, moved, moved_kept = 0, 0, 0
    if stop_at is not None:
        for u in users:
            before = [r for r in u.replies if r[0] < stop_at]
            if not before or names.get(before[-1][2]) != args.stopped:
                continue
            on_stopped += 1
            after = [r for r in u.replies if r[0] >= stop_at and names.get(r[2]) != args.stopped]
            if after:
                moved += 1
                moved_kept += all(r[1] == before[-1][1] for r in after)
    after_stop = 0 if stop_at is None else sum(
        1 for u in users for t, _, i in u.replies if t >= stop_at and names.get(i) == args.stopped)

    rows = [
        ("users (one cookie each)", args.users),
        ("requests served (200)", served),
        ("requests failed", failed),
        ("kept-alive connections found closed before reuse", sum(u.found_closed for u in users)),
        ("requests resent (connection closed as they went out)", sum(u.retried for u in users)),
    ]
    rows += [("served through " + n, per_instance.get(n, 0)) for n in sorted(names.values())]
    rows += [("  of those through %s after its stop began" % args.stopped, after_stop)]
    rows += [("served by backend " + b, per_backend[b]) for b in sorted(per_backend)]
    rows += [
        ("replies naming the client's own address", "%d of %d" % (sum(u.client_seen_ok for u in users), served)),
        ("users on %s when it stopped" % args.stopped, on_stopped),
        ("  of those served on through another instance", moved),
        ("  of those that kept their backend", moved_kept),
        ("users that kept one backend all run", "%d of %d" % (len(kept), args.users)),
    ]
    for label, value in rows:
        print("%-52s %s" % (label, value))
    reasons = [r for u in users for r in u.reasons][:FAILURES_SHOWN]
    for r in reasons:
        print("  failure:", r)
    ok = failed == 0 and len(kept) == args.users and stop_at is not None and moved == moved_kept
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()
