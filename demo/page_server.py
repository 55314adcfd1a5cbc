#!/usr/bin/python3
"""The demo's web site: serves the demo page with kartoz.js and plays the integrator's backend.

Run it with /usr/bin/python3. It listens on http://localhost:PORT/ (loopback only) and serves:

  GET  /              the demo page (demo/page/) and /kartoz.js (js/kartoz.js)
  POST /channel       a new channel for the page, as an integrator's backend issues it for
                      its signed-in user: {"relay":…, "token":…, "endpoint":…} with a fresh
                      128-bit channel id, a token signed with the relay's first secret and
                      the SAM endpoint of this user's session
  POST /endpoint      {"endpoint": …}: a SAM endpoint for one more session on the channel
  POST /transcript    {"line": "…"} from the page: printed as "page: …"; a line with
                      "outcome" set is also printed as "page outcome: SUCCESS|FAILURE|ERROR"

    page_server.py --port 0 --relay-file relay.url --secrets relay/secrets \\
                   --sam-url wss://localhost:9443/session --sam-secrets sam/secrets

With --sam-secrets, every endpoint it hands out ends in a fresh single-use session
reference, "<nonce>.<expiry>.<mac>" signed with the first secret of that file (the same
form as a channel token), which the SAM server checks (js/sam/example/server.mjs).

The relay's address for the page (ws://… or wss://…) is read from --relay-file at each
/channel request, so the relay can be started after this server, with its origin.

--port 0 lets the system pick a free port; the line "demo page: listening on
http://localhost:PORT/" tells which. It runs until SIGTERM or SIGINT.
"""
import argparse
import http.server
import json
import os
import signal
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The token helpers the test peers use too.
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import peerkit  # noqa: E402

TOKEN_LIFETIME = 120  # seconds; a token only has to be valid when the page socket opens
MAX_BODY = 16384


def say(text):
    print(text, flush=True)


def new_token(secret):
    return peerkit.new_channel(secret, TOKEN_LIFETIME)[1]


def make_handler(args, secret, sam_secret):
    def endpoint():
        return f"{args.sam_url}/{new_token(sam_secret)}" if sam_secret else args.sam_url

    files = {
        "/": (os.path.join(ROOT, "demo", "page", "index.html"), "text/html; charset=utf-8"),
        "/demo.js": (os.path.join(ROOT, "demo", "page", "demo.js"), "text/javascript; charset=utf-8"),
        "/demo.css": (os.path.join(ROOT, "demo", "page", "demo.css"), "text/css; charset=utf-8"),
        "/kartoz.js": (os.path.join(ROOT, "js", "kartoz.js"), "text/javascript; charset=utf-8"),
    }

    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "kartozweb-demo"

        def log_message(self, *_):  # the transcript is the log that matters
            pass

        def reply(self, status, body, content_type="text/plain; charset=utf-8"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path not in files:
                self.reply(404, b"not found\n")
                return
            name, content_type = files[path]
            with open(name, "rb") as f:
                self.reply(200, f.read(), content_type)

        def read_json(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length > MAX_BODY:
                return None
            try:
                value = json.loads(self.rfile.read(length) or b"null")
            except ValueError:
                return None
            return value if isinstance(value, dict) else None

        def do_POST(self):
            # Only the page itself may ask: a browser sends its Origin with every POST.
            if self.headers.get("Origin") != args.origin:
                self.reply(403, b"foreign origin\n")
                return
            if self.path == "/channel":
                try:
                    with open(args.relay_file, encoding="utf-8") as f:
                        relay = f.read().strip()
                except OSError:
                    relay = ""
                if not relay:
                    self.reply(503, b"the relay is not running yet\n")
                    return
                body = json.dumps({"relay": relay, "token": new_token(secret),
                                   "endpoint": endpoint()}).encode()
                self.reply(200, body, "application/json")
            elif self.path == "/endpoint":
                self.reply(200, json.dumps({"endpoint": endpoint()}).encode(), "application/json")
            elif self.path == "/transcript":
                message = self.read_json()
                if message is None or not isinstance(message.get("line"), str):
                    self.reply(400, b"bad transcript line\n")
                    return
                say(f"page: {message['line']}")
                outcome = message.get("outcome")
                if outcome in ("SUCCESS", "FAILURE", "ERROR"):
                    say(f"page outcome: {outcome}")
                self.reply(204, b"")
            else:
                self.reply(404, b"not found\n")

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--relay-file", required=True, help="file holding the relay's address for the page")
    parser.add_argument("--secrets", required=True, help="the relay's secrets file")
    parser.add_argument("--sam-url", required=True, help="the SAM endpoint the page asks for")
    parser.add_argument("--sam-secrets", help="the SAM server's secrets file: sign a reference per session")
    args = parser.parse_args()
    secret = peerkit.first_secret(args.secrets, "page server")
    sam_secret = peerkit.first_secret(args.sam_secrets, "page server") if args.sam_secrets else None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), None)
    args.origin = f"http://localhost:{server.server_address[1]}"
    server.RequestHandlerClass = make_handler(args, secret, sam_secret)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    say(f"demo page: listening on {args.origin}/")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
