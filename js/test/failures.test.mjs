// How kartoz.js names each way a channel fails, one path per failure: the real relay with a
// scripted helper on the far end, and a relay that refuses pages as the relay contract says.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { WebSocket } from "ws";
import {
  ErrorCode, ErrorText, HelperErrorCode, KartozClient, KartozError, LAUNCH_PROMPT_TEXT, Phase, ReaderState,
  SessionReason, SessionReasonText, StateReason, VERSION, describeError, describeHelperError,
} from "../kartoz.js";
import { ALLOWED_SAM, FakeHelper, PageSocket, failureAnswer, nextMessage, startRefusingRelay, startRelay } from "./support.mjs";

const SAM = ALLOWED_SAM + "abc";
const SERVICE_GONE = { id: null, method: "STATE", params: { state: "READER_DISCONNECTED", reason: "SERVICE_UNAVAILABLE" } };

function options(relay, helper, extra = {}) {
  return { relay: relay.url, token: relay.token(), WebSocket: PageSocket, launch: helper.launch, launchDelay: 0, ...extra };
}

/** Everything a page can be told: rejections of its calls, close events, state changes. */
function watch(client) {
  const seen = { states: [], closeEvents: [], launched: [], phases: [] };
  client.addEventListener("statechange", (e) => seen.states.push([e.state, e.reason]));
  client.addEventListener("close", (e) => seen.closeEvents.push(e));
  client.addEventListener("launched", (e) => { seen.launched.push(e); seen.phases.push(client.phase); });
  seen.closed = new Promise((resolve) => client.addEventListener("close", resolve));
  return seen;
}

async function rejection(promise) {
  return promise.then((value) => assert.fail(`resolved with ${JSON.stringify(value)}`), (e) => e);
}

/** A helper that meets no card service at start-up: VERSION, the STATE naming it, then gone. */
function helperWithoutService() {
  const helper = { uris: [] };
  helper.launch = (uri) => {
    helper.uris.push(uri);
    const ws = new WebSocket(uri.slice("kartoz:".length));
    helper.closed = new Promise((resolve) => ws.on("close", resolve));
    ws.on("open", () => {
      ws.send(JSON.stringify({ id: null, method: "VERSION", params: { version: "1.4.0" } }));
      ws.send(JSON.stringify(SERVICE_GONE));
      ws.close(1000);
    });
    ws.on("error", () => {});
  };
  return helper;
}

describe("with a relay", () => {
  let relay;
  before(async () => { relay = await startRelay({ pairTimeout: 5 }); });
  after(async () => { await relay.stop(); });

  test("the card service missing at start-up: SERVICE_UNAVAILABLE, told once, no reader state left", async () => {
    for (const pendingCall of [true, false]) {
      const client = new KartozClient(options(relay, helperWithoutService()));
      const seen = watch(client);
      await client.connect();
      const told = [];
      if (pendingCall) told.push(await rejection(client.ready()));
      const closeEvent = await seen.closed;
      if (closeEvent.error) told.push(closeEvent.error);
      assert.equal(told.length, 1, `told ${told.length} times (pending call: ${pendingCall})`);
      const [error] = told;
      assert.ok(error instanceof KartozError);
      assert.deepEqual([error.code, error.closeCode], [ErrorCode.SERVICE_UNAVAILABLE, 4002]);
      assert.equal(error.userText, ErrorText.SERVICE_UNAVAILABLE);
      assert.match(error.userText, /^The smart card service is not running\. Start it/);
      assert.equal(closeEvent.closeError, error);
      assert.deepEqual(seen.states, [[ReaderState.READER_DISCONNECTED, StateReason.SERVICE_UNAVAILABLE], [null, null]]);
      assert.equal(client.readerState, null);
      assert.equal(client.stateReason, null);
    }
  });

  test("the card service going away while the page is open: the last reader state is dropped", async () => {
    for (const said of [true, false]) {
      const helper = new FakeHelper();
      const client = new KartozClient(options(relay, helper));
      const seen = watch(client);
      await client.connect();
      await client.ready();
      if (said) helper.send(SERVICE_GONE);
      helper.ws.close(1000);
      const { error } = await seen.closed;
      // Without the STATE (an older helper) the page only learns that kartozweb left.
      assert.equal(error.code, said ? ErrorCode.SERVICE_UNAVAILABLE : ErrorCode.HELPER_GONE);
      assert.deepEqual(seen.states.at(-1), [null, null], "Card ready must not outlive the helper");
      assert.equal(client.readerState, null);
      assert.equal(describeError(error), ErrorText[error.code]);
    }
  });

  test("each session reason has its sentence; older answers and newer reasons still read", async () => {
    const cases = Object.keys(SessionReason).map((reason) => [reason, reason === "SAM_TLS" ? 1012 : 1011]);
    cases.push(["SOMETHING_NEWER", 1013], [undefined, 1011]);
    let current;
    const helper = new FakeHelper({
      answer: (request) => {
        const answer = failureAnswer(current[1])(request);
        if (current[0] !== undefined) answer.result.reason = current[0];
        return answer;
      },
    });
    const client = await KartozClient.connect(options(relay, helper));
    for (const entry of cases) {
      current = entry;
      const [reason, cause] = entry;
      const outcome = await client.runSession(SAM);
      assert.equal(outcome.ok, false);
      assert.equal(outcome.cause, cause);
      assert.equal(outcome.reason, reason ?? null, String(reason));
      const known = reason !== undefined && Object.hasOwn(SessionReasonText, reason);
      assert.equal(outcome.reasonText, known ? SessionReasonText[reason] : null);
      assert.equal(outcome.text, known ? SessionReasonText[reason] : outcome.causeText);
      assert.equal(typeof outcome.text, "string");
    }
    assert.match(SessionReasonText.SERVICE_UNAVAILABLE, /^The smart card service is not running\./);
    assert.notEqual(SessionReasonText.ENDPOINT_NOT_ALLOWED, SessionReasonText.SAM_UNREACHABLE);
    client.close();
  });

  test("a SAM server that passes kartozweb's own error code on: named, with a sentence", async () => {
    const helper = new FakeHelper({ answer: failureAnswer(102, { causeArgs: [] }) });
    const client = await KartozClient.connect(options(relay, helper));
    const outcome = await client.runSession(SAM);
    assert.deepEqual([outcome.cause, outcome.causeName, outcome.text], [102, null, null]);
    assert.equal(HelperErrorCode[outcome.cause], "NO_CARD");
    assert.match(describeHelperError(outcome.cause), /could not connect to the card/);
    for (const code of [2, 3, 103]) assert.equal(typeof describeHelperError(code), "string");
    assert.equal(describeHelperError(1011), null);
    client.close();
  });

  test("an idle page keeps its helper: keep-alives beat the helper's silence limit", async () => {
    // The scripted helper gives up after 1.5 s without a message, as kartozweb does after 600 s.
    const helper = new FakeHelper({ idleLimit: 1500 });
    const client = await KartozClient.connect(options(relay, helper, { keepAliveInterval: 100 }));
    await client.ready();
    // 30 keep-alives: the page stayed idle for twice the helper's limit.
    for (let i = 0; i < 30; i++) {
      const message = await nextMessage(helper.ws, (m) => m.method === "VERSION");
      assert.deepEqual(message, { id: null, method: "VERSION", params: { version: VERSION } });
    }
    assert.equal(helper.gaveUp, undefined);
    assert.equal(client.closed, false);
    assert.equal((await client.runSession(SAM)).ok, true);
    client.close();
    assert.equal(await helper.closed, 1000);
  });

  test("without keep-alives the same idle page loses its helper, and is told so", async () => {
    const helper = new FakeHelper({ idleLimit: 1500 });
    const client = new KartozClient(options(relay, helper, { keepAliveInterval: 0 }));
    const seen = watch(client);
    await client.connect();
    await client.ready();
    const { error } = await seen.closed;
    assert.equal(helper.gaveUp, true);
    assert.deepEqual([error.code, error.closeCode], [ErrorCode.HELPER_GONE, 4002]);
    assert.equal(client.readerState, null);
  });

  test("phases and the launched event: the page can ask the user to answer the browser's prompt", async () => {
    const helper = new FakeHelper();
    const client = new KartozClient(options(relay, helper));
    assert.equal(client.phase, Phase.NEW);
    const seen = watch(client);
    let launchedBeforeHelper = null;
    client.addEventListener("launched", () => { launchedBeforeHelper = helper.uris.length === 0; });
    const connecting = client.connect();
    assert.equal(client.connect(), connecting);
    assert.equal(client.phase, Phase.CONNECTING);
    await connecting;
    assert.equal(client.phase, Phase.OPEN);
    assert.equal(seen.launched.length, 1);
    assert.equal(seen.launched[0].uri, helper.uris[0]);
    assert.equal(seen.launched[0].promptText, LAUNCH_PROMPT_TEXT);
    assert.match(LAUNCH_PROMPT_TEXT, /choose Open/);
    assert.deepEqual(seen.phases, [Phase.LAUNCHING]);
    assert.equal(launchedBeforeHelper, true);
    client.close();
    assert.equal(client.phase, Phase.CLOSED);
  });

  test("AbortSignal: connect, ready and runSession each stop with the signal's reason", async () => {
    const reason = new Error("the user left the card page");
    // connect() waiting for a helper that never comes.
    {
      const abort = new AbortController();
      const client = new KartozClient(options(relay, new FakeHelper(), { launch: () => abort.abort(reason) }));
      const seen = watch(client);
      assert.equal(await rejection(client.connect({ signal: abort.signal })), reason);
      assert.deepEqual([(await seen.closed).error, client.closeError, client.phase], [null, null, Phase.CLOSED]);
    }
    // Aborted before anything was opened: nothing is launched.
    {
      const helper = new FakeHelper();
      const signal = AbortSignal.abort(reason);
      assert.equal(await rejection(KartozClient.connect(options(relay, helper, { signal }))), reason);
      assert.deepEqual(helper.uris, []);
    }
    // ready() aborted: the channel stays; runSession() aborted: the channel ends.
    {
      const helper = new FakeHelper({ states: ["NO_CARD"], answer: () => null });
      const client = await KartozClient.connect(options(relay, helper));
      const abortReady = new AbortController();
      const waiting = client.ready({ signal: abortReady.signal });
      abortReady.abort(reason);
      assert.equal(await rejection(waiting), reason);
      assert.equal(client.closed, false);
      const abortSession = new AbortController();
      const running = client.runSession(SAM, { signal: abortSession.signal });
      await nextMessage(helper.ws, (m) => m.method === "SAMSERVER_ENDPOINT");
      abortSession.abort(reason);
      assert.equal(await rejection(running), reason);
      assert.equal(client.closed, true);
      assert.equal(await helper.closed, 1000);
      assert.deepEqual(helper.received.at(-1).params, { state: "DISCONNECTED" });
    }
  });

  test("ready() has a default time limit; the channel stays open after it", async () => {
    const helper = new FakeHelper({ states: ["NO_CARD"] });
    const client = await KartozClient.connect(options(relay, helper, { readyTimeout: 150 }));
    const error = await rejection(client.ready());
    assert.equal(error.code, ErrorCode.TIMEOUT);
    assert.equal(client.closed, false);
    helper.send({ id: null, method: "STATE", params: { state: "READY" } });
    await client.ready({ timeout: 0 });
    client.close();
  });

  test("minHelperVersion: an older kartozweb is refused by name and told to go", async () => {
    const cases = [
      ["1.4.0", "1.4.0", null],
      ["1.4.0", "1.4", null],
      ["1.10.0", "1.9.3", null],
      ["1.4.0", "1.4.1", ErrorCode.HELPER_TOO_OLD],
      ["0.9", "1", ErrorCode.HELPER_TOO_OLD],
      ["1.4.0-beta", "1.0", ErrorCode.HELPER_TOO_OLD],
    ];
    for (const [version, wanted, expected] of cases) {
      const helper = new FakeHelper({ version });
      const connecting = KartozClient.connect(options(relay, helper, { minHelperVersion: wanted }));
      if (expected === null) {
        (await connecting).close();
      } else {
        const error = await rejection(connecting);
        assert.equal(error.code, expected, `${version} against ${wanted}`);
        assert.match(error.userText, /too old.*update kartozweb/);
      }
      assert.equal(await helper.closed, 1000);
      const last = helper.received.at(-1);
      assert.deepEqual(last.params, { state: "DISCONNECTED" }, `${version} against ${wanted}`);
    }
    for (const bad of ["", "v1", "1.x", 14]) {
      const error = await rejection(KartozClient.connect(options(relay, new FakeHelper(), { minHelperVersion: bad })));
      assert.equal(error.code, ErrorCode.INVALID_ARGUMENT);
    }
  });

  test("one error path per call: a call that fails rejects, and the close event then says nothing", async () => {
    const cases = [
      ["helper leaves mid-session", new FakeHelper({ answer: () => null }), (helper) => helper.ws.close(1000), {}, ErrorCode.HELPER_GONE],
      ["session timeout", new FakeHelper({ answer: () => null }), () => {}, { timeout: 100 }, ErrorCode.TIMEOUT],
    ];
    for (const [what, helper, act, sessionOptions, code] of cases) {
      const client = new KartozClient(options(relay, helper));
      const seen = watch(client);
      await client.connect();
      const running = client.runSession(SAM, sessionOptions);
      await nextMessage(helper.ws, (m) => m.method === "SAMSERVER_ENDPOINT");
      act(helper);
      const error = await rejection(running);
      assert.equal(error.code, code, what);
      const closeEvent = await seen.closed;
      assert.equal(closeEvent.error, null, what);
      assert.equal(seen.closeEvents.length, 1, what);
      // The channel's own record still says what ended it, except for the page's own timeout.
      assert.equal(client.closeError?.code ?? null, code === ErrorCode.TIMEOUT ? null : code, what);
    }
  });
});

describe("a relay that refuses the page", () => {
  const cases = [
    ["expired token", { close: { code: 4401, reason: "token expired" } }, ErrorCode.TOKEN_EXPIRED, "TOKEN_EXPIRED", /reload/],
    ["origin not allowed", { close: { code: 4403, reason: "origin not allowed" } }, ErrorCode.ORIGIN_NOT_ALLOWED, "ORIGIN_NOT_ALLOWED", /support/],
    ["channel used", { close: { code: 4409, reason: "channel already used" } }, ErrorCode.CHANNEL_USED, "CHANNEL_USED", /reload/],
    ["forged token: plain 401, /healthz ok", { status: 401 }, ErrorCode.RELAY_REFUSED, null, /reload/],
    ["full or draining: 503, /healthz 503", { status: 503, health: 503 }, ErrorCode.RELAY_BUSY, null, /busy or restarting/],
    ["not a relay: /healthz 404", { status: 404, health: 404 }, ErrorCode.RELAY_UNREACHABLE, null, /internet connection/],
  ];
  for (const [what, behaviour, code, closeName, userText] of cases) {
    test(`${what}: ${code}, and kartozweb is never launched`, async () => {
      const relay = await startRefusingRelay(behaviour);
      try {
        const helper = new FakeHelper();
        // A real launch delay: the refusal must arrive before kartozweb would be started.
        const client = new KartozClient({ relay: relay.url, token: issueTestToken(), WebSocket: PageSocket, launch: helper.launch });
        const seen = watch(client);
        const error = await rejection(client.connect());
        assert.equal(error.code, code);
        assert.equal(error.closeName, closeName);
        assert.equal(error.closeCode, behaviour.close?.code ?? null);
        assert.match(error.userText, userText);
        assert.deepEqual([helper.uris, seen.launched, relay.helperArrived], [[], [], false]);
        assert.equal((await seen.closed).error, null);
        assert.equal(relay.pagesSeen, 1);
      } finally {
        await relay.stop();
      }
    });
  }
});

function issueTestToken() {
  return `${"A".repeat(22)}.${Math.floor(Date.now() / 1000) + 60}.${"B".repeat(43)}`;
}

test("a relay that refuses without selecting the subprotocol: its close code still names the refusal", async () => {
  // A hand-written 101 without Sec-WebSocket-Protocol, then a close frame 4403 at once.
  const server = createServer();
  const sockets = [];
  server.on("upgrade", (request, socket) => {
    sockets.push(socket);
    const accept = createHash("sha1").update(request.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    const reason = Buffer.from("origin not allowed");
    const frame = Buffer.concat([Buffer.from([0x88, 2 + reason.length, 4403 >> 8, 4403 & 0xff]), reason]);
    socket.end(Buffer.concat([Buffer.from(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`), frame]));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  try {
    const helper = new FakeHelper();
    // What a browser does with a 101 that selects no subprotocol: it opens, with protocol "".
    class Lenient extends WebSocket {
      constructor(url) { super(url, { origin: "http://localhost:8000" }); }
    }
    const error = await rejection(KartozClient.connect({ relay: `ws://127.0.0.1:${server.address().port}`,
      token: `${"A".repeat(22)}.9999999999.${"B".repeat(43)}`, WebSocket: Lenient, launch: helper.launch }));
    assert.deepEqual([error.code, error.closeCode], [ErrorCode.ORIGIN_NOT_ALLOWED, 4403]);
    assert.deepEqual(helper.uris, []);
  } finally {
    for (const socket of sockets) socket.destroy();
    await new Promise((resolve) => server.close(resolve));
  }
});
