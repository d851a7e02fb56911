#!/usr/bin/env python3
"""The service against nginx where the server, not the load generator, is the bottleneck.

Both servers are confined to the same cores (taskset) and wrk runs with several threads on
cores of their own, so each figure is what the server spends per request. For every row the
service and nginx alternate, round after round; the table gives the median of the rounds'
rate ratios, each server's CPU time per request (user and system, read from /proc before and
after each run) and both p99s, and a data file for the chart.

usage: equal_cores.py BUILD_DIR RESULTS_DIR  (settings in the environment, see below)
  EQUAL_CORES        server core counts, e.g. "2 4" (default: "2 4", what the machine fits)
  EQUAL_CONNECTIONS  connection counts, default "200 1000"
  EQUAL_ROWS         of: healthz redirect greeting (default: all three)
  BENCH_ROUNDS       alternating rounds, odd, at least 3 (default 3)
  BENCH_SECONDS      seconds per wrk run (default 3)
"""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SERVICE_PORT = 8080
NGINX_PORT = 18082
SIGNIN_PORT = 18090
TICKS = os.sysconf("SC_CLK_TCK")

# What each row asks of each server: the service's port and target, nginx's target.
ROWS = {
    "healthz": ("/healthz, ok", SERVICE_PORT, "/healthz", "/healthz"),
    "redirect": ("sign-in redirect with a query", SERVICE_PORT, "/a/b?x=1&y=2", "/a/b?x=1&y=2"),
    # The signed-in greeting against nginx's /healthz: the same short 200 with a cookie.
    "greeting": ("signed-in greeting vs nginx /healthz", SIGNIN_PORT, "/", "/healthz"),
}

NGINX_CONF = """worker_processes {workers};
daemon off;
pid nginx.pid;
error_log error.log warn;
events {{ worker_connections 65536; }}
http {{
    access_log off;
    client_body_temp_path client_body;
    keepalive_requests 100000000;
    keepalive_timeout 3600s;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        location = /healthz {{
            add_header Set-Cookie "_cas_session=$request_id$request_id; Max-Age=86400";
            default_type "text/plain; charset=utf-8";
            return 200 "ok";
        }}
        location / {{
            add_header Set-Cookie "_cas_session=$request_id$request_id; Max-Age=86400";
            return 302 "https://cas.example.org/cas/login?service=http%3A%2F%2F$host$request_uri";
        }}
    }}
}}
"""


def fail(message):
    print(f"equal_cores: {message}", file=sys.stderr)
    sys.exit(1)


def wait_for_port(port, process, name):
    for _ in range(200):
        if process.poll() is not None:
            fail(f"{name} exited before opening port {port}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    fail(f"{name} did not open port {port}")


def cpu_ticks(pids):
    """User and system clock ticks of the processes (nginx: master and workers)."""
    user = system = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        user += int(fields[11])
        system += int(fields[12])
    return user, system


def nginx_pids(master):
    children = subprocess.run(["pgrep", "-P", str(master)], capture_output=True, text=True)
    return [master] + [int(pid) for pid in children.stdout.split()]


def in_ms(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(wrk_cores, threads, connections, seconds, port, target, headers, pids, out):
    before = cpu_ticks(pids)
    command = ["taskset", "-c", wrk_cores, "wrk", f"-t{threads}", f"-c{connections}",
               f"-d{seconds}s", "--latency"]
    for header in headers:
        command += ["-H", header]
    command.append(f"http://127.0.0.1:{port}{target}")
    text = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60).stdout
    after = cpu_ticks(pids)
    with open(out, "w") as f:
        f.write(text)
    requests = int(re.search(r"(\d+) requests in", text).group(1))
    if re.search(r"Socket errors|Non-2xx", text) and "redirect" not in out:
        print(f"equal_cores: {out}: {re.findall(r'(Socket errors.*|Non-2xx.*)', text)}",
              file=sys.stderr)
    p99 = in_ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    per_request = 1e6 / TICKS / max(requests, 1)
    return {
        "rate": rate,
        "p99": p99,
        "user": (after[0] - before[0]) * per_request,
        "system": (after[1] - before[1]) * per_request,
    }


def sign_in(port):
    """Signs one browser in on the sign-in service and gives its Cookie line."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}/?ticket=ST-bench")
    with urllib.request.urlopen(request, timeout=10) as reply:
        cookie = reply.headers.get("Set-Cookie", "")
    session = re.match(r"_cas_session=([A-Za-z0-9]{64})", cookie)
    if not session:
        fail(f"the sign-in set no session cookie: {cookie!r}")
    header = f"Cookie: _cas_session={session.group(1)}"
    request = urllib.request.Request(f"http://127.0.0.1:{port}/", headers={"Cookie": header[8:]})
    with urllib.request.urlopen(request, timeout=10) as reply:
        if reply.read() != b"hello, bench-user\n":
            fail("the signed-in browser was not greeted")
    return header


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    build, results = sys.argv[1], sys.argv[2]
    os.makedirs(results, exist_ok=True)
    processors = os.cpu_count()
    core_sets = [int(n) for n in os.environ.get("EQUAL_CORES", "2 4").split()]
    connection_counts = [int(n) for n in os.environ.get("EQUAL_CONNECTIONS", "200 1000").split()]
    rows = os.environ.get("EQUAL_ROWS", "healthz redirect greeting").split()
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    seconds = int(os.environ.get("BENCH_SECONDS", "3"))
    if rounds < 3 or rounds % 2 == 0:
        fail("BENCH_ROUNDS must be odd and at least 3")
    for row in rows:
        if row not in ROWS:
            fail(f"EQUAL_ROWS: no row {row}")

    table = []
    for cores in core_sets:
        if processors < 2:
            fail("needs at least 2 processors")
        # The servers on the first cores, wrk on as many others as there are (at most 8).
        cores = min(cores, processors - 1)
        server_cores = f"0-{cores - 1}"
        wrk_threads = min(8, processors - cores, max(2, 3 * cores))
        wrk_cores = f"{cores}-{cores + wrk_threads - 1}"
        work = tempfile.mkdtemp(prefix="greeter-equal-cores.")
        processes = []
        try:
            with open(os.path.join(work, "nginx.conf"), "w") as conf:
                conf.write(NGINX_CONF.format(workers=cores, port=NGINX_PORT))
            nginx = subprocess.Popen(
                ["taskset", "-c", server_cores, "nginx", "-p", work + "/", "-c",
                 os.path.join(work, "nginx.conf"), "-e", os.path.join(work, "error.log")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            processes.append(nginx)
            service = subprocess.Popen(["taskset", "-c", server_cores,
                                        os.path.join(build, "bin", "greeter")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            processes.append(service)
            signin = None
            if "greeting" in rows:
                # One I/O thread per core it is given, as the service runs.
                signin = subprocess.Popen(["taskset", "-c", server_cores,
                                           os.path.join(build, "bin", "signin_bench"), "3600"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          env=dict(os.environ, SIGNIN_THREADS="0"))
                processes.append(signin)
            wait_for_port(NGINX_PORT, nginx, "nginx")
            wait_for_port(SERVICE_PORT, service, "the service")
            cookie = []
            if signin:
                wait_for_port(SIGNIN_PORT, signin, "signin_bench")
                cookie = [sign_in(SIGNIN_PORT)]
            time.sleep(0.5)
            for row in rows:
                what, port, target, nginx_target = ROWS[row]
                pid = signin.pid if port == SIGNIN_PORT else service.pid
                headers = cookie if port == SIGNIN_PORT else []
                for connections in connection_counts:
                    ours, theirs = [], []
                    for round_ in range(rounds):
                        name = f"{row}-{cores}cores-c{connections}-{round_ + 1}"
                        ours.append(run_wrk(wrk_cores, wrk_threads, connections, seconds, port,
                                            target, headers, [pid],
                                            os.path.join(results, f"{name}-service.txt")))
                        theirs.append(run_wrk(wrk_cores, wrk_threads, connections, seconds,
                                              NGINX_PORT, nginx_target, headers,
                                              nginx_pids(nginx.pid),
                                              os.path.join(results, f"{name}-nginx.txt")))
                    table.append((row, what, cores, connections, ours, theirs))
                    print_row(table[-1], sys.stderr)
        finally:
            for process in processes:
                process.send_signal(signal.SIGTERM)
            for process in processes:
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
            shutil.rmtree(work, ignore_errors=True)

    print("\n## Equal cores: both servers on the same cores, wrk on others "
          f"(median of {rounds} alternating rounds, {seconds} s each)\n")
    print("| row | server cores | conns | rate ratio (rounds) | CPU µs/req service: user+sys "
          "| nginx: user+sys | CPU ratio | p99 service / nginx ms | rounds p99 <= nginx |")
    print("|---|---|---|---|---|---|---|---|---|")
    with open(os.path.join(results, "equal_cores.dat"), "w") as chart:
        for entry in table:
            print_row(entry, sys.stdout)
            row, _, cores, connections, ours, theirs = entry
            chart.write(f'"{row} {cores}c c{connections}" '
                        f"{statistics.median(o['rate'] for o in ours):.0f} "
                        f"{statistics.median(t['rate'] for t in theirs):.0f} "
                        f"{statistics.median(o['p99'] for o in ours):.3f} "
                        f"{statistics.median(t['p99'] for t in theirs):.3f}\n")


def print_row(entry, out):
    row, what, cores, connections, ours, theirs = entry
    ratios = [o["rate"] / t["rate"] for o, t in zip(ours, theirs)]

    def cpu(samples):
        user = statistics.median(s["user"] for s in samples)
        system = statistics.median(s["system"] for s in samples)
        return user, system

    our_user, our_system = cpu(ours)
    their_user, their_system = cpu(theirs)
    cpu_ratio = statistics.median(
        (o["user"] + o["system"]) / max(t["user"] + t["system"], 1e-9) for o, t in zip(ours, theirs))
    p99_ok = sum(1 for o, t in zip(ours, theirs) if o["p99"] <= t["p99"])
    print(f"| {what} | {cores} | {connections} | **{statistics.median(ratios):.2f}** "
          f"({', '.join(f'{r:.2f}' for r in ratios)}) "
          f"| {our_user:.1f}+{our_system:.1f} | {their_user:.1f}+{their_system:.1f} "
          f"| {cpu_ratio:.2f} "
          f"| {statistics.median(o['p99'] for o in ours):.2f} / "
          f"{statistics.median(t['p99'] for t in theirs):.2f} | {p99_ok} of {len(ours)} |",
          file=out, flush=True)


if __name__ == "__main__":
    main()
