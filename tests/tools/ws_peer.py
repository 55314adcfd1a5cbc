#!/usr/bin/python3
"""A scriptable WebSocket server for tests. Run it with /usr/bin/python3 (it needs
Debian's python3-websockets).

    ws_peer.py --port 18443 [--cert server.pem --key server.key] --record out.jsonl \
               --script '[{"op": "send_text", "data": "hello"}, {"op": "recv"}]'

It listens on 127.0.0.1, prints "READY <port>" (and writes the port to --ready-file) once
it accepts connections, runs the script for each of --connections connections (default
1), one after the other, and exits. When a script ends with the connection still open,
the connection is closed with status 1000.

Everything the peer sees is appended to the --record file, one JSON object per line, each
with "event" and "time" (seconds since the epoch):
    {"event": "connected", "path": "/x?y", "subprotocol": "kartoz1.1" or null,
     "headers": [["Host", "..."], ...]}
    {"event": "message", "type": "text", "data": "...", "size": 5}
    {"event": "message", "type": "binary", "hex": "0102", "size": 2}
    {"event": "close", "code": 1009, "reason": ""}   the client's close frame (1005: empty)
    {"event": "closed", "code": 1006}                 connection ended without a close frame
    {"event": "pong", "data": "..."}                  answer to a "ping" step
    {"event": "timeout", "op": "recv"}                a waiting step ran out of time
    {"event": "done"}                                 the script of a connection finished

Script steps (JSON objects, "op" names the step):
    send_text      {"data": "..."}                one text message
    send_binary    {"hex": "0102"}                one binary message
    send_size      {"size": N, "binary": false}   one message of N bytes ("a" repeated)
    send_raw       {"hex": "..."}                 bytes written as they are (broken frames)
    recv           {"timeout": 10}                wait for one message
    recv_until     {"contains": "...", "timeout": 10}   messages until one contains the text
    ping           {"data": "...", "timeout": 10} send a ping and wait for its pong
    close          {"code": 1000, "reason": ""}   closing handshake; records the client's echo
    close_empty    {"timeout": 10}                close frame without status, then wait
    drop           {}                             end TCP at once, no close frame
    sleep          {"seconds": 0.5}
    wait_close     {"timeout": 10}                wait for the client to close or go away
    serve          {"echo": true}                 record (and echo) messages until closed
    wait_file      {"path": "...", "timeout": 30} wait until the file exists (the test's
                                                  go-ahead); nothing is read meanwhile
A step that finds the connection closed records what it saw and ends the script.

Other modes:
    --mode plain             accept TCP and answer like a plain HTTP server, no TLS
                             (a wss client sees no TLS); serves until killed
    --mode tls-alert         with --cert and --client-ca: demand a client certificate and
                             answer a client without one with a TLS alert, then close
                             (asyncio's TLS drops the alert, so this mode runs TLS itself)
    --client-ca FILE         with --cert: require a client certificate signed by FILE
    --refuse-status 403      answer the opening handshake with this HTTP status
    --refuse-body TEXT       ... and this body (default "refused by test peer\\n")
Subprotocols:
    --subprotocol NAME       (repeatable) select NAME when the client offers it
    --force-subprotocol NAME answer NAME whatever the client offered (if it offered any)
    --max-size N             the largest message the peer accepts (close 1009 above it)
"""

import argparse
import asyncio
import http
import os
import ssl
import sys
import time

import websockets
import websockets.exceptions
import websockets.frames
import websockets.legacy.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit  # noqa: E402


class ScriptEnded(Exception):
    """The connection is gone; the rest of the script cannot run."""


def record_message(record, message):
    if isinstance(message, str):
        record("message", type="text", data=message, size=len(message.encode()))
    else:
        record("message", type="binary", hex=message.hex(), size=len(message))


def record_end(record, ws):
    """Records how the connection ended: the client's close frame, or none."""
    if ws.close_rcvd is not None:
        record("close", code=ws.close_rcvd.code, reason=ws.close_rcvd.reason)
    else:
        record("closed", code=1006)


async def receive(ws, record, timeout, op):
    try:
        message = await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        record("timeout", op=op)
        raise ScriptEnded()
    except websockets.exceptions.ConnectionClosed:
        record_end(record, ws)
        raise ScriptEnded()
    record_message(record, message)
    return message


async def wait_until_closed(ws, record, timeout, op):
    try:
        await asyncio.wait_for(ws.wait_closed(), timeout)
    except asyncio.TimeoutError:
        record("timeout", op=op)
        raise ScriptEnded()
    record_end(record, ws)
    raise ScriptEnded()


async def send(ws, record, message):
    try:
        await ws.send(message)
    except websockets.exceptions.ConnectionClosed:
        record_end(record, ws)
        raise ScriptEnded()


# One coroutine per script step: (websocket, recorder, step) -> None.

async def step_send_text(ws, record, step):
    await send(ws, record, step["data"])


async def step_send_binary(ws, record, step):
    await send(ws, record, bytes.fromhex(step["hex"]))


async def step_send_size(ws, record, step):
    payload = "a" * step["size"]
    await send(ws, record, payload.encode() if step.get("binary") else payload)


async def step_send_raw(ws, record, step):
    ws.transport.write(bytes.fromhex(step["hex"]))


async def step_recv(ws, record, step):
    await receive(ws, record, step.get("timeout", 10), "recv")


async def step_recv_until(ws, record, step):
    deadline = time.monotonic() + step.get("timeout", 10)
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            record("timeout", op="recv_until")
            raise ScriptEnded()
        message = await receive(ws, record, left, "recv_until")
        text = message if isinstance(message, str) else message.decode("latin-1")
        if step["contains"] in text:
            return


async def step_ping(ws, record, step):
    data = step.get("data", "")
    try:
        waiter = await ws.ping(data)
        await asyncio.wait_for(waiter, step.get("timeout", 10))
    except asyncio.TimeoutError:
        record("timeout", op="ping")
        raise ScriptEnded()
    except websockets.exceptions.ConnectionClosed:
        record_end(record, ws)
        raise ScriptEnded()
    record("pong", data=data)


async def step_close(ws, record, step):
    await ws.close(step.get("code", 1000), step.get("reason", ""))
    record_end(record, ws)
    raise ScriptEnded()


async def step_close_empty(ws, record, step):
    await ws.write_close_frame(websockets.frames.Close(1005, ""), b"")
    await wait_until_closed(ws, record, step.get("timeout", 10), "close_empty")


async def step_drop(ws, record, step):
    ws.transport.abort()
    raise ScriptEnded()


async def step_sleep(ws, record, step):
    await asyncio.sleep(step["seconds"])


async def step_wait_close(ws, record, step):
    await wait_until_closed(ws, record, step.get("timeout", 10), "wait_close")


async def step_serve(ws, record, step):
    while True:
        try:
            message = await ws.recv()
        except websockets.exceptions.ConnectionClosed:
            record_end(record, ws)
            raise ScriptEnded()
        record_message(record, message)
        if step.get("echo", True):
            await send(ws, record, message)


async def step_wait_file(ws, record, step):
    deadline = time.monotonic() + step.get("timeout", 30)
    while not os.path.exists(step["path"]):
        if time.monotonic() > deadline:
            record("timeout", op="wait_file")
            raise ScriptEnded()
        await asyncio.sleep(0.01)


STEPS = {name[len("step_"):]: fn for name, fn in globals().items() if name.startswith("step_")}


def make_handler(script, record, connections, all_done):
    finished = 0

    async def handler(ws):
        nonlocal finished
        record("connected", path=ws.path, subprotocol=ws.subprotocol,
               headers=[[k, v] for k, v in ws.request_headers.raw_items()])
        try:
            for step in script:
                await STEPS[step["op"]](ws, record, step)
        except ScriptEnded:
            pass
        record("done")
        finished += 1
        if finished >= connections:
            all_done.set()
    return handler


def tls_context(args):
    return peerkit.server_context(args.cert, args.key, args.client_ca) if args.cert else None


async def serve_websocket(args, script, record):
    all_done = asyncio.Event()
    options = {}
    if args.force_subprotocol:
        options["select_subprotocol"] = lambda offered, supported: args.force_subprotocol
    if args.refuse_status:
        async def refuse(path, headers):
            return http.HTTPStatus(args.refuse_status), [], args.refuse_body.encode()
        options["process_request"] = refuse
    server = await websockets.serve(
        make_handler(script, record, args.connections, all_done), args.host, args.port,
        ssl=tls_context(args), subprotocols=args.subprotocol or None,
        max_size=args.max_size, compression=None, ping_interval=None, **options)
    peerkit.announce(server.sockets[0].getsockname()[1], ready_file=args.ready_file)
    await all_done.wait()
    server.close()
    await server.wait_closed()


async def serve_tcp(args, handle):
    """Serves bare TCP connections with `handle` until the peer is ended."""
    server = await asyncio.start_server(handle, args.host, args.port)
    peerkit.announce(server.sockets[0].getsockname()[1], ready_file=args.ready_file)
    async with server:
        await server.serve_forever()


async def serve_plain(args):
    async def answer(reader, writer):
        try:
            await asyncio.wait_for(reader.read(4096), 10)
            writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
        except (asyncio.TimeoutError, ConnectionError):
            pass
        writer.close()

    await serve_tcp(args, answer)


async def serve_tls_alert(args):
    context = tls_context(args)

    async def refuse(reader, writer):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_side=True)
        try:
            while True:
                try:
                    tls.do_handshake()
                    break  # the client had a certificate after all
                except ssl.SSLWantReadError:
                    pass
                except ssl.SSLError:
                    writer.write(outgoing.read())  # the alert
                    break
                writer.write(outgoing.read())
                data = await asyncio.wait_for(reader.read(16384), 10)
                if not data:
                    break
                incoming.write(data)
            await writer.drain()
        except (asyncio.TimeoutError, ConnectionError):
            pass
        writer.close()

    await serve_tcp(args, refuse)


def parse_args(argv):
    p = argparse.ArgumentParser(description="Scriptable WebSocket test server.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True, help="port to listen on; 0: any free one, announced")
    p.add_argument("--mode", choices=["websocket", "plain", "tls-alert"], default="websocket")
    peerkit.add_server_tls_arguments(p, required=False)
    p.add_argument("--client-ca")
    p.add_argument("--ready-file")
    p.add_argument("--record")
    p.add_argument("--script", default="[]", help="JSON list of steps, or @FILE")
    p.add_argument("--connections", type=int, default=1)
    p.add_argument("--subprotocol", action="append")
    p.add_argument("--force-subprotocol")
    p.add_argument("--max-size", type=int, default=2 ** 20)
    p.add_argument("--refuse-status", type=int)
    p.add_argument("--refuse-body", default="refused by test peer\n")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    script = peerkit.load_script(args.script, STEPS, "ws_peer")
    record = peerkit.Recorder(args.record)
    if args.mode == "plain":
        asyncio.run(serve_plain(args))
    elif args.mode == "tls-alert":
        asyncio.run(serve_tls_alert(args))
    else:
        asyncio.run(serve_websocket(args, script, record))


if __name__ == "__main__":
    main(sys.argv[1:])
