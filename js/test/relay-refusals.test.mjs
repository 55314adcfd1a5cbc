// The real relay's refusals of a page as the page library names them. A refusal a genuine
// page can meet (expired token, origin, channel used) arrives as a close code with its
// reason; a token the relay's secret did not sign stays a plain HTTP 401, which a browser
// sees as a bare 1006 and the library tells apart with /healthz.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { ErrorCode, KartozClient, KartozError, channelIdOf } from "../kartoz.js";
import { FakeHelper, PageSocket, issueToken, pageSocketFor, startRelay } from "./support.mjs";

let relay;
before(async () => { relay = await startRelay({ pairTimeout: 5 }); });
after(async () => { await relay.stop(); });

function connect(helper, options = {}) {
  return KartozClient.connect({ relay: relay.url, token: relay.token(), WebSocket: PageSocket, launch: helper.launch, ...options });
}

async function refusedAs(connecting, code, closeCode, what) {
  const error = await connecting.then(() => assert.fail(`${what}: connected`), (e) => e);
  assert.ok(error instanceof KartozError, `${what}: ${error?.stack ?? error}`);
  assert.deepEqual([error.code, error.closeCode], [code, closeCode], `${what}: ${error.message}`);
  return error;
}

test("each refusal by its name; kartozweb is never launched for a refused page", async () => {
  const expired = issueToken(relay.secret, { lifetime: -10 });
  const forged = issueToken("not the relay's secret at all, but long enough");
  const otherChannel = issueToken(relay.secret).replace(/^[^.]*/, channelIdOf(relay.token()));
  const cases = [
    ["foreign origin", { WebSocket: pageSocketFor("https://evil.test") }, ErrorCode.ORIGIN_NOT_ALLOWED, 4403],
    ["no origin", { WebSocket: pageSocketFor(undefined) }, ErrorCode.ORIGIN_NOT_ALLOWED, 4403],
    ["expired token", { token: expired }, ErrorCode.TOKEN_EXPIRED, 4401],
    ["forged token", { token: forged }, ErrorCode.RELAY_REFUSED, null],
    ["token for another channel", { token: otherChannel }, ErrorCode.RELAY_REFUSED, null],
  ];
  for (const [what, options, code, closeCode] of cases) {
    const helper = new FakeHelper();
    await refusedAs(connect(helper, options), code, closeCode, what);
    assert.deepEqual(helper.uris, [], `${what}: the helper must not be launched`);
  }
});

test("a channel id is used once: a second page, and any page after the channel finished", async () => {
  const token = relay.token();
  const helper = new FakeHelper();
  const client = await connect(helper, { token });
  const second = new FakeHelper();
  await refusedAs(connect(second, { token }), ErrorCode.CHANNEL_USED, 4409, "second page");
  client.close();
  await helper.closed;
  const late = new FakeHelper();
  await refusedAs(connect(late, { token }), ErrorCode.CHANNEL_USED, 4409, "after the channel finished");
  assert.deepEqual([second.uris, late.uris], [[], []]);
});
