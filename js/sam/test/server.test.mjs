// The session server on loopback, with a scripted peer in kartozweb's place: what it refuses
// before the upgrade, the messages it writes, and how it ends sessions that go wrong.
import assert from "node:assert/strict";
import { createServer, get } from "node:http";
import { after, describe, test } from "node:test";
import { WebSocket, WebSocketServer } from "ws";
import {
  BatchTooLargeError, HelperProtocolError, SamError, SamServer, ServerClosingError, SessionEndedError,
} from "../index.js";

const DEVICE = { device_type: "desktop", os_name: "linux", card_reader_name: "R 00 00", unique_id: "u" };

/** kartozweb's side, scripted: answer(message) gives the reply (an object, a Buffer, or null for none). */
function fakeHelper(url, { protocols = ["kartoz1.1"], answer = () => null } = {}) {
  const ws = new WebSocket(url, protocols);
  const peer = { ws, received: [], opened: null, refused: null };
  peer.closed = new Promise((resolve) => ws.on("close", (code, reason) => resolve({ code, reason: String(reason) })));
  peer.opened = new Promise((resolve, reject) => {
    ws.on("open", resolve);
    ws.on("unexpected-response", (request, response) => {
      let body = "";
      response.on("data", (chunk) => { body += chunk; });
      response.on("end", () => { peer.refused = { status: response.statusCode, body }; resolve(); });
    });
    ws.on("error", (error) => { if (!peer.refused) reject(error); });
  });
  ws.on("message", (data) => {
    const message = JSON.parse(String(data));
    peer.received.push(message);
    const reply = answer(message);
    if (reply) ws.send(Buffer.isBuffer(reply) ? reply : JSON.stringify(reply) + "\n", { binary: Buffer.isBuffer(reply) });
  });
  return peer;
}

/** Answers the device request, and each batch with 9000 per command. */
const cooperative = (message) => {
  if (message.action === 5) return { id: message.id, arguments: DEVICE };
  if (message.action === 1) return { id: message.id, arguments: message.arguments.map(() => "kAA=") };
  return null;
};

async function started(options) {
  const sam = new SamServer({ authorize: () => true, handler: async () => {}, ...options });
  const ends = [];
  sam.on("sessionend", (end) => ends.push(end));
  const { port } = await sam.listen();
  return { sam, ends, url: (ref = "ref1") => `ws://127.0.0.1:${port}/session/${ref}`, port };
}

describe("before the upgrade", () => {
  test("refusals: path, subprotocol, authorize; a refused subprotocol uses up no reference", async () => {
    const asked = [];
    const { sam, url } = await started({ authorize: (ref) => { asked.push(ref); return ref === "good" && { user: 7 }; } });
    after(() => sam.close());
    const cases = [
      [url("good").replace("/session/", "/other/"), ["kartoz1.1"], 404, /not found/],
      [url(""), ["kartoz1.1"], 404, /no such session/],
      [url("a%2Fb"), ["kartoz1.1"], 404, /no such session/],
      [url("good"), [], 400, /subprotocol kartoz1.1 is required \(offered: none\)/],
      [url("good"), ["kartoz1.0"], 400, /subprotocol kartoz1.1 is required \(offered: kartoz1.0\)/],
      [url("bad"), ["kartoz1.1"], 403, /not allowed/],
    ];
    for (const [address, protocols, status, body] of cases) {
      const peer = fakeHelper(address, { protocols });
      await peer.opened;
      assert.equal(peer.refused?.status, status, address);
      assert.match(peer.refused.body, body, address);
    }
    assert.deepEqual(asked, ["bad"]);
    const plain = await new Promise((resolve) => get(url("good").replace("ws:", "http:"), resolve));
    assert.equal(plain.statusCode, 426);
    plain.resume();
  });

  test("authorize() that throws gives 500; its value reaches the handler as session.context", async () => {
    let context;
    const { sam, url } = await started({
      authorize: (ref) => { if (ref === "boom") throw new Error("db down"); return { user: 7 }; },
      handler: async (session) => { context = session.context; },
    });
    after(() => sam.close());
    const broken = fakeHelper(url("boom"));
    await broken.opened;
    assert.equal(broken.refused.status, 500);
    const peer = fakeHelper(url("fine"), { answer: cooperative });
    await peer.closed;
    assert.deepEqual(context, { user: 7 });
  });

  test("a second connection for a running reference gets 409", async () => {
    let release;
    const { sam, url } = await started({ handler: () => new Promise((resolve) => { release = resolve; }) });
    after(() => sam.close());
    const first = fakeHelper(url("same"), { answer: cooperative });
    await first.opened;
    while (!release) await new Promise((resolve) => setImmediate(resolve));
    const second = fakeHelper(url("same"), { answer: cooperative });
    await second.opened;
    assert.equal(second.refused.status, 409);
    release();
    await first.closed;
  });

  test("attached to an existing server, it leaves other upgrade paths to their own listener", async () => {
    const http = createServer();
    const other = new WebSocketServer({ noServer: true });
    http.on("upgrade", (request, socket, head) => {
      if (request.url === "/chat") other.handleUpgrade(request, socket, head, (ws) => ws.close(4000, "chat"));
    });
    const sam = new SamServer({ authorize: () => true, handler: async () => "done" }).attach(http);
    await new Promise((resolve) => http.listen(0, "127.0.0.1", resolve));
    after(async () => { await sam.close(); http.close(); other.close(); });
    const { port } = http.address();
    const chat = new WebSocket(`ws://127.0.0.1:${port}/chat`);
    assert.equal((await new Promise((resolve) => chat.on("close", resolve))), 4000);
    const peer = fakeHelper(`ws://127.0.0.1:${port}/session/x`, { answer: cooperative });
    assert.equal((await peer.closed).code, 1000);
    assert.deepEqual(peer.received.at(-1), { action: 3, cause: 0, cause_args: [], retry_enabled: false, result: "done" });
  });

  test("options that break the protocol's limits are refused at once", () => {
    const handler = async () => {};
    assert.throws(() => new SamServer({ handler }), /authorize/);
    assert.throws(() => new SamServer({ handler, authorize: () => true, stepTimeout: 10001 }), RangeError);
    assert.throws(() => new SamServer({ handler, authorize: () => true, path: "/session" }), TypeError);
  });
});

describe("a session", () => {
  test("the messages on the wire: device request, padded base64url batches, ids, the close notification, close 1000", async () => {
    let responses, device;
    const { sam, url, ends } = await started({
      handler: async (session) => {
        device = session.device;
        responses = await session.transmit(["00A4040002 3F00", Buffer.from([0x00, 0xb0, 0x00, 0x00, 0x01])]);
        const one = await session.transmit("00B0000010");
        await session.fail(7, ["x", 1], { retry: true, result: { n: one.sw } });
      },
    });
    after(() => sam.close());
    const peer = fakeHelper(url(), { answer: cooperative });
    const closed = await peer.closed;
    assert.deepEqual(closed, { code: 1000, reason: "session over" });
    assert.deepEqual(peer.received, [
      { id: 1, action: 5 },
      { id: 2, action: 1, arguments: ["AKQEAAI_AA==", "ALAAAAE="] },
      { id: 3, action: 1, arguments: ["ALAAABA="] },
      { action: 4, cause: 7, cause_args: ["x", 1], retry_enabled: true, result: { n: 0x9000 } },
    ]);
    assert.deepEqual(device, DEVICE);
    assert.deepEqual(responses.map((r) => r.status), ["SUCCESS", "SUCCESS"]);
    await sam.close();   // waits for the session's end on the server's side
    assert.deepEqual(ends.map((e) => e.outcome), ["failure"]);
  });

  test("usage faults are thrown to the handler, the session stays usable", async () => {
    const faults = [];
    const { sam, url } = await started({
      handler: async (session) => {
        const first = session.transmit("00B0000010");
        faults.push(await session.transmit("00B0000010").catch((e) => e));
        await first;
        faults.push(await session.transmit("00B0").catch((e) => e));
        faults.push(await session.transmit(["00B0000010", "nothex"]).catch((e) => e));
        faults.push(await session.transmit(Array(3000).fill("00B0000010")).catch((e) => e));
        faults.push(await session.finish({ cause: 1.5 }).catch((e) => e));
        faults.push(await session.finish({ result: 10n }).catch((e) => e));
        await session.finish({ result: "ok" });
        faults.push(await session.finish().catch((e) => e));
      },
    });
    after(() => sam.close());
    const peer = fakeHelper(url(), { answer: cooperative });
    await peer.closed;
    assert.deepEqual(faults.map((e) => e.constructor), [SamError, RangeError, TypeError, BatchTooLargeError, TypeError, TypeError, SessionEndedError]);
    assert.match(faults[0].message, /await it first/);
    assert.equal(peer.received.at(-1).result, "ok");
  });

  test("a peer that breaks the protocol: the handler gets HelperProtocolError, the peer a failure close", async () => {
    const cases = [
      ["a binary answer", (m) => (m.action === 1 ? Buffer.from("kAA=") : cooperative(m))],
      ["an answer for another id", (m) => (m.action === 1 ? { id: 99, arguments: ["kAA="] } : cooperative(m))],
      ["one response short", (m) => (m.action === 1 ? { id: m.id, arguments: [] } : cooperative(m))],
      ["a response without a status word", (m) => (m.action === 1 ? { id: m.id, arguments: ["kA=="] } : cooperative(m))],
      ["unpadded base64url", (m) => (m.action === 1 ? { id: m.id, arguments: ["kAA"] } : cooperative(m))],
      ["an error report without id", (m) => (m.action === 1 ? { error: { code: 2, message: "sdk: invalid message" } } : cooperative(m))],
    ];
    for (const [what, answer] of cases) {
      let caught, reason;
      const { sam, url } = await started({
        faultCause: 77,
        handler: async (session) => {
          caught = await session.transmit("00B0000010").catch((e) => e);
          reason = session.signal.reason;
        },
      });
      const peer = fakeHelper(url(), { answer });
      assert.equal((await peer.closed).code, 1000, what);
      await sam.close();
      assert.ok(caught instanceof HelperProtocolError, `${what}: ${caught}`);
      assert.equal(reason, caught, what);
      assert.deepEqual(peer.received.at(-1), { action: 4, cause: 77, cause_args: ["HELPER_PROTOCOL"], retry_enabled: false }, what);
    }
  });

  test("close() ends running sessions with failure and aborts their handlers' signals", async () => {
    let reason, running = false;
    const { sam, url } = await started({
      handler: (session) => new Promise((resolve) => (running = true) && session.signal.addEventListener("abort", () => {
        reason = session.signal.reason;
        resolve();
      })),
    });
    const peer = fakeHelper(url(), { answer: cooperative });
    while (!running) await new Promise((resolve) => setImmediate(resolve));
    await sam.close();
    assert.ok(reason instanceof ServerClosingError);
    assert.equal((await peer.closed).code, 1000);
    assert.deepEqual(peer.received.at(-1).cause_args, ["SERVER_SHUTDOWN"]);
  });
});
