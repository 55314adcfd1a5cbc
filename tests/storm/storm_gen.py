"""Seeded message generators and independent classifiers for the storm tests.

Messages are built as token trees (objects keep every key, duplicates included, and
numbers keep the text they are written with), mutated, written out, and then classified
from their final bytes alone, the way the program has to: by parsing them again. The
classifiers follow the wire rules of the page channel and of the SAM session; they share
no code with the program.
"""

import base64
import json
import math
import random
import sys

sys.set_int_max_str_digits(0)
sys.setrecursionlimit(40000)

PAGE_LIMIT = 10240
SAM_LIMIT = 15360
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1
UINT64_MAX = (1 << 64) - 1


# ---------------------------------------------------------------- token trees and writing

class Num:
    """A number written exactly as `text`."""

    def __init__(self, text):
        self.text = text


class Obj:
    """An object as its list of (key, value) pairs, in order, duplicates allowed."""

    def __init__(self, pairs):
        self.pairs = list(pairs)


class Raw:
    """Text put into the message as is (deep nesting, broken pieces)."""

    def __init__(self, text):
        self.text = text


def emit(v, sp=""):
    if isinstance(v, Raw):
        return v.text
    if isinstance(v, Num):
        return v.text
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list):
        return "[" + ("," + sp).join(emit(e, sp) for e in v) + "]"
    if isinstance(v, Obj):
        return "{" + sp + ("," + sp).join(
            json.dumps(k, ensure_ascii=False) + ":" + sp + emit(x, sp) for k, x in v.pairs) + sp + "}"
    raise TypeError(type(v))


# ---------------------------------------------------------------- parsing for the oracle

class JInt(int):
    text = ""


class JFloat(float):
    text = ""


class Pairs(list):
    """A parsed object: its (key, value) pairs in document order."""


def _int(s):
    v = JInt(int(s))
    v.text = s
    return v


def _float(s):
    v = JFloat(float(s))
    v.text = s
    return v


def _constant(s):
    raise ValueError("not JSON: " + s)


DECODER = json.JSONDecoder(object_pairs_hook=Pairs, parse_int=_int, parse_float=_float,
                           parse_constant=_constant)
BLANKS = " \t\n\r"


class Ambiguous(Exception):
    """A message whose treatment the rules leave open; generators draw another."""


def parse_first(text):
    """The first JSON value of `text` and the index after it; raises ValueError."""
    at = len(text) - len(text.lstrip(BLANKS))
    try:
        return DECODER.raw_decode(text, at)
    except RecursionError:
        raise Ambiguous("nesting too deep for the oracle")


def parse_whole(text):
    value, end = parse_first(text)
    if text[end:].strip(BLANKS):
        raise ValueError("text after the value")
    return value


def lower_ascii(s):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def members(pairs, name):
    """Every value whose key matches `name` without regard to ASCII letter case."""
    found = [v for k, v in pairs if lower_ascii(k) == name]
    if len(found) > 1 and any(v is None for v in found):
        raise Ambiguous("null among duplicates")
    return found


def is_array(v):
    return isinstance(v, list) and not isinstance(v, Pairs)


def is_int_token(v):
    return isinstance(v, JInt) and not isinstance(v, bool)


def check_generic(v):
    """Numbers in generic values are doubles; beyond that range the rules are open."""
    if isinstance(v, JFloat) and math.isinf(v):
        raise Ambiguous("number beyond double")
    if isinstance(v, JInt):
        try:
            float(v)
        except OverflowError:
            raise Ambiguous("number beyond double")
    if isinstance(v, Pairs):
        for _, e in v:
            check_generic(e)
    elif isinstance(v, list):
        for e in v:
            check_generic(e)


def has_lone_surrogate(text):
    import re
    return re.search(r"\\u[dD][89a-fA-F][0-9a-fA-F]{2}", text) is not None


class Bad(Exception):
    """The message breaks a rule: it cannot be decoded."""


def read_field(pairs, name, check):
    """The last value of `name` (None when missing or null), every occurrence checked."""
    values = members(pairs, name)
    for v in values:
        if v is not None and not check(v):
            raise Bad(name)
    return values[-1] if values else None


def int64_ok(v):
    return is_int_token(v) and INT64_MIN <= v <= INT64_MAX


def uint64_ok(v):
    return is_int_token(v) and not v.text.startswith("-") and 0 <= v <= UINT64_MAX


def to_plain(v):
    """A parsed value as plain Python values (last duplicate key wins), for comparing."""
    if isinstance(v, Pairs):
        return {k: to_plain(x) for k, x in v}
    if isinstance(v, list):
        return [to_plain(e) for e in v]
    if isinstance(v, JInt):
        return int(v)
    if isinstance(v, JFloat):
        return float(v)
    return v


# ---------------------------------------------------------------- random values

STRING_POOL = ("abcxyzABCXYZ0189 _-:/.", "\"\\/", "\b\f\n\r\t\x00\x01\x1f\x7f", "<>&",
               "\u00e9\u00df\u20ac\u2028\u2029\ufffd", "\U0001f600\U00010348")


def rand_string(rng, n=None):
    n = rng.choice([0, 1, 3, 8, 20]) if n is None else n
    out = []
    for _ in range(n):
        pool = STRING_POOL[0] if rng.random() < 0.7 else rng.choice(STRING_POOL)
        out.append(rng.choice(pool))
    return "".join(out)


NUMBER_TEXTS = ["0", "-0", "1", "-1", "7", "42", "1.5", "-2.25", "1e3", "1E-2", "0.0", "1.0",
                "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                "-9223372036854775809", "18446744073709551615", "18446744073709551616",
                "123456789012345678901234567890", "1e300", "-1e-300", "3.141592653589793"]


def rand_number(rng):
    if rng.random() < 0.5:
        return Num(rng.choice(NUMBER_TEXTS))
    return Num(str(rng.randint(-10 ** 6, 10 ** 6)))


def rand_value(rng, depth=0, keys=()):
    r = rng.random()
    if depth > 3 or r < 0.45:
        return rng.choice([None, True, False, rand_number(rng), rand_number(rng), rand_string(rng), rand_string(rng)])
    if r < 0.7:
        return [rand_value(rng, depth + 1, keys) for _ in range(rng.randint(0, 4))]
    names = list(keys) + ["x", "Data", "n", ""]
    return Obj((rng.choice(names) if rng.random() < 0.8 else rand_string(rng), rand_value(rng, depth + 1, keys))
               for _ in range(rng.randint(0, 4)))


def wrong_types(rng):
    """Values of every JSON type, for type swaps."""
    return [None, True, False, rand_number(rng), Num("1.0"), Num("1e2"), rand_string(rng), "7",
            [], [1, 2], Obj([]), Obj([("a", 1)])]


def nested(rng, depth, inner=None):
    opener = rng.choice(["[", "{\"a\":"])
    closer = "]" if opener == "[" else "}"
    return Raw(opener * depth + emit(inner if inner is not None else 0) + closer * depth)


# ---------------------------------------------------------------- mutations

def mutate_tree(rng, msg, int_keys, limit):
    """One structural mutation of a top-level Obj (in place); the name of the mutation."""
    pairs = msg.pairs
    kind = rng.choice(["dup", "case", "swap", "number", "nest", "long", "extra", "drop", "null"])
    if not pairs and kind in ("dup", "case", "swap", "number", "drop", "null"):
        kind = "extra"
    if kind == "dup":
        i = rng.randrange(len(pairs))
        k, v = pairs[i]
        other = rng.choice([v, rng.choice(wrong_types(rng)), rand_value(rng)])
        pair = (rng.choice([k, k.upper(), k.capitalize()]), other)
        pairs.insert(i + 1 if rng.random() < 0.5 else i, pair)
    elif kind == "case":
        i = rng.randrange(len(pairs))
        k, v = pairs[i]
        pairs[i] = ("".join(c.upper() if rng.random() < 0.5 else c for c in k), v)
    elif kind == "swap":
        i = rng.randrange(len(pairs))
        pairs[i] = (pairs[i][0], rng.choice(wrong_types(rng)))
    elif kind == "number":
        candidates = [i for i, (k, _) in enumerate(pairs) if lower_ascii(k) in int_keys] or range(len(pairs))
        i = rng.choice(list(candidates))
        pairs[i] = (pairs[i][0], Num(rng.choice(NUMBER_TEXTS)))
    elif kind == "nest":
        depth = rng.choice([2, 20, 200, 2000, limit // 2 - 40])
        i = rng.randrange(len(pairs) + 1)
        pairs.insert(i, (rng.choice(["deep", "arguments", "result", "params", "cause_args"]), nested(rng, depth)))
    elif kind == "long":
        # Pad with an unknown key so the whole message lands near the size limit.
        base = len(emit(msg).encode())
        target = limit + rng.choice([-1, 0, 0, 1, 2, -100])
        pad = target - base - len(',"pad":""')
        if pad > 0:
            pairs.append(("pad", "p" * pad))
    elif kind == "extra":
        pairs.insert(rng.randrange(len(pairs) + 1), (rand_string(rng, 4), rand_value(rng)))
    elif kind == "drop":
        del pairs[rng.randrange(len(pairs))]
    elif kind == "null":
        i = rng.randrange(len(pairs))
        pairs[i] = (pairs[i][0], None)
    return kind


def mutate_bytes(rng, data):
    """One byte-level mutation; the name and the new bytes (maybe not UTF-8 any more)."""
    kind = rng.choice(["flip", "truncate", "trailing", "insert"])
    b = bytearray(data)
    if kind == "flip" and b:
        for _ in range(rng.randint(1, 3)):
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
    elif kind == "truncate" and b:
        del b[rng.randrange(len(b)):]
    elif kind == "trailing":
        b += rng.choice([b" ", b"\n", b"x", b"{}", b"{\"id\":1}", b" null", b"]"])
    else:
        at = rng.randrange(len(b) + 1)
        b[at:at] = rng.choice([b"{", b"}", b",", b"\"", b"\\", b":", b"\x00", b"\xff", b"\xc3", b" "])
    return kind, bytes(b)


def random_text(rng):
    """Random garbage that is valid UTF-8 text."""
    n = rng.choice([0, 1, 2, 10, 100])
    return "".join(rng.choice("{}[]\":,0123456789.-+eEtrufalsn \t\n\\abc\u00e9") for _ in range(n))


# ---------------------------------------------------------------- frames

def text_frame(s):
    return {"type": "text", "data": s}


def frame_from_bytes(data):
    try:
        return text_frame(data.decode("utf-8"))
    except UnicodeDecodeError:
        return {"type": "bad_utf8", "data": data}


def frame_size(frame):
    d = frame["data"]
    return len(d.encode()) if isinstance(d, str) else len(d)


# ---------------------------------------------------------------- page channel

def classify_page(frame):
    """What the page channel client hands over for one relay message: ("error",),
    ("state", s), ("version", v), ("endpoint", id, endpoint) or ("connection",) for a
    message that breaks the connection itself."""
    if frame["type"] == "bad_utf8" or frame_size(frame) > PAGE_LIMIT:
        return ("connection",)
    if frame["type"] == "binary":
        return ("error",)
    text = frame["data"]
    if has_lone_surrogate(text):
        raise Ambiguous("surrogate escape")
    try:
        envelope = parse_whole(text)
    except ValueError:
        return ("error",)
    if not isinstance(envelope, Pairs):
        return ("error",)
    try:
        ident = read_field(envelope, "id", uint64_ok)
        method = read_field(envelope, "method", lambda v: isinstance(v, str)) or ""
    except Bad:
        return ("error",)
    params_given = bool(members(envelope, "params"))
    params = read_field(envelope, "params", lambda v: True)

    def decode_params(field):
        if not params_given:
            raise Bad("params missing")
        if params is None:
            return ""
        if not isinstance(params, Pairs):
            raise Bad("params not an object")
        return read_field(params, field, lambda v: isinstance(v, str)) or ""

    try:
        if method == "SAMSERVER_ENDPOINT":
            endpoint = decode_params("endpoint")
            return ("error",) if ident is None else ("endpoint", int(ident), endpoint)
        if method == "STATE":
            state = decode_params("state")
            if ident is not None or state not in ("CONNECTED", "DISCONNECTED"):
                return ("error",)
            return ("state", state)
        if method == "VERSION":
            version = decode_params("version")
            return ("error",) if ident is not None else ("version", version)
    except Bad:
        return ("error",)
    return ("error",)


def page_template(rng):
    """A valid page message as a token tree, and its name."""
    r = rng.random()
    if r < 0.35:
        state = rng.choice(["CONNECTED", "DISCONNECTED", "CONNECTED", "READY", "connected", ""])
        pairs = [("method", "STATE"), ("params", Obj([("state", state)]))]
        if rng.random() < 0.3:
            pairs.insert(0, ("id", None))
        return "state", Obj(pairs)
    if r < 0.6:
        return "version", Obj([("method", "VERSION"), ("params", Obj([("version", rand_string(rng))]))])
    if r < 0.9:
        ident = rng.choice([0, 1, 7, rng.randint(0, 1 << 40), UINT64_MAX])
        endpoint = rng.choice(["ws://127.0.0.1:1/sam", "", "wss://127.0.0.1:1/x?y=1"])
        return "endpoint", Obj([("id", ident), ("method", "SAMSERVER_ENDPOINT"),
                                ("params", Obj([("endpoint", endpoint)]))])
    return "other_method", Obj([("method", rng.choice(["state", "PING", "", "SAMSERVER_ENDPOINT "])),
                                ("params", Obj([]))])


def page_message(rng, allow_connection_faults=False):
    """One relay message: (generator class, frame, expected outcome)."""
    while True:
        try:
            gen, frame = _page_frame(rng)
            outcome = classify_page(frame)
        except Ambiguous:
            continue
        if outcome[0] == "connection" and not allow_connection_faults:
            continue
        return gen, frame, outcome


def _page_frame(rng):
    r = rng.random()
    if r < 0.05:
        return "binary", {"type": "binary", "data": rng.randbytes(rng.choice([0, 1, 50]))}
    if r < 0.12:
        return "random_text", text_frame(random_text(rng))
    if r < 0.2:
        return "random_json", text_frame(emit(rand_value(rng, 0, ("id", "method", "params", "state"))))
    name, tree = page_template(rng)
    sp = rng.choice(["", "", " ", "\n "])
    if r < 0.35:
        return "valid_" + name, text_frame(emit(tree, sp))
    if r < 0.8:
        mutation = mutate_tree(rng, tree, ("id",), PAGE_LIMIT)
        if rng.random() < 0.2:
            mutate_tree(rng, tree, ("id",), PAGE_LIMIT)
        return "tree_" + mutation, text_frame(emit(tree, sp))
    mutation, data = mutate_bytes(rng, emit(tree, sp).encode())
    return "bytes_" + mutation, frame_from_bytes(data)


# ---------------------------------------------------------------- SAM session

def b64(data):
    return base64.urlsafe_b64encode(data).decode()


B64_ALPHABET = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


def decode_b64(s):
    """Padded base64url; None when invalid (trailing bits are not checked)."""
    if len(s) % 4:
        return None
    body = s.rstrip("=")
    pad = len(s) - len(body)
    if pad > 2 or not set(body) <= B64_ALPHABET or (pad and len(s) - pad < len(s) - 4 + 2):
        return None
    if len(body) % 4 == 1:
        return None
    return base64.urlsafe_b64decode(body + "=" * (-len(body) % 4))


def card_answer(command):
    """What the test's virtual card answers to a command APDU (same rule in the test)."""
    return bytes(reversed(command[:8])) + b"\x90\x00"


def error_report(code, message, ident=None):
    head = '{"id":%d,' % ident if ident is not None else "{"
    return head + '"error":{"code":%d,"message":%s,"data":null}}\n' % (code, json.dumps(message))


def classify_sam(frame):
    """The program's answer to one message during a session with a card:
    ("answer", exact text) | ("device", id) | ("none",) | ("end", page result)."""
    if frame["type"] == "bad_utf8" or frame_size(frame) > SAM_LIMIT:
        return ("end", failure_result(1013))
    if frame["type"] == "close":
        return ("end", failure_result(1013))
    if frame["type"] == "binary":
        return ("answer", error_report(2, "sdk: invalid message"))
    text = frame["data"]
    if has_lone_surrogate(text):
        raise Ambiguous("surrogate escape")
    invalid = ("answer", error_report(2, "sdk: invalid message"))
    try:
        m, _ = parse_first(text)
    except ValueError:
        return invalid
    if m is None:
        m = Pairs()
    if not isinstance(m, Pairs):
        return invalid
    try:
        ident = read_field(m, "id", int64_ok)
        action = read_field(m, "action", int64_ok)
        arguments = read_field(m, "arguments", lambda v: True)
        error = read_field(m, "error", lambda v: isinstance(v, Pairs))
        if error is not None:
            read_field(error, "code", int64_ok)
            read_field(error, "message", lambda v: isinstance(v, str))
            check_generic(read_field(error, "data", lambda v: True))
        cause = read_field(m, "cause", int64_ok)
        cause_args = read_field(m, "cause_args", is_array)
        retry = read_field(m, "retry_enabled", lambda v: isinstance(v, bool))
        result = read_field(m, "result", lambda v: True)
    except Bad:
        return invalid
    check_generic(arguments)
    check_generic(cause_args)
    if action is not None and ident is not None:
        if action == 1:
            return apdu_outcome(int(ident), arguments)
        if action == 5:
            return ("device", int(ident))
        return ("answer", error_report(3, "Unknown request action %d" % action))
    if action is not None:
        if action in (3, 4):
            if cause is None or cause_args is None or retry is None:
                return ("end", failure_result(999))
            return ("end", {"finish_status": "SUCCESS" if action == 3 else "FAILURE", "cause": int(cause),
                            "cause_args": to_plain(cause_args), "retry_enabled": retry,
                            "result": to_plain(result)})
        return ("answer", error_report(3, "Unknown notification action %d" % action))
    if ident is not None:
        return ("answer", error_report(3, "Unexpected response message"))
    if error is not None:
        return ("none",)
    return ("answer", error_report(2, "Unrecognized message format"))


def apdu_outcome(ident, arguments):
    if not is_array(arguments) or not all(isinstance(e, str) for e in arguments):
        return ("end", failure_result(999))
    commands = [decode_b64(e) for e in arguments]
    if any(c is None for c in commands):
        return ("end", failure_result(999))
    answers = []
    for c in commands:
        if len(c) == 0:
            return ("answer", error_report(103, "cardconn: APDU transmission failed", ident))
        if len(c) < 4:
            raise Ambiguous("APDU shorter than a header")
        answers.append(b64(card_answer(c)))
    return ("answer", '{"id":%d,"arguments":%s}\n' % (ident, json.dumps(answers, separators=(",", ":"))))


FAILURE_REASONS = {1011: "ENDPOINT_NOT_ALLOWED", 1013: "SAM_GONE", 999: "SAM_PROTOCOL"}


def failure_result(cause):
    """The page's answer for a session the program failed; in a storm every 1011 is an
    endpoint the allow-list refused (only localhost over wss is allowed)."""
    return {"finish_status": "FAILURE", "cause": cause, "cause_args": None, "retry_enabled": False, "result": None,
            "reason": FAILURE_REASONS[cause]}


SAM_INT_KEYS = ("id", "action", "cause", "code")


def sam_template(rng):
    r = rng.random()
    ident = rng.choice([1, 2, 99, rng.randint(0, 1 << 40), INT64_MAX, -5])
    if r < 0.3:
        apdus = [b64(rng.randbytes(rng.randint(4, 40))) for _ in range(rng.choice([0, 1, 2, 3, 5]))]
        return "apdu", Obj([("id", ident), ("action", 1), ("arguments", apdus)])
    if r < 0.45:
        pairs = [("id", ident), ("action", 5)]
        if rng.random() < 0.3:
            pairs.append(("arguments", rand_value(rng)))
        return "device_info", Obj(pairs)
    if r < 0.55:
        pairs = [("action", rng.choice([3, 4])), ("cause", rng.choice([0, 5, 1011, -1])),
                 ("cause_args", [rand_value(rng) for _ in range(rng.randint(0, 3))]),
                 ("retry_enabled", rng.random() < 0.5)]
        if rng.random() < 0.6:
            pairs.append(("result", rand_value(rng)))
        return "close", Obj(pairs)
    if r < 0.7:
        err = Obj([("code", rng.randint(-5, 500)), ("message", rand_string(rng)), ("data", rand_value(rng))])
        return "error_report", Obj([("error", err)])
    if r < 0.8:
        return "response", Obj([("id", ident), ("arguments", rand_value(rng))])
    if r < 0.9:
        return "unknown_action", Obj([("id", ident), ("action", rng.choice([0, 2, 3, 4, 6, -1, INT64_MAX]))])
    return "unknown_notification", Obj([("action", rng.choice([0, 1, 2, 5, 6, INT64_MIN]))])


def sam_message(rng, allow_end=True):
    """One server message: (generator class, frame, expected outcome)."""
    while True:
        try:
            gen, frame = _sam_frame(rng)
            outcome = classify_sam(frame)
        except Ambiguous:
            continue
        if outcome[0] == "end" and not allow_end:
            continue
        return gen, frame, outcome


def _sam_frame(rng):
    r = rng.random()
    if r < 0.01:
        return "server_close", {"type": "close", "data": b""}
    if r < 0.04:
        return "binary", {"type": "binary", "data": rng.randbytes(rng.choice([0, 3, 64]))}
    if r < 0.1:
        return "random_text", text_frame(random_text(rng))
    if r < 0.17:
        return "random_json", text_frame(emit(rand_value(rng, 0, SAM_INT_KEYS + ("error", "arguments"))))
    name, tree = sam_template(rng)
    sp = rng.choice(["", "", " ", "\n"])
    if r < 0.4:
        return "valid_" + name, text_frame(emit(tree, sp) + rng.choice(["", "", "\n", " {\"x\":1}"]))
    if r < 0.85:
        mutation = mutate_tree(rng, tree, SAM_INT_KEYS, SAM_LIMIT)
        return "tree_" + mutation, text_frame(emit(tree, sp))
    mutation, data = mutate_bytes(rng, emit(tree, sp).encode())
    return "bytes_" + mutation, frame_from_bytes(data)
