// What the real kartozweb tells the page about the part that failed, as kartoz.js names it:
// the smart card service missing or going away, and which part failed a session. Real
// relay, real helper (KARTOZWEB), a private PC/SC daemon started and stopped. Needs root.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { ErrorCode, ErrorText, KartozClient, KartozError, SessionReason, SessionReasonText } from "../kartoz.js";
import { PageSocket } from "./support.mjs";
import { allowLoopback, isRoot, startPeers } from "./realpeers.mjs";

describe("the real kartozweb names the failing part", { skip: !isRoot && "needs root for the private PC/SC daemon" }, () => {
  let peers;
  before(async () => { peers = await startPeers(); });
  after(async () => { await peers?.stop(); });

  const client = (helper) => new KartozClient({ relay: `ws://localhost:${peers.relay.port}`, token: peers.relay.token(),
    WebSocket: PageSocket, launch: helper.launch });

  /** The one failure the page is told: the pending call's rejection or the close event's error. */
  async function toldOnce(page, pending) {
    const closed = new Promise((resolve) => page.addEventListener("close", resolve));
    const told = [];
    if (pending) told.push(await pending.then(() => assert.fail("resolved"), (e) => e));
    const { error } = await closed;
    if (error) told.push(error);
    assert.equal(told.length, 1);
    assert.ok(told[0] instanceof KartozError);
    return told[0];
  }

  test("no card service at start-up: the page is told, not left waiting for a helper", async () => {
    const helper = peers.launcher(allowLoopback, { PCSCLITE_CSOCK_NAME: join(peers.dir, "no-pcscd/pcscd.comm") });
    const page = client(helper);
    const states = [];
    page.addEventListener("statechange", (e) => states.push([e.state, e.reason]));
    await page.connect();
    const error = await toldOnce(page, page.ready());
    assert.deepEqual([error.code, error.userText], [ErrorCode.SERVICE_UNAVAILABLE, ErrorText.SERVICE_UNAVAILABLE]);
    assert.deepEqual(states, [["READER_DISCONNECTED", "SERVICE_UNAVAILABLE"], [null, null]]);
    assert.equal((await helper.child.exited).code, 1);
  });

  test("the card service stops while the page is open: named, and the reader state is dropped", async () => {
    const { socket, pcscd } = await peers.startPcscd("Leaving Reader");
    const helper = peers.launcher(allowLoopback, { PCSCLITE_CSOCK_NAME: socket });
    const page = client(helper);
    await page.connect();
    await page.ready();
    const told = toldOnce(page, null);
    await pcscd.stop();
    const error = await told;
    assert.equal(error.code, ErrorCode.SERVICE_UNAVAILABLE);
    assert.equal(page.readerState, null);
    await helper.child.exited;
  });

  test("each session outcome says which part failed", async () => {
    const helper = peers.launcher(allowLoopback);
    const page = client(helper);
    await page.connect();
    await page.ready();
    const cases = [
      [peers.sam.byAddress, 1011, SessionReason.ENDPOINT_NOT_ALLOWED],
      [`wss://localhost:${peers.deadPort}/session`, 1011, SessionReason.SAM_UNREACHABLE],
      [peers.untrustedSam.url, 1012, SessionReason.SAM_TLS],
      [peers.sam.url, 0, null],
    ];
    for (const [endpoint, cause, reason] of cases) {
      const outcome = await page.runSession(endpoint);
      assert.deepEqual([outcome.cause, outcome.reason], [cause, reason], endpoint);
      assert.equal(outcome.text, reason ? SessionReasonText[reason] : null, endpoint);
    }
    page.close();
    assert.equal((await helper.child.exited).code, 0);
  });
});
