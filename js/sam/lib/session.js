// One card session with kartozweb on an accepted WebSocket: the kit asks for the device
// record, hands the session to the integrator's handler, turns its calls into the
// protocol's messages and keeps the protocol's limits for it.
import { carriesReferenceData, loggableBase64Apdu, ResponseApdu, toBytes } from "./apdu.js";
import {
  BatchTooLargeError, CardTransmitError, HelperError, HelperGoneError, HelperProtocolError, NoCardError,
  ResultTooLargeError, SamError, SessionEndedError, StepTimeoutError,
} from "./errors.js";

export const SUBPROTOCOL = "kartoz1.1";
/** The largest message kartozweb reads, in bytes. */
export const MESSAGE_LIMIT = 15360;
/** How long kartozweb waits for each message after its previous step, in ms. */
export const HELPER_STEP_LIMIT = 10000;
/** How long kartozweb waits for the close frame after a close notification, in ms. */
const CLOSE_WAIT = 2000;
const ACTION_APDU = 1;
const ACTION_CLOSE_SUCCESS = 3;
const ACTION_CLOSE_FAILURE = 4;
const ACTION_DEVICE_INFO = 5;
const PADDED_BASE64URL = /^(?:[A-Za-z0-9_-]{4})*(?:[A-Za-z0-9_-]{2}==|[A-Za-z0-9_-]{3}=)?$/;

function base64url(bytes) {
  const text = bytes.toString("base64url");
  return text + "=".repeat((4 - (text.length % 4)) % 4);
}

function helperError(error) {
  const message = typeof error.message === "string" ? error.message : "";
  if (error.code === 102) return new NoCardError(message);
  if (error.code === 103) return new CardTransmitError(message);
  return new HelperError(error.code, message);
}

export class Session {
  #ws;
  #limits;
  #trace;
  #controller = new AbortController();
  #state = "open";          // "open", then "closing" once a close notification went, then "closed"
  #outcome = null;          // "success" or "failure" once the kit sent that close notification
  #endError = null;         // what later calls throw, when the session ended abnormally
  #nextId = 1;
  #pending = null;          // {id, resolve, reject} of the request kartozweb is answering
  #stepTimer = null;
  #answerTimer = null;
  #closeTimer = null;
  #closed;
  #markClosed;
  #device = null;

  constructor(ws, { reference, context, request, limits, trace }) {
    this.#ws = ws;
    this.#limits = limits;
    // A fault in the integrator's trace function must not break the session.
    this.#trace = trace && ((direction, text) => { try { trace(direction, text); } catch { /* ignored */ } });
    /** The reference from the session's path, as authorize() accepted it. */
    this.reference = reference;
    /** What authorize() returned for it (e.g. the user or the order the reference stands for). */
    this.context = context;
    /** The HTTP upgrade request (headers, socket.remoteAddress). */
    this.request = request;
    this.#closed = new Promise((resolve) => { this.#markClosed = resolve; });
    ws.on("message", (data, isBinary) => this.#onMessage(data, isBinary));
    ws.on("close", (code) => this.#onClose(code));
    ws.on("error", () => {});  // a "close" event follows every error
  }

  /** The device record kartozweb gave (device_type, os_name, ..., card_reader_name, unique_id). */
  get device() { return this.#device; }
  /** Aborts when the session ends before the handler finished it: kartozweb left, a step took too long, the server closes. */
  get signal() { return this.#controller.signal; }
  /** True once the session can take no more steps. */
  get ended() { return this.#state !== "open"; }

  /**
   * Sends a batch of command APDUs (bytes or hex) and resolves with one ResponseApdu per
   * command; a single command (not an array) gives a single response. kartozweb has
   * already fetched data the card announced (61xx) with GET RESPONSE.
   */
  async transmit(apdus) {
    const single = !Array.isArray(apdus);
    const list = single ? [apdus] : apdus;
    this.#checkUsable("transmit");
    const commands = list.map((command, i) => {
      const bytes = toBytes(command, `APDU ${i + 1}`);
      if (bytes.length < 4) throw new RangeError(`APDU ${i + 1}: a command has at least 4 bytes (CLA INS P1 P2)`);
      return bytes;
    });
    const encoded = commands.map(base64url);
    const id = this.#nextId;
    const text = JSON.stringify({ id, action: ACTION_APDU, arguments: encoded });
    const size = Buffer.byteLength(text);
    if (size > MESSAGE_LIMIT) throw new BatchTooLargeError(size, MESSAGE_LIMIT);
    this.#nextId += 1;
    const shown = encoded.map((e, i) => loggableBase64Apdu(e, commands[i]));
    const traced = commands.some((c) => carriesReferenceData(c))
      ? JSON.stringify({ id, action: ACTION_APDU, arguments: shown }) : text;
    const answer = await this.#request(id, text, traced);
    if (!Array.isArray(answer) || answer.length !== commands.length ||
        !answer.every((r) => typeof r === "string" && r.length >= 4 && PADDED_BASE64URL.test(r))) {
      throw this.#violation(`an answer to ${commands.length} commands that is not ${commands.length} padded base64url responses`);
    }
    let responses;
    try {
      responses = answer.map((r) => new ResponseApdu(Buffer.from(r, "base64url")));
    } catch {
      throw this.#violation("a response APDU without a status word");
    }
    return single ? responses[0] : responses;
  }

  /**
   * Ends the session with the close notification: action 3 (success) or 4 (failure) with
   * `cause`, `causeArgs`, `retry` and, if given, `result`, which reaches the page unchanged.
   * Rejects with ResultTooLargeError, sending nothing, when the message would exceed 15360
   * bytes; the session stays open for a smaller result.
   */
  async finish({ success = true, cause = 0, causeArgs = [], retry = false, result } = {}) {
    this.#checkUsable("finish");
    if (typeof success !== "boolean") throw new TypeError("finish(): success must be true or false");
    if (!Number.isSafeInteger(cause)) throw new TypeError(`finish(): cause must be an integer, got ${cause}`);
    if (!Array.isArray(causeArgs)) throw new TypeError("finish(): causeArgs must be an array");
    if (typeof retry !== "boolean") throw new TypeError("finish(): retry must be true or false");
    const message = { action: success ? ACTION_CLOSE_SUCCESS : ACTION_CLOSE_FAILURE, cause,
      cause_args: causeArgs, retry_enabled: retry };
    if (result !== undefined) message.result = result;
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      throw new TypeError(`finish(): the result or causeArgs do not encode as JSON: ${error.message}`);
    }
    const size = Buffer.byteLength(text);
    if (size > MESSAGE_LIMIT) throw new ResultTooLargeError(size, MESSAGE_LIMIT);
    await this.#close(success ? "success" : "failure", text);
  }

  /** finish() with failure: fail(cause, causeArgs, {retry, result}). */
  fail(cause, causeArgs = [], { retry = false, result } = {}) {
    return this.finish({ success: false, cause, causeArgs, retry, result });
  }

  // --- the kit's side ---------------------------------------------------------------

  /**
   * Runs `handler` on a new session of `ws`; resolves with {outcome, error} once the
   * connection is over, without waiting for a handler that ignores the session's signal.
   */
  static async run(ws, options, handler, onCreated = () => {}) {
    const session = new Session(ws, options);
    onCreated(session);
    let handlerError = null;
    const handled = (async () => {
      session.#device = await session.#askDevice();
      session.#armStep();
      return handler(session);
    })();
    handled.then(
      (value) => {
        if (session.#state !== "open") return;
        session.finish(value === undefined ? {} : { result: value })
          .catch((error) => { handlerError = error; session.#failWith(error); });
      },
      (error) => { handlerError = error; session.#failWith(error); });
    await session.#closed;
    return { outcome: session.#outcome ?? "gone", error: handlerError ?? session.#endError };
  }

  /** Ends a running session with failure, as for a fault of the given kind. */
  abort(error) {
    this.#failWith(error, true);
  }

  async #askDevice() {
    const id = this.#nextId++;
    const text = JSON.stringify({ id, action: ACTION_DEVICE_INFO });
    const record = await this.#request(id, text, text);
    if (record === null || typeof record !== "object" || Array.isArray(record)) {
      throw this.#violation("a device record that is not a JSON object");
    }
    return Object.freeze({ ...record });
  }

  #checkUsable(what) {
    if (this.#state !== "open") {
      throw this.#endError ?? new SessionEndedError(`${what}() after the session was finished`);
    }
    if (this.#pending) throw new SamError(`${what}() while a transmit() is still waiting: await it first`);
  }

  async #request(id, text, traced) {
    this.#disarmStep();
    try {
      return await new Promise((resolve, reject) => {
        this.#pending = { id, resolve, reject };
        this.#answerTimer = setTimeout(() => this.#abandon(new HelperGoneError(
          `no answer from kartozweb within ${this.#limits.answerTimeout} ms`)), this.#limits.answerTimeout);
        this.#send(text, traced);
      });
    } finally {
      clearTimeout(this.#answerTimer);
      this.#pending = null;
      if (this.#state === "open") this.#armStep();
    }
  }

  #send(text, traced, callback = () => {}) {
    this.#trace?.("->", traced);
    this.#ws.send(text, callback);
  }

  #onMessage(data, isBinary) {
    if (this.#state !== "open") return;  // after a close notification nothing more counts
    if (isBinary) return void this.#violation("a binary message");
    const text = data.toString("utf8");
    this.#trace?.("<-", text.replace(/\n$/, ""));
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return void this.#violation("a message that is not JSON");
    }
    if (message === null || typeof message !== "object" || Array.isArray(message)) {
      return void this.#violation("a message that is not a JSON object");
    }
    const pending = this.#pending;
    const matches = pending !== null && message.id === pending.id;
    if (message.error != null) {
      const { error } = message;
      if (typeof error !== "object" || !Number.isSafeInteger(error.code)) {
        return void this.#violation("an error report without a numeric code");
      }
      if (matches) return void pending.reject(helperError(error));
      return void this.#violation(message.id == null
        ? `error ${error.code} "${String(error.message ?? "")}" for a message of the kit's it could not use`
        : `an error report for no open request (id ${message.id})`);
    }
    if (matches && "arguments" in message && message.action === undefined) {
      return void pending.resolve(message.arguments);
    }
    this.#violation(`an unexpected message (${text.slice(0, 80)})`);
  }

  /** Ends the session because kartozweb broke the protocol; gives the error to throw. */
  #violation(what) {
    const error = new HelperProtocolError(`kartozweb sent ${what}`);
    this.#failWith(error, true);
    return this.#endError ?? error;
  }

  /** Ends the session with a failure close notification naming the error's fault. */
  #failWith(error, abnormal = false) {
    if (this.#state !== "open") return;
    if (abnormal) this.#endError = error;
    const text = JSON.stringify({ action: ACTION_CLOSE_FAILURE, cause: this.#limits.faultCause,
      cause_args: [error?.faultName ?? "HANDLER_ERROR"], retry_enabled: false });
    this.#close("failure", text).catch(() => {});
    if (abnormal) {
      this.#controller.abort(error);
      this.#pending?.reject(error);
    }
  }

  #close(outcome, text) {
    this.#state = "closing";
    this.#outcome = outcome;
    this.#disarmStep();
    return new Promise((resolve, reject) => {
      this.#send(text, text, (error) => {
        if (error) reject(new HelperGoneError(`the close notification could not be sent: ${error.message}`));
        else resolve();
      });
      // kartozweb never starts the closing handshake: the server does, and ends TCP itself
      // when no answer comes in the time kartozweb waits for it.
      this.#ws.close(1000, "session over");
      this.#closeTimer = setTimeout(() => this.#ws.terminate(), CLOSE_WAIT);
    });
  }

  #abandon(error) {
    if (this.#state !== "open") return;
    this.#state = "closing";
    this.#endError = error;
    this.#controller.abort(error);
    this.#pending?.reject(error);
    this.#ws.terminate();
  }

  #onClose(code) {
    this.#disarmStep();
    clearTimeout(this.#answerTimer);
    clearTimeout(this.#closeTimer);
    if (this.#state === "open") {
      const error = new HelperGoneError(`kartozweb went away (WebSocket closed with ${code})`);
      this.#endError ??= error;
      this.#controller.abort(this.#endError);
      this.#pending?.reject(this.#endError);
    }
    this.#state = "closed";
    this.#markClosed();
  }

  #armStep() {
    this.#disarmStep();
    const limit = this.#limits.stepTimeout;
    this.#stepTimer = setTimeout(() => this.#failWith(new StepTimeoutError(limit), true), limit);
  }

  #disarmStep() {
    clearTimeout(this.#stepTimer);
    this.#stepTimer = null;
  }
}
