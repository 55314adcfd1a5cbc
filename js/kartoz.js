// kartoz.js: lets a web page use the smart card in its user's reader through kartozweb.
//
// The page opens its end of a relay channel, launches kartozweb on the other end through
// the kartoz: scheme, follows the reader state kartozweb reports and asks it for SAM
// sessions. One ES module, no dependencies; see js/README.md and docs/integration.md.

export const VERSION = "1.4.0";

/** Stable codes of KartozError, one per way the channel can fail. */
export const ErrorCode = Object.freeze({
  INVALID_ARGUMENT: "INVALID_ARGUMENT",
  RELAY_UNREACHABLE: "RELAY_UNREACHABLE",
  RELAY_REFUSED: "RELAY_REFUSED",
  HELPER_NOT_STARTED: "HELPER_NOT_STARTED",
  HELPER_GONE: "HELPER_GONE",
  ENDPOINT_NOT_ALLOWED: "ENDPOINT_NOT_ALLOWED",
  SESSION_RUNNING: "SESSION_RUNNING",
  PROTOCOL_ERROR: "PROTOCOL_ERROR",
  RELAY_CLOSED: "RELAY_CLOSED",
  TIMEOUT: "TIMEOUT",
  CLOSED: "CLOSED",
});

/** What the relay's close codes to the page mean. */
export const RelayCloseCode = Object.freeze({
  1001: "RELAY_SHUTTING_DOWN",
  1003: "BINARY_MESSAGE",
  1009: "MESSAGE_TOO_BIG",
  4001: "HELPER_DID_NOT_START",
  4002: "HELPER_GONE",
  4003: "ENDPOINT_NOT_ALLOWED",
  4004: "MESSAGE_NOT_ALLOWED",
});

/** kartozweb's own session causes (the SAM server's causes are its own business). */
export const Cause = Object.freeze({
  1011: "COULD_NOT_CONNECT",
  1012: "SSL_PROBLEM",
  1013: "DISCONNECTED",
  1014: "UNSUPPORTED_PROTOCOL_VERSION",
  999: "PROTOCOL_ERROR",
});

/** A sentence for the user for each of kartozweb's causes. */
export const CauseText = Object.freeze({
  COULD_NOT_CONNECT: "The card service could not be reached. Check your internet connection and try again.",
  SSL_PROBLEM: "The connection to the card service is not secure (its certificate was not accepted), so it was not used.",
  DISCONNECTED: "The connection to the card service was lost during the operation. Please try again.",
  UNSUPPORTED_PROTOCOL_VERSION: "The card service does not support this version of kartozweb. Please update kartozweb.",
  PROTOCOL_ERROR: "The card service and kartozweb did not understand each other. Please try again later.",
});

/** The reader states kartozweb reports. */
export const ReaderState = Object.freeze({
  READER_DISCONNECTED: "READER_DISCONNECTED",
  NO_CARD: "NO_CARD",
  READY: "READY",
});

const DEFAULTS = Object.freeze({
  connectTimeout: 10000,   // the page socket's handshake with the relay
  helperTimeout: 30000,    // launch to VERSION; the relay's own pair timeout is 30 s too
  sessionTimeout: 120000,  // one SAM session, request to answer
  healthTimeout: 5000,     // the /healthz probe that tells unreachable from refused
});

const SUBPROTOCOL = "kartoz-relay.1";
const TOKEN_PROTOCOL_PREFIX = "kartoz-token.";
const CHANNEL_ID = /^[A-Za-z0-9_-]{22}$/;
const TOKEN = /^([A-Za-z0-9_-]{22})\.([0-9]{1,20})\.([A-Za-z0-9_-]{43})$/;

/** The one error type of this library; `code` is one of ErrorCode. */
export class KartozError extends Error {
  constructor(code, message, details = {}) {
    super(message);
    this.name = "KartozError";
    this.code = code;
    /** The WebSocket close code that ended the channel, when one did. */
    this.closeCode = details.closeCode ?? null;
    /** RelayCloseCode's name for closeCode, when it has one. */
    this.closeName = details.closeCode == null ? null : (RelayCloseCode[details.closeCode] ?? null);
    if (details.cause !== undefined) this.cause = details.cause;
  }
}

const HELPER_NOT_STARTED_TEXT =
  "kartozweb did not start: it is not installed, the browser blocked the kartoz: link, " +
  "or kartozweb refused the relay address (all three look the same from the page). " +
  "Check that kartozweb is installed, that the browser may open kartoz: links from this " +
  "site, and that the relay's host is in kartozweb's AllowedHostDomains and its scheme in AllowedSchemes.";

/** The error that a close code from the relay stands for. */
export function errorForClose(code, reason = "") {
  const why = reason ? ` (${reason})` : "";
  switch (code) {
    case 4001:
      return new KartozError(ErrorCode.HELPER_NOT_STARTED, HELPER_NOT_STARTED_TEXT, { closeCode: code });
    case 4002:
      return new KartozError(ErrorCode.HELPER_GONE, "kartozweb ended its side of the channel" + why, { closeCode: code });
    case 4003:
      return new KartozError(ErrorCode.ENDPOINT_NOT_ALLOWED,
        "the relay does not allow this SAM endpoint" + why, { closeCode: code });
    case 4004:
      return new KartozError(ErrorCode.PROTOCOL_ERROR,
        "the relay did not allow a message the page sent" + why, { closeCode: code });
    case 1003:
      return new KartozError(ErrorCode.PROTOCOL_ERROR, "the relay refused a binary message" + why, { closeCode: code });
    case 1009:
      return new KartozError(ErrorCode.PROTOCOL_ERROR,
        "the relay refused a message over 10240 bytes" + why, { closeCode: code });
    case 1001:
      return new KartozError(ErrorCode.RELAY_CLOSED, "the relay is shutting down" + why, { closeCode: code });
    default:
      return new KartozError(ErrorCode.RELAY_CLOSED,
        `the connection to the relay ended (close code ${code})` + why, { closeCode: code });
  }
}

/** The channel id inside a channel token "ID.EXPIRY.MAC"; throws INVALID_ARGUMENT. */
export function channelIdOf(token) {
  const match = typeof token === "string" ? TOKEN.exec(token) : null;
  if (!match) {
    throw new KartozError(ErrorCode.INVALID_ARGUMENT,
      "the channel token is not of the form ID.EXPIRY.MAC that the backend issues");
  }
  return match[1];
}

/** The relay's base address as a URL with a ws or wss scheme and a path ending in "/". */
function relayBase(relay) {
  let url;
  try {
    url = new URL(typeof relay === "string" && !relay.includes("://") ? `wss://${relay}` : relay);
  } catch {
    throw new KartozError(ErrorCode.INVALID_ARGUMENT, `the relay address ${JSON.stringify(relay)} is not a URL`);
  }
  if (url.protocol !== "wss:" && url.protocol !== "ws:") {
    throw new KartozError(ErrorCode.INVALID_ARGUMENT, "the relay address must use wss: (or ws: behind a TLS proxy or on loopback)");
  }
  if (url.search || url.hash || url.username || url.password) {
    throw new KartozError(ErrorCode.INVALID_ARGUMENT, "the relay address must not carry a query, fragment or credentials");
  }
  if (!url.pathname.endsWith("/")) url.pathname += "/";
  return url;
}

/** Launches the helper the way a page can without leaving itself. */
function launchFromPage(uri) {
  // Setting the location to an external scheme hands the URI to the desktop's handler and
  // keeps the page (and its open socket) where it is, in Chromium and Firefox alike. A
  // hidden iframe would do the same in Firefox, but Chromium asks for a user gesture in
  // frames and a sandboxed one refuses the launch outright.
  globalThis.location.href = uri;
}

function timer(ms, onTimeout) {
  if (!(ms > 0) || ms === Infinity) return () => {};
  const handle = setTimeout(onTimeout, ms);
  return () => clearTimeout(handle);
}

/** Fired when kartozweb reports a new reader state. */
export class StateChangeEvent extends Event {
  constructor(state, previous) {
    super("statechange");
    this.state = state;
    this.previous = previous;
  }
}

/** Fired once, when the channel has ended; `error` is null after close(). */
export class ChannelCloseEvent extends Event {
  constructor(error) {
    super("close");
    this.error = error;
  }
}

/**
 * One page-to-helper channel. Get one from KartozClient.connect(); it is done when
 * closed (by close() or by any failure, after which `closeError` tells which).
 */
export class KartozClient extends EventTarget {
  #socket;
  #options;
  #helperVersion = null;
  #state = null;
  #closed = false;
  #closeError = null;
  #waiters = new Set();   // {settle(error)} of every pending promise, failed on close
  #nextId = 1;
  #session = null;        // {id, resolve, reject, cancelTimer}
  #onVersion = null;

  /**
   * Opens the page socket, launches kartozweb and resolves once kartozweb said VERSION.
   * @param {object} options see kartoz.d.ts
   */
  static async connect(options) {
    if (options == null || typeof options !== "object") {
      throw new KartozError(ErrorCode.INVALID_ARGUMENT, "connect() takes an options object");
    }
    const settings = { ...DEFAULTS, ...options };
    const id = channelIdOf(settings.token);
    const base = relayBase(settings.relay);
    const WebSocketClass = settings.WebSocket ?? globalThis.WebSocket;
    if (typeof WebSocketClass !== "function") {
      throw new KartozError(ErrorCode.INVALID_ARGUMENT, "no WebSocket implementation: pass options.WebSocket");
    }
    const launch = settings.launch ?? launchFromPage;
    if (typeof launch !== "function") {
      throw new KartozError(ErrorCode.INVALID_ARGUMENT, "options.launch must be a function");
    }
    const pageUrl = new URL(`c/${id}/page`, base).href;
    const helperUri = "kartoz:" + new URL(`c/${id}/helper`, base).href;

    const healthUrl = new URL("healthz", base);
    healthUrl.protocol = base.protocol === "wss:" ? "https:" : "http:";
    const socket = await openSocket(WebSocketClass, pageUrl, healthUrl.href, settings);
    const client = new KartozClient(socket, settings);
    try {
      await client.#launchAndWaitForVersion(launch, helperUri);
    } catch (error) {
      client.#end(error, 1000);
      throw error;
    }
    return client;
  }

  constructor(socket, options) {
    super();
    if (!(socket && options)) {
      throw new KartozError(ErrorCode.INVALID_ARGUMENT, "use KartozClient.connect()");
    }
    this.#socket = socket;
    this.#options = options;
    socket.onmessage = (event) => this.#receive(event.data);
    socket.onclose = (event) => this.#end(this.#closed ? null : errorForClose(event.code, event.reason), null);
    socket.onerror = () => {};  // a close event always follows
  }

  /** kartozweb's version, from its VERSION message. */
  get helperVersion() { return this.#helperVersion; }
  /** The reader state kartozweb last reported (null before its first report). */
  get readerState() { return this.#state; }
  /** True once the channel has ended. */
  get closed() { return this.#closed; }
  /** What ended the channel; null while open or after close(). */
  get closeError() { return this.#closeError; }
  /** True while a runSession() waits for its answer. */
  get sessionRunning() { return this.#session !== null; }

  /**
   * Resolves when the reader state is READY (at once if it is). Rejects when the channel
   * ends first, or with TIMEOUT after options.timeout ms (default: no limit).
   */
  ready({ timeout = 0 } = {}) {
    if (this.#closed) return Promise.reject(this.#endedError());
    if (this.#state === ReaderState.READY) return Promise.resolve();
    return this.#wait((resolve, reject, cleanup) => {
      const listener = (event) => {
        if (event.state === ReaderState.READY) { cleanup(); resolve(); }
      };
      this.addEventListener("statechange", listener);
      const cancelTimer = timer(timeout, () => {
        cleanup();
        reject(new KartozError(ErrorCode.TIMEOUT, `the card was not ready within ${timeout} ms`));
      });
      return () => { cancelTimer(); this.removeEventListener("statechange", listener); };
    });
  }

  /**
   * Asks kartozweb for one SAM session with `endpoint` and resolves to its outcome; a
   * FAILURE outcome resolves too (check `ok`). Rejects with a KartozError when the channel
   * fails meanwhile. A timeout ends the channel: kartozweb reads nothing else until the
   * session is over, so the channel could not be used again anyway.
   */
  runSession(endpoint, { timeout = this.#options.sessionTimeout } = {}) {
    if (this.#closed) return Promise.reject(this.#endedError());
    if (this.#session) {
      return Promise.reject(new KartozError(ErrorCode.SESSION_RUNNING, "a session is already running on this channel"));
    }
    if (typeof endpoint !== "string" || endpoint === "") {
      return Promise.reject(new KartozError(ErrorCode.INVALID_ARGUMENT, "the SAM endpoint must be a non-empty string"));
    }
    const id = this.#nextId++;
    return this.#wait((resolve, reject, cleanup) => {
      const cancelTimer = timer(timeout, () => {
        this.#end(new KartozError(ErrorCode.TIMEOUT, `the session did not end within ${timeout} ms`), 1000);
      });
      this.#session = {
        id,
        resolve: (outcome) => { cleanup(); resolve(outcome); },
      };
      this.#send({ id, method: "SAMSERVER_ENDPOINT", params: { endpoint } });
      return () => { cancelTimer(); if (this.#session?.id === id) this.#session = null; };
    });
  }

  /** Ends the channel; kartozweb is told the page left and exits. Idempotent. */
  close() {
    this.#end(null, 1000);
  }

  async #launchAndWaitForVersion(launch, helperUri) {
    const versionArrived = this.#wait((resolve, reject, cleanup) => {
      this.#onVersion = () => { cleanup(); resolve(); };
      const cancelTimer = timer(this.#options.helperTimeout, () => {
        cleanup();
        reject(new KartozError(ErrorCode.HELPER_NOT_STARTED, HELPER_NOT_STARTED_TEXT));
      });
      return () => { cancelTimer(); this.#onVersion = null; };
    });
    try {
      launch(helperUri);
    } catch (error) {
      versionArrived.catch(() => {});   // superseded by this error
      throw new KartozError(ErrorCode.HELPER_NOT_STARTED, `the kartoz: link could not be opened: ${error}`, { cause: error });
    }
    await versionArrived;
    this.#send({ id: null, method: "VERSION", params: { version: VERSION } });
  }

  // A promise that also fails when the channel ends. body(resolve, reject, cleanup)
  // returns its own cleanup; cleanup() runs it once and forgets the waiter.
  #wait(body) {
    if (this.#closed) return Promise.reject(this.#endedError());
    return new Promise((resolve, reject) => {
      let undo = () => {};
      const waiter = {
        settle: (error) => { cleanup(); reject(error); },
      };
      const cleanup = () => {
        this.#waiters.delete(waiter);
        const u = undo;
        undo = () => {};
        u();
      };
      this.#waiters.add(waiter);
      undo = body(resolve, (error) => { cleanup(); reject(error); }, cleanup) ?? (() => {});
    });
  }

  #endedError() {
    return this.#closeError ?? new KartozError(ErrorCode.CLOSED, "the channel was closed");
  }

  #send(message) {
    try {
      this.#socket.send(JSON.stringify(message));
    } catch (error) {
      this.#end(new KartozError(ErrorCode.RELAY_CLOSED, `the message could not be sent: ${error}`, { cause: error }), null);
    }
  }

  #receive(data) {
    if (this.#closed) return;
    if (typeof data !== "string") {
      this.#fail("kartozweb sent a binary message");
      return;
    }
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      this.#fail("kartozweb sent a message that is not JSON");
      return;
    }
    if (message === null || typeof message !== "object" || Array.isArray(message)) {
      this.#fail("kartozweb sent a message that is not a JSON object");
      return;
    }
    if ("result" in message && message.id != null) {
      this.#receiveAnswer(message);
    } else if (message.method === "VERSION") {
      this.#receiveVersion(message.params);
    } else if (message.method === "STATE") {
      this.#receiveState(message.params);
    }
    // Other methods: a newer kartozweb may say more than this library knows; not an error.
  }

  #receiveVersion(params) {
    if (typeof params?.version !== "string") {
      this.#fail("kartozweb's VERSION message has no version");
      return;
    }
    if (this.#helperVersion === null) this.#helperVersion = params.version;
    this.#onVersion?.();
  }

  #receiveState(params) {
    const state = params?.state;
    if (!Object.hasOwn(ReaderState, state ?? "")) {
      this.#fail(`kartozweb reported an unknown reader state ${JSON.stringify(state)}`);
      return;
    }
    if (state === this.#state) return;
    const previous = this.#state;
    this.#state = state;
    this.dispatchEvent(new StateChangeEvent(state, previous));
  }

  #receiveAnswer(message) {
    const session = this.#session;
    if (!session || message.id !== session.id) {
      this.#fail(`kartozweb answered a request the page did not make (id ${JSON.stringify(message.id)})`);
      return;
    }
    const outcome = outcomeOf(message.result);
    if (!outcome) {
      this.#fail("kartozweb's session answer is malformed");
      return;
    }
    this.#session = null;
    session.resolve(outcome);
  }

  #fail(what) {
    this.#end(new KartozError(ErrorCode.PROTOCOL_ERROR, what), 1000);
  }

  // Ends the channel once: error null means the page closed it. closeCode: what to close
  // the socket with, null when it is closed already.
  #end(error, closeCode) {
    if (this.#closed) return;
    this.#closed = true;
    this.#closeError = error;
    const socket = this.#socket;
    socket.onmessage = null;
    if (closeCode !== null) {
      try { socket.close(closeCode); } catch { /* already closing */ }
    }
    const reason = this.#endedError();
    for (const waiter of [...this.#waiters]) waiter.settle(reason);
    this.dispatchEvent(new ChannelCloseEvent(error));
  }
}

/** A session answer's result as an Outcome, or null when it is malformed. */
function outcomeOf(result) {
  if (result === null || typeof result !== "object") return null;
  const { finish_status: finishStatus, cause, cause_args: causeArgs, retry_enabled: retryEnabled } = result;
  if (finishStatus !== "SUCCESS" && finishStatus !== "FAILURE") return null;
  if (!Number.isInteger(cause) || typeof retryEnabled !== "boolean") return null;
  if (causeArgs !== null && !Array.isArray(causeArgs)) return null;
  const causeName = Cause[cause] ?? null;
  return Object.freeze({
    ok: finishStatus === "SUCCESS",
    finishStatus,
    cause,
    causeName,
    causeText: causeName === null ? null : CauseText[causeName],
    causeArgs,
    retryEnabled,
    result: result.result ?? null,
  });
}

/** Opens the page socket; on failure tells unreachable from refused with /healthz. */
function openSocket(WebSocketClass, pageUrl, healthUrl, settings) {
  return new Promise((resolve, reject) => {
    let socket;
    try {
      socket = new WebSocketClass(pageUrl, [SUBPROTOCOL, TOKEN_PROTOCOL_PREFIX + settings.token]);
    } catch (error) {
      reject(new KartozError(ErrorCode.INVALID_ARGUMENT, `the page socket could not be created: ${error}`, { cause: error }));
      return;
    }
    let settled = false;
    const finish = (error) => {
      if (settled) return;
      settled = true;
      cancelTimer();
      socket.onopen = socket.onclose = socket.onerror = null;
      if (error) reject(error); else resolve(socket);
    };
    const failed = (timedOut) => {
      if (settled) return;
      try { socket.close(); } catch { /* never opened */ }
      settled = true;
      cancelTimer();
      socket.onopen = socket.onclose = socket.onerror = null;
      diagnose(healthUrl, settings, timedOut).then(reject);
    };
    const cancelTimer = timer(settings.connectTimeout, () => failed(true));
    socket.onopen = () => {
      if (socket.protocol !== SUBPROTOCOL) {
        try { socket.close(1000); } catch { /* closing anyway */ }
        finish(new KartozError(ErrorCode.PROTOCOL_ERROR,
          `the relay did not select the subprotocol ${SUBPROTOCOL}: is this a kartozweb relay?`));
        return;
      }
      finish(null);
    };
    socket.onerror = () => {};     // a close event always follows
    socket.onclose = () => failed(false);
  });
}

/** Why the page socket did not open: the relay answers /healthz when it is there. */
async function diagnose(healthUrl, settings, timedOut) {
  const health = new URL(healthUrl);
  const fetchFunction = settings.fetch ?? globalThis.fetch;
  let reachable = false;
  if (typeof fetchFunction === "function") {
    const abort = new AbortController();
    const cancelTimer = timer(settings.healthTimeout, () => abort.abort());
    try {
      const response = await fetchFunction(health.href, { cache: "no-store", signal: abort.signal });
      reachable = response.ok;
    } catch {
      reachable = false;
    } finally {
      cancelTimer();
    }
  }
  if (reachable) {
    return new KartozError(ErrorCode.RELAY_REFUSED,
      "the relay refused the page socket: the page's origin is not allowed there, the channel token " +
      "is missing, forged, expired or for another channel, or the channel is taken or used up");
  }
  return new KartozError(ErrorCode.RELAY_UNREACHABLE,
    timedOut ? `the relay did not answer within ${settings.connectTimeout} ms (${health.origin})`
             : `the relay could not be reached (${health.origin})`);
}

/** The sentence to show a user for a session outcome's cause, or null for the SAM server's own. */
export function describeCause(cause) {
  const name = Cause[cause];
  return name === undefined ? null : CauseText[name];
}

export default KartozClient;
