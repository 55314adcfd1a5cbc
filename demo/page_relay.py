#!/usr/bin/python3
"""A page relay that plays the web page, for trying the program without a browser.

Run it with /usr/bin/python3 (it needs Debian's python3-websockets). It listens for the
program's page channel on wss://localhost:PORT/ and, once the program connects:

  1. tells it the remote party is there:
       {"method":"STATE","params":{"state":"CONNECTED"}}
  2. waits until the program reports a card:
       {"id":null,"method":"STATE","params":{"state":"READY"}}
  3. asks for a SAM session with --sam-url:
       {"id":1,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":SAM_URL}}
  4. waits for the answer with the same "id" and shows its "finish_status";
  5. says goodbye, which ends the program:
       {"method":"STATE","params":{"state":"DISCONNECTED"}}
     and waits for the program to close the connection.

Every message is printed exactly as it travelled, "page -> program" or "page <- program".
The relay serves one connection and exits with status 0 only when the answer had
"finish_status":"SUCCESS".

    page_relay.py --cert server.pem --key server.key --port 0 --sam-url wss://localhost:9443/
    kartozweb kartoz:wss://localhost:PORT/demo       # PORT from the "listening" line

--port 0 lets the system pick a free port; the line "page relay: listening on
wss://localhost:PORT/" tells which.
"""
import argparse
import asyncio
import json
import os
import sys

import websockets
import websockets.exceptions

# The TLS and token helpers the test peers use too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import peerkit  # noqa: E402

REQUEST_ID = 1


class Ended(Exception):
    """The page's script cannot go on (connection gone or nothing arrived in time)."""


def compact(message):
    return json.dumps(message, separators=(",", ":"))


def say(text):
    print(text, flush=True)


async def send(ws, message):
    text = compact(message)
    say(f"page -> program: {text}")
    try:
        await ws.send(text)
    except websockets.exceptions.ConnectionClosed:
        raise Ended("the program closed the connection")


async def receive_until(ws, wanted, what, timeout):
    """Prints every message until wanted(message) holds; returns that message."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        try:
            text = await asyncio.wait_for(ws.recv(), max(0.0, deadline - loop.time()))
        except asyncio.TimeoutError:
            raise Ended(f"no {what} within {timeout:g} s")
        except websockets.exceptions.ConnectionClosed:
            raise Ended(f"the program closed the connection while the page waited for {what}")
        if not isinstance(text, str):
            say(f"page <- program: binary message {text.hex()} (not allowed on this channel)")
            continue
        say(f"page <- program: {text}")
        try:
            message = json.loads(text)
        except ValueError:
            say("  (not JSON)")
            continue
        if isinstance(message, dict) and wanted(message):
            return message


def is_ready(message):
    params = message.get("params") or {}
    return message.get("method") == "STATE" and params.get("state") == "READY"


def answers_request(message):
    identifier = message.get("id")
    return type(identifier) is int and identifier == REQUEST_ID and "result" in message


async def play_page(ws, args):
    """The page's side of one run; returns the finish status or None."""
    await send(ws, {"method": "STATE", "params": {"state": "CONNECTED"}})
    await receive_until(ws, is_ready, 'a "READY" state', args.timeout)
    await send(ws, {"id": REQUEST_ID, "method": "SAMSERVER_ENDPOINT",
                    "params": {"endpoint": args.sam_url}})
    answer = await receive_until(ws, answers_request, "the session's answer", args.timeout)
    result = answer["result"] if isinstance(answer["result"], dict) else {}
    status = result.get("finish_status")
    say(f"page relay: session answer: finish_status {status}, cause {result.get('cause')}, "
        f"result {compact(result.get('result'))}")
    await send(ws, {"method": "STATE", "params": {"state": "DISCONNECTED"}})
    return status


async def wait_for_close(ws, timeout):
    try:
        await asyncio.wait_for(ws.wait_closed(), timeout)
    except asyncio.TimeoutError:
        say(f"page relay: the program kept the connection open for {timeout:g} s; closing it")
        await ws.close()
        return
    if ws.close_rcvd is None:
        say("page relay: the program closed the connection (without a close frame)")
    else:
        say(f"page relay: the program closed the connection (status {ws.close_rcvd.code})")


def make_handler(args, outcome):
    async def handler(ws):
        if outcome.done():
            await ws.close(1013, "this relay serves one program")
            return
        say(f"page relay: program connected (path {ws.path})")
        status = None
        try:
            status = await play_page(ws, args)
            await wait_for_close(ws, args.timeout)
        except Exception as e:  # Ended, or a reply the page cannot use; the run must end
            say(f"page relay: {e}" if isinstance(e, Ended) else
                f"page relay: broken off: {type(e).__name__}: {e}")
            if not ws.closed:
                await send_quietly(ws, {"method": "STATE", "params": {"state": "DISCONNECTED"}})
        if not outcome.done():
            outcome.set_result(status)
    return handler


async def send_quietly(ws, message):
    try:
        await send(ws, message)
    except Ended:
        pass


async def run(args):
    outcome = asyncio.get_running_loop().create_future()
    server = await websockets.serve(make_handler(args, outcome), args.host, args.port,
                                    ssl=peerkit.server_context(args.cert, args.key), compression=None,
                                    ping_interval=None, max_size=2 ** 16)
    port = server.sockets[0].getsockname()[1]
    say(f"page relay: listening on wss://localhost:{port}/")
    try:
        return await outcome
    finally:
        server.close()
        await server.wait_closed()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    peerkit.add_server_arguments(parser, any_port=True)
    parser.add_argument("--sam-url", required=True, help="the SAM server the page asks for")
    parser.add_argument("--timeout", type=float, default=20.0,
                        help="seconds to wait for each step of the program")
    args = parser.parse_args()
    try:
        status = asyncio.run(run(args))
    except KeyboardInterrupt:
        return 1
    say(f"page relay: the page received finish_status {status}" if status else
        "page relay: the page received no answer to its request")
    return 0 if status == "SUCCESS" else 1


if __name__ == "__main__":
    sys.exit(main())
