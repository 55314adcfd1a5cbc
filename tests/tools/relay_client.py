#!/usr/bin/python3
"""A scriptable WebSocket client for the relay's tests: plays the page (Origin, channel
token as subprotocol) or stands in for the helper. Run it with /usr/bin/python3 (Debian's
python3-websockets).

    relay_client.py --url wss://localhost:PORT/c/ID/page --origin https://shop.example \
        --secret-file SECRETS --expires-in 60 --record out.jsonl --script '[{"op": "recv"}]'

The script steps are ws_peer.py's (send_text, recv, recv_until, close, drop, wait_close,
wait_file, ...); the record file gets the same events, plus:
    {"event": "connected", "subprotocol": "...", "cert_sha256": "..." or null}
    {"event": "refused", "status": 401, "body": "..."}   the upgrade was answered with HTTP
    {"event": "failed", "error": "..."}                  no HTTP answer at all
    {"event": "http", "status": 200, "headers": [[k, v], ...], "body": "..."}   --http mode

The token, when asked for, is made as docs/relay.md shows the backend making it: from the
first secret in --secret-file, for --token-id (default: the id in the URL), expiring
--expires-in seconds from now (negative: already expired). --token passes a token as is.
"""

import argparse
import asyncio
import hashlib
import http.client
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit  # noqa: E402
import ws_peer  # noqa: E402  (its steps)

import websockets  # noqa: E402
import websockets.exceptions  # noqa: E402


def channel_id_of(url):
    parts = urllib.parse.urlsplit(url).path.split("/")
    return parts[2] if len(parts) > 3 else ""


def tls_context(args):
    return peerkit.client_context(args.cafile)


def subprotocols(args):
    offered = list(args.protocol or [])
    token = args.token
    if args.secret_file:
        token = peerkit.make_token(peerkit.first_secret(args.secret_file, "relay_client"),
                                   args.token_id or channel_id_of(args.url), args.expires_in)
    if token is not None:
        offered.append("kartoz-token." + token)
    return offered


def cert_sha256(ws):
    tls = ws.transport.get_extra_info("ssl_object")
    if tls is None:
        return None
    return hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()


async def run_websocket(args, script, record):
    options = {}
    if args.url.startswith("wss:"):
        options["ssl"] = tls_context(args)
        if args.server_name:
            options["server_hostname"] = args.server_name
    if args.origin:
        options["origin"] = args.origin
    offered = subprotocols(args)
    try:
        ws = await websockets.connect(args.url, subprotocols=offered or None, compression=None, max_size=None,
                                      ping_interval=None, open_timeout=10, **options)
    except websockets.exceptions.InvalidStatusCode as e:
        record("refused", status=e.status_code)
        return
    except Exception as e:  # noqa: BLE001  (whatever it is, the test reads it)
        record("failed", error=repr(e))
        return
    record("connected", subprotocol=ws.subprotocol, cert_sha256=cert_sha256(ws))
    try:
        for step in script:
            await ws_peer.STEPS[step["op"]](ws, record, step)
    except ws_peer.ScriptEnded:
        pass
    try:
        await ws.close()
    except (websockets.exceptions.ConnectionClosed, ConnectionError):
        pass  # a "drop" step left nothing to close
    record("done")


def run_http(args, record):
    url = urllib.parse.urlsplit(args.url)
    if url.scheme in ("https", "wss"):
        conn = http.client.HTTPSConnection(url.hostname, url.port, timeout=10, context=tls_context(args))
    else:
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
    headers = {}
    if args.origin:
        headers["Origin"] = args.origin
    conn.request(args.http, url.path + ("?" + url.query if url.query else ""), headers=headers)
    response = conn.getresponse()
    record("http", status=response.status, headers=[[k, v] for k, v in response.getheaders()],
           body=response.read().decode("utf-8", "replace"))


def parse_args(argv):
    p = argparse.ArgumentParser(description="Scriptable WebSocket client for the relay's tests.")
    p.add_argument("--url", required=True)
    p.add_argument("--origin")
    p.add_argument("--protocol", action="append", help="a subprotocol to offer (repeatable)")
    p.add_argument("--secret-file")
    p.add_argument("--expires-in", type=int, default=60)
    p.add_argument("--token-id")
    p.add_argument("--token")
    p.add_argument("--cafile")
    p.add_argument("--server-name")
    p.add_argument("--record", required=True)
    p.add_argument("--script", default="[]", help="JSON list of steps, or @FILE")
    p.add_argument("--http", help="send one plain HTTP request with this method instead")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    script = peerkit.load_script(args.script, ws_peer.STEPS, "relay_client")
    record = peerkit.Recorder(args.record)
    if args.http:
        run_http(args, record)
    else:
        asyncio.run(run_websocket(args, script, record))


if __name__ == "__main__":
    main(sys.argv[1:])
