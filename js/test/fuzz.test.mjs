// What kartozweb sends the page, mutated at random and fed to kartoz.js through an
// in-process socket: whatever arrives, the library either goes on in a state its types
// allow or ends the channel with a named error, once; nothing escapes as an exception.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ErrorCode, KartozClient, ReaderState } from "../kartoz.js";

/** A page socket that opens at once and lets the test play the relay. */
class LoopSocket {
  static last = null;
  constructor(url, protocols) {
    this.url = url;
    this.protocols = protocols;
    this.protocol = "kartoz-relay.1";
    this.sent = [];
    this.closedWith = null;
    LoopSocket.last = this;
    queueMicrotask(() => this.onopen?.());
  }
  send(text) { if (this.closedWith !== null) throw new Error("closed"); this.sent.push(JSON.parse(text)); }
  close(code) { this.closedWith ??= code; }
  deliver(data) { this.onmessage?.({ data }); }
}

// A small deterministic generator, so a failure can be replayed from its seed.
function generator(seed) {
  let s = seed >>> 0;
  const next = () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 2 ** 32; };
  const pick = (items) => items[Math.floor(next() * items.length)];
  return { next, pick, int: (n) => Math.floor(next() * n) };
}

const SEEDS = [
  { id: null, method: "STATE", params: { state: "READY" } },
  { id: null, method: "STATE", params: { state: "READER_DISCONNECTED", reason: "SERVICE_UNAVAILABLE" } },
  { id: null, method: "VERSION", params: { version: "1.4.0" } },
  { id: 1, result: { finish_status: "FAILURE", cause: 1011, cause_args: null, retry_enabled: false, result: null, reason: "ENDPOINT_NOT_ALLOWED" } },
  { id: 1, result: { finish_status: "SUCCESS", cause: 0, cause_args: [], retry_enabled: false, result: { a: [1, "x"] } } },
];
const ODD_VALUES = [null, true, 0, -1, 1.5, 2 ** 64, "", "READY", "SERVICE_UNAVAILABLE", "x".repeat(300), [], [null], {}, { state: "READY" }];

function mutate(rng, message) {
  const copy = structuredClone(message);
  const objects = [];
  (function collect(value) {
    if (value !== null && typeof value === "object") { objects.push(value); Object.values(value).forEach(collect); }
  })(copy);
  for (let n = 1 + rng.int(3); n > 0; n--) {
    const target = rng.pick(objects);
    const keys = Object.keys(target);
    const action = rng.int(4);
    if (action === 0 && keys.length) target[rng.pick(keys)] = rng.pick(ODD_VALUES);
    else if (action === 1 && keys.length) delete target[rng.pick(keys)];
    else if (action === 2) target[rng.pick(["reason", "id", "method", "params", "result", "state", "extra"])] = rng.pick(ODD_VALUES);
    else if (keys.length) { const key = rng.pick(keys); target[key.toUpperCase()] = target[key]; delete target[key]; }
  }
  let text = JSON.stringify(copy);
  if (rng.next() < 0.15) text = text.slice(0, rng.int(text.length));
  return text;
}

function checkInvariants(client, socket, outcomes, ends) {
  assert.ok(ends.length <= 1, "the channel ended more than once");
  if (client.closed) {
    assert.equal(ends.length, 1);
    assert.equal(client.readerState, null);
    if (client.closeError) assert.ok(Object.hasOwn(ErrorCode, client.closeError.code));
    return;
  }
  assert.ok(client.readerState === null || Object.hasOwn(ReaderState, client.readerState));
  assert.ok(client.stateReason === null || typeof client.stateReason === "string");
  for (const o of outcomes) {
    assert.equal(typeof o.ok, "boolean");
    assert.ok(Number.isInteger(o.cause));
    assert.ok(o.reason === null || typeof o.reason === "string");
    assert.ok(o.text === null || typeof o.text === "string");
    assert.ok(o.causeArgs === null || Array.isArray(o.causeArgs));
  }
  assert.equal(socket.closedWith, null);
}

test("random messages from kartozweb: a state the types allow, or one named end", async () => {
  const runs = 400;
  for (let seed = 1; seed <= runs; seed++) {
    const rng = generator(seed);
    const client = new KartozClient({ relay: "ws://relay.test", token: `${"A".repeat(22)}.9999999999.${"B".repeat(43)}`,
      WebSocket: LoopSocket, launch: () => {}, launchDelay: 0, keepAliveInterval: 0 });
    const ends = [];
    client.addEventListener("close", (e) => ends.push(e));
    const connecting = client.connect();
    await Promise.resolve();
    const socket = LoopSocket.last;
    socket.deliver(JSON.stringify({ id: null, method: "VERSION", params: { version: "1.4.0" } }));
    await connecting;
    const outcomes = [];
    const session = client.runSession("wss://sam.test/s/1").then((o) => outcomes.push(o), (e) => {
      assert.ok(Object.hasOwn(ErrorCode, e.code), `seed ${seed}: ${e}`);
    });
    for (let i = 0; i < 6 && !client.closed; i++) {
      socket.deliver(mutate(rng, rng.pick(SEEDS)));
      await new Promise((resolve) => setImmediate(resolve));   // let a settled session report
      try {
        checkInvariants(client, socket, outcomes, ends);
      } catch (error) {
        error.message = `seed ${seed}, message ${i}: ${error.message}`;
        throw error;
      }
    }
    client.close();
    await session;
    assert.equal(ends.length, 1, `seed ${seed}`);
  }
});
