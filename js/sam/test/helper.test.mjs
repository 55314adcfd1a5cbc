// The kit against the real kartozweb (KARTOZWEB), through the real relay (KARTOZWEB_RELAY),
// with a private PC/SC daemon and the demo's virtual card: the bench's machinery. Needs root.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import {
  CardTransmitError, DEFAULT_FAULT_CAUSE, HelperGoneError, MESSAGE_LIMIT, NoCardError, ResultTooLargeError,
  StepTimeoutError,
} from "../index.js";
import { startBench } from "../lib/bench.js";
import { Cause, demoSession } from "../example/demo-handler.mjs";

const isRoot = process.getuid?.() === 0;
const BENCH = fileURLToPath(new URL("../bin/kartoz-sam-bench.mjs", import.meta.url));
const HANDLER = fileURLToPath(new URL("../example/demo-handler.mjs", import.meta.url));
const SELECT = "00A4040007F04B4152544F5A00";

/** What kartozweb logs when a session did not end the way the protocol wants. */
const IMPROPER_END = /failed to read message|error reading websocket close|unexpected websocket close|expected websocket close/;

function assertProperEnd(report, success) {
  assert.deepEqual(report.helperExit, { code: 0, signal: null }, report.helperLog);
  assert.match(report.helperLog, new RegExp(`succeeded: ${success}`), report.helperLog);
  assert.doesNotMatch(report.helperLog, IMPROPER_END, report.helperLog);
}

/** A card that answers the demo's SELECT, plus `responses`. */
function cardWith(responses) {
  return { atr: "3B8880014B4152544F5A303111", default: "6D00",
    responses: [{ command: SELECT, response: "9000" }, ...responses] };
}

describe("the kit with the real kartozweb", { skip: !isRoot && "needs root for the private PC/SC daemon" }, () => {
  let bench;
  before(async () => { bench = await startBench(); });
  after(async () => { await bench?.stop(); });

  test("the demo handler: success with its result, and failure with its own cause", async () => {
    const ok = await bench.run((session) => demoSession(session));
    assert.equal(ok.outcome.finishStatus, "SUCCESS");
    assert.deepEqual(ok.outcome.result, { reader: bench.readerName, file: "Hello, kartozweb",
      application: "6F148407F04B4152544F5AA509500744656D6F417070" });
    assert.deepEqual(ok.sessionEnd, { reference: ok.reference, context: true, outcome: "success", error: null });
    assertProperEnd(ok, true);
    // The card saw the PIN; kartozweb fetched the FCI with GET RESPONSE by itself.
    assert.match(bench.cardLog, /card: > 002000810831323334ffffffff\ncard: < 9000/);
    assert.match(bench.cardLog, /card: < 6116\ncard: > 00c00000/);

    const wrong = await bench.run((session) => demoSession(session, { pin: "0000" }));
    assert.equal(wrong.outcome.finishStatus, "FAILURE");
    assert.equal(wrong.outcome.cause, Cause.WRONG_PIN);
    assert.deepEqual(wrong.outcome.causeArgs, [2]);
    assert.equal(wrong.outcome.retryEnabled, true);
    assert.equal(wrong.outcome.causeName, null);
    assert.equal(wrong.sessionEnd.outcome, "failure");
    assertProperEnd(wrong, false);
  });

  test("error 102 when there is no card, 103 when the card is pulled out mid-batch", async () => {
    await bench.removeCard();
    let noCard;
    const empty = await bench.run(async (session) => {
      noCard = await session.transmit(SELECT).catch((e) => e);
      return session.fail(Cause.NO_CARD, [noCard.code]);
    }, { readerState: "NO_CARD" });
    assert.ok(noCard instanceof NoCardError, String(noCard));
    assert.equal(noCard.code, 102);
    assert.equal(noCard.helperMessage, "Cannot connect to card");
    assert.deepEqual([empty.outcome.finishStatus, empty.outcome.cause, empty.outcome.causeArgs], ["FAILURE", Cause.NO_CARD, [102]]);
    assertProperEnd(empty, false);

    await bench.insertCard(cardWith([{ command: "00B0000200", remove: true }]));
    let pulled;
    const removed = await bench.run(async (session) => {
      pulled = await session.transmit([SELECT, "00B0000200", "00B0000010"]).catch((e) => e);
      throw pulled;   // uncaught: the kit fails the session, naming the fault
    });
    assert.ok(pulled instanceof CardTransmitError, String(pulled));
    assert.equal(pulled.code, 103);
    assert.match(pulled.helperMessage, /^cardconn: /);
    assert.deepEqual([removed.outcome.finishStatus, removed.outcome.cause, removed.outcome.causeArgs],
      ["FAILURE", DEFAULT_FAULT_CAUSE, ["CARD_FAILED"]]);
    assert.equal(removed.sessionEnd.error, pulled);
    // The command after the failed one was never sent.
    assert.doesNotMatch(bench.cardLog, /00b0000010/);
    assertProperEnd(removed, false);
    await bench.insertCard();
  });

  test("a handler that takes longer than the step limit: a named error, and kartozweb sees a proper end", async () => {
    let reason, late;
    // The default limit, so this shows it is inside kartozweb's own 10 s.
    const slow = await bench.run(async (session) => {
      await session.transmit(SELECT);
      reason = await new Promise((resolve) => session.signal.addEventListener("abort", () => resolve(session.signal.reason)));
      late = await session.finish({ result: "too late" }).catch((e) => e);
    });
    assert.ok(reason instanceof StepTimeoutError, String(reason));
    assert.equal(reason.limit, 9000);
    assert.equal(late, reason);
    assert.match(reason.message, /longer than 9000 ms/);
    assert.deepEqual([slow.outcome.finishStatus, slow.outcome.cause, slow.outcome.causeArgs, slow.outcome.result],
      ["FAILURE", DEFAULT_FAULT_CAUSE, ["STEP_TIMEOUT"], null]);
    assert.equal(slow.sessionEnd.outcome, "failure");
    assert.equal(slow.sessionEnd.error, reason);
    assertProperEnd(slow, false);
  });

  test("a result over the limit is refused before sending; one at the limit reaches the page whole", async () => {
    // The close notification's bytes without the result's string contents.
    const frame = JSON.stringify({ action: 3, cause: 0, cause_args: [], retry_enabled: false, result: "" }).length;
    const fitting = "x".repeat(MESSAGE_LIMIT - frame);
    let refused;
    const report = await bench.run(async (session) => {
      refused = await session.finish({ result: fitting + "x" }).catch((e) => e);
      await session.finish({ result: fitting });
    });
    assert.ok(refused instanceof ResultTooLargeError, String(refused));
    assert.deepEqual([refused.size, refused.limit], [MESSAGE_LIMIT + 1, MESSAGE_LIMIT]);
    assert.equal(report.outcome.finishStatus, "SUCCESS");
    assert.equal(report.outcome.result, fitting);
    assertProperEnd(report, true);

    // A handler that returns too much, without catching: failure, named.
    const returned = await bench.run(async () => ({ data: fitting }));
    assert.deepEqual([returned.outcome.finishStatus, returned.outcome.causeArgs], ["FAILURE", ["RESULT_TOO_LARGE"]]);
    assert.ok(returned.sessionEnd.error instanceof ResultTooLargeError);
    assertProperEnd(returned, false);
  });

  test("kartozweb vanishing mid-batch: the handler's signal fires, its transmit rejects, nothing is left running", async () => {
    await bench.insertCard(cardWith([{ command: "00B0000100", response: "9000", delay: 30 }]));
    const resources = () => process.getActiveResourcesInfo().sort().join(" ");
    const before = resources();
    let aborted, failed;
    const report = await bench.run(async (session) => {
      session.signal.addEventListener("abort", () => { aborted = session.signal.reason; });
      const batch = session.transmit([SELECT, "00B0000100"]);
      await bench.cardReceived(/card: > 00b0000100/);
      bench.helper.process.kill("SIGKILL");
      failed = await batch.catch((e) => e);
    });
    assert.ok(failed instanceof HelperGoneError, String(failed));
    assert.equal(aborted, failed);
    assert.equal(report.outcome, null);
    assert.equal(report.pageError.code, "HELPER_GONE");
    assert.equal(report.helperExit.signal, "SIGKILL");
    assert.equal(report.sessionEnd.outcome, "gone");
    assert.equal(report.sessionEnd.error, failed);
    // The kit's timers (step, answer, close) and sockets, the SAM server's listening socket,
    // the page's socket and kartozweb's process all went with the session. A closed handle
    // is released in the close phase of the loop; one closed during a close phase (the
    // server closes when the last socket's close callback ran) in the next turn's: two turns.
    for (let turn = 0; turn < 2; turn++) await new Promise((resolve) => setTimeout(resolve, 0));
    assert.equal(resources(), before);
    await bench.insertCard();
  });

  test("the bench command runs a handler module and says how it went", async () => {
    const child = spawn(process.execPath, [BENCH, "--quiet", HANDLER], { stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    for (const stream of [child.stdout, child.stderr]) stream.on("data", (chunk) => { output += chunk; });
    const code = await new Promise((resolve) => child.on("close", resolve));
    assert.equal(code, 0, output);
    assert.match(output, /the page's outcome: \{"finishStatus":"SUCCESS".*"file":"Hello, kartozweb"/);
    assert.match(output, /^PASS session 1: success \(expected success\)$/m);
  });
});
