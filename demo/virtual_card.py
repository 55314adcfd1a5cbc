#!/usr/bin/python3
"""A virtual smart card for a reader of the vpcd driver.

The card connects to the reader's TCP port, which inserts it, and answers every command
APDU from a table of exact commands; commands it does not know get the default response.
Stopping the card (Ctrl-C, SIGTERM) removes it from the reader.

    virtual_card.py --port 35963                  # the built-in demo card
    virtual_card.py --port 35963 --table card.json

A table file is one JSON object; hex strings may contain blanks, "note" is for people:

    {"atr": "3B8880014B4152544F5A303111",
     "default": "6D00",
     "responses": [
       {"command": "00A4040007 F04B4152544F5A 00", "response": "6116", "note": "SELECT"},
       {"command": "00C0000000", "response": "6F14...9000", "note": "GET RESPONSE"},
       {"command": "00B0000100", "response": "...9000", "delay": 2, "note": "a slow READ BINARY"},
       {"command": "00B0000200", "remove": true, "note": "pulled out while working"}]}

An entry with "delay" answers after that many seconds (a slow card); one with "remove"
does not answer: the card leaves the reader at that command, as if pulled out mid-command,
and the program ends.

Wire protocol of the driver, for the curious: each message is a 2-byte big-endian length
and a payload. A 1-byte payload is a control code (0 power off, 1 power on, 2 reset,
4 get ATR, answered with the ATR); a longer one is a command APDU, answered with the
response APDU. The card prints one line per event and per exchange (the reader's ATR
polls excepted, but for the first: then the reader has taken the card) on standard output.

Like a real card, it answers GET RESPONSE (00 C0 00 00 xx) from the table only right after
a response that announced waiting data with 61xx; otherwise with 6985.
"""
import argparse
import json
import socket
import struct
import sys
import time

POWER_OFF, POWER_ON, RESET, GET_ATR = 0, 1, 2, 4
CONTROL_NAMES = {POWER_OFF: "power off", POWER_ON: "power on", RESET: "reset"}
CONDITIONS_NOT_SATISFIED = bytes.fromhex("6985")

DEMO_AID = "F04B4152544F5A"          # proprietary AID: F0 followed by "KARTOZ"
DEMO_FCI = "6F14" + "8407" + DEMO_AID + "A509" + "5007" + b"DemoApp".hex().upper()
DEMO_FILE = b"Hello, kartozweb".hex().upper()

# The SELECT answer is the status word alone (61 and the length of the waiting FCI), the
# way T=0 cards answer, so the reader's user has to fetch the FCI with GET RESPONSE.
DEMO_CARD = {
    "atr": "3B8880014B4152544F5A303111",
    "default": "6D00",
    "responses": [
        {"command": "00A4040007" + DEMO_AID + "00", "response": "61%02X" % (len(DEMO_FCI) // 2),
         "note": "SELECT the demo application by AID"},
        {"command": "00A4040007" + DEMO_AID, "response": "61%02X" % (len(DEMO_FCI) // 2),
         "note": "the same SELECT without Le"},
        {"command": "00C0000000", "response": DEMO_FCI + "9000", "note": "GET RESPONSE"},
        {"command": "00C00000%02X" % (len(DEMO_FCI) // 2), "response": DEMO_FCI + "9000",
         "note": "GET RESPONSE with the exact length"},
        {"command": "00B0000010", "response": DEMO_FILE + "9000", "note": "READ BINARY 16 bytes"},
        {"command": "0020008108" + b"1234".hex().upper() + "FFFFFFFF", "response": "9000",
         "note": "VERIFY the PIN 1234 (ASCII, padded with FF)"},
        {"command": "0020008108" + b"0000".hex().upper() + "FFFFFFFF", "response": "63C2",
         "note": "VERIFY a wrong PIN, 0000: two tries left"},
        {"command": "00200081", "response": "63C3", "note": "VERIFY without data: three tries left"},
    ],
}


def parse_hex(text):
    return bytes.fromhex(text.replace(" ", ""))


def load_card(path):
    """Returns (atr, default response, {command: entry}) from a table, or the demo card;
    each entry {"response": bytes, "delay": seconds, "remove": bool}."""
    card = DEMO_CARD
    if path:
        with open(path, encoding="utf-8") as f:
            card = json.load(f)
    table = {}
    for e in card.get("responses", []):
        remove = e.get("remove", False) is True
        delay = float(e.get("delay", 0))
        if not 0 <= delay <= 60:
            raise ValueError(f"delay {delay}: 0 to 60 seconds")
        table[parse_hex(e["command"])] = {"response": b"" if remove else parse_hex(e["response"]),
                                          "delay": delay, "remove": remove}
    atr = parse_hex(card.get("atr", DEMO_CARD["atr"]))
    return atr, parse_hex(card.get("default", "6D00")), table


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def connect(host, port, wait):
    """Connects to the reader, retrying while the driver is still starting."""
    deadline = time.monotonic() + wait
    while True:
        try:
            sock = socket.create_connection((host, port))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def send(sock, payload):
    sock.sendall(struct.pack(">H", len(payload)) + payload)


def is_get_response(command):
    return len(command) == 5 and command[:4] == bytes.fromhex("00C00000")


def answer(command, table, default, data_waiting):
    """The table's entry for a command."""
    # A card has something to give to GET RESPONSE only right after it said so with 61xx.
    if is_get_response(command) and not data_waiting:
        return {"response": CONDITIONS_NOT_SATISFIED, "delay": 0, "remove": False}
    return table.get(command, {"response": default, "delay": 0, "remove": False})


def serve(sock, atr, default, table):
    data_waiting = False
    seen = False
    while True:
        header = read_exactly(sock, 2)
        payload = header and read_exactly(sock, struct.unpack(">H", header)[0])
        if payload is None:
            print("card: removed (the reader closed the connection)", flush=True)
            return
        if len(payload) == 1:
            if payload[0] == GET_ATR:
                if not seen:
                    seen = True
                    print("card: the reader took it (first ATR request)", flush=True)
                send(sock, atr)
            elif payload[0] in CONTROL_NAMES:
                data_waiting = False
                print(f"card: {CONTROL_NAMES[payload[0]]}", flush=True)
            continue
        entry = answer(payload, table, default, data_waiting)
        print(f"card: > {payload.hex()}", flush=True)
        if entry["remove"]:
            print("card: pulled out", flush=True)
            return
        time.sleep(entry["delay"])
        response = entry["response"]
        data_waiting = response[-2:-1] == b"\x61"
        print(f"card: < {response.hex()}", flush=True)
        send(sock, response)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1", help="the reader's host")
    parser.add_argument("--port", type=int, required=True, help="the reader's vpcd port")
    parser.add_argument("--table", help="JSON file with the card's ATR and answers")
    parser.add_argument("--wait", type=float, default=10.0,
                        help="seconds to keep trying to reach the reader")
    args = parser.parse_args()
    try:
        atr, default, table = load_card(args.table)
    except (OSError, ValueError, KeyError, TypeError) as e:
        parser.error(f"bad card table: {type(e).__name__}: {e}")
    try:
        sock = connect(args.host, args.port, args.wait)
    except OSError as e:
        print(f"card: cannot reach the reader on {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1
    print(f"card: inserted into the reader on {args.host}:{args.port}, ATR {atr.hex()}", flush=True)
    try:
        serve(sock, atr, default, table)
    except KeyboardInterrupt:
        pass
    except OSError as e:
        print(f"card: connection to the reader failed: {e}", flush=True)
    finally:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
