#!/usr/bin/env python3
"""Clients for bench/server_load.sh: log in, register nodes by their first download, fetch one
answer, time the second request on a kept-alive connection. Standard library only; loopback
addresses only (the script passes them)."""

import argparse
import base64
import hashlib
import http.client
import json
import multiprocessing
import statistics
import sys
import threading
import time
import urllib.parse

HEADERS = {"User-Agent": "Tavolin-Client/1.2", "Content-Type": "application/json, charset=UTF-8"}


def connect(base, source=None):
    u = urllib.parse.urlsplit(base)
    if u.hostname not in ("127.0.0.1", "localhost", "::1"):
        sys.exit(f"refusing {base}: benchmarks talk to loopback only")
    bind = (source, 0) if source else None
    return http.client.HTTPConnection(u.hostname, u.port, timeout=60, source_address=bind)


def post(conn, path, body):
    """As the agent posts: without the "Accept-Encoding: identity" http.client would add, which
    sends the server down its path for compressing clients."""
    data = body.encode() if isinstance(body, str) else body
    conn.putrequest("POST", path, skip_accept_encoding=True)
    for k, v in HEADERS.items():
        conn.putheader(k, v)
    conn.putheader("Content-Length", str(len(data)))
    conn.endheaders(data)
    r = conn.getresponse()
    return r.status, r.read()


def node_body(user, token, i):
    """The download request node i sends; the same bytes every time, so repeated downloads by
    the benchmark change nothing in the store but the time of last use."""
    guid = f"bench-{i:05d}"
    key = base64.b64encode(hashlib.sha256(guid.encode()).digest()).decode()
    body = {
        "Username": user,
        "AuthToken": token,
        "GUID": guid,
        "MACs": "02:00:%02x:%02x:%02x:01" % (i >> 16 & 255, i >> 8 & 255, i & 255),
        "Hostname": f"bench-node-{i}",
        "Platform": "linux amd64",
        "LocalIP": f"192.168.{i // 250 % 250}.{i % 250 + 2}",
        "LocalEndpoint": f"192.168.{i // 250 % 250}.{i % 250 + 2}:51820",
        "PublicKey": key,
        "Version": "1.0.0",
        "Build": "bench",
        "NodeType": "Client",
        "Error": "",
    }
    return guid, json.dumps(body, separators=(",", ":"))


def check_answer(status, raw):
    """Why the download failed, or None. The answer's keys come in byte order, so "Error" is
    among the first few hundred bytes: parsing megabytes of peers in Python would cost this
    process more than the server spends, on the same processors."""
    if status != 200:
        return f"status {status}: {raw[:200]!r}"
    if b'"Error":""' in raw[:4096]:
        return None
    return f"refused: {raw[:300]!r}"


def cmd_login(a):
    conn = connect(a.base)
    status, raw = post(conn, "/api/client/login", json.dumps({"Username": a.user, "Password": a.password}))
    answer = json.loads(raw)
    if status != 200 or answer.get("Error") != "":
        sys.exit(f"login failed: {status} {raw[:200]!r}")
    print(answer["AuthToken"])


def register_part(args):
    base, user, token, indices = args
    conn = connect(base)
    failures = []
    for i in indices:
        guid, body = node_body(user, token, i)
        status, raw = post(conn, "/api/client/get/config/" + guid, body)
        why = check_answer(status, raw)
        if why:
            failures.append(f"{guid}: {why}")
    return failures


def cmd_register(a):
    """Nodes a.first..a.last-1 download for the first time, a.clients at once; prints seconds."""
    parts = [(a.base, a.user, a.token, range(a.first + k, a.last, a.clients)) for k in range(a.clients)]
    start = time.monotonic()
    with multiprocessing.Pool(a.clients) as pool:
        results = pool.map(register_part, parts)
    took = time.monotonic() - start
    failures = [f for r in results for f in r]
    for f in failures[:5]:
        print(f, file=sys.stderr)
    print(f"{took:.2f}")
    sys.exit(1 if failures else 0)


def cmd_requests(a):
    """The request lines for the wrk script: path TAB body, one per node."""
    with open(a.out, "w") as f:
        for i in range(a.count):
            guid, body = node_body(a.user, a.token, i)
            f.write(f"/api/client/get/config/{guid}\t{body}\n")


def cmd_answer(a):
    """Node 0's download answer, written to a.out; prints its size and its number of peers."""
    guid, body = node_body(a.user, a.token, 0)
    status, raw = post(connect(a.base), "/api/client/get/config/" + guid, body)
    why = check_answer(status, raw)
    if why:
        sys.exit(why)
    with open(a.out, "wb") as f:
        f.write(raw)
    print(len(raw), len(json.loads(raw).get("Wireguard.Peers") or []))


def get(conn, path):
    conn.request("GET", path)
    r = conn.getresponse()
    return r.status, r.read()


def cmd_keepalive(a):
    """Per round a new connection: one download, then the timed second one on it. Prints the
    median, p90 and maximum of the second in milliseconds. With --path, GETs that instead (the
    static floor)."""
    guid, body = node_body(a.user, a.token, 0)
    times = []
    for _ in range(a.rounds):
        conn = connect(a.base)
        fetch = (lambda: get(conn, a.path)) if a.path else (
            lambda: post(conn, "/api/client/get/config/" + guid, body))
        fetch()
        start = time.perf_counter()
        status, raw = fetch()
        times.append((time.perf_counter() - start) * 1000)
        if a.path:
            why = None if status == 200 else f"status {status}"
        else:
            why = check_answer(status, raw)
        if why:
            sys.exit(why)
        conn.close()
    times.sort()
    p90 = times[min(len(times) - 1, int(len(times) * 0.9))]
    print(f"{statistics.median(times):.2f} {p90:.2f} {times[-1]:.2f}")


def storm_worker(base, source, body, until, counts, lock):
    conn = None
    while time.monotonic() < until:
        try:
            conn = conn or connect(base, source)
            status, raw = post(conn, "/api/client/login", body)
            kind = "ok" if status == 200 and json.loads(raw).get("Error") == "" else str(status)
        except (OSError, http.client.HTTPException):
            kind, conn = "error", None
        with lock:
            counts[kind] = counts.get(kind, 0) + 1


def cmd_storm(a):
    """a.clients connections logging in without a pause for a.seconds seconds, from the loopback
    address a.source (the server shares its workers out per source address, and agents logging
    in come from other addresses than those downloading). Prints the answers by kind."""
    body = json.dumps({"Username": a.user, "Password": a.password})
    until = time.monotonic() + a.seconds
    counts, lock = {}, threading.Lock()
    workers = [threading.Thread(target=storm_worker, args=(a.base, a.source, body, until, counts, lock))
               for _ in range(a.clients)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    for name, fn in (("login", cmd_login), ("register", cmd_register), ("requests", cmd_requests),
                     ("answer", cmd_answer), ("keepalive", cmd_keepalive), ("storm", cmd_storm)):
        s = sub.add_parser(name)
        s.set_defaults(fn=fn)
        s.add_argument("--base", default="")
        s.add_argument("--user", required=True)
        s.add_argument("--token", default="")
        s.add_argument("--password", default="")
        s.add_argument("--first", type=int, default=0)
        s.add_argument("--last", type=int, default=0)
        s.add_argument("--count", type=int, default=0)
        s.add_argument("--clients", type=int, default=4)
        s.add_argument("--rounds", type=int, default=50)
        s.add_argument("--out", default="")
        s.add_argument("--source", default="")
        s.add_argument("--path", default="")
        s.add_argument("--seconds", type=float, default=10)
    a = p.parse_args()
    a.fn(a)


if __name__ == "__main__":
    main()
