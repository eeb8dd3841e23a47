#!/usr/bin/python3
"""Load on `histview serve`: N clients, each its own browser session (its own view), paging a
demo history through HTTP as a scrolling page does (a page of 40 rows, then the next; with
--jump-rate a share of jumps to random positions); then open follow streams while a writer inserts jobs, and
the time each new job takes to reach every stream. Prints the figures docs/SERVE.md quotes.

    bench/serve_load.py HISTVIEW [--jobs 1000000] [--clients 200] [--seconds 20] [--streams 1000] [--server-cpus 0,1]
"""
import argparse
import http.client
import json
import os
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def login(port, user, password):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", "/api/login", json.dumps({"user": user, "password": password}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    cookie = [v for k, v in r.getheaders() if k.lower() == "set-cookie"][0].split(";")[0]
    c.close()
    return cookie


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("histview")
    ap.add_argument("--jobs", type=int, default=1000000)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--streams", type=int, default=1000)
    ap.add_argument("--insert-rate", type=float, default=200)
    ap.add_argument("--server-cpus", default="", help="taskset list for the server, e.g. 0,1")
    ap.add_argument("--jump-rate", type=float, default=0.0,
                    help="the share of requests that jump to a random position (a drag of the "
                         "scroll bar) instead of the next page")
    ap.add_argument("--serve-args", default="", help="more options for histview serve")
    a = ap.parse_args()
    a.serve_args = a.serve_args.split()

    d = tempfile.mkdtemp(prefix="histview-serve-load-")
    env = dict(os.environ, XDG_DATA_HOME=d + "/data", XDG_CONFIG_HOME=d + "/config", HOME=d)
    users = d + "/users"
    subprocess.run([a.histview, "user", "add", "load", "--role", "viewer", "--users", users],
                   input="load-password\n", text=True, env=env, check=True)
    threads = max(256, a.clients + a.streams + 64)
    pin = ["taskset", "-c", a.server_cpus] if a.server_cpus else []
    proc = subprocess.Popen(pin + [a.histview, "serve", "--demo", "--jobs", str(a.jobs), "--requests",
                             str(a.jobs // 5), "--users", users, "--listen", "127.0.0.1:0",
                             "--threads", str(threads), "--rate", "100000",
                             "--streams-per-user", str(a.streams + 10), *a.serve_args],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        line = ""
        while "open http" not in line:
            line = proc.stdout.readline()
            if not line:
                sys.exit("serve did not start")
        port = int(re.search(r":(\d+)/", line).group(1))
        database = d + "/data/histview/history.sqlite"
        rss0 = rss_kib(proc.pid)

        cookies = [login(port, "load", "load-password") for _ in range(a.clients)]
        # Each session's first page makes its view.
        for ck in cookies:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            c.request("GET", "/api/page?mode=job&top=0&count=40", headers={"Cookie": ck})
            c.getresponse().read()
            c.close()
        rss1 = rss_kib(proc.pid)

        latencies = []
        lock = threading.Lock()
        ready = threading.Barrier(a.clients + 1)
        go = threading.Event()
        stop = [0.0]

        def client(ck):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            # Each client first goes to a place of its own (an exact jump, which counts), not
            # timed: then it pages on from there.
            top = random.randrange(a.jobs - 100)
            c.request("GET", "/api/page?mode=job&top=%d&count=40" % top, headers={"Cookie": ck})
            c.getresponse().read()
            ready.wait()
            go.wait()
            mine = []
            while time.monotonic() < stop[0]:
                if random.random() < a.jump_rate:
                    top = random.randrange(a.jobs - 100)
                else:
                    top = min(a.jobs - 40, top + 40)
                t0 = time.perf_counter()
                c.request("GET", "/api/page?mode=job&top=%d&count=40" % top,
                          headers={"Cookie": ck})
                r = c.getresponse()
                r.read()
                if r.status == 200:
                    mine.append(time.perf_counter() - t0)
            c.close()
            with lock:
                latencies.extend(mine)

        ts = [threading.Thread(target=client, args=(ck,)) for ck in cookies]
        for t in ts:
            t.start()
        ready.wait()
        t_start = time.monotonic()
        stop[0] = t_start + a.seconds
        go.set()
        for t in ts:
            t.join()
        elapsed = time.monotonic() - t_start
        latencies.sort()
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
        print("paging: %d clients, %d jobs, %.0f%% jumps: %.0f pages/s, p50 %.1f ms, p99 %.1f ms" % (
            a.clients, a.jobs, a.jump_rate * 100, len(latencies) / elapsed, p(0.5), p(0.99)))
        print("memory: %.0f KiB before the sessions, %.0f KiB per session with its view" % (
            rss0, (rss1 - rss0) / max(1, a.clients)))

        # Follow streams: one session each, all watching the top while a writer inserts.
        if a.streams:
            scookies = [login(port, "load", "load-password") for _ in range(a.streams)]
            socks = []
            for ck in scookies:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                c.request("GET", "/api/page?mode=job&top=0&count=40", headers={"Cookie": ck})
                c.getresponse().read()
                c.close()
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
                s.sendall(("GET /api/follow HTTP/1.1\r\nHost: x\r\nCookie: %s\r\n\r\n" % ck).encode())
                socks.append(s)
            rss2 = rss_kib(proc.pid)
            seen = [None] * len(socks)
            top = sqlite3.connect(database).execute(
                "SELECT MAX(JOB_NUMBER) FROM AgentSS0_12JOBHISTORY").fetchone()[0]
            con = sqlite3.connect(database)
            t_insert = time.monotonic()
            n = 0
            while time.monotonic() - t_insert < 5:
                n += 1
                con.execute("INSERT INTO AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, RequestLabel, "
                            "Transaction_Number, LastError) VALUES (?, 'LOAD', 'x', 1, 0)",
                            (top + n,))
                con.commit()
                time.sleep(max(0, t_insert + n / a.insert_rate - time.monotonic()))
            t_last = time.monotonic()
            worst = 0.0
            import select
            pending = {s: 0 for s in socks}
            buffers = {s: b"" for s in socks}
            deadline = time.monotonic() + 10
            while pending and time.monotonic() < deadline:
                r, _, _ = select.select(list(pending), [], [], 0.5)
                for s in r:
                    buffers[s] += s.recv(65536)
                    total = sum(json.loads(m)["newer"] for m in
                                re.findall(rb"event: newer\ndata: (\{[^\n]*\})", buffers[s]))
                    if total >= n:
                        worst = max(worst, time.monotonic() - t_last)
                        del pending[s]
            print("follow: %d streams, %d jobs inserted at %.0f/s: %d streams saw them all, the "
                  "last %.2f s after the last insert; %.0f KiB per stream session" % (
                      len(socks), n, a.insert_rate, len(socks) - len(pending), worst,
                      (rss2 - rss1) / max(1, len(socks))))
            for s in socks:
                s.close()
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
