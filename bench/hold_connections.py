#!/usr/bin/env python3
"""Opens N keep-alive connections to a loopback HTTP server, sends one GET on each and reads
the reply, then holds them all idle until SIGINT/SIGTERM or the time limit.

Prints "holding N" once every connection has its reply (or a line starting "failed")."""
import argparse
import asyncio
import resource
import signal
import sys

REQUEST = b"GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: hold-connections\r\n\r\n"
LONGEST_HEADER = 64 * 1024


async def open_and_ask(host, port, path, gate):
    async with gate:
        reader, writer = await asyncio.open_connection(host, port)
        writer.write(REQUEST % (path.encode(), f"{host}:{port}".encode()))
        await writer.drain()
        header = await reader.readuntil(b"\r\n\r\n")
        if len(header) > LONGEST_HEADER or not header.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("unexpected reply: %r" % header[:80])
        length = 0
        for line in header.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        await reader.readexactly(length)
        return writer


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/healthz")
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--hold-seconds", type=float, default=300)
    parser.add_argument("--open-seconds", type=float, default=60)
    args = parser.parse_args()

    wanted = args.connections + 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signal_number, stop.set)

    # A few hundred at a time, so the listen backlog never overflows into SYN retries.
    gate = asyncio.Semaphore(200)
    tasks = [asyncio.ensure_future(open_and_ask(args.host, args.port, args.path, gate))
             for _ in range(args.connections)]
    done, pending = await asyncio.wait(tasks, timeout=args.open_seconds)
    for task in pending:
        task.cancel()
    writers = [task.result() for task in done if task.exception() is None]
    errors = [task.exception() for task in done if task.exception() is not None]
    if len(writers) != args.connections:
        first = errors[0] if errors else "timed out"
        print(f"failed: {len(writers)} of {args.connections} connections open; {first}", flush=True)
    else:
        print(f"holding {len(writers)}", flush=True)
        try:
            await asyncio.wait_for(stop.wait(), timeout=args.hold_seconds)
        except asyncio.TimeoutError:
            pass
    for writer in writers:
        writer.transport.abort()
    return 0 if len(writers) == args.connections else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
