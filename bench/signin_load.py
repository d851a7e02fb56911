#!/usr/bin/env python3
"""Two loads on the sign-in path of a loopback service, each bounded in count and time.

burst: N browsers sign in at the same moment, each on a new connection with a new ticket;
  prints each sign-in's time as "slowest_ms", "median_ms" and how many were greeted.
handshakes: N TLS connections at once to --port (a CAS server in the process --pid), held
  open while the process's RSS is sampled; prints the RSS each adds on the server's side.
flood: N browsers send a ticket the CAS server never answers ("ST-silent-..."), each on a
  new connection that it closes after --hold-seconds; meanwhile a new client asks /healthz
  every 100 ms. Samples the service's descriptors and RSS (from /proc of --pid) throughout,
  then waits --settle-seconds after the last request and prints the figures. Descriptors are
  given twice: all of the process's, and the service's alone, without those of a CAS server
  that runs in the same process.
fairness: --crowd keep-alive connections, all naming one address (header X-Bench-Client),
  each sending a bogus ticket ("ST-bogus-...") again as soon as its answer comes; after a
  second of that, N real sign-ins naming another address, one every --spacing-ms, each on a
  new connection and without retry. Prints how many of them were greeted and how many got
  503."""
import argparse
import asyncio
import os
import selectors
import socket
import ssl
import statistics
import sys
import time

REQUEST = b"GET %s HTTP/1.1\r\nHost: bench.test\r\nUser-Agent: signin-load\r\n\r\n"
LONGEST_HEADER = 64 * 1024


async def ask(port, path, limit):
    """One GET on a new connection; the status line and the seconds it took."""
    started = time.monotonic()
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), limit)
    try:
        writer.write(REQUEST % path.encode())
        header = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), limit)
        if len(header) > LONGEST_HEADER:
            raise RuntimeError("header too long")
        return header.split(b"\r\n", 1)[0].decode(), time.monotonic() - started
    finally:
        writer.close()


def burst(args):
    """Plain non-blocking sockets on one selector, not asyncio's streams: those cost this
    client some 20 ms for 50 connections, which would be most of what the burst measures.
    Every time is taken from the one moment the first connection is opened."""
    pending = {}
    selector = selectors.DefaultSelector()
    started = time.monotonic()
    for index in range(args.count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", args.port))
        request = REQUEST % f"/?ticket=ST-burst-{index}-{os.getpid()}".encode()
        pending[sock] = [request, b""]
        selector.register(sock, selectors.EVENT_WRITE)
    times, statuses = [], []
    deadline = started + 30
    while pending and time.monotonic() < deadline:
        for key, events in selector.select(deadline - time.monotonic()):
            sock = key.fileobj
            request, header = pending[sock]
            try:
                if events & selectors.EVENT_WRITE:
                    sock.send(request)  # a few bytes: one send takes them all
                    selector.modify(sock, selectors.EVENT_READ)
                    continue
                chunk = sock.recv(LONGEST_HEADER)
            except OSError:
                chunk = b""
            header += chunk
            pending[sock][1] = header
            if chunk and b"\r\n\r\n" not in header and len(header) <= LONGEST_HEADER:
                continue
            if chunk and b"\r\n\r\n" in header:
                times.append((time.monotonic() - started) * 1000)
                statuses.append(header.split(b"\r\n", 1)[0].decode(errors="replace"))
            selector.unregister(sock)
            sock.close()
            del pending[sock]
    for sock in pending:
        sock.close()
    greeted = sum(1 for status in statuses if " 200 " in status + " ")
    print(f"greeted {greeted}")
    print(f"failed {args.count - len(times)}")
    print(f"slowest_ms {max(times) if times else 0:.1f}")
    print(f"median_ms {statistics.median(times) if times else 0:.1f}")


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def tcp_sockets():
    """Every TCP socket on the machine: inode -> (local port, listening)."""
    sockets = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    sockets[fields[9]] = (int(fields[1].rsplit(":", 1)[1], 16), fields[3] == "0A")
        except OSError:
            pass
    return sockets


def service_descriptors(pid, service_port):
    """The descriptors of --pid less those of a CAS server running in the same process (its
    listener and the connections it accepted), so that the figure is the service's alone."""
    sockets = tcp_sockets()
    inodes = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            inodes.append(target[len("socket:["):-1] if target.startswith("socket:[") else None)
    except OSError:
        return 0
    own = [sockets.get(inode) for inode in inodes if inode is not None]
    peer_ports = {port for port, listening in filter(None, own) if listening and port != service_port}
    return sum(1 for inode in inodes
               if inode is None or sockets.get(inode, (0, False))[0] not in peer_ports)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


async def flood(args):
    base_rss = rss_kib(args.pid)
    peaks = {"fds": descriptors(args.pid), "service_fds": service_descriptors(args.pid, args.port),
             "rss": base_rss, "health_ms": 0.0}
    statuses = {}
    done = asyncio.Event()

    async def sample():
        while not done.is_set():
            peaks["fds"] = max(peaks["fds"], descriptors(args.pid))
            peaks["service_fds"] = max(peaks["service_fds"], service_descriptors(args.pid, args.port))
            peaks["rss"] = max(peaks["rss"], rss_kib(args.pid))
            await asyncio.sleep(0.05)

    async def probe():
        while not done.is_set():
            try:
                _, took = await ask(args.port, "/healthz", 5)
                peaks["health_ms"] = max(peaks["health_ms"], took * 1000)
            except Exception:  # a refused or timed-out probe is the worst answer there is
                peaks["health_ms"] = max(peaks["health_ms"], 5000.0)
            await asyncio.sleep(0.1)

    async def bogus(index, gate):
        async with gate:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", args.port), 5)
            except Exception:
                statuses["no connection"] = statuses.get("no connection", 0) + 1
                return
            writer.write(REQUEST % f"/?ticket=ST-silent-{index}".encode())
            try:
                line = await asyncio.wait_for(reader.readline(), args.hold_seconds)
                key = line.decode(errors="replace").strip() or "closed"
            except asyncio.TimeoutError:
                key = "hung up while waiting"
            except Exception:
                key = "connection failed"
            statuses[key] = statuses.get(key, 0) + 1
            writer.close()

    watchers = [asyncio.create_task(sample()), asyncio.create_task(probe())]
    gate = asyncio.Semaphore(args.concurrency)
    started = time.monotonic()
    await asyncio.gather(*(bogus(i, gate) for i in range(args.count)))
    flood_seconds = time.monotonic() - started
    await asyncio.sleep(args.settle_seconds)
    done.set()
    await asyncio.gather(*watchers)
    print(f"requests {args.count}")
    print(f"flood_seconds {flood_seconds:.1f}")
    for key, count in sorted(statuses.items()):
        print(f"outcome {count} {key}")
    print(f"base_rss_kib {base_rss}")
    print(f"peak_rss_kib {peaks['rss']}")
    print(f"peak_descriptors {peaks['fds']}")
    print(f"peak_service_descriptors {peaks['service_fds']}")
    print(f"slowest_healthz_ms {peaks['health_ms']:.1f}")
    print(f"rss_after_settle_kib {rss_kib(args.pid)}")
    print(f"descriptors_after_settle {descriptors(args.pid)}")


async def handshakes(args):
    # Only the server side's memory is measured here; the certificate is the test CA's own.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    await asyncio.sleep(0.5)
    before = rss_kib(args.pid)
    opened = await asyncio.gather(
        *(asyncio.wait_for(asyncio.open_connection("127.0.0.1", args.port, ssl=context), 10)
          for _ in range(args.count)), return_exceptions=True)
    writers = [pair[1] for pair in opened if not isinstance(pair, BaseException)]
    await asyncio.sleep(0.5)
    after = rss_kib(args.pid)
    for writer in writers:
        writer.close()
    print(f"connections {len(writers)}")
    print(f"server_side_kib_each {(after - before) / max(len(writers), 1):.0f}")


async def fairness(args):
    stop = asyncio.Event()
    crowd_answers = {}

    async def crowd(index):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
        except Exception:
            crowd_answers["no connection"] = crowd_answers.get("no connection", 0) + 1
            return
        sent = 0
        try:
            while not stop.is_set():
                sent += 1
                writer.write((f"GET /?ticket=ST-bogus-{index}-{sent} HTTP/1.1\r\nHost: bench.test\r\n"
                              "X-Bench-Client: 192.0.2.1\r\n\r\n").encode())
                header = await reader.readuntil(b"\r\n\r\n")
                status = header.split(b" ", 2)[1].decode()
                crowd_answers[status] = crowd_answers.get(status, 0) + 1
                length = 0
                for line in header.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                await reader.readexactly(length)
        except Exception:
            pass
        finally:
            writer.close()

    async def real(index):
        started = time.monotonic()
        reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
        try:
            writer.write((f"GET /?ticket=ST-real-{index}-{os.getpid()} HTTP/1.1\r\nHost: bench.test\r\n"
                          "X-Bench-Client: 198.51.100.7\r\n\r\n").encode())
            header = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
            return header.split(b" ", 2)[1].decode(), time.monotonic() - started
        finally:
            writer.close()

    crowd_tasks = [asyncio.create_task(crowd(i)) for i in range(args.crowd)]
    await asyncio.sleep(1)
    real_tasks = []
    for i in range(args.count):
        real_tasks.append(asyncio.create_task(real(i)))
        await asyncio.sleep(args.spacing_ms / 1000)
    results = await asyncio.gather(*real_tasks, return_exceptions=True)
    stop.set()
    await asyncio.sleep(0.5)
    for task in crowd_tasks:
        task.cancel()
    await asyncio.gather(*crowd_tasks, return_exceptions=True)
    statuses = [r[0] for r in results if not isinstance(r, BaseException)]
    print(f"real {args.count}")
    print(f"greeted {statuses.count('200')}")
    print(f"busy {statuses.count('503')}")
    print(f"failed {len(results) - len(statuses)}")
    for key, count in sorted(crowd_answers.items()):
        print(f"crowd {key} {count}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["burst", "flood", "handshakes", "fairness"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=50)
    parser.add_argument("--pid", type=int, default=0)
    parser.add_argument("--concurrency", type=int, default=1000)
    parser.add_argument("--hold-seconds", type=float, default=2)
    parser.add_argument("--settle-seconds", type=float, default=10)
    parser.add_argument("--crowd", type=int, default=256)
    parser.add_argument("--spacing-ms", type=float, default=20)
    args = parser.parse_args()
    if not 1 <= args.count <= 100000:
        sys.exit("--count must be 1..100000")
    if not 1 <= args.crowd <= 10000:
        sys.exit("--crowd must be 1..10000")
    if args.mode == "burst":
        burst(args)
        return
    modes = {"flood": flood, "handshakes": handshakes, "fairness": fairness}
    asyncio.run(modes[args.mode](args))


if __name__ == "__main__":
    main()
