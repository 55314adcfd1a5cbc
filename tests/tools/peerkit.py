"""What every Python peer of the tests and the demo shares: TLS contexts from the throwaway
CA's files, the JSON-lines records the C++ side reads, telling the starter that a peer is
ready, reading a --script argument, and channel tokens signed the way an integrator's
backend signs them for the relay.

Peers import it by putting this folder first on sys.path:

    sys.path.insert(0, <this folder>)
    import peerkit

Runs under /usr/bin/python3; it needs nothing beyond the standard library.
"""

import base64
import hashlib
import hmac
import json
import os
import secrets
import ssl
import time

# --- TLS ---------------------------------------------------------------------------------


def server_context(cert, key, client_ca=None):
    """A TLS server context for the certificate and key the test's CA issued. With
    `client_ca`, clients must present a certificate that CA signed."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(client_ca)
    return context


def client_context(cafile=None):
    """A verifying TLS client context; `cafile` (the test's CA) replaces the system's roots."""
    return ssl.create_default_context(cafile=cafile)


def add_server_tls_arguments(parser, required=True):
    """--cert and --key, the server's certificate and key (PEM)."""
    parser.add_argument("--cert", required=required, help="server certificate (PEM)")
    parser.add_argument("--key", required=required, help="its private key (PEM)")


def add_server_arguments(parser, any_port=False):
    """What every TLS server among the peers takes: --host (127.0.0.1), --port, --cert and
    --key. With `any_port`, --port may be left out: 0, any free port."""
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    if any_port:
        parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    else:
        parser.add_argument("--port", type=int, required=True, help="port to listen on")
    add_server_tls_arguments(parser)


# --- records -----------------------------------------------------------------------------


class Recorder:
    """Appends one JSON object a line, flushed at once so that a test can read the file any
    time. Called as record(event, **fields) it writes {"event": .., "time": .., **fields}
    ("time" left out with stamp=False); write(obj) writes obj as it is. Without a path
    nothing is written."""

    def __init__(self, path, stamp=True):
        self.file = open(path, "a", encoding="utf-8") if path else None
        self.stamp = stamp

    def __call__(self, event, **fields):
        head = {"event": event, "time": time.time()} if self.stamp else {"event": event}
        self.write({**head, **fields})

    def write(self, obj):
        if self.file is None:
            return
        self.file.write(json.dumps(obj) + "\n")
        self.file.flush()


def write_file_atomically(path, text):
    """Writes `text` to a temporary name and renames it, so that a reader that waits for
    `path` never sees it half written."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.rename(tmp, path)


def announce(*ports, ready_file=None):
    """Tells the starter that the peer accepts connections: "READY <port> ..." on stdout and,
    when asked for, the first port in `ready_file`."""
    if ready_file:
        write_file_atomically(ready_file, f"{ports[0]}\n")
    print("READY " + " ".join(str(p) for p in ports), flush=True)


# --- scripts -----------------------------------------------------------------------------


def load_script(text, steps, who):
    """Parses a --script argument (a JSON list of steps, or @FILE holding one) and refuses
    steps that `steps` does not know, naming them."""
    if text.startswith("@"):
        with open(text[1:], encoding="utf-8") as f:
            text = f.read()
    script = json.loads(text)
    unknown = [s.get("op") for s in script if s.get("op") not in steps]
    if unknown:
        raise SystemExit(f"{who}: unknown steps {unknown}; known: {sorted(steps)}")
    return script


# --- relay channel tokens ----------------------------------------------------------------


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def first_secret(path, who):
    """The first secret of a relay secrets file: the first line that is neither empty nor a
    comment."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                return line.encode()
    raise SystemExit(f"{who}: no secret in {path}")


def make_token(secret, channel_id, lifetime):
    """"<channel id>.<expiry>.<mac>": the expiry `lifetime` seconds from now (negative: already
    expired), the mac an HMAC-SHA256 of the first two parts, base64url without padding."""
    signed = f"{channel_id}.{int(time.time()) + lifetime}"
    mac = b64url(hmac.new(secret, signed.encode(), hashlib.sha256).digest())
    return f"{signed}.{mac}"


def new_channel(secret, lifetime):
    """A fresh 128-bit channel id and its token."""
    channel_id = b64url(secrets.token_bytes(16))
    return channel_id, make_token(secret, channel_id, lifetime)
