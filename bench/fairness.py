#!/usr/bin/env python3
"""Clients that cost only themselves: other clients' /healthz beside a greedy one.

Runs the service on the given cores and measures, with wrk on other cores, the latency of
/healthz from ordinary keep-alive clients in three settings, one after another:
  alone         nothing else going on;
  pipelining    beside 4 connections that each keep 256 requests in flight (wrk pipelining);
  never-reads   beside a client that asks for megabytes of replies and reads none of them.
Prints one table row per setting: p50, p99 and the slowest reply, and requests/s.

usage: fairness.py BUILD_DIR RESULTS_DIR  (BENCH_SECONDS per run, default 5;
       FAIRNESS_CORES, the service's cores, default "0,1")
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

PORT = 8080


def fail(message):
    print(f"fairness: {message}", file=sys.stderr)
    sys.exit(1)


def wait_for_port(process):
    for _ in range(200):
        if process.poll() is not None:
            fail("the service exited before opening its port")
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    fail("the service did not open its port")


def wrk(cores, seconds, connections, extra=(), out=None):
    command = ["taskset", "-c", cores, "wrk", "-t2", f"-c{connections}", f"-d{seconds}s",
               "--latency", *extra, f"http://127.0.0.1:{PORT}/healthz"]
    return subprocess.Popen(command, stdout=out or subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)


def figures(text):
    def latency(label):
        found = re.search(rf"^\s+{label}\s+(\S+)", text, re.M)
        return found.group(1) if found else "-"

    slowest = re.search(r"^\s+Latency\s+\S+\s+\S+\s+(\S+)", text, re.M)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    return latency("50%"), latency("99%"), slowest.group(1) if slowest else "-", \
        rate.group(1) if rate else "-"


def never_reading_client(seconds):
    """A client that pipelines requests with long targets, each answered by a long redirect,
    and never reads: its replies fill the socket's buffers and then wait."""
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.connect(("127.0.0.1", PORT))
    target = "/never-reads?" + "q=" + "x" * 8000
    request = f"GET {target} HTTP/1.1\r\nHost: bench.test\r\n\r\n".encode()
    client.setblocking(False)
    sent = 0
    deadline = time.monotonic() + seconds
    batch = request * 64
    while time.monotonic() < deadline and sent < 64 * 1024 * 1024:
        try:
            sent += client.send(batch)
        except BlockingIOError:
            time.sleep(0.01)
    return client, sent


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    build, results = sys.argv[1], sys.argv[2]
    os.makedirs(results, exist_ok=True)
    seconds = int(os.environ.get("BENCH_SECONDS", "5"))
    service_cores = os.environ.get("FAIRNESS_CORES", "0,1")
    processors = os.cpu_count()
    first_free = max(int(c) for c in re.split(r"[,-]", service_cores)) + 1
    if first_free + 3 >= processors:
        fail(f"needs at least {first_free + 4} processors")
    measure_cores = f"{first_free}-{first_free + 1}"
    greedy_cores = f"{first_free + 2}-{first_free + 3}"

    service = subprocess.Popen(["taskset", "-c", service_cores,
                                os.path.join(build, "bin", "greeter")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rows = []
    try:
        wait_for_port(service)
        text = wrk(measure_cores, seconds, 20).communicate()[0]
        rows.append(("alone", *figures(text)))

        with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as lua:
            lua.write('init = function(args)\n'
                      '  local r = {}\n'
                      '  for i = 1, 256 do r[i] = wrk.format("GET", "/healthz") end\n'
                      '  req = table.concat(r)\nend\n'
                      'request = function() return req end\n')
        with open(os.path.join(results, "fairness-pipelining-greedy.txt"), "w") as out:
            greedy = wrk(greedy_cores, seconds + 2, 4, ["-s", lua.name], out)
            time.sleep(1)
            text = wrk(measure_cores, seconds, 20).communicate()[0]
            greedy.wait()
        os.unlink(lua.name)
        rows.append(("beside 4 connections pipelining 256 requests each", *figures(text)))

        client, sent = never_reading_client(2)
        text = wrk(measure_cores, seconds, 20).communicate()[0]
        client.close()
        rows.append((f"beside a client that never reads ({sent / 1e6:.0f} MB of requests)",
                     *figures(text)))
    finally:
        service.terminate()
        service.wait(timeout=10)

    print("\n## Other clients' /healthz beside a greedy client "
          f"(service on cores {service_cores}, 20 connections, {seconds} s)\n")
    print("| setting | p50 | p99 | slowest | requests/s |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
