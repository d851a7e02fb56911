#!/usr/bin/env python3
"""What logout notices can cost the service, driven against bench/notices_bench.

Scenarios (the first argument), each printing "key value" lines:
  huge   connections posting notices that name an 8 MB ticket, while signed-in users are
         greeted and real users sign out (half by /logout, half by a notice): peak and later
         resident memory, greetings that were not 200, sign-outs that did not hold.
  pause  Redis paused for 3 s; in the pause two 8 MB notices, one real notice and one
         /logout: how long after the pause each victim is signed out.
  flood  Redis stopped (SIGSTOP); one address (127.0.0.2) floods the retry queue with more
         bogus notices than it holds, then a real notice and a /logout come from 127.0.0.1;
         Redis resumes: how long after each victim is signed out, and the real ones' answers.
  race   a flood of bogus notices (wrk, bench/logout_notice.lua) while a real user's ticket
         is being validated and a real notice for it arrives mid-flood: whether the user
         ended up signed in, the notices answered, Redis's used memory before and after.
"""
import argparse
import multiprocessing
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

HOST = "127.0.0.1"


def notice_body(ticket):
    document = (
        '<samlp:LogoutRequest xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ID="LR-1" '
        'Version="2.0" IssueInstant="2024-01-02T03:04:05Z"><samlp:SessionIndex>'
        + ticket + "</samlp:SessionIndex></samlp:LogoutRequest>")
    return ("logoutRequest=" + urllib.parse.quote(document, safe="")).encode()


def request(method, target, headers=(), body=b""):
    lines = [f"{method} {target} HTTP/1.1", "Host: bench.test"]
    lines += list(headers)
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class Connection:
    """One keep-alive connection; reads each answer whole (Content-Length bodies only)."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.buffer = b""

    def exchange(self, data):
        self.sock.sendall(data)
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = [tuple(line.split(": ", 1)) for line in lines[1:] if ": " in line]
        length = next((int(v) for k, v in headers if k.lower() == "content-length"), 0)
        while len(self.buffer) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, headers, body

    def close(self):
        self.sock.close()


def once(port, data, timeout=30):
    connection = Connection(port, timeout)
    try:
        return connection.exchange(data)
    finally:
        connection.close()


def sign_in(port, ticket):
    """The cookie pair of a fresh browser signed in with the ticket, or None."""
    status, headers, _ = once(port, request("GET", "/?ticket=" + ticket))
    cookies = [v for k, v in headers if k.lower() == "set-cookie"]
    if status != 200 or not cookies:
        return None
    return cookies[-1].split(";", 1)[0]


def greeting_status(port, cookie, connection=None):
    data = request("GET", "/", ["Cookie: " + cookie])
    if connection:
        return connection.exchange(data)[0]
    return once(port, data)[0]


def signed_out(port, cookie):
    return greeting_status(port, cookie) == 302


def post_notice(port, ticket):
    return once(port, request("POST", "/", ["Content-Type: application/x-www-form-urlencoded"],
                              notice_body(ticket)), timeout=60)[0]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def redis_cli(port, *arguments):
    return subprocess.run(["redis-cli", "-p", str(port), *arguments], check=True,
                          capture_output=True, text=True, timeout=30).stdout


def used_memory(port):
    return int(re.search(r"used_memory:(\d+)", redis_cli(port, "INFO", "memory")).group(1))


def huge_body(size):
    return request("POST", "/", ["Content-Type: application/x-www-form-urlencoded"],
                   notice_body("x" * size))


def huge(args):
    users = [sign_in(args.port, f"ST-user-{n}") for n in range(args.users)]
    leaving = [(f"ST-leaving-{n}", sign_in(args.port, f"ST-leaving-{n}"))
               for n in range(args.signouts)]
    if None in users or any(cookie is None for _, cookie in leaving):
        raise SystemExit("sign-in failed before the attack")
    base = rss_kb(args.pid)
    body = huge_body(args.huge_bytes)
    stop = threading.Event()
    counts = {"notices": 0, "notice_errors": 0, "greetings": 0, "greetings_not_200": 0}
    lock = threading.Lock()
    peak = [base]

    def attacker():
        connection = None
        while not stop.is_set():
            try:
                connection = connection or Connection(args.port, 60)
                status, _, _ = connection.exchange(body)
                with lock:
                    counts["notices" if status == 200 else "notice_errors"] += 1
            except (OSError, ConnectionError):
                with lock:
                    counts["notice_errors"] += 1
                connection = None

    def greeter():
        connection = Connection(args.port)
        while not stop.is_set():
            for cookie in users:
                try:
                    status = greeting_status(args.port, cookie, connection)
                except (OSError, ConnectionError):
                    status, connection = 0, Connection(args.port)
                with lock:
                    counts["greetings"] += 1
                    if status != 200:
                        counts["greetings_not_200"] += 1
            time.sleep(0.05)

    def sampler():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kb(args.pid))
            time.sleep(0.05)

    threads = [threading.Thread(target=attacker) for _ in range(args.connections)]
    threads += [threading.Thread(target=greeter), threading.Thread(target=sampler)]
    for thread in threads:
        thread.start()
    time.sleep(args.seconds / 2)
    # The real sign-outs, made mid-attack: half by /logout, half by the CAS server's notice.
    for n, (ticket, cookie) in enumerate(leaving):
        if n % 2 == 0:
            once(args.port, request("GET", "/logout", ["Cookie: " + cookie]), timeout=60)
        else:
            post_notice(args.port, ticket)
    time.sleep(args.seconds / 2)
    stop.set()
    for thread in threads:
        thread.join()
    during = rss_kb(args.pid)
    time.sleep(10)
    after = rss_kb(args.pid)
    lost = sum(1 for _, cookie in leaving if not signed_out(args.port, cookie))
    for key, value in counts.items():
        print(key, value)
    print("rss_base_kb", base)
    print("rss_peak_kb", peak[0])
    print("rss_end_kb", during)
    print("rss_10s_after_kb", after)
    print("signouts", len(leaving))
    print("signouts_lost", lost)


def victims(port):
    """The cookies of three browsers signed in: one a notice will name, one that will sign
    out, one that stays."""
    noticed = sign_in(port, "ST-victim-noticed")
    leaving = sign_in(port, "ST-victim-leaving")
    kept = sign_in(port, "ST-kept")
    if None in (noticed, leaving, kept):
        raise SystemExit("sign-in failed before the store's fault")
    return noticed, leaving, kept


def pause(args):
    noticed_ticket = "ST-victim-noticed"
    noticed, leaving, kept = victims(args.port)
    body = huge_body(args.huge_bytes)
    redis_cli(args.redis_port, "CLIENT", "PAUSE", str(args.pause_ms), "ALL")
    paused_at = time.monotonic()
    answers = {}

    def run(name, work):
        try:
            answers[name] = work()
        except (OSError, ConnectionError) as error:
            answers[name] = str(error)

    # The attacker's first, answered (and kept for retrying) before the real ones come.
    for batch in ([("huge_1", lambda: once(args.port, body, 60)[0]),
                   ("huge_2", lambda: once(args.port, body, 60)[0])],
                  [("notice", lambda: post_notice(args.port, noticed_ticket)),
                   ("logout", lambda: once(args.port, request("GET", "/logout",
                                                             ["Cookie: " + leaving]), 60)[0])]):
        threads = [threading.Thread(target=run, args=item) for item in batch]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    print("real_ones_answered_in_pause", time.monotonic() - paused_at < args.pause_ms / 1000)
    back_at = paused_at + args.pause_ms / 1000
    time.sleep(max(0, back_at - time.monotonic()))
    seconds = wait_signed_out(args.port, {"noticed": noticed, "leaving": leaving}, back_at,
                              args.wait_seconds)
    for name, answer in sorted(answers.items()):
        print(f"answer_{name}", answer)
    for name in ("noticed", "leaving"):
        print(f"signed_out_{name}_s", seconds[name])
    print("kept_greeted", greeting_status(args.port, kept) == 200)


def flood_worker(port, source, count, batch, body, answers):
    """Posts `count` notices on one pipelined connection from `source`; counts the statuses."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    sock.connect((HOST, port))
    marker = b"HTTP/1.1 "
    statuses = {}
    answered = 0
    buffer = b""
    while answered < count:
        n = min(batch, count - answered)
        sock.sendall(body * n)
        expected = answered + n
        while answered < expected:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed")
            buffer += chunk
            at = 0
            while True:
                i = buffer.find(marker, at)
                if i < 0 or len(buffer) < i + 12:
                    break
                status = buffer[i + 9:i + 12].decode()
                statuses[status] = statuses.get(status, 0) + 1
                answered += 1
                at = i + 12
            buffer = buffer[at:]
    sock.close()
    answers.put(statuses)


def wait_signed_out(port, cookies, since, seconds=15):
    """Seconds after `since` until each browser is sent to sign in, or "never"."""
    found = {}
    deadline = since + seconds
    while len(found) < len(cookies) and time.monotonic() < deadline:
        for name, cookie in cookies.items():
            if name not in found and signed_out(port, cookie):
                found[name] = f"{time.monotonic() - since:.2f}"
        time.sleep(0.05)
    return {name: found.get(name, "never") for name in cookies}


def flood(args):
    noticed_ticket = "ST-victim-noticed"
    noticed, leaving, kept = victims(args.port)
    body = request("POST", "/", ["Content-Type: application/x-www-form-urlencoded"],
                   notice_body("ST-bogus"))
    os.kill(args.redis_pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        answers = multiprocessing.Queue()
        per_worker = args.flood_notices // args.flood_connections
        workers = [multiprocessing.Process(target=flood_worker,
                                           args=(args.port, args.flood_from, per_worker, 512,
                                                 body, answers))
                   for _ in range(args.flood_connections)]
        for worker in workers:
            worker.start()
        statuses = {}
        for _ in workers:
            for status, n in answers.get(timeout=300).items():
                statuses[status] = statuses.get(status, 0) + n
        for worker in workers:
            worker.join()
        flood_seconds = time.monotonic() - started
        notice = post_notice(args.port, noticed_ticket)
        logout = once(args.port, request("GET", "/logout", ["Cookie: " + leaving]), 60)[0]
    finally:
        os.kill(args.redis_pid, signal.SIGCONT)
    back_at = time.monotonic()
    seconds = wait_signed_out(args.port, {"noticed": noticed, "leaving": leaving}, back_at,
                              args.wait_seconds)
    print("flood_notices", sum(statuses.values()))
    print("flood_not_500", sum(n for status, n in statuses.items() if status != "500"))
    print("flood_s", f"{flood_seconds:.2f}")
    print("answer_notice", notice)
    print("answer_logout", logout)
    for name in ("noticed", "leaving"):
        print(f"signed_out_{name}_s", seconds[name])
    print("kept_greeted", greeting_status(args.port, kept) == 200)


def race(args):
    before = used_memory(args.redis_port) if args.redis_port else None
    result = {}

    def slow_sign_in():
        status, headers, _ = once(args.port, request("GET", "/?ticket=ST-slow-race"), 120)
        result["status"] = status
        result["cookies"] = [v for k, v in headers if k.lower() == "set-cookie"]

    signing_in = threading.Thread(target=slow_sign_in)
    signing_in.start()
    time.sleep(0.5)  # the validation is under way
    flood = subprocess.Popen(
        ["taskset", "-c", args.client_cores, "wrk", f"-t{args.wrk_threads}", "-c100",
         f"-d{int(args.seconds)}s", "-s", args.lua, f"http://{HOST}:{args.port}/"],
        stdout=subprocess.PIPE, text=True)
    time.sleep(args.seconds / 2)
    result["real_notice"] = post_notice(args.port, "ST-slow-race")
    output = flood.communicate()[0]
    signing_in.join()
    flood_ok = int(re.search(r"answered_ok (\d+)", output).group(1))
    cookies = result["cookies"]
    bound = cookies[0].split(";", 1)[0] if cookies else None
    still_signed_in = result["status"] == 200 or (
        bound is not None and greeting_status(args.port, bound) == 200)
    print("flood_notices_ok", flood_ok)
    print("flood_not_ok", re.search(r"not_ok (\d+)", output).group(1))
    print("real_notice_status", result["real_notice"])
    print("sign_in_status", result["status"])
    print("victim_signed_in", still_signed_in)
    if before is not None:
        after = used_memory(args.redis_port)
        print("redis_used_memory_before", before)
        print("redis_used_memory_after", after)
        print("redis_used_memory_growth", after - before)
        print("redis_keys", redis_cli(args.redis_port, "DBSIZE").strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["huge", "pause", "flood", "race"])
    parser.add_argument("--port", type=int, default=18095)
    parser.add_argument("--pid", type=int)
    parser.add_argument("--redis-port", type=int)
    parser.add_argument("--redis-pid", type=int)
    # More than the retry queue's 262,144 removals, from one address.
    parser.add_argument("--flood-notices", type=int, default=300_000)
    parser.add_argument("--flood-connections", type=int, default=4)
    parser.add_argument("--flood-from", default="127.0.0.2")
    parser.add_argument("--wait-seconds", type=float, default=15)
    parser.add_argument("--connections", type=int, default=40)
    parser.add_argument("--users", type=int, default=30)
    parser.add_argument("--signouts", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--pause-ms", type=int, default=3000)
    # The huge notices' ticket: within the 10 MiB form body limit with the document around it.
    parser.add_argument("--huge-bytes", type=int, default=8_300_000)
    parser.add_argument("--lua", default="bench/logout_notice.lua")
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--client-cores", default="2-5")
    args = parser.parse_args()
    {"huge": huge, "pause": pause, "flood": flood, "race": race}[args.scenario](args)


if __name__ == "__main__":
    main()
