#!/usr/bin/python3
"""Seeded storm peers for the storm tests. Run with /usr/bin/python3 (python3-websockets).

    storm_peer.py MODE --seed N --port P --cert C --key K --out DIR [mode options]

Modes:
  page     A relay for the page channel client: sends --count messages, then a last
           VERSION "storm-end" and a clean close. Before it accepts a connection it writes
           DIR/expected.jsonl, one line per message with what the client must hand over:
           {"kind":"error"} | {"kind":"state","value":..} | {"kind":"version","value":..}
           | {"kind":"endpoint","id":"<decimal>","endpoint":..}.
  relay    Relay for --runs runs of the program, one connection each. Each run sends valid
           messages, a probe request whose answer shows they were all taken, then one
           message that must end the program. DIR/expected.jsonl: per run the loop's last
           log line; DIR/summary.json at the end.
  sam      Relay and SAM server for one program run: --count server messages spread over
           sessions, each session a block of messages ended by one that ends it; each
           answer and each session result is checked here. --pid-file names the program's
           pid, read for its memory use; --reader is the reader name the device record
           must carry. DIR/summary.json at the end.

Every mode prints "READY <port> [<port>]" once it accepts connections. Mismatches are
collected in summary.json under "failures" (the first few in full).
"""

import argparse
import asyncio
import collections
import json
import os
import random
import struct
import sys
import time

import websockets
import websockets.exceptions

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import peerkit  # noqa: E402
import storm_gen as g  # noqa: E402

CONNECTED = '{"method":"STATE","params":{"state":"CONNECTED"}}'
DISCONNECTED = '{"method":"STATE","params":{"state":"DISCONNECTED"}}'
MAX_FAILURES = 20


class Summary:
    def __init__(self, args):
        self.data = {"seed": args.seed, "messages": 0, "by_class": collections.Counter(),
                     "by_outcome": collections.Counter(), "failures": [], "failure_count": 0}
        self.path = os.path.join(args.out, "summary.json")

    def count(self, gen, outcome):
        self.data["messages"] += 1
        self.data["by_class"][gen] += 1
        self.data["by_outcome"][outcome] += 1

    def fail(self, **what):
        self.data["failure_count"] += 1
        if len(self.data["failures"]) < MAX_FAILURES:
            self.data["failures"].append({k: shorten(v) for k, v in what.items()})

    def write(self, **extra):
        self.data.update(extra)
        peerkit.write_file_atomically(self.path, json.dumps(self.data, indent=1, sort_keys=True))


def shorten(v):
    if isinstance(v, bytes):
        v = "hex:" + v.hex()
    if isinstance(v, str) and len(v) > 300:
        return v[:300] + "...(%d chars)" % len(v)
    return v


def tls(args):
    return peerkit.server_context(args.cert, args.key)


async def send_frame(ws, frame):
    kind = frame["type"]
    if kind == "text":
        await ws.send(frame["data"])
    elif kind == "binary":
        await ws.send(frame["data"])
    elif kind == "bad_utf8":
        # The library refuses to send text that is not UTF-8: write the frame ourselves.
        payload = frame["data"]
        if len(payload) < 126:
            head = struct.pack("!BB", 0x81, len(payload))
        else:
            head = struct.pack("!BBH", 0x81, 126, len(payload))
        ws.transport.write(head + payload)
    elif kind == "close":
        await ws.close(1000)
    else:
        raise ValueError(kind)


def outcome_name(outcome):
    if outcome[0] == "end":
        return "end_%d" % outcome[1]["cause"]
    if outcome[0] == "answer":
        text = outcome[1]
        if '"error"' in text:
            return "error_code_%s" % json.loads(text)["error"]["code"]
        return "apdu_response"
    return outcome[0]


# ---------------------------------------------------------------- page mode

def page_expectation(outcome):
    kind = outcome[0]
    if kind == "state":
        return {"kind": "state", "value": outcome[1]}
    if kind == "version":
        return {"kind": "version", "value": outcome[1]}
    if kind == "endpoint":
        return {"kind": "endpoint", "id": str(outcome[1]), "endpoint": outcome[2]}
    return {"kind": "error"}


async def page_mode(args):
    rng = random.Random(args.seed)
    summary = Summary(args)
    frames = []
    with open(os.path.join(args.out, "expected.jsonl"), "w") as f:
        for _ in range(args.count):
            gen, frame, outcome = g.page_message(rng)
            summary.count(gen, outcome[0])
            frames.append(frame)
            f.write(json.dumps(page_expectation(outcome)) + "\n")
        f.write(json.dumps({"kind": "version", "value": "storm-end"}) + "\n")
    done = asyncio.Event()

    async def handler(ws):
        try:
            first = await asyncio.wait_for(ws.recv(), 30)
            if first != '{"id":null,"method":"VERSION","params":{"version":"1.4.0"}}':
                summary.fail(what="first message", got=first)
            for frame in frames:
                await send_frame(ws, frame)
            await ws.send('{"method":"VERSION","params":{"version":"storm-end"}}')
            await ws.close(1000)
        except websockets.exceptions.ConnectionClosed as e:
            summary.fail(what="connection closed early", got=str(e))
        done.set()

    async with websockets.serve(handler, args.host, args.port, ssl=tls(args), max_size=2 ** 20,
                                compression=None, ping_interval=None):
        peerkit.announce(args.port)
        await done.wait()
    summary.write()


# ---------------------------------------------------------------- relay mode

END_LINES = {
    "error": "main: proxy error: proxy: protocol error",
    "connection": "main: proxy error: proxy: websocket error",
    "disconnected": "main: remote party disconnected",
    "closed": "main: proxy closed",
}
PROBE_ID = 9000000000000000000


def relay_run(rng, run):
    """Messages for one program run: the valid ones, then the one that ends the program."""
    valid = []
    ids = set()
    length = rng.randint(5, 40)
    while len(valid) < length:
        gen, frame, outcome = g.page_message(rng)
        if outcome[0] in ("error", "connection") or outcome == ("state", "DISCONNECTED"):
            continue
        if outcome[0] == "endpoint":
            # A session costs a connection attempt: keep a few per run, each its own id.
            if len(ids) >= 3 or outcome[1] in ids or outcome[1] == PROBE_ID:
                continue
            ids.add(outcome[1])
        valid.append((gen, frame, outcome))
    ending = ["error", "binary", "oversize", "bad_utf8", "disconnected", "closed"][run % 6]
    if ending == "error":
        while True:
            gen, frame, outcome = g.page_message(rng)
            if outcome[0] == "error":
                break
        last = (gen, frame, "error")
    elif ending == "binary":
        last = ("binary", {"type": "binary", "data": rng.randbytes(8)}, "error")
    elif ending == "oversize":
        last = ("oversize", g.text_frame('{"method":"VERSION","params":{"version":"' + "v" * g.PAGE_LIMIT + '"}}'),
                "connection")
    elif ending == "bad_utf8":
        last = ("bad_utf8", {"type": "bad_utf8", "data": b'{"method":"VERSION","params":{"version":"\xff\xfe"}}'},
                "connection")
    elif ending == "disconnected":
        last = ("valid_state", g.text_frame(DISCONNECTED), "disconnected")
    else:
        last = ("clean_close", {"type": "close", "data": b""}, "closed")
    return valid, last


async def await_responses(ws, wanted, summary, run):
    """Reads the program's messages until every id in `wanted` has its response."""
    wanted = dict(wanted)
    while wanted:
        try:
            text = await asyncio.wait_for(ws.recv(), 60)
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed) as e:
            summary.fail(run=run, what="responses missing", ids=sorted(str(i) for i in wanted), got=repr(e))
            return False
        message = json.loads(text)
        if "result" not in message:
            continue  # state notifications of the program
        ident = message["id"]
        if ident not in wanted:
            summary.fail(run=run, what="unexpected response", got=text)
            continue
        expected = wanted.pop(ident)
        if message["result"] != expected:
            summary.fail(run=run, what="response", id=str(ident), expected=json.dumps(expected), got=text)
    return True


async def relay_mode(args):
    rng = random.Random(args.seed)
    summary = Summary(args)
    runs = [relay_run(rng, k) for k in range(args.runs)]
    with open(os.path.join(args.out, "expected.jsonl"), "w") as f:
        for valid, last in runs:
            f.write(json.dumps({"line": END_LINES[last[2]], "messages": len(valid) + 1}) + "\n")
    served = 0
    done = asyncio.Event()
    refused = g.failure_result(1011)

    async def handler(ws):
        nonlocal served
        run = served
        served += 1
        valid, last = runs[run]
        try:
            await asyncio.wait_for(ws.recv(), 30)  # the program's version
            wanted = {}
            for gen, frame, outcome in valid:
                summary.count(gen, outcome[0])
                await send_frame(ws, frame)
                if outcome[0] == "endpoint":
                    wanted[outcome[1]] = refused
            await ws.send('{"id":%d,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"ws://127.0.0.1:1/"}}' % PROBE_ID)
            wanted[PROBE_ID] = refused
            if await await_responses(ws, wanted, summary, run):
                summary.count(last[0], "end_" + last[2])
                await send_frame(ws, last[1])
                if last[2] != "closed":
                    await asyncio.wait_for(ws.wait_closed(), 30)
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed) as e:
            summary.fail(run=run, what="run ended early", got=repr(e))
        if served == len(runs):
            done.set()

    async with websockets.serve(handler, args.host, args.port, ssl=tls(args), max_size=2 ** 20,
                                compression=None, ping_interval=None):
        peerkit.announce(args.port)
        await done.wait()
    summary.write(runs=len(runs))


# ---------------------------------------------------------------- sam mode

def sam_blocks(seed, count):
    """The sessions' message blocks: each non-ending messages, then one that ends it."""
    rng = random.Random(seed)
    blocks = []
    total = 0
    while total < count:
        n = min(rng.randint(15, 45), count - total - 1)
        block = [g.sam_message(rng, allow_end=False) for _ in range(max(n, 0))]
        last = g.sam_message(rng)
        if last[2][0] != "end":
            block.append(last)
            tree = g.Obj([("action", 3), ("cause", 0), ("cause_args", []), ("retry_enabled", False)])
            frame = g.text_frame(g.emit(tree))
            last = ("valid_close", frame, g.classify_sam(frame))
        block.append(last)
        blocks.append(block)
        total += len(block)
    return blocks


def rss_kib(pid_file):
    try:
        with open(pid_file) as f:
            pid = int(f.read().strip())
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])
    except (OSError, ValueError, KeyError):
        return None, None


def check_device(text, ident, args):
    try:
        m = json.loads(text)
        a = m["arguments"]
        return (m["id"] == ident and text.endswith("}\n") and a["device_type"] == "desktop" and
                a["os_name"] == "linux" and a["os_version"] == "unknown" and a["sdk_version"] == "1.4.0" and
                a["sdk_name"].startswith("kartoz-sdk-") and a["card_reader_name"] == args.reader and
                len(a["unique_id"]) == 32 and list(a) == ["device_type", "os_name", "os_version", "sdk_name",
                                                          "sdk_version", "runtime_name", "runtime_version",
                                                          "card_reader_name", "unique_id"])
    except (ValueError, KeyError, TypeError):
        return False


async def serve_block(ws, index, block, summary, args):
    """Runs one session's block; gives the page result the session must end with."""
    probe = PROBE_ID + index
    expected = []
    for gen, frame, outcome in block[:-1]:
        summary.count(gen, outcome_name(outcome))
        await send_frame(ws, frame)
        if outcome[0] != "none":
            expected.append((gen, frame, outcome))
    await ws.send('{"id":%d,"action":5}' % probe)
    expected.append(("probe", None, ("device", probe)))
    for gen, frame, outcome in expected:
        try:
            got = await asyncio.wait_for(ws.recv(), 30)
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed) as e:
            summary.fail(session=index, what="answer missing", cls=gen, message=frame and frame["data"],
                         expected=str(outcome), got=repr(e))
            return
        ok = check_device(got, outcome[1], args) if outcome[0] == "device" else got == outcome[1]
        if not ok:
            summary.fail(session=index, what="answer", cls=gen, message=frame and frame["data"],
                         expected=str(outcome), got=got)
            if outcome[0] == "device" and gen == "probe":
                return
    gen, frame, outcome = block[-1]
    summary.count(gen, outcome_name(outcome))
    await send_frame(ws, frame)
    if frame["type"] == "close":
        return
    if outcome[1]["cause"] not in (999, 1013):
        await ws.close(1000)  # the program waits for our close after a close notification
    else:
        await asyncio.wait_for(ws.wait_closed(), 30)


async def sam_mode(args):
    summary = Summary(args)
    blocks = sam_blocks(args.seed, args.count)
    results = {}
    rss = {}
    sam_port = args.sam_port

    async def sam_handler(ws):
        index = int(ws.path.rsplit("/", 1)[1])
        block = blocks[index]
        results[index] = block[-1][2][1]
        try:
            await serve_block(ws, index, block, summary, args)
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed) as e:
            summary.fail(session=index, what="session ended early", got=repr(e))

    async def relay_handler(ws):
        try:
            await asyncio.wait_for(ws.recv(), 30)
            await ws.send(CONNECTED)
            while "READY" not in await asyncio.wait_for(ws.recv(), 30):
                pass
            sent = 0
            for index, block in enumerate(blocks):
                await ws.send('{"id":%d,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"wss://localhost:%d/s/%d"}}'
                              % (index + 1, sam_port, index))
                while True:
                    message = json.loads(await asyncio.wait_for(ws.recv(), 120))
                    if "result" in message:
                        break
                if message["id"] != index + 1 or message["result"] != results.get(index):
                    summary.fail(session=index, what="session result", expected=json.dumps(results.get(index)),
                                 got=json.dumps(message))
                sent += len(block)
                if "early" not in rss and sent >= args.early:
                    rss["early"] = rss_kib(args.pid_file)[0]
            rss["late"], rss["peak"] = rss_kib(args.pid_file)
            await ws.send(DISCONNECTED)
            await asyncio.wait_for(ws.wait_closed(), 30)
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed) as e:
            summary.fail(what="relay ended early", got=repr(e))
        relay_done.set()

    relay_done = asyncio.Event()
    started = time.monotonic()
    options = dict(ssl=tls(args), max_size=2 ** 20, max_queue=None, compression=None, ping_interval=None)
    async with websockets.serve(sam_handler, args.host, sam_port, subprotocols=["kartoz1.1"], **options):
        async with websockets.serve(relay_handler, args.host, args.port, **options):
            peerkit.announce(args.port, sam_port)
            await relay_done.wait()
    summary.write(sessions=len(blocks), rss_kib=rss, seconds=round(time.monotonic() - started, 1))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["page", "relay", "sam"])
    p.add_argument("--seed", type=int, required=True)
    peerkit.add_server_arguments(p)
    p.add_argument("--sam-port", type=int)
    p.add_argument("--out", required=True)
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--runs", type=int, default=24)
    p.add_argument("--early", type=int, default=300)
    p.add_argument("--pid-file")
    p.add_argument("--reader", default="")
    args = p.parse_args()
    asyncio.run({"page": page_mode, "relay": relay_mode, "sam": sam_mode}[args.mode](args))


if __name__ == "__main__":
    main()
