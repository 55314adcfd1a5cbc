#!/usr/bin/python3
"""Opens many relay channels at once, each with a page and a fake helper, and checks that
every pair meets and exchanges its messages. Run it with /usr/bin/python3 (it needs
Debian's python3-websockets).

    relay_channels.py --url wss://localhost:8443 --ca ca.pem --origin https://shop.test \
                      --secret-file secrets --channels 300 --result result.json

Per channel: a fresh id and a token signed with the first secret of --secret-file, as an
integrator's backend would make them. Even channels start the helper first, odd ones the
page first (the second connects once the first is in). The helper sends VERSION at once;
the page must get it on pairing, the helper must get STATE CONNECTED; the page sends a
request naming its channel, the helper answers it, the page must get that answer; the page
closes, and the helper must get STATE DISCONNECTED and a 1000 close from the relay.
Anything else fails the channel.

--result gets {"channels": N, "passed": M, "failures": {"<id>": "what went wrong", ...}};
the exit status is 0 when every channel passed.
"""

import argparse
import asyncio
import json
import os
import sys

import websockets
import websockets.exceptions

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit  # noqa: E402

VERSION = '{"id":null,"method":"VERSION","params":{"version":"1.4.0"}}'
CONNECTED = '{"id":null,"method":"STATE","params":{"state":"CONNECTED"}}'
DISCONNECTED = '{"id":null,"method":"STATE","params":{"state":"DISCONNECTED"}}'


class ChannelFailed(Exception):
    pass


async def expect(ws, want, what, timeout):
    try:
        got = await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        raise ChannelFailed(f"{what}: nothing within {timeout} s")
    except websockets.exceptions.ConnectionClosed as e:
        raise ChannelFailed(f"{what}: closed ({e.code} {e.reason})")
    if got != want:
        raise ChannelFailed(f"{what}: got {got!r}")


async def helper(args, channel_id, page_gone, connected):
    try:
        async with websockets.connect(f"{args.url}/c/{channel_id}/helper", ssl=args.ssl,
                                      open_timeout=args.timeout, close_timeout=args.timeout) as ws:
            connected.set()
            await ws.send(VERSION)
            await expect(ws, CONNECTED, "helper: STATE CONNECTED", args.timeout)
            await expect(ws, request(channel_id), "helper: the page's request", args.timeout)
            await ws.send(answer(channel_id))
            await page_gone.wait()
            await expect(ws, DISCONNECTED, "helper: STATE DISCONNECTED", args.timeout)
            try:
                await asyncio.wait_for(ws.recv(), args.timeout)
                raise ChannelFailed("helper: a message after DISCONNECTED")
            except websockets.exceptions.ConnectionClosed:
                pass
            except asyncio.TimeoutError:
                raise ChannelFailed("helper: not closed after DISCONNECTED")
            if ws.close_code != 1000:
                raise ChannelFailed(f"helper: closed with {ws.close_code}, not 1000")
    finally:
        connected.set()


def request(channel_id):
    return json.dumps({"id": 7, "method": "ECHO", "params": {"channel": channel_id}})


def answer(channel_id):
    return json.dumps({"id": 7, "result": {"channel": channel_id}})


async def page(args, channel_id, token, page_gone, connected):
    try:
        async with websockets.connect(f"{args.url}/c/{channel_id}/page", ssl=args.ssl,
                                      origin=args.origin,
                                      subprotocols=["kartoz-relay.1", "kartoz-token." + token],
                                      open_timeout=args.timeout, close_timeout=args.timeout) as ws:
            connected.set()
            if ws.subprotocol != "kartoz-relay.1":
                raise ChannelFailed(f"page: subprotocol {ws.subprotocol!r}")
            await expect(ws, VERSION, "page: VERSION", args.timeout)
            await ws.send(request(channel_id))
            await expect(ws, answer(channel_id), "page: the helper's answer", args.timeout)
    finally:
        page_gone.set()
        connected.set()


async def run_channel(args, index, semaphore, failures):
    channel_id, token = peerkit.new_channel(args.secret, 300)
    page_gone = asyncio.Event()
    async with semaphore:
        first_in = asyncio.Event()
        helper_first = index % 2 == 0
        ends = [lambda: helper(args, channel_id, page_gone, first_in if helper_first else asyncio.Event()),
                lambda: page(args, channel_id, token, page_gone, asyncio.Event() if helper_first else first_in)]
        if not helper_first:
            ends.reverse()
        # The second end connects once the first is in (or has failed), so that "helper
        # first" and "page first" both happen.
        first = asyncio.ensure_future(ends[0]())
        await first_in.wait()
        second = asyncio.ensure_future(ends[1]())
        results = await asyncio.gather(first, second, return_exceptions=True)
    errors = [repr(r) if not isinstance(r, ChannelFailed) else str(r)
              for r in results if isinstance(r, BaseException)]
    if errors:
        failures[channel_id] = "; ".join(errors)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True, help="ws:// or wss:// base, no path")
    parser.add_argument("--ca", help="CA file that signed the server's certificate")
    parser.add_argument("--origin", required=True)
    parser.add_argument("--secret-file", required=True)
    parser.add_argument("--channels", type=int, default=300)
    parser.add_argument("--concurrency", type=int, default=100)
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--result", required=True)
    args = parser.parse_args()
    args.secret = peerkit.first_secret(args.secret_file, "relay_channels")
    args.ssl = peerkit.client_context(args.ca) if args.url.startswith("wss:") else None

    failures = {}
    semaphore = asyncio.Semaphore(args.concurrency)
    await asyncio.gather(*(run_channel(args, i, semaphore, failures) for i in range(args.channels)))
    with open(args.result, "w", encoding="utf-8") as f:
        json.dump({"channels": args.channels, "passed": args.channels - len(failures),
                   "failures": failures}, f)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
