#!/usr/bin/env python3
"""What the metrics cost the public port: the service with the admin listener on (counting every
request, scraped once a second) against the same binary with it off, where the server is the
bottleneck (both on the same cores, wrk with several threads on others, as equal_cores.py).

Off and on alternate, round after round, each run on a fresh process (the binary's port is fixed);
the table gives the median of the rounds' rate ratios (on / off) and each one's CPU time per
request from /proc.

usage: admin_cost.py BUILD_DIR RESULTS_DIR  (settings in the environment, see below)
  ADMIN_CORES        server cores (default 2)
  EQUAL_CONNECTIONS  connection counts, default "200 1000"
  EQUAL_ROWS         of: healthz redirect (default: both)
  BENCH_ROUNDS       alternating rounds, odd, at least 3 (default 3)
  BENCH_SECONDS      seconds per wrk run (default 3)
  ADMIN_NULL         1: both sides run with the listener off, which shows the method's own spread
                     on this machine (an on/off ratio inside it cannot be told from no cost)
"""
import os
import signal
import statistics
import subprocess
import sys
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from equal_cores import SERVICE_PORT, ROWS, fail, run_wrk, wait_for_port  # noqa: E402

ADMIN_PORT = 18095


def start(build, cores, admin):
    env = dict(os.environ)
    env.pop("GREETER_ADMIN_ADDRESS", None)
    if admin:
        env["GREETER_ADMIN_ADDRESS"] = f"127.0.0.1:{ADMIN_PORT}"
    service = subprocess.Popen(["taskset", "-c", cores, os.path.join(build, "bin", "greeter")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wait_for_port(SERVICE_PORT, service, "the service")
    if admin:
        wait_for_port(ADMIN_PORT, service, "the admin listener")
    return service


def stop(service):
    service.send_signal(signal.SIGTERM)
    try:
        service.wait(timeout=15)
    except subprocess.TimeoutExpired:
        service.kill()
        service.wait()


def scrape_every_second(done):
    """As Prometheus would, only more often; the page is read whole each time."""
    while not done.wait(1.0):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{ADMIN_PORT}/metrics", timeout=5) as page:
                page.read()
        except OSError as error:
            print(f"admin_cost: scrape failed: {error}", file=sys.stderr)


def measure(build, cores, wrk_cores, wrk_threads, connections, seconds, target, admin, out):
    service = start(build, cores, admin)
    try:
        # A short run first, so that each process is measured warm.
        run_wrk(wrk_cores, wrk_threads, connections, 1, SERVICE_PORT, target, [], [service.pid],
                out + ".warm")
        done = threading.Event()
        scraper = threading.Thread(target=scrape_every_second, args=(done,))
        if admin:
            scraper.start()
        result = run_wrk(wrk_cores, wrk_threads, connections, seconds, SERVICE_PORT, target, [],
                         [service.pid], out)
        done.set()
        if admin:
            scraper.join()
        return result
    finally:
        stop(service)


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    build, results = sys.argv[1], sys.argv[2]
    os.makedirs(results, exist_ok=True)
    processors = os.cpu_count()
    cores = min(int(os.environ.get("ADMIN_CORES", "2")), processors - 1)
    connection_counts = [int(n) for n in os.environ.get("EQUAL_CONNECTIONS", "200 1000").split()]
    rows = os.environ.get("EQUAL_ROWS", "healthz redirect").split()
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    null = os.environ.get("ADMIN_NULL", "") == "1"
    seconds = int(os.environ.get("BENCH_SECONDS", "3"))
    if rounds < 3 or rounds % 2 == 0:
        fail("BENCH_ROUNDS must be odd and at least 3")
    server_cores = f"0-{cores - 1}"
    wrk_threads = min(8, processors - cores, max(2, 3 * cores))
    wrk_cores = f"{cores}-{cores + wrk_threads - 1}"

    compared = "off / off (the null run)" if null else "on / off"
    print(f"\n## The admin listener's cost: {compared}, the service on {cores} cores, wrk on "
          f"{wrk_threads} others (median of {rounds} alternating rounds, {seconds} s each)\n")
    print("| row | conns | rate ratio on/off (rounds) | CPU µs/req off: user+sys | on: user+sys |")
    print("|---|---|---|---|---|")
    for row in rows:
        if row not in ROWS or ROWS[row][1] != SERVICE_PORT:
            fail(f"EQUAL_ROWS: no row {row} on the service's port")
        what, _, target, _ = ROWS[row]
        for connections in connection_counts:
            off, on = [], []
            for round_ in range(rounds):
                name = os.path.join(results, f"admin-{row}-c{connections}-{round_ + 1}")
                # Which goes first alternates, so that a drift of the machine's load within a
                # round favours neither side.
                sides = [(off, False, "-off.txt"), (on, not null, "-on.txt")]
                for samples, admin, suffix in sides if round_ % 2 == 0 else reversed(sides):
                    samples.append(measure(build, server_cores, wrk_cores, wrk_threads,
                                           connections, seconds, target, admin, name + suffix))
            ratios = [o["rate"] / f["rate"] for o, f in zip(on, off)]

            def cpu(samples):
                return (statistics.median(s["user"] for s in samples),
                        statistics.median(s["system"] for s in samples))

            print(f"| {what} | {connections} | **{statistics.median(ratios):.3f}** "
                  f"({', '.join(f'{r:.3f}' for r in ratios)}) "
                  f"| {cpu(off)[0]:.2f}+{cpu(off)[1]:.2f} | {cpu(on)[0]:.2f}+{cpu(on)[1]:.2f} |",
                  flush=True)


if __name__ == "__main__":
    main()
