// kartoz.js with the real kartozweb (KARTOZWEB) on the other end of the real relay: a
// private PC/SC daemon with the demo's virtual card, the demo SAM server over TLS from a
// throwaway CA. Needs root (the daemon runs in namespaces of its own).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { ErrorCode, KartozClient, VERSION } from "../kartoz.js";
import { PageSocket } from "./support.mjs";
import { allowLoopback, isRoot, startPeers } from "./realpeers.mjs";

describe("with the real kartozweb", { skip: !isRoot && "needs root for the private PC/SC daemon" }, () => {
  let peers;
  before(async () => { peers = await startPeers(); });
  after(async () => { await peers?.stop(); });

  const connect = (helper, options = {}) => KartozClient.connect({ relay: `ws://localhost:${peers.relay.port}`,
    token: peers.relay.token(), WebSocket: PageSocket, launch: helper.launch, ...options });

  test("sessions through the real helper: its causes by name, then SUCCESS; it exits when the page leaves", async () => {
    const helper = peers.launcher(allowLoopback);
    const client = await connect(helper);
    assert.equal(client.helperVersion, "1.4.0");
    await client.ready();

    const cases = [
      [`wss://localhost:${peers.deadPort}/session`, "FAILURE", 1011, "COULD_NOT_CONNECT"],
      [peers.untrustedSam.url, "FAILURE", 1012, "SSL_PROBLEM"],
      [peers.sam.url, "SUCCESS", 0, null],
    ];
    for (const [endpoint, status, cause, name] of cases) {
      const outcome = await client.runSession(endpoint);
      assert.equal(outcome.finishStatus, status, endpoint);
      assert.equal(outcome.cause, cause, endpoint);
      assert.equal(outcome.causeName, name, endpoint);
      assert.equal(typeof outcome.text, name ? "string" : "object", endpoint);
      if (name) assert.equal(outcome.causeArgs, null);
    }
    const last = await client.runSession(peers.sam.url);
    assert.deepEqual(last.result, { reader: "Node Reader 00 00", data: "48656c6c6f2c206b6172746f7a776562" });

    client.close();
    assert.deepEqual(await helper.child.exited, { code: 0, signal: null });
  });

  test("a helper that refuses the relay's address looks like one that did not start", async () => {
    const helper = peers.launcher({ AllowedSchemes: ["wss"], AllowedHostDomains: ["kartoz.example"] });
    const connecting = connect(helper, { helperTimeout: 5000 });
    const { code } = await (await helper.started).exited;
    assert.notEqual(code, 0);
    const error = await connecting.then(() => assert.fail("connected"), (e) => e);
    assert.equal(error.code, ErrorCode.HELPER_NOT_STARTED);
  });

  test("the page's keep-alive is a message the real helper reads and only logs", async () => {
    // kartozweb's 600 s silence limit is built in; what the page sends to reset it must be
    // one kartozweb takes in its stride, many times over, and still serve sessions after.
    const helper = peers.launcher(allowLoopback);
    const client = await connect(helper, { keepAliveInterval: 100 });
    await client.ready();
    const line = `main: remote party version notification: ${VERSION}`;
    const wanted = 20;   // the page's first VERSION, then keep-alives
    while (helper.log().split(line).length - 1 < wanted) {
      assert.equal(client.closed, false, `the channel ended: ${client.closeError?.message}\n${helper.log()}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal((await client.runSession(peers.sam.url)).ok, true);
    client.close();
    assert.deepEqual(await helper.child.exited, { code: 0, signal: null });
  });

  // kartozweb's silence limit is 600 s and built in; libfaketime runs its clocks and its
  // waits 100 times faster (600 s in 6 s), so the real limit is met in a test.
  // Under AddressSanitizer (scripts/sanitize) the preloaded library comes before ASan's
  // runtime, which ASan then has to be told to accept.
  const fastClock = { LD_PRELOAD: "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1", FAKETIME: "+0 x100",
    FAKETIME_NO_CACHE: "1",
    ...(process.env.ASAN_OPTIONS !== undefined && { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS}:verify_asan_link_order=0` }) };
  /** Seconds between the first and the last line of the helper's log that hold text, by its clock. */
  const helperSeconds = (log, text) => {
    const times = log.split("\n").filter((l) => l.includes(text)).map((l) => Date.parse(l.slice(0, 26).replace(/\//g, "-").replace(" ", "T")));
    return (times.at(-1) - times[0]) / 1000;
  };

  test("a page idle past kartozweb's silence limit keeps it; without keep-alives it is lost, and told so", async () => {
    const line = `main: remote party version notification: ${VERSION}`;
    // Without keep-alives: the helper gives up after 600 s of its own time.
    {
      const helper = peers.launcher(allowLoopback, fastClock);
      const client = await connect(helper, { keepAliveInterval: 0 });
      await client.ready();
      const closed = new Promise((resolve) => client.addEventListener("close", resolve));
      const { error } = await closed;
      assert.deepEqual([error.code, error.closeCode], [ErrorCode.HELPER_GONE, 4002]);
      assert.equal(client.readerState, null);
      await helper.child.exited;
      assert.match(helper.log(), /proxy: read timeout: no message within 10m0s/);
    }
    // A keep-alive every second (100 s of the helper's time): still there after 800 s.
    {
      const helper = peers.launcher(allowLoopback, fastClock);
      const client = await connect(helper, { keepAliveInterval: 1000 });
      await client.ready();
      while (helper.log().split(line).length - 1 < 9) {
        assert.equal(client.closed, false, `the channel ended: ${client.closeError?.message}\n${helper.log()}`);
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      assert.ok(helperSeconds(helper.log(), line) > 600, helper.log());
      assert.doesNotMatch(helper.log(), /read timeout/);
      assert.equal(client.closed, false);
      client.close();
      assert.deepEqual(await helper.child.exited, { code: 0, signal: null });
    }
  });

  test("the helper killed: HELPER_GONE, and the page no longer shows the card as ready", async () => {
    const helper = peers.launcher(allowLoopback);
    const client = await connect(helper);
    await client.ready();
    const states = [];
    client.addEventListener("statechange", (e) => states.push(e.state));
    const closed = new Promise((resolve) => client.addEventListener("close", resolve));
    helper.child.process.kill("SIGKILL");
    const { error } = await closed;
    assert.deepEqual([error.code, error.closeCode], [ErrorCode.HELPER_GONE, 4002]);
    assert.deepEqual(states, [null]);
    assert.equal(client.readerState, null);
  });
});
