#!/usr/bin/python3
"""A SAM server for the soak test: serves any number of sessions, one per connection, each
the same short exchange. Run it with /usr/bin/python3 (it needs Debian's python3-websockets).

    sam_server.py --port 18443 --cert server.pem --key server.key --reader "R 00 00" \
                  --record sam.jsonl

A connection's target is "/soak/<n>/<anything>"; n is the session number. Each session:
a device-information request, one batch of three APDUs (SELECT answered through GET
RESPONSE, READ BINARY of offset n, READ RECORD), then a close notification
and a closing handshake with status 1000. The notification reports success with the
result {"session": n} when every answer was the expected one, and failure (action 4, cause
1, the reason as the one cause argument) otherwise, so that the page sees any mismatch.

One JSON line per session goes to --record: {"session": n, "ok": true} or with "why".
"""

import argparse
import asyncio
import base64
import json
import os
import re
import sys

import websockets
import websockets.exceptions
import websockets.legacy.http

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import peerkit  # noqa: E402

# The endpoints carry long paths, so that each session writes a lot of log text; the
# library refuses request lines over 4 KiB by default.
websockets.legacy.http.MAX_LINE = 16384

SELECT = bytes.fromhex("00A40400023F00")
SELECT_ANSWER = bytes.fromhex("010203046104")
READ_RECORD = bytes.fromhex("00B2010C00")
READ_RECORD_ANSWER = bytes.fromhex("5A04123456789000")


def b64(data):
    return base64.urlsafe_b64encode(data).decode()


def read_binary(n):
    return bytes([0x00, 0xB0, (n >> 8) & 0xFF, n & 0xFF, 0x02])


def read_binary_answer(n):
    return bytes([(n >> 8) & 0xFF, n & 0xFF, 0x90, 0x00])


class Mismatch(Exception):
    pass


async def ask(ws, request, timeout=30):
    await ws.send(json.dumps(request))
    answer = json.loads(await asyncio.wait_for(ws.recv(), timeout))
    if answer.get("id") != request["id"] or "error" in answer:
        raise Mismatch(f"answer to {request['id']}: {answer}")
    return answer.get("arguments")


async def exchange(ws, n, args, seen_ids):
    info = await ask(ws, {"id": 1, "action": 5})
    if info.get("card_reader_name") != args.reader or info.get("sdk_version") != "1.4.0":
        raise Mismatch(f"device info {info}")
    unique_id = info.get("unique_id", "")
    if not re.fullmatch(r"[0-9a-f]{32}", unique_id):
        raise Mismatch(f"unique id {unique_id!r}")
    seen_ids.add(unique_id)
    if len(seen_ids) != 1:
        raise Mismatch(f"unique id changed: {sorted(seen_ids)}")
    batch = [SELECT, read_binary(n), READ_RECORD]
    expected = [SELECT_ANSWER, read_binary_answer(n), READ_RECORD_ANSWER]
    responses = await ask(ws, {"id": 2, "action": 1, "arguments": [b64(a) for a in batch]})
    if responses != [b64(r) for r in expected]:
        raise Mismatch(f"apdu responses {responses}")


def make_handler(args, record):
    seen_ids = set()

    async def handler(ws):
        match = re.fullmatch(r"/soak/(\d+)/.*", ws.path, re.S)
        n = int(match.group(1)) if match else -1
        why = None
        try:
            if ws.subprotocol != "kartoz1.1":
                raise Mismatch(f"subprotocol {ws.subprotocol!r}")
            if n < 0:
                raise Mismatch(f"target {ws.path[:80]!r}")
            await exchange(ws, n, args, seen_ids)
        except (Mismatch, asyncio.TimeoutError, ValueError,
                websockets.exceptions.ConnectionClosed) as e:
            why = f"{type(e).__name__}: {e}"
        try:
            if why is None:
                await ws.send(json.dumps({"action": 3, "cause": 0, "cause_args": [],
                                          "retry_enabled": False, "result": {"session": n}}))
            else:
                await ws.send(json.dumps({"action": 4, "cause": 1, "cause_args": [why],
                                          "retry_enabled": False}))
            await ws.close(1000)
        except websockets.exceptions.ConnectionClosed as e:
            why = why or f"closed early: {e}"
        record({"session": n, "ok": why is None, **({"why": why} if why else {})})

    return handler


async def serve(args):
    record = peerkit.Recorder(args.record).write
    context = peerkit.server_context(args.cert, args.key)
    async with websockets.serve(make_handler(args, record), args.host, args.port, ssl=context,
                                subprotocols=["kartoz1.1"], compression=None,
                                ping_interval=None, max_size=2 ** 16):
        peerkit.announce(args.port)
        await asyncio.Future()


def main(argv):
    p = argparse.ArgumentParser(description="SAM server for the soak test.")
    peerkit.add_server_arguments(p)
    p.add_argument("--reader", required=True)
    p.add_argument("--record", required=True)
    asyncio.run(serve(p.parse_args(argv)))


if __name__ == "__main__":
    main(sys.argv[1:])
