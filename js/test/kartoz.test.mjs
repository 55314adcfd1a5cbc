// kartoz.js against the real relay (KARTOZWEB_RELAY: the built kartozweb-relay) with a scripted
// helper on the other end of each channel.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { createServer } from "node:net";
import {
  Cause, ErrorCode, ErrorText, KartozClient, KartozError, RelayCloseCode, VERSION, channelIdOf, describeCause,
  errorForClose,
} from "../kartoz.js";
import {
  ALLOWED_SAM, FakeHelper, PageSocket, failureAnswer, issueToken, nextMessage, pageSocketFor, startRelay,
} from "./support.mjs";

const SAM = ALLOWED_SAM + "abc";

/** Rejection as a KartozError with this code (and close code, when given). */
async function rejectsWith(promise, code, closeCode) {
  const error = await promise.then(
    () => assert.fail(`resolved; expected ${code}`),
    (e) => e,
  );
  assert.ok(error instanceof KartozError, `not a KartozError: ${error?.stack ?? error}`);
  assert.equal(error.code, code, error.message);
  if (closeCode !== undefined) assert.equal(error.closeCode, closeCode);
  return error;
}

function connect(relay, helper, options = {}) {
  return KartozClient.connect({
    relay: relay.url, token: relay.token(), WebSocket: PageSocket, launch: helper.launch, ...options,
  });
}

describe("with a relay", () => {
  let relay;
  before(async () => { relay = await startRelay({ pairTimeout: 2 }); });
  after(async () => { await relay.stop(); });

  test("a whole channel: VERSION, reader states, READY, a session, close", async () => {
    const helper = new FakeHelper({ version: "9.8.7", states: [] });
    const token = relay.token();
    const client = await KartozClient.connect({ relay: relay.url, token, WebSocket: PageSocket, launch: helper.launch });
    const id = channelIdOf(token);
    assert.deepEqual(helper.uris, [`kartoz:${relay.url}/c/${id}/helper`]);
    assert.equal(client.helperVersion, "9.8.7");

    const seen = [];
    client.addEventListener("statechange", (e) => seen.push([e.previous, e.state]));
    assert.equal(client.readerState, null);
    const ready = client.ready();
    for (const state of ["READER_DISCONNECTED", "NO_CARD", "NO_CARD", "READY"]) {
      helper.send({ id: null, method: "STATE", params: { state } });
    }
    await ready;
    assert.equal(client.readerState, "READY");
    // A repeated state is no change.
    assert.deepEqual(seen, [[null, "READER_DISCONNECTED"], ["READER_DISCONNECTED", "NO_CARD"], ["NO_CARD", "READY"]]);

    const running = client.runSession(SAM);
    assert.equal(client.sessionRunning, true);
    await rejectsWith(client.runSession(SAM), ErrorCode.SESSION_RUNNING);
    const outcome = await running;
    assert.deepEqual({ ...outcome }, {
      ok: true, finishStatus: "SUCCESS", cause: 0, causeName: null, causeText: null,
      causeArgs: [], retryEnabled: false, result: { balance: 12 }, reason: null, reasonText: null, text: null,
    });
    // The relay's CONNECTED, the page's VERSION (after the helper's), then the request.
    assert.deepEqual(helper.received.map((m) => m.method), ["STATE", "VERSION", "SAMSERVER_ENDPOINT"]);
    assert.deepEqual(helper.received[1].params, { version: VERSION });
    assert.deepEqual(helper.received.at(-1), { id: 1, method: "SAMSERVER_ENDPOINT", params: { endpoint: SAM } });
    // A second session on the same channel gets its own id.
    assert.equal((await client.runSession(SAM)).ok, true);
    assert.equal(helper.received.at(-1).id, 2);

    const closeEvent = new Promise((resolve) => client.addEventListener("close", resolve));
    const disconnected = nextMessage(helper.ws, (m) => m.method === "STATE");
    client.close();
    assert.deepEqual((await disconnected).params, { state: "DISCONNECTED" });
    assert.equal(await helper.closed, 1000);
    assert.equal((await closeEvent).error, null);
    assert.equal(client.closed, true);
    await rejectsWith(client.runSession(SAM), ErrorCode.CLOSED);
    await rejectsWith(client.ready(), ErrorCode.CLOSED);
  });

  test("every kartozweb cause has a name and a sentence; a SAM server's own cause has neither", async () => {
    const cases = [[1011, "COULD_NOT_CONNECT"], [1012, "SSL_PROBLEM"], [1013, "DISCONNECTED"],
      [1014, "UNSUPPORTED_PROTOCOL_VERSION"], [999, "PROTOCOL_ERROR"], [42, null]];
    let cause;
    const helper = new FakeHelper({ answer: (request) => failureAnswer(cause, { causeArgs: cause === 42 ? ["x"] : null, retry: cause === 42 })(request) });
    const client = await connect(relay, helper);
    for (const [code, name] of cases) {
      cause = code;
      const outcome = await client.runSession(SAM);
      assert.equal(outcome.ok, false);
      assert.equal(outcome.finishStatus, "FAILURE");
      assert.equal(outcome.cause, code);
      assert.equal(outcome.causeName, name);
      assert.equal(Cause[code] ?? null, name);
      assert.equal(outcome.causeText, describeCause(code));
      assert.equal(typeof outcome.causeText, name ? "string" : "object");
    }
    assert.deepEqual((await client.runSession(SAM)).causeArgs, ["x"]);
    assert.equal((await client.runSession(SAM)).retryEnabled, true);
    client.close();
  });

  test("the helper never comes: our own timeout, or the relay's 4001", async () => {
    const nothing = { launch: () => {} };
    let error = await rejectsWith(connect(relay, new FakeHelper(), { ...nothing, helperTimeout: 300 }),
      ErrorCode.HELPER_NOT_STARTED, null);
    assert.match(error.message, /not installed.*blocked.*refused/);
    assert.match(error.message, /AllowedHostDomains/);
    // The relay gives up first (pair timeout 2 s here).
    error = await rejectsWith(connect(relay, new FakeHelper(), { ...nothing, helperTimeout: 60000 }),
      ErrorCode.HELPER_NOT_STARTED, 4001);
    assert.equal(error.closeName, "HELPER_DID_NOT_START");
    // A launch that throws (no handler for the scheme in this environment).
    await rejectsWith(connect(relay, new FakeHelper(), { launch: () => { throw new Error("no handler"); } }),
      ErrorCode.HELPER_NOT_STARTED);
  });

  test("the relay refuses an endpoint outside its policy: 4003, and the helper never sees it", async () => {
    const helper = new FakeHelper();
    const client = await connect(relay, helper);
    const closed = new Promise((resolve) => client.addEventListener("close", resolve));
    const error = await rejectsWith(client.runSession("wss://evil.test/session/1"), ErrorCode.ENDPOINT_NOT_ALLOWED, 4003);
    assert.equal(error.closeName, "ENDPOINT_NOT_ALLOWED");
    // The session's rejection told the page; the close event does not tell it again.
    assert.deepEqual([(await closed).error, (await closed).closeError], [null, error]);
    assert.equal(client.closeError, error);
    assert.equal(await helper.closed, 1000);
    assert.equal(helper.received.some((m) => m.method === "SAMSERVER_ENDPOINT"), false);
    assert.deepEqual(helper.received.at(-1).params, { state: "DISCONNECTED" });
  });

  test("an endpoint too long for the helper: the relay's 1009 is a protocol error", async () => {
    const helper = new FakeHelper();
    const client = await connect(relay, helper);
    const error = await rejectsWith(client.runSession(SAM + "a".repeat(10240)), ErrorCode.PROTOCOL_ERROR, 1009);
    assert.equal(error.closeName, "MESSAGE_TOO_BIG");
    assert.equal(await helper.closed, 1000);
  });

  test("the helper goes away mid-session: HELPER_GONE", async () => {
    const helper = new FakeHelper({ answer: () => null });
    const client = await connect(relay, helper);
    const running = client.runSession(SAM);
    await nextMessage(helper.ws, (m) => m.method === "SAMSERVER_ENDPOINT");
    helper.ws.close(1000);
    await rejectsWith(running, ErrorCode.HELPER_GONE, 4002);
    await rejectsWith(client.ready(), ErrorCode.HELPER_GONE);
  });

  test("what the helper says that the page cannot use is a protocol error", async () => {
    const bad = [
      ["not JSON", "{"],
      ["not an object", "[1]"],
      ["an answer to no request", (r) => ({ id: r.id + 7, result: {} })],
      ["an answer without a finish status", (r) => ({ id: r.id, result: { cause: 0, retry_enabled: false } })],
      ["a cause that is not an integer", (r) => ({ id: r.id, result: { finish_status: "SUCCESS", cause: "0", cause_args: [], retry_enabled: false } })],
      ["an unknown reader state", { id: null, method: "STATE", params: { state: "MAYBE" } }],
      ["a state reason that is not a string", { id: null, method: "STATE", params: { state: "NO_CARD", reason: 7 } }],
      ["a session reason that is not a string", (r) => ({ id: r.id, result: { finish_status: "FAILURE", cause: 1011, cause_args: null, retry_enabled: false, result: null, reason: ["SAM_TLS"] } })],
    ];
    for (const [what, reply] of bad) {
      const helper = new FakeHelper({ answer: typeof reply === "function" ? reply : () => reply });
      const client = await connect(relay, helper);
      const error = await rejectsWith(client.runSession(SAM), ErrorCode.PROTOCOL_ERROR);
      assert.equal(client.closeError, error, what);
      assert.equal(await helper.closed, 1000, what);
    }
  });

  test("a session that does not end in time ends the channel", async () => {
    const helper = new FakeHelper({ answer: () => null });
    const client = await connect(relay, helper);
    await rejectsWith(client.runSession(SAM, { timeout: 200 }), ErrorCode.TIMEOUT);
    assert.equal(client.closed, true);
    assert.equal(await helper.closed, 1000);
  });

  test("ready() waits for the card and has its own timeout", async () => {
    const helper = new FakeHelper({ states: ["NO_CARD"] });
    const client = await connect(relay, helper);
    const ready = client.ready();
    await rejectsWith(client.ready({ timeout: 100 }), ErrorCode.TIMEOUT);
    helper.send({ id: null, method: "STATE", params: { state: "READY" } });
    await ready;
    assert.equal(client.readerState, "READY");
    client.close();
  });
});

test("relay shutting down: 1001 reaches the page as RELAY_CLOSED", async () => {
  const relay = await startRelay();
  try {
    const helper = new FakeHelper();
    const client = await connect(relay, helper);
    const closed = new Promise((resolve) => client.addEventListener("close", resolve));
    await relay.stop("SIGINT");
    const { error } = await closed;
    assert.equal(error.code, ErrorCode.RELAY_CLOSED);
    assert.equal(error.closeCode, 1001);
    assert.equal(error.closeName, RelayCloseCode[1001]);
  } finally {
    await relay.stop();
  }
});

test("nothing listening: RELAY_UNREACHABLE", async () => {
  // A port that was free a moment ago and is closed now.
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  const token = issueToken("x".repeat(32));
  const helper = new FakeHelper();
  await rejectsWith(KartozClient.connect({ relay: `ws://127.0.0.1:${port}`, token, WebSocket: PageSocket, launch: helper.launch }),
    ErrorCode.RELAY_UNREACHABLE);
  assert.deepEqual(helper.uris, []);
});

test("each close code from the relay names its error", () => {
  const cases = [
    [4001, ErrorCode.HELPER_NOT_STARTED, "HELPER_DID_NOT_START"],
    [4002, ErrorCode.HELPER_GONE, "HELPER_GONE"],
    [4003, ErrorCode.ENDPOINT_NOT_ALLOWED, "ENDPOINT_NOT_ALLOWED"],
    [4004, ErrorCode.PROTOCOL_ERROR, "MESSAGE_NOT_ALLOWED"],
    [1003, ErrorCode.PROTOCOL_ERROR, "BINARY_MESSAGE"],
    [1009, ErrorCode.PROTOCOL_ERROR, "MESSAGE_TOO_BIG"],
    [1001, ErrorCode.RELAY_CLOSED, "RELAY_SHUTTING_DOWN"],
    [4401, ErrorCode.TOKEN_EXPIRED, "TOKEN_EXPIRED"],
    [4403, ErrorCode.ORIGIN_NOT_ALLOWED, "ORIGIN_NOT_ALLOWED"],
    [4409, ErrorCode.CHANNEL_USED, "CHANNEL_USED"],
    [1006, ErrorCode.RELAY_CLOSED, null],
    [4999, ErrorCode.RELAY_CLOSED, null],
  ];
  for (const [closeCode, code, name] of cases) {
    const error = errorForClose(closeCode, "why");
    assert.ok(error instanceof KartozError);
    assert.deepEqual([error.code, error.closeCode, error.closeName], [code, closeCode, name]);
    assert.equal(error.userText, ErrorText[code]);
  }
  assert.deepEqual(Object.keys(RelayCloseCode).map(Number), cases.slice(0, -2).map(([c]) => c).sort((a, b) => a - b));
  // Every code has its sentence for the user.
  assert.deepEqual(Object.keys(ErrorText).sort(), Object.keys(ErrorCode).sort());
});

test("arguments are checked before anything is opened", async () => {
  const token = issueToken("x".repeat(32));
  const cases = [
    ["no options", undefined],
    ["no token", { relay: "wss://relay.test" }],
    ["token in another form", { relay: "wss://relay.test", token: "abc" }],
    ["relay with another scheme", { relay: "https://relay.test", token }],
    ["relay with a query", { relay: "wss://relay.test/?a=1", token }],
    ["not a URL", { relay: "wss://", token }],
    ["no WebSocket", { relay: "wss://relay.test", token, WebSocket: null }],
  ];
  const saved = globalThis.WebSocket;
  globalThis.WebSocket = undefined;
  try {
    for (const [what, options] of cases) {
      await rejectsWith(KartozClient.connect(options), ErrorCode.INVALID_ARGUMENT).catch((e) => {
        throw new Error(`${what}: ${e.message}`);
      });
    }
  } finally {
    globalThis.WebSocket = saved;
  }
});
