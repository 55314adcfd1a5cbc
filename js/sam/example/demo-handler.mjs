// The card logic of the demo's SAM server: everything an integrator writes themselves.
// It selects the demo application, verifies the PIN, reads the application's file and
// returns what it read. Run it on the bench with
//   sudo node js/sam/bin/kartoz-sam-bench.mjs js/sam/example/demo-handler.mjs
import { buildCommand, CardTransmitError, hex, loggableApdu, NoCardError } from "../index.js";   // "kartoz-sam" in your own server

const DEMO_AID = "F04B4152544F5A";   // the demo card's application: F0 and "KARTOZ"
const DEMO_PIN = "1234";             // the demo card's PIN, which this server holds

/** This server's own causes, as the page receives them in a failure outcome. */
export const Cause = Object.freeze({
  OK: 0,
  NO_CARD: 10,           // kartozweb could not reach a card (102), or it left mid-batch (103)
  NOT_A_DEMO_CARD: 11,   // SELECT of the demo application failed
  WRONG_PIN: 12,         // cause_args: [tries left]
  PIN_BLOCKED: 13,
  READ_FAILED: 14,       // cause_args: [status word]
});

/** The PIN as VERIFY takes it here: ASCII digits padded with FF to 8 bytes (reference 81). */
function verifyPin(pin) {
  const block = Buffer.alloc(8, 0xff);
  block.write(pin, "ascii");
  return buildCommand({ ins: 0x20, p2: 0x81, data: block });
}

/**
 * One session. `log` receives readable lines (PIN-class commands redacted as kartozweb's
 * own log does it); `pin` replaces the demo PIN (the bench's tests use a wrong one).
 */
export async function demoSession(session, { log = () => {}, pin = DEMO_PIN } = {}) {
  const { device } = session;
  log(`device: ${device.device_type} ${device.os_name}, kartozweb ${device.sdk_version}, ` +
    `reader "${device.card_reader_name}"`);
  const show = (commands, responses) => commands.forEach((command, i) =>
    log(`  > ${loggableApdu(command)}\n  < ${responses[i] ?? "(not sent)"}`));

  let select, verify;
  const first = [buildCommand({ ins: 0xa4, p1: 0x04, data: DEMO_AID, le: 256 }), verifyPin(pin)];
  try {
    [select, verify] = await session.transmit(first);
  } catch (error) {
    if (error instanceof NoCardError || error instanceof CardTransmitError) {
      log(`no card: ${error.message}`);
      return session.fail(Cause.NO_CARD, [error.code], { retry: true });
    }
    throw error;
  }
  show(first, [select, verify]);
  if (!select.ok) return session.fail(Cause.NOT_A_DEMO_CARD, [select.swHex]);
  if (verify.retriesLeft !== undefined) return session.fail(Cause.WRONG_PIN, [verify.retriesLeft], { retry: true });
  if (verify.status === "AUTHENTICATION_METHOD_BLOCKED") return session.fail(Cause.PIN_BLOCKED);
  verify.check();

  const read = buildCommand({ ins: 0xb0, le: 16 });
  const file = await session.transmit(read);
  show([read], [file]);
  if (!file.ok) return session.fail(Cause.READ_FAILED, [file.swHex]);

  return session.finish({
    result: { reader: device.card_reader_name, application: hex(select.data), file: file.data.toString("latin1") },
  });
}

export default (session) => demoSession(session, { log: (line) => console.log(line) });
