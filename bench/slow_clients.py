#!/usr/bin/env python3
"""Slow clients against a running service: connections that each send all but the last
byte of a 10 MiB form body, then connections that each send a header of about 1 MB that
never ends. Prints the service's resident memory before, at most while they are held, and
10 s after they all closed, one "name value" line each, for bench/run."""
import argparse
import socket
import time

MiB = 1 << 20
BODY = 10 * MiB


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for process {pid}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--bodies", type=int, default=100)
    parser.add_argument("--headers", type=int, default=300)
    parser.add_argument("--settle-seconds", type=float, default=10)
    args = parser.parse_args()

    base = rss_kib(args.pid)
    peak = base
    chunk = b"a" * MiB
    held = []

    # A connection the service refused (over its memory budget) may be closed under us.
    def send(connection, data):
        try:
            connection.sendall(data)
            return True
        except OSError:
            return False

    for n in range(args.bodies):
        connection = socket.create_connection(("127.0.0.1", args.port))
        held.append(connection)
        # A form body: the service reads it, looking for a logout notice.
        if send(connection, b"POST / HTTP/1.1\r\nHost: bench\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: %d\r\n\r\n" % BODY):
            left = BODY - 1
            while left > 0 and send(connection, chunk[:min(left, MiB)]):
                left -= min(left, MiB)
        if n % 10 == 0:
            peak = max(peak, rss_kib(args.pid))
    for n in range(args.headers):
        connection = socket.create_connection(("127.0.0.1", args.port))
        held.append(connection)
        send(connection, b"GET / HTTP/1.1\r\nHost: bench\r\nX-Pad: " + b"b" * 1_000_000)
        if n % 30 == 0:
            peak = max(peak, rss_kib(args.pid))
    for _ in range(20):
        peak = max(peak, rss_kib(args.pid))
        time.sleep(0.1)

    for connection in held:
        connection.close()
    time.sleep(args.settle_seconds)
    after = rss_kib(args.pid)
    print(f"base_rss_kib {base}")
    print(f"peak_rss_kib {peak}")
    print(f"rss_after_settle_kib {after}")


if __name__ == "__main__":
    main()
