#!/usr/bin/python3
"""The page's relay for the soak test: takes the program's page channel, reports the remote
party connected, then asks for one SAM session after another and checks every answer.
Run it with /usr/bin/python3 (it needs Debian's python3-websockets).

    soak_relay.py --port 18443 --cert server.pem --key server.key --record relay.jsonl \
                  --pid-file pid.txt --endpoint-prefix wss://localhost:18444/soak/ \
                  --endpoint-length 10000 --sessions 1000

Session n asks for the endpoint  prefix + n + "/" + padding, where the padding is the
cycle "abc...xyz0123456789" cut so that the endpoint has --endpoint-length characters.
Its answer must carry id n, "SUCCESS", cause 0, no cause arguments, no retry and the
result {"session": n}; state notifications that arrive in between are counted, not
answered. The first wrong answer ends the run (recorded, then "DISCONNECTED").

Between sessions the relay samples the program's /proc entry: the pid is read from the
first line of --pid-file (the test writes it after starting the program), and the
program's data directory from the second line, whose log backups are listed.

Records (one JSON object per line):
    {"event": "baseline", "fds": .., "rss_kb": .., "threads": ..}   before session 1
    {"event": "session", "n": .., "ok": true|false, "why": "..", "fds": .., "rss_kb": ..,
     "threads": .., "backups": [...], "states": ..}                  after each session
    {"event": "end", "closed": true|false}
"threads" counts the lasting threads only: one that lives only while it works (the log's
clean-up, a name lookup) may be met by a sample and is left out, by its name.
"""

import argparse
import asyncio
import json
import os
import sys
import time

import websockets
import websockets.exceptions

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import peerkit  # noqa: E402

PADDING = "abcdefghijklmnopqrstuvwxyz0123456789"
CONNECTED = json.dumps({"method": "STATE", "params": {"state": "CONNECTED"}})
DISCONNECTED = json.dumps({"method": "STATE", "params": {"state": "DISCONNECTED"}})


def endpoint(prefix, n, length):
    head = f"{prefix}{n}/"
    count = max(0, length - len(head))
    return head + (PADDING * (count // len(PADDING) + 1))[:count]


def read_status_kb(pid, field):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def count_entries(path):
    return len(os.listdir(path))


def stable_count(path):
    """The entry count once two reads in a row agree: a directory the log's clean-up has
    open for a moment is no leak."""
    last = count_entries(path)
    for _ in range(5):
        now = count_entries(path)
        if now == last:
            return now
        last = now
        time.sleep(0.01)
    return last


# Threads that live only while they work: a sample may meet one, and none may stay.
TRANSIENT_THREADS = {"log clean-up", "name lookup"}


# Threads that kept the program's name past the bound once (a sanitizer's own, say): they
# count, and later readings do not wait for them again.
KEPT_PROGRAM_NAME = set()


def lasting_threads(pid):
    """The threads that are not transient, once two reads in a row agree and no thread is
    still unnamed. A thread that has just begun carries the program's name until it names
    itself, which every thread of the program does first: on a loaded machine a sample can
    meet a transient one in that moment. Such a reading is taken again, within a bound; a
    thread that keeps the program's name past it counts, and is not waited for again."""
    def read():
        """The count of lasting threads, and those still carrying the program's name."""
        with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
            program = f.read().strip()
        lasting, unnamed = 0, set()
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/comm", encoding="utf-8") as f:
                    name = f.read().strip()
            except FileNotFoundError:
                continue  # ended meanwhile
            if name in TRANSIENT_THREADS:
                continue
            if task != str(pid) and name == program and task not in KEPT_PROGRAM_NAME:
                unnamed.add(task)
            lasting += 1
        return lasting, unnamed

    deadline = time.monotonic() + 2
    last = None
    while True:
        lasting, unnamed = read()
        if lasting == last and not unnamed:
            return lasting
        if time.monotonic() > deadline:
            KEPT_PROGRAM_NAME.update(unnamed)
            return lasting
        last = lasting
        time.sleep(0.01)


def sample(pid, data_dir):
    fields = {
        "fds": stable_count(f"/proc/{pid}/fd"),
        "rss_kb": read_status_kb(pid, "VmRSS"),
        "threads": lasting_threads(pid),
    }
    if data_dir:
        fields["backups"] = sorted(n for n in os.listdir(data_dir) if n.startswith("log-"))
    return fields


async def read_pid_file(path, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            if len(lines) >= 3:  # both lines written, each ended
                return int(lines[0]), lines[1]
        except FileNotFoundError:
            pass
        await asyncio.sleep(0.02)
    raise RuntimeError("no pid file")


def check_answer(message, n):
    answer = json.loads(message)
    expected = {"id": n, "result": {"finish_status": "SUCCESS", "cause": 0, "cause_args": [],
                                    "retry_enabled": False, "result": {"session": n}}}
    return None if answer == expected else f"answer {message[:500]}"


async def next_answer(ws, counts, timeout=60):
    """The next message that is not a state notification."""
    while True:
        message = await asyncio.wait_for(ws.recv(), timeout)
        if json.loads(message).get("method") == "STATE":
            counts["states"] += 1
            continue
        return message


async def run_sessions(ws, args, record):
    version = json.loads(await asyncio.wait_for(ws.recv(), 30))
    if version.get("method") != "VERSION":
        record("session", n=0, ok=False, why=f"first message {version}")
        return
    await ws.send(CONNECTED)
    while "READY" not in await asyncio.wait_for(ws.recv(), 30):
        pass
    pid, data_dir = await read_pid_file(args.pid_file)
    record("baseline", **sample(pid, None))
    counts = {"states": 0}
    for n in range(1, args.sessions + 1):
        request = {"id": n, "method": "SAMSERVER_ENDPOINT",
                   "params": {"endpoint": endpoint(args.endpoint_prefix, n, args.endpoint_length)}}
        await ws.send(json.dumps(request))
        try:
            why = check_answer(await next_answer(ws, counts), n)
        except (asyncio.TimeoutError, ValueError, websockets.exceptions.ConnectionClosed) as e:
            why = f"{type(e).__name__}: {e}"
        record("session", n=n, ok=why is None, **({"why": why} if why else {}),
               states=counts["states"], **sample(pid, data_dir))
        if why:
            return


def make_handler(args, record, done):
    async def handler(ws):
        try:
            await run_sessions(ws, args, record)
            await ws.send(DISCONNECTED)
            await asyncio.wait_for(ws.wait_closed(), 30)
            record("end", closed=True)
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed, RuntimeError) as e:
            record("end", closed=False, why=f"{type(e).__name__}: {e}")
        done.set()
    return handler


async def serve(args):
    record = peerkit.Recorder(args.record, stamp=False)
    context = peerkit.server_context(args.cert, args.key)
    done = asyncio.Event()
    async with websockets.serve(make_handler(args, record, done), args.host, args.port,
                                ssl=context, compression=None, ping_interval=None):
        peerkit.announce(args.port)
        await done.wait()


def main(argv):
    p = argparse.ArgumentParser(description="Page relay for the soak test.")
    peerkit.add_server_arguments(p)
    p.add_argument("--record", required=True)
    p.add_argument("--pid-file", required=True)
    p.add_argument("--endpoint-prefix", required=True)
    p.add_argument("--endpoint-length", type=int, required=True)
    p.add_argument("--sessions", type=int, required=True)
    asyncio.run(serve(p.parse_args(argv)))


if __name__ == "__main__":
    main(sys.argv[1:])
