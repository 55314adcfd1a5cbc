#!/usr/bin/python3
"""A SAM server that runs a scripted session with the program, for demos and trials.

Run it with /usr/bin/python3 (it needs Debian's python3-websockets). It listens on
wss://localhost:PORT/ for the program's session connection (subprotocol "kartoz1.1"; a
client that does not offer it is turned away) and plays a script, by default:

  1. asks for the device record:     {"id":1,"action":5}
  2. sends one APDU batch:           {"id":2,"action":1,"arguments":[SELECT, READ BINARY]}
     (each APDU a padded base64url string; the answer carries the card's responses the
     same way, in the same order)
  3. ends the session:               {"action":3,"cause":0,"cause_args":[],
                                      "retry_enabled":false,"result":{...}}
     and closes the WebSocket with status 1000.

Every message is printed exactly as it travelled, "server -> program" or "server <-
program", and every APDU and response is shown in hex. When the program answers a batch
with an error, or the card answers an APDU with a status word other than 90xx or 61xx,
the server ends the session with a failure instead ("action":4, "cause" 1 with the
command and the response, or "cause" 2 with the program's error code and message).

    sam_server.py --cert server.pem --key server.key --port 0
    sam_server.py --cert server.pem --key server.key --port 9443 --script session.json

A script file is a JSON list of steps, run in order:

    [{"op": "device_info"},
     {"op": "apdus", "apdus": ["00A4040007F04B4152544F5A00", "00B0000010"]},
     {"op": "close", "success": true, "cause": 0, "cause_args": [], "retry_enabled": false,
      "result": {"anything": "the page should get"}}]

Without "result" the close step sends a summary: the reader's name from the device record
and the data of the last response, in hex. --port 0 lets the system pick a free port; the
line "sam server: listening on wss://localhost:PORT/" tells which. The server runs
--sessions sessions (default 1, 0 for no limit) and exits with status 0 only when every
one of them ended with a success close notification.
"""
import argparse
import asyncio
import base64
import json
import os
import sys

import websockets
import websockets.exceptions

# The TLS and token helpers the test peers use too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import peerkit  # noqa: E402

SUBPROTOCOL = "kartoz1.1"
ACTION_APDU, ACTION_CLOSE_SUCCESS, ACTION_CLOSE_FAILURE, ACTION_DEVICE_INFO = 1, 3, 4, 5
CAUSE_CARD_STATUS, CAUSE_PROGRAM_ERROR = 1, 2

DEMO_SCRIPT = [
    {"op": "device_info"},
    {"op": "apdus", "apdus": [
        "00A4040007F04B4152544F5A00",   # SELECT the demo application by AID (Le 00)
        "00B0000010",                   # READ BINARY, 16 bytes
    ]},
    {"op": "close", "success": True, "cause": 0, "cause_args": [], "retry_enabled": False},
]


class Ended(Exception):
    """The session cannot go on (connection gone or nothing arrived in time)."""


def compact(message):
    return json.dumps(message, separators=(",", ":"))


def say(text):
    print(text, flush=True)


def printable(data):
    text = data.decode("ascii", "replace")
    return f'  "{text}"' if data and all(32 <= b < 127 for b in data) else ""


class Session:
    """One scripted session on one connection; run() gives True for a success close."""

    def __init__(self, ws, script, timeout):
        self.ws = ws
        self.script = script
        self.timeout = timeout
        self.next_id = 1
        self.reader = None
        self.last_data = b""
        self.failure = None  # (cause, cause_args) once something went wrong

    async def send(self, message):
        text = compact(message)
        say(f"server -> program: {text}")
        try:
            await self.ws.send(text)
        except websockets.exceptions.ConnectionClosed:
            raise Ended("the program closed the connection")

    async def request(self, action, arguments=None):
        """Sends a request and returns the program's response with the same "id"."""
        identifier = self.next_id
        self.next_id += 1
        message = {"id": identifier, "action": action}
        if arguments is not None:
            message["arguments"] = arguments
        await self.send(message)
        while True:
            reply = await self.receive()
            if not isinstance(reply, dict) or "action" in reply:
                continue
            # An error report without "id" means the program could not read the request.
            if reply.get("id") is None and "error" in reply:
                return reply
            if type(reply.get("id")) is int and reply["id"] == identifier:
                return reply

    async def receive(self):
        try:
            text = await asyncio.wait_for(self.ws.recv(), self.timeout)
        except asyncio.TimeoutError:
            raise Ended(f"no message from the program within {self.timeout:g} s")
        except websockets.exceptions.ConnectionClosed as e:
            raise Ended(f"the program closed the connection ({e.code})")
        if not isinstance(text, str):
            say(f"server <- program: binary message {text.hex()} (not allowed in a session)")
            return None
        say(f"server <- program: {text.rstrip(chr(10))}")
        try:
            return json.loads(text)
        except ValueError:
            say("  (not JSON)")
            return None

    async def device_info(self, step):
        reply = await self.request(ACTION_DEVICE_INFO)
        record = reply.get("arguments")
        if not isinstance(record, dict):
            error = reply.get("error") or {}
            self.fail(CAUSE_PROGRAM_ERROR, [error.get("code"), error.get("message")])
            return
        say("  device record:")
        for key, value in record.items():
            say(f"    {key:<17} {value}")
        self.reader = record.get("card_reader_name")

    async def apdus(self, step):
        commands = [bytes.fromhex(c.replace(" ", "")) for c in step["apdus"]]
        encoded = [base64.urlsafe_b64encode(c).decode("ascii") for c in commands]
        reply = await self.request(ACTION_APDU, encoded)
        if "error" in reply or not isinstance(reply.get("arguments"), list):
            error = reply.get("error") or {}
            say(f"  the program could not relay the batch: {compact(error)}")
            self.fail(CAUSE_PROGRAM_ERROR, [error.get("code"), error.get("message")])
            return
        responses = [base64.urlsafe_b64decode(r) for r in reply["arguments"]]
        for number, (command, response) in enumerate(zip(commands, responses), 1):
            data, sw = response[:-2], response[-2:]
            say(f"  APDU {number}  > {command.hex()}")
            say(f"          < {data.hex()}{' ' if data else ''}{sw.hex()}{printable(data)}")
            if len(sw) < 2 or sw[0] not in (0x90, 0x61):
                self.fail(CAUSE_CARD_STATUS, [command.hex(), response.hex()])
            self.last_data = data
        if len(responses) != len(commands):
            say(f"  {len(commands)} APDUs sent but {len(responses)} responses came back")
            self.fail(CAUSE_PROGRAM_ERROR, [len(commands), len(responses)])

    def fail(self, cause, cause_args):
        if self.failure is None:
            self.failure = (cause, cause_args)

    async def close(self, step):
        success = step.get("success", True) and self.failure is None
        message = {"action": ACTION_CLOSE_SUCCESS if success else ACTION_CLOSE_FAILURE}
        if self.failure is None:
            message.update(cause=step.get("cause", 0), cause_args=step.get("cause_args", []))
        else:
            message.update(cause=self.failure[0], cause_args=self.failure[1])
        message["retry_enabled"] = step.get("retry_enabled", False)
        message["result"] = step["result"] if "result" in step else {
            "reader": self.reader, "data": self.last_data.hex()}
        await self.send(message)
        await self.ws.close(1000, "session over")
        code = self.ws.close_rcvd.code if self.ws.close_rcvd is not None else 1006
        say(f"sam server: WebSocket closed with status 1000; the program answered {code}")
        return success

    async def run(self):
        steps = {"device_info": self.device_info, "apdus": self.apdus}
        for step in self.script:
            if step["op"] == "close":
                return await self.close(step)
            await steps[step["op"]](step)
            if self.failure is not None:
                return await self.close({"success": False})
        return await self.close({"success": self.failure is None})


def make_handler(args, script, outcomes, all_done):
    async def handler(ws):
        say(f"sam server: program connected (path {ws.path}, subprotocol {ws.subprotocol})")
        if ws.subprotocol != SUBPROTOCOL:
            say(f'sam server: the program did not offer "{SUBPROTOCOL}"; closing')
            await ws.close(1002, f"subprotocol {SUBPROTOCOL} required")
            outcomes.append(False)
        else:
            try:
                outcomes.append(await Session(ws, script, args.timeout).run())
            except Ended as e:
                say(f"sam server: {e}")
                outcomes.append(False)
            except Exception as e:  # a reply the script cannot use; the run must still end
                say(f"sam server: session broken off: {type(e).__name__}: {e}")
                outcomes.append(False)
        say(f"sam server: session {'succeeded' if outcomes[-1] else 'failed'}")
        if args.sessions and len(outcomes) >= args.sessions:
            all_done.set()
    return handler


def check_script(script):
    if not isinstance(script, list) or not script:
        raise ValueError("a script is a non-empty JSON list of steps")
    for step in script:
        if not isinstance(step, dict) or step.get("op") not in ("device_info", "apdus", "close"):
            raise ValueError(f"unknown step {step!r}; steps are device_info, apdus and close")
        if step["op"] == "apdus":
            commands = step.get("apdus")
            if not isinstance(commands, list) or not all(isinstance(c, str) for c in commands):
                raise ValueError(f'"apdus" must be a list of hex strings in {step!r}')
            for command in commands:
                bytes.fromhex(command.replace(" ", ""))


async def run(args, script):
    context = peerkit.server_context(args.cert, args.key)
    outcomes, all_done = [], asyncio.Event()
    server = await websockets.serve(make_handler(args, script, outcomes, all_done),
                                    args.host, args.port, ssl=context,
                                    subprotocols=[SUBPROTOCOL], compression=None,
                                    ping_interval=None, max_size=2 ** 16)
    port = server.sockets[0].getsockname()[1]
    say(f"sam server: listening on wss://localhost:{port}/")
    try:
        await all_done.wait()
    finally:
        server.close()
        await server.wait_closed()
    return all(outcomes)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    peerkit.add_server_arguments(parser, any_port=True)
    parser.add_argument("--script", help="JSON file with the session's steps")
    parser.add_argument("--sessions", type=int, default=1, help="sessions to serve (0: no limit)")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="seconds to wait for each answer of the program")
    args = parser.parse_args()
    script = DEMO_SCRIPT
    try:
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                script = json.load(f)
        check_script(script)
    except (OSError, ValueError, AttributeError) as e:
        parser.error(f"bad script: {e}")
    try:
        return 0 if asyncio.run(run(args, script)) else 1
    except KeyboardInterrupt:
        return 1


if __name__ == "__main__":
    sys.exit(main())
