#!/usr/bin/env python3
"""A virtual contact card for the vpcd reader driver, for demos and manual checks.

Connects to the reader's loopback port (which inserts the card) and answers until the
reader goes away or the process is stopped (which removes it). Command APDUs are answered
from a table of exact commands; anything else gets the default response.

  virtual_card.py --port 39001
  virtual_card.py --port 39001 --apdu 00A4040007A0000000031010=6F10840E315041592E5359532E44444630319000
  virtual_card.py --port 39001 --script card.txt   # lines "COMMAND RESPONSE" in hex, # comments
"""
import argparse
import socket
import struct
import sys
import time

POWER_OFF, POWER_ON, RESET, GET_ATR = 0, 1, 2, 4
DEFAULT_ATR = "3B8880010000000000000000"


def parse_hex(text):
    return bytes.fromhex(text.replace(" ", ""))


def load_table(pairs, script):
    table = {}
    lines = list(pairs)
    if script:
        with open(script, encoding="ascii") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    lines.append("=".join(line.split(None, 1)))
    for entry in lines:
        command, _, response = entry.partition("=")
        table[parse_hex(command)] = parse_hex(response)
    return table


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def connect(host, port, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            sock = socket.create_connection((host, port))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def serve(sock, atr, table, default, verbose):
    while True:
        header = read_exactly(sock, 2)
        if header is None:
            return
        payload = read_exactly(sock, struct.unpack(">H", header)[0])
        if payload is None:
            return
        if len(payload) == 1:
            if payload[0] == GET_ATR:
                sock.sendall(struct.pack(">H", len(atr)) + atr)
            continue
        response = table.get(payload, default)
        if verbose:
            print(f"> {payload.hex()}\n< {response.hex()}", flush=True)
        sock.sendall(struct.pack(">H", len(response)) + response)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True, help="the reader's vpcd port")
    parser.add_argument("--atr", default=DEFAULT_ATR, help="hex")
    parser.add_argument("--apdu", action="append", default=[], metavar="COMMAND=RESPONSE")
    parser.add_argument("--script", help='file of "COMMAND RESPONSE" lines in hex')
    parser.add_argument("--default", default="9000", help="response to other commands (hex)")
    parser.add_argument("--wait", type=float, default=10.0,
                        help="seconds to keep trying to reach the reader")
    parser.add_argument("--verbose", action="store_true", help="print every exchange")
    args = parser.parse_args()
    try:
        table = load_table(args.apdu, args.script)
        atr, default = parse_hex(args.atr), parse_hex(args.default)
    except (OSError, ValueError) as e:
        parser.error(str(e))
    try:
        sock = connect(args.host, args.port, args.wait)
    except OSError as e:
        print(f"cannot reach the reader on {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1
    try:
        serve(sock, atr, table, default, args.verbose)
    except KeyboardInterrupt:
        pass
    finally:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
