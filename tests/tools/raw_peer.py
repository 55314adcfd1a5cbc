#!/usr/bin/python3
"""A frame-exact WebSocket (or bare TCP) server for tests of peers that misbehave: it
sends a close frame and then neither answers nor ends TCP, ignores our close frames,
answers one byte at a time, or speaks only old TLS. Unlike ws_peer.py it never answers
anything on its own: no close echo, no TLS close_notify, no pong.

    raw_peer.py --port 18443 [--cert server.pem --key server.key [--tls-max 1.1]
                [--weak-security]] [--subprotocol NAME] --record out.jsonl \
                --script '[{"op": "handshake"}, {"op": "close", "code": 1001},
                           {"op": "hold", "seconds": 20}]'

It listens on 127.0.0.1, writes the port to --ready-file once it accepts connections,
runs the script for each of --connections connections, one after the other, and exits.

Records (one JSON object per line, with "event" and "time", as ws_peer.py writes them):
    {"event": "connected", "path": "/x", "subprotocol": "kartoz1.1" or null, "headers": [...]}
    {"event": "message", "type": "text", "data": "...", "size": 5}
    {"event": "close", "code": 1009, "reason": ""}    the client's close frame
    {"event": "ended"}          the client ended TCP (end of file or reset)
    {"event": "gone"}           the client's socket is closed (hold: a probe was reset)
    {"event": "held"}           a "hold" step ran out with the client's socket still open
    {"event": "tls_failed", "error": "..."}   the client refused the TLS handshake
    {"event": "done"}

Script steps:
    handshake   {}                         TLS (with --cert), then the opening handshake
    tls         {}                         only the TLS handshake
    recv        {"timeout": 10}            one whole message or close frame of the client
    send_text   {"data": "..."}
    send_size   {"size": N}                a text message of N "a"s
    send_raw    {"hex": "..."}             bytes as they are (through TLS if any): a frame
                                           header without its payload, broken frames
    close       {"code": 1000, "reason": ""}   a close frame, nothing else
    hold        {"seconds": 20}            read and drop everything, answer nothing, keep
                                           TCP open; "ended" at the client's end of file,
                                           "gone" once its socket is closed for good (a
                                           reset answers a probe byte), "held" when the
                                           time is over first
    stall       {"seconds": 20}            read nothing at all for that long (our side's
                                           TCP buffers fill up), then go on
    drip        {"hex": "...", "repeat_hex": "...", "interval": 1.0}
                                           bytes straight onto TCP one at a time, then
                                           repeat_hex over and over, until the client
                                           ends TCP
A step that finds the connection ended records "ended" and ends the script.
"""

import argparse
import base64
import hashlib
import os
import select
import socket
import ssl
import struct
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit  # noqa: E402

# Old TLS versions are offered here on purpose.
warnings.simplefilter("ignore", DeprecationWarning)

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Ended(Exception):
    """The client ended TCP; the rest of the script cannot run."""


class Link:
    """TCP, with TLS run through memory buffers so that nothing is ever sent that the
    script did not ask for (no close_notify in answer to the client's)."""

    def __init__(self, sock, context):
        self.sock = sock
        self.tls = None
        self.context = context
        self.plain = b""      # bytes received and decrypted, not yet used
        self.tls_closed = False

    def start_tls(self):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.incoming, self.outgoing = incoming, outgoing
        tls = self.context.wrap_bio(incoming, outgoing, server_side=True)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush_tls(tls)
                data = self.raw_recv(30)
                incoming.write(data)
            except ssl.SSLError:
                self.flush_tls(tls)  # the alert, as a real server sends it
                raise
        self.flush_tls(tls)
        self.tls = tls

    def flush_tls(self, tls=None):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def raw_recv(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            raise TimeoutError()
        try:
            data = self.sock.recv(65536)
        except ConnectionError:
            data = b""
        if not data:
            raise Ended()
        return data

    def send(self, data):
        try:
            if self.tls is None:
                self.sock.sendall(data)
                return
            self.tls.write(data)
            self.flush_tls()
        except (ConnectionError, BrokenPipeError):
            raise Ended()

    def fill(self, timeout):
        """Reads more plain bytes into self.plain."""
        data = self.raw_recv(timeout)
        if self.tls is None:
            self.plain += data
            return
        self.incoming.write(data)
        while not self.tls_closed:
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLWantReadError:
                return
            except ssl.SSLZeroReturnError:
                self.tls_closed = True  # the client's close_notify: not answered
                return
            except ssl.SSLError:
                return  # after close_notify: dropped like everything else
            if not chunk:
                self.tls_closed = True  # the client's close_notify: not answered
                return
            self.plain += chunk

    def take(self, n, deadline):
        while len(self.plain) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError()
            self.fill(left)
        out, self.plain = self.plain[:n], self.plain[n:]
        return out


def frame(opcode, payload):
    header = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        header += bytes([n])
    elif n < 65536:
        header += bytes([126]) + struct.pack("!H", n)
    else:
        header += bytes([127]) + struct.pack("!Q", n)
    return header + payload


def read_frame(link, deadline):
    b0, b1 = link.take(2, deadline)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", link.take(2, deadline))[0]
    elif n == 127:
        n = struct.unpack("!Q", link.take(8, deadline))[0]
    mask = link.take(4, deadline) if b1 & 0x80 else b"\0\0\0\0"
    data = bytes(c ^ mask[i % 4] for i, c in enumerate(link.take(n, deadline)))
    return b0 & 0x0F, bool(b0 & 0x80), data


def step_tls(link, record, step, args):
    if link.context is not None:
        try:
            link.start_tls()
        except ssl.SSLError as e:
            record("tls_failed", error=str(e))
            raise Ended()


def step_handshake(link, record, step, args):
    step_tls(link, record, step, args)
    deadline = time.monotonic() + 30
    while b"\r\n\r\n" not in link.plain:
        link.fill(max(deadline - time.monotonic(), 0.01))
    head, link.plain = link.plain.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = [line.split(":", 1) for line in lines[1:] if ":" in line]
    headers = [[k.strip(), v.strip()] for k, v in headers]
    get = {k.lower(): v for k, v in headers}
    offered = [p.strip() for p in get.get("sec-websocket-protocol", "").split(",") if p.strip()]
    selected = next((p for p in args.subprotocol or [] if p in offered), None)
    accept = base64.b64encode(hashlib.sha1((get["sec-websocket-key"] + GUID).encode()).digest()).decode()
    answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Accept: {accept}\r\n")
    if selected:
        answer += f"Sec-WebSocket-Protocol: {selected}\r\n"
    link.send((answer + "\r\n").encode())
    record("connected", path=lines[0].split(" ")[1], subprotocol=selected, headers=headers)


def step_recv(link, record, step, args):
    deadline = time.monotonic() + step.get("timeout", 10)
    message = b""
    while True:
        opcode, fin, data = read_frame(link, deadline)
        if opcode == 8:
            code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else 1005
            record("close", code=code, reason=data[2:].decode("utf-8", "replace"))
            return
        if opcode in (9, 10):
            continue  # control frames are not answered here
        message += data
        if fin:
            record("message", type="text", data=message.decode("utf-8", "replace"), size=len(message))
            return


def step_send_text(link, record, step, args):
    link.send(frame(1, step["data"].encode()))


def step_send_size(link, record, step, args):
    link.send(frame(1, b"a" * step["size"]))


def step_send_raw(link, record, step, args):
    link.send(bytes.fromhex(step["hex"]))


def step_close(link, record, step, args):
    link.send(frame(8, struct.pack("!H", step.get("code", 1000)) + step.get("reason", "").encode()))


def step_hold(link, record, step, args):
    """Answers nothing and keeps TCP open, even after the client's end of file (which may
    be a half close only). After it, a byte every 0.1 s tells whether the client really
    closed its socket: a closed socket answers with a reset ("gone")."""
    deadline = time.monotonic() + step["seconds"]
    closes = 0
    at_eof = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            record("held")
            return
        if at_eof:
            try:
                link.sock.send(b"\0")
            except OSError:
                record("gone")
                return
            time.sleep(min(0.1, left))
            continue
        try:
            link.fill(left)
        except TimeoutError:
            continue
        except Ended:
            record("ended")
            at_eof = True
            continue
        # Record the client's close frame once, if it sent one; drop everything else.
        while closes == 0 and len(link.plain) >= 2:
            try:
                opcode, _, data = read_frame(link, time.monotonic())
            except TimeoutError:
                break
            if opcode == 8:
                closes += 1
                code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else 1005
                record("close", code=code, reason=data[2:].decode("utf-8", "replace"))
        if closes:
            link.plain = b""


def step_stall(link, record, step, args):
    time.sleep(step["seconds"])


def step_drip(link, record, step, args):
    first = bytes.fromhex(step.get("hex", ""))
    again = bytes.fromhex(step.get("repeat_hex", ""))
    interval = step.get("interval", 1.0)

    def pieces():
        yield from first
        while again:
            yield from again

    for byte in pieces():
        try:
            link.sock.sendall(bytes([byte]))
        except (ConnectionError, BrokenPipeError):
            raise Ended()
        ready, _, _ = select.select([link.sock], [], [], interval)
        if ready:
            try:
                data = link.sock.recv(65536, socket.MSG_PEEK)
            except ConnectionError:
                data = b""
            if not data:
                raise Ended()
            link.sock.recv(65536)  # whatever the client sends is dropped


STEPS = {name[len("step_"):]: fn for name, fn in globals().items() if name.startswith("step_")}


def tls_context(args):
    if not args.cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args.weak_security or args.tls_max:
        # What a badly kept server offers: the test shows the client refuses it.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    if args.tls_max:
        version = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1}[args.tls_max]
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = version
    context.load_cert_chain(args.cert, args.key)
    return context


def serve(args, script, record):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(4)
    context = tls_context(args)
    peerkit.announce(listener.getsockname()[1], ready_file=args.ready_file)
    for _ in range(args.connections):
        sock, _ = listener.accept()
        link = Link(sock, context)
        try:
            for step in script:
                STEPS[step["op"]](link, record, step, args)
        except Ended:
            record("ended")
        except TimeoutError:
            record("timeout")
        record("done")
        sock.close()


def main(argv):
    p = argparse.ArgumentParser(description="Frame-exact misbehaving WebSocket test server.")
    p.add_argument("--port", type=int, required=True, help="port to listen on; 0: any free one, announced")
    peerkit.add_server_tls_arguments(p, required=False)
    p.add_argument("--tls-max", choices=["1.0", "1.1"])
    p.add_argument("--weak-security", action="store_true")
    p.add_argument("--subprotocol", action="append")
    p.add_argument("--ready-file")
    p.add_argument("--record")
    p.add_argument("--script", default="[]")
    p.add_argument("--connections", type=int, default=1)
    args = p.parse_args(argv)
    script = peerkit.load_script(args.script, STEPS, "raw_peer")
    serve(args, script, peerkit.Recorder(args.record))


if __name__ == "__main__":
    main(sys.argv[1:])
