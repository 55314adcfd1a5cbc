// kartoz.js: lets a web page use the smart card in its user's reader through kartozweb.
//
// The page opens its end of a relay channel, launches kartozweb on the other end through
// the kartoz: scheme, follows the reader state kartozweb reports and asks it for SAM
// sessions. One ES module, no dependencies; see js/README.md and docs/integration.md.

export const VERSION = "1.5.0";

/** Stable codes of KartozError, one per way the channel can fail. */
export const ErrorCode = Object.freeze({
  INVALID_ARGUMENT: "INVALID_ARGUMENT",
  RELAY_UNREACHABLE: "RELAY_UNREACHABLE",
  RELAY_BUSY: "RELAY_BUSY",
  RELAY_REFUSED: "RELAY_REFUSED",
  TOKEN_EXPIRED: "TOKEN_EXPIRED",
  ORIGIN_NOT_ALLOWED: "ORIGIN_NOT_ALLOWED",
  CHANNEL_USED: "CHANNEL_USED",
  HELPER_NOT_STARTED: "HELPER_NOT_STARTED",
  HELPER_TOO_OLD: "HELPER_TOO_OLD",
  HELPER_GONE: "HELPER_GONE",
  SERVICE_UNAVAILABLE: "SERVICE_UNAVAILABLE",
  ENDPOINT_NOT_ALLOWED: "ENDPOINT_NOT_ALLOWED",
  SESSION_RUNNING: "SESSION_RUNNING",
  PROTOCOL_ERROR: "PROTOCOL_ERROR",
  RELAY_CLOSED: "RELAY_CLOSED",
  TIMEOUT: "TIMEOUT",
  CLOSED: "CLOSED",
});

/** A sentence for the user for each ErrorCode: what went wrong and what to do. */
export const ErrorText = Object.freeze({
  INVALID_ARGUMENT: "This page is not set up correctly. Please tell the site's support.",
  RELAY_UNREACHABLE: "The site's connection server cannot be reached. Check your internet connection and try again.",
  RELAY_BUSY: "The site's connection server is busy or restarting. Please wait a moment and try again.",
  RELAY_REFUSED: "The site's connection server refused this page. Please reload the page; if that does not help, tell the site's support.",
  TOKEN_EXPIRED: "This page waited too long. Please reload the page.",
  ORIGIN_NOT_ALLOWED: "This site is not set up correctly: its connection server does not accept this page's address. Please tell the site's support.",
  CHANNEL_USED: "This page's connection has been used already. Please reload the page.",
  HELPER_NOT_STARTED: "kartozweb did not start. If your browser asked whether to open kartozweb, reload the page and choose Open; otherwise check that kartozweb is installed.",
  HELPER_TOO_OLD: "kartozweb on this computer is too old for this site. Please update kartozweb.",
  HELPER_GONE: "kartozweb stopped. Please try again.",
  SERVICE_UNAVAILABLE: "The smart card service is not running. Start it (on most systems: sudo systemctl start pcscd.socket) or ask your administrator, then reload the page.",
  ENDPOINT_NOT_ALLOWED: "This site asked for a card service its connection server does not allow. Please tell the site's support.",
  SESSION_RUNNING: "An operation with your card is running already. Please wait until it has finished.",
  PROTOCOL_ERROR: "This page and kartozweb did not understand each other. Please reload the page; if that does not help, update kartozweb.",
  RELAY_CLOSED: "The connection was lost. Please try again.",
  TIMEOUT: "This took too long. Please try again.",
  CLOSED: "The connection was closed.",
});

/** The sentence to show a user for a KartozError (or an ErrorCode). */
export function describeError(error) {
  const code = typeof error === "string" ? error : error?.code;
  return Object.hasOwn(ErrorText, code ?? "") ? ErrorText[code] : null;
}

/** The largest message kartozweb reads from the page channel, in bytes. */
export const MAX_MESSAGE_BYTES = 10240;

// What each close code the relay sends to the page means: its name and the error it ends
// the channel with. The one table both RelayCloseCode and errorForClose() are made from.
const CLOSE_CODES = Object.freeze({
  1001: ["RELAY_SHUTTING_DOWN", ErrorCode.RELAY_CLOSED, "the relay is shutting down"],
  1003: ["BINARY_MESSAGE", ErrorCode.PROTOCOL_ERROR, "the relay refused a binary message"],
  1009: ["MESSAGE_TOO_BIG", ErrorCode.PROTOCOL_ERROR, `the relay refused a message over ${MAX_MESSAGE_BYTES} bytes`],
  4001: ["HELPER_DID_NOT_START", ErrorCode.HELPER_NOT_STARTED, null],
  4002: ["HELPER_GONE", ErrorCode.HELPER_GONE, "kartozweb ended its side of the channel"],
  4003: ["ENDPOINT_NOT_ALLOWED", ErrorCode.ENDPOINT_NOT_ALLOWED, "the relay does not allow this SAM endpoint"],
  4004: ["MESSAGE_NOT_ALLOWED", ErrorCode.PROTOCOL_ERROR, "the relay did not allow a message the page sent"],
  4401: ["TOKEN_EXPIRED", ErrorCode.TOKEN_EXPIRED, "the relay refused the page: its channel token has expired (reload the page for a new one)"],
  4403: ["ORIGIN_NOT_ALLOWED", ErrorCode.ORIGIN_NOT_ALLOWED, "the relay refused the page: its origin is not in the relay's allowed_origins"],
  4409: ["CHANNEL_USED", ErrorCode.CHANNEL_USED, "the relay refused the page: this channel is taken or has finished (reload the page for a new one)"],
});

/** What the relay's close codes to the page mean. */
export const RelayCloseCode = Object.freeze(Object.fromEntries(
  Object.entries(CLOSE_CODES).map(([code, [name]]) => [code, name])));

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

/** Which part failed a session, as kartozweb says beside its cause (Outcome.reason). */
export const SessionReason = Object.freeze({
  ENDPOINT_NOT_ALLOWED: "ENDPOINT_NOT_ALLOWED",
  SAM_UNREACHABLE: "SAM_UNREACHABLE",
  SAM_TLS: "SAM_TLS",
  SAM_GONE: "SAM_GONE",
  SAM_SUBPROTOCOL: "SAM_SUBPROTOCOL",
  SAM_PROTOCOL: "SAM_PROTOCOL",
  CARD_UNAVAILABLE: "CARD_UNAVAILABLE",
  SERVICE_UNAVAILABLE: "SERVICE_UNAVAILABLE",
});

/** A sentence for the user for each SessionReason. */
export const SessionReasonText = Object.freeze({
  ENDPOINT_NOT_ALLOWED: "kartozweb on this computer is not set up to use this site's card service. Ask your administrator to allow it in kartozweb's settings (AllowedHostDomains).",
  SAM_UNREACHABLE: CauseText.COULD_NOT_CONNECT,
  SAM_TLS: CauseText.SSL_PROBLEM,
  SAM_GONE: CauseText.DISCONNECTED,
  SAM_SUBPROTOCOL: CauseText.UNSUPPORTED_PROTOCOL_VERSION,
  SAM_PROTOCOL: CauseText.PROTOCOL_ERROR,
  CARD_UNAVAILABLE: "The card could not be used. Check that it is inserted and that the reader is connected, then try again.",
  SERVICE_UNAVAILABLE: ErrorText.SERVICE_UNAVAILABLE,
});

/**
 * kartozweb's error codes towards the SAM server, which a SAM server may pass on to the
 * page as its own cause.
 */
export const HelperErrorCode = Object.freeze({
  2: "INVALID_MESSAGE",
  3: "UNKNOWN_ACTION",
  102: "NO_CARD",
  103: "TRANSMIT_FAILED",
});

/** A sentence for the user for each HelperErrorCode. */
export const HelperErrorText = Object.freeze({
  INVALID_MESSAGE: "kartozweb could not read what the card service sent. Please try again later.",
  UNKNOWN_ACTION: "kartozweb did not know what the card service asked for. Please update kartozweb.",
  NO_CARD: "kartozweb could not connect to the card. Check that it is inserted and that no other program uses it, then try again.",
  TRANSMIT_FAILED: "The card stopped answering during the operation. Check that it is still inserted, then try again.",
});

/** The user's sentence for one of kartozweb's error codes a SAM server passed on, or null. */
export function describeHelperError(code) {
  const name = HelperErrorCode[code];
  return name === undefined ? null : HelperErrorText[name];
}

/** The reader states kartozweb reports. */
export const ReaderState = Object.freeze({
  READER_DISCONNECTED: "READER_DISCONNECTED",
  NO_CARD: "NO_CARD",
  READY: "READY",
});

/** A sentence for the user for each reader state. */
export const ReaderStateText = Object.freeze({
  READER_DISCONNECTED: "Connect your card reader.",
  NO_CARD: "Insert your card.",
  READY: "Card ready.",
});

/** Why kartozweb reports a reader state, when it says (StateChangeEvent.reason). */
export const StateReason = Object.freeze({
  SERVICE_UNAVAILABLE: "SERVICE_UNAVAILABLE",
});

/** What the page may show while the browser hands the kartoz: link to kartozweb. */
export const LAUNCH_PROMPT_TEXT = "Starting kartozweb. If your browser asks whether to open kartozweb, choose Open.";

/** The client's phases, in order; each is entered once. */
export const Phase = Object.freeze({
  NEW: "NEW",             // made, connect() not called yet
  CONNECTING: "CONNECTING", // the page socket is opening
  LAUNCHING: "LAUNCHING",   // kartozweb was launched; waiting for its VERSION
  OPEN: "OPEN",             // kartozweb answered; sessions may run
  CLOSED: "CLOSED",         // the channel has ended
});

const DEFAULTS = Object.freeze({
  connectTimeout: 10000,      // the page socket's handshake with the relay
  launchDelay: 250,           // a refusing relay closes a page at once: no launch before that
  helperTimeout: 30000,       // launch to VERSION; the relay's own pair timeout is 30 s too
  readyTimeout: 120000,       // ready(): the user inserting the card
  sessionTimeout: 120000,     // one SAM session, request to answer
  healthTimeout: 5000,        // the /healthz probe that tells unreachable from refused
  keepAliveInterval: 240000,  // kartozweb takes 600 s without a message as the relay gone
  minHelperVersion: null,
});
const DURATIONS = ["connectTimeout", "launchDelay", "helperTimeout", "readyTimeout", "sessionTimeout",
  "healthTimeout", "keepAliveInterval"];

const SUBPROTOCOL = "kartoz-relay.1";
const TOKEN_PROTOCOL_PREFIX = "kartoz-token.";
const TOKEN = /^([A-Za-z0-9_-]{22})\.([0-9]{1,20})\.([A-Za-z0-9_-]{43})$/;
const DOTTED_VERSION = /^[0-9]{1,9}(\.[0-9]{1,9}){0,3}$/;

/** The one error type of this library; `code` is one of ErrorCode. */
export class KartozError extends Error {
  /**
   * @param {string} code one of ErrorCode
   * @param {string} message what failed, for logs and developers
   * @param {{closeCode?: number|null, cause?: unknown}} [details]
   */
  constructor(code, message, details = {}) {
    super(message);
    this.name = "KartozError";
    this.code = code;
    /** The WebSocket close code that ended the channel, when one did. */
    this.closeCode = details.closeCode ?? null;
    /** RelayCloseCode's name for closeCode, when it has one. */
    this.closeName = details.closeCode == null ? null : (RelayCloseCode[details.closeCode] ?? null);
    /** The sentence for the user (ErrorText). */
    this.userText = describeError(code);
    if (details.cause !== undefined) this.cause = details.cause;
  }
}

const HELPER_NOT_STARTED_TEXT =
  "kartozweb did not start: it is not installed, the browser blocked the kartoz: link (the user " +
  "cancelled its prompt or did not answer in time), or kartozweb refused the relay address (all " +
  "look the same from the page). Check that kartozweb is installed, that the browser may open " +
  "kartoz: links from this site, and that the relay's host is in kartozweb's AllowedHostDomains " +
  "and its scheme in AllowedSchemes.";

const SERVICE_UNAVAILABLE_TEXT =
  "kartozweb started but the smart card service (pcscd) is not running, so it ended";

/** The error that a close code from the relay stands for. */
export function errorForClose(code, reason = "") {
  const why = reason ? ` (${reason})` : "";
  const known = Object.hasOwn(CLOSE_CODES, code) ? CLOSE_CODES[code] : null;
  if (known === null) {
    return new KartozError(ErrorCode.RELAY_CLOSED, `the connection to the relay ended (close code ${code})` + why,
      { closeCode: code });
  }
  const [, errorCode, text] = known;
  return new KartozError(errorCode, text === null ? HELPER_NOT_STARTED_TEXT : text + why, { closeCode: code });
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

/** Dotted numbers compared part by part, missing parts as 0: negative when a < b. */
function compareVersions(a, b) {
  const pa = a.split(".").map(Number);
  const pb = b.split(".").map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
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

function abortReason(signal) {
  return signal.reason ?? new DOMException("This operation was aborted", "AbortError");
}

function checkSignal(signal) {
  if (signal != null && !(typeof signal.aborted === "boolean" && typeof signal.addEventListener === "function")) {
    throw new KartozError(ErrorCode.INVALID_ARGUMENT, "signal must be an AbortSignal");
  }
}

/** Fired when kartozweb reports a new reader state, and with state null when the channel ends. */
export class StateChangeEvent extends Event {
  constructor(state, previous, reason = null) {
    super("statechange");
    this.state = state;
    this.previous = previous;
    this.reason = reason;
  }
}

/** Fired once the kartoz: link has been handed to the browser; kartozweb has not answered yet. */
export class LaunchedEvent extends Event {
  constructor(uri) {
    super("launched");
    this.uri = uri;
    this.promptText = LAUNCH_PROMPT_TEXT;
  }
}

/**
 * Fired once, when the channel has ended. `closeError` is what ended it (null after close()
 * or an abort); `error` is the same error only when no pending call of the page rejected
 * with it, so a page that shows `event.error` and its calls' rejections shows each failure
 * once.
 */
export class ChannelCloseEvent extends Event {
  constructor(error, closeError = error) {
    super("close");
    this.error = error;
    this.closeError = closeError;
  }
}

/**
 * One page-to-helper channel. `new KartozClient(options)` then `await client.connect()`, or
 * `await KartozClient.connect(options)`; it is done when closed (by close() or by any
 * failure, after which `closeError` tells which).
 */
export class KartozClient extends EventTarget {
  #options;
  #pageUrl;
  #helperUri;
  #healthUrl;
  #socket = null;
  #phase = Phase.NEW;
  #opened = false;          // the page socket's handshake completed
  #connecting = null;       // connect()'s promise
  #helperVersion = null;
  #state = null;
  #stateReason = null;
  #serviceUnavailable = false;
  #closeError = null;
  #waiters = new Set();     // {settle(error)} of every pending promise, failed on close
  #timers = new Set();      // cancel functions of the channel's own timers
  #nextId = 1;
  #session = null;          // {id, resolve}
  #onVersion = null;
  #cancelKeepAlive = () => {};

  /**
   * Opens the page socket, launches kartozweb and resolves once kartozweb said VERSION.
   * @param {object} options see kartoz.d.ts (ConnectOptions)
   */
  static async connect(options) {
    const client = new KartozClient(options);
    await client.connect();
    return client;
  }

  /**
   * Checks the options; opens nothing until connect().
   * @param {object} options see kartoz.d.ts (ConnectOptions)
   */
  constructor(options) {
    super();
    if (options == null || typeof options !== "object") {
      throw new KartozError(ErrorCode.INVALID_ARGUMENT, "KartozClient takes an options object");
    }
    const settings = { ...DEFAULTS };
    for (const [key, value] of Object.entries(options)) if (value !== undefined) settings[key] = value;
    for (const key of DURATIONS) {
      if (typeof settings[key] !== "number" || !(settings[key] >= 0)) {
        throw new KartozError(ErrorCode.INVALID_ARGUMENT, `options.${key} must be a number of milliseconds (0: none)`);
      }
    }
    if (settings.minHelperVersion !== null &&
        !(typeof settings.minHelperVersion === "string" && DOTTED_VERSION.test(settings.minHelperVersion))) {
      throw new KartozError(ErrorCode.INVALID_ARGUMENT, "options.minHelperVersion must be a version such as \"1.4.0\"");
    }
    const id = channelIdOf(settings.token);
    const base = relayBase(settings.relay);
    settings.WebSocket ??= globalThis.WebSocket;
    if (typeof settings.WebSocket !== "function") {
      throw new KartozError(ErrorCode.INVALID_ARGUMENT, "no WebSocket implementation: pass options.WebSocket");
    }
    settings.launch ??= launchFromPage;
    if (typeof settings.launch !== "function") {
      throw new KartozError(ErrorCode.INVALID_ARGUMENT, "options.launch must be a function");
    }
    checkSignal(settings.signal);
    this.#options = settings;
    this.#pageUrl = new URL(`c/${id}/page`, base).href;
    this.#helperUri = "kartoz:" + new URL(`c/${id}/helper`, base).href;
    const health = new URL("healthz", base);
    health.protocol = base.protocol === "wss:" ? "https:" : "http:";
    this.#healthUrl = health.href;
  }

  /** Where the channel is: one of Phase. */
  get phase() { return this.#phase; }
  /** kartozweb's version, from its VERSION message (null before it). */
  get helperVersion() { return this.#helperVersion; }
  /** The reader state kartozweb last reported (null before its first report and once the channel ended). */
  get readerState() { return this.#state; }
  /** Why kartozweb reported the current reader state, when it said (one of StateReason), else null. */
  get stateReason() { return this.#stateReason; }
  /** True once the channel has ended. */
  get closed() { return this.#phase === Phase.CLOSED; }
  /** What ended the channel; null while open or after close(). */
  get closeError() { return this.#closeError; }
  /** True while a runSession() waits for its answer. */
  get sessionRunning() { return this.#session !== null; }

  /**
   * Opens the page socket, launches kartozweb (after the `launched` event) and resolves once
   * kartozweb said VERSION. Called again, it gives the same promise.
   * @param {{signal?: AbortSignal}} [options] aborting closes the channel
   */
  connect({ signal = this.#options.signal } = {}) {
    if (this.#connecting) return this.#connecting;
    try {
      checkSignal(signal);
    } catch (error) {
      return (this.#connecting = Promise.reject(error));
    }
    this.#connecting = this.#wait(signal, true, (resolve, reject) => {
      this.#onVersion = resolve;
      this.#open(reject);
      return () => { this.#onVersion = null; };
    });
    return this.#connecting;
  }

  /**
   * Resolves when the reader state is READY (at once if it is). Rejects when the channel
   * ends first, with TIMEOUT after `timeout` ms (default options.readyTimeout; 0: no limit;
   * the channel stays open), or with the signal's reason when it aborts.
   */
  ready({ timeout = this.#options.readyTimeout, signal } = {}) {
    if (this.#phase !== Phase.OPEN) return Promise.reject(this.#notOpenError());
    if (this.#state === ReaderState.READY) return Promise.resolve();
    return this.#wait(signal, false, (resolve, reject) => {
      const listener = (event) => { if (event.state === ReaderState.READY) resolve(); };
      this.addEventListener("statechange", listener);
      const cancelTimer = timer(timeout, () => {
        reject(new KartozError(ErrorCode.TIMEOUT, `the card was not ready within ${timeout} ms`));
      });
      return () => { cancelTimer(); this.removeEventListener("statechange", listener); };
    });
  }

  /**
   * Asks kartozweb for one SAM session with `endpoint` and resolves to its outcome: every
   * answer kartozweb gives resolves, FAILURE included (check `ok`). Rejects, and the close
   * event then carries no error, when no answer can come: the channel failed meanwhile,
   * `timeout` ms passed (default options.sessionTimeout), or the signal aborted (with its
   * reason). A timeout or an abort ends the channel: kartozweb reads nothing else until
   * the session is over, so the channel could not be used again anyway.
   */
  runSession(endpoint, { timeout = this.#options.sessionTimeout, signal } = {}) {
    if (this.#phase !== Phase.OPEN) return Promise.reject(this.#notOpenError());
    if (this.#session) {
      return Promise.reject(new KartozError(ErrorCode.SESSION_RUNNING, "a session is already running on this channel"));
    }
    if (typeof endpoint !== "string" || endpoint === "") {
      return Promise.reject(new KartozError(ErrorCode.INVALID_ARGUMENT, "the SAM endpoint must be a non-empty string"));
    }
    const id = this.#nextId++;
    return this.#wait(signal, true, (resolve, reject) => {
      const cancelTimer = timer(timeout, () => {
        reject(new KartozError(ErrorCode.TIMEOUT, `the session did not end within ${timeout} ms`));
        this.#end(null, 1000);
      });
      this.#session = { id, resolve };
      this.#cancelKeepAlive();   // kartozweb reads nothing while the session runs
      this.#send({ id, method: "SAMSERVER_ENDPOINT", params: { endpoint } });
      return () => {
        cancelTimer();
        if (this.#session?.id !== id) return;
        this.#session = null;
        this.#armKeepAlive();
      };
    });
  }

  /** Ends the channel; kartozweb is told the page left and exits. Idempotent. */
  close() {
    this.#end(null, 1000);
  }

  // --- the channel's course --------------------------------------------------------------

  #open(reject) {
    this.#phase = Phase.CONNECTING;
    let socket;
    try {
      socket = new this.#options.WebSocket(this.#pageUrl, [SUBPROTOCOL, TOKEN_PROTOCOL_PREFIX + this.#options.token]);
    } catch (error) {
      reject(new KartozError(ErrorCode.INVALID_ARGUMENT, `the page socket could not be created: ${error}`, { cause: error }));
      this.#end(null, null);
      return;
    }
    this.#socket = socket;
    this.#after(this.#options.connectTimeout, () => this.#diagnose(true));
    socket.onopen = () => this.#socketOpened();
    socket.onmessage = (event) => this.#receive(event.data);
    socket.onclose = (event) => this.#socketClosed(event.code, event.reason);
    socket.onerror = () => {};  // a close event always follows
  }

  #socketOpened() {
    if (this.closed) return;
    this.#opened = true;
    this.#clearTimers();
    // A relay that refuses the page completes the upgrade and closes at once with its
    // reason: wait for that a moment rather than start kartozweb for a channel that is gone.
    // A socket without the relay's subprotocol is not used either way, but a close with a
    // reason in that moment says more than "not a relay".
    const next = this.#socket.protocol === SUBPROTOCOL ? () => this.#launch() : () => this.#end(
      new KartozError(ErrorCode.PROTOCOL_ERROR, `the relay did not select the subprotocol ${SUBPROTOCOL}: is this a kartozweb relay?`),
      1000);
    if (this.#options.launchDelay > 0) this.#after(this.#options.launchDelay, next);
    else next();
  }

  #launch() {
    this.#phase = Phase.LAUNCHING;
    this.#after(this.#options.helperTimeout,
      () => this.#end(new KartozError(ErrorCode.HELPER_NOT_STARTED, HELPER_NOT_STARTED_TEXT), 1000));
    this.dispatchEvent(new LaunchedEvent(this.#helperUri));
    if (this.closed) return;   // a listener closed the client
    try {
      this.#options.launch(this.#helperUri);
    } catch (error) {
      this.#end(new KartozError(ErrorCode.HELPER_NOT_STARTED, `the kartoz: link could not be opened: ${error}`,
        { cause: error }), 1000);
    }
  }

  #socketClosed(code, reason) {
    if (this.closed) return;
    if (!this.#opened) {
      // A refused upgrade reaches a browser as a bare 1006: ask the relay itself.
      this.#diagnose(false);
      return;
    }
    let error = errorForClose(code, reason);
    if (this.#serviceUnavailable && code === 4002) {
      error = new KartozError(ErrorCode.SERVICE_UNAVAILABLE, SERVICE_UNAVAILABLE_TEXT, { closeCode: code });
    }
    this.#end(error, null);
  }

  /** Why the page socket did not open: the relay answers /healthz when it is there. */
  async #diagnose(timedOut) {
    if (this.#phase !== Phase.CONNECTING) return;
    this.#clearTimers();
    this.#detachSocket(1000);
    const fetchFunction = this.#options.fetch ?? globalThis.fetch;
    let status = null;
    if (typeof fetchFunction === "function") {
      const abort = new AbortController();
      const cancelTimer = timer(this.#options.healthTimeout, () => abort.abort());
      try {
        status = (await fetchFunction(this.#healthUrl, { cache: "no-store", signal: abort.signal })).status;
      } catch {
        status = null;
      } finally {
        cancelTimer();
      }
    }
    const origin = new URL(this.#healthUrl).origin;
    let error;
    if (status === 200) {
      error = new KartozError(ErrorCode.RELAY_REFUSED,
        "the relay refused the page socket: its channel token is not one the relay's secret signed for this " +
        "channel, or the relay does not know the address (an older relay also refuses an expired token, a " +
        "foreign origin and a used channel this way)");
    } else if (status === 503) {
      error = new KartozError(ErrorCode.RELAY_BUSY, `the relay is full or restarting (${origin}/healthz answered 503)`);
    } else if (status !== null) {
      error = new KartozError(ErrorCode.RELAY_UNREACHABLE,
        `the relay address does not lead to a kartozweb relay (${origin}/healthz answered ${status})`);
    } else {
      error = new KartozError(ErrorCode.RELAY_UNREACHABLE,
        timedOut ? `the relay did not answer within ${this.#options.connectTimeout} ms (${origin})`
                 : `the relay could not be reached (${origin})`);
    }
    this.#end(error, null);
  }

  #armKeepAlive() {
    this.#cancelKeepAlive();
    if (this.#phase !== Phase.OPEN || this.#session) return;
    // kartozweb takes a relay that sent nothing for 600 s as gone, and the relay's pings do
    // not count: a VERSION notification, which kartozweb only logs, keeps it waiting.
    const cancel = timer(this.#options.keepAliveInterval, () => {
      this.#timers.delete(cancel);
      this.#sendVersion();
    });
    this.#timers.add(cancel);
    this.#cancelKeepAlive = () => { cancel(); this.#timers.delete(cancel); };
  }

  #sendVersion() {
    this.#send({ id: null, method: "VERSION", params: { version: VERSION } });
  }

  // --- promises that end with the channel ------------------------------------------------

  // A promise that also fails when the channel ends. body(resolve, reject) returns its own
  // cleanup, run once whichever way the promise settles. An aborted signal rejects with its
  // reason; when abortEnds, it also ends the channel (as the page's own close()).
  #wait(signal, abortEnds, body) {
    if (signal?.aborted) {
      const reason = abortReason(signal);
      if (abortEnds) this.#end(null, this.#socket ? 1000 : null);
      return Promise.reject(reason);
    }
    if (this.closed) return Promise.reject(this.#notOpenError());
    return new Promise((resolve, reject) => {
      let undo = () => {};
      let settled = false;
      const settle = (how, value) => {
        if (settled) return;
        settled = true;
        this.#waiters.delete(waiter);
        signal?.removeEventListener("abort", onAbort);
        const u = undo;
        undo = () => {};
        u();
        how(value);
      };
      const waiter = { settle: (error) => settle(reject, error) };
      const onAbort = () => {
        settle(reject, abortReason(signal));
        if (abortEnds) this.#end(null, 1000);
      };
      this.#waiters.add(waiter);
      signal?.addEventListener("abort", onAbort, { once: true });
      undo = body((value) => settle(resolve, value), (error) => settle(reject, error)) ?? (() => {});
      if (settled) undo();
    });
  }

  #notOpenError() {
    if (this.closed) return this.#closeError ?? new KartozError(ErrorCode.CLOSED, "the channel was closed");
    return new KartozError(ErrorCode.INVALID_ARGUMENT, "the channel is not open yet: await connect() first");
  }

  #after(ms, action) {
    const cancel = timer(ms, () => { this.#timers.delete(cancel); action(); });
    this.#timers.add(cancel);
  }

  #clearTimers() {
    for (const cancel of this.#timers) cancel();
    this.#timers.clear();
  }

  // --- messages --------------------------------------------------------------------------

  #send(message) {
    try {
      this.#socket.send(JSON.stringify(message));
    } catch (error) {
      this.#end(new KartozError(ErrorCode.RELAY_CLOSED, `the message could not be sent: ${error}`, { cause: error }), null);
      return;
    }
    this.#armKeepAlive();
  }

  #receive(data) {
    if (this.closed) return;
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
    if (this.#helperVersion !== null) return;
    this.#helperVersion = params.version;
    const wanted = this.#options.minHelperVersion;
    if (wanted !== null && !(DOTTED_VERSION.test(params.version) && compareVersions(params.version, wanted) >= 0)) {
      this.#end(new KartozError(ErrorCode.HELPER_TOO_OLD,
        `kartozweb ${JSON.stringify(params.version)} is older than the ${wanted} this page needs`), 1000);
      return;
    }
    this.#clearTimers();
    this.#phase = Phase.OPEN;
    this.#sendVersion();
    this.#onVersion?.();
  }

  #receiveState(params) {
    const state = params?.state;
    const reason = params?.reason ?? null;
    if (!Object.hasOwn(ReaderState, state ?? "")) {
      this.#fail(`kartozweb reported an unknown reader state ${JSON.stringify(state)}`);
      return;
    }
    if (reason !== null && typeof reason !== "string") {
      this.#fail("kartozweb reported a reader state with a reason that is not a string");
      return;
    }
    // The service gone: kartozweb ends next, and the channel's end is named by this.
    if (reason === StateReason.SERVICE_UNAVAILABLE) this.#serviceUnavailable = true;
    this.#setState(state, reason);
  }

  #setState(state, reason) {
    if (state === this.#state && reason === this.#stateReason) return;
    const previous = this.#state;
    this.#state = state;
    this.#stateReason = reason;
    this.dispatchEvent(new StateChangeEvent(state, previous, reason));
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
    session.resolve(outcome);
  }

  #fail(what) {
    this.#end(new KartozError(ErrorCode.PROTOCOL_ERROR, what), 1000);
  }

  // --- the end, once ---------------------------------------------------------------------

  #detachSocket(closeCode) {
    const socket = this.#socket;
    if (!socket) return;
    socket.onopen = socket.onmessage = socket.onclose = null;
    if (closeCode !== null) {
      try { socket.close(closeCode); } catch { /* already closing */ }
    }
  }

  // Ends the channel once: error null means the page closed it. closeCode: what to close
  // the socket with, null when it is closed already. Pending calls reject with the error;
  // the close event carries it only when none did.
  #end(error, closeCode) {
    if (this.closed) return;
    this.#phase = Phase.CLOSED;
    this.#closeError = error;
    this.#clearTimers();
    this.#cancelKeepAlive = () => {};
    this.#detachSocket(closeCode);
    this.#session = null;
    const reason = error ?? new KartozError(ErrorCode.CLOSED, "the channel was closed");
    const pending = [...this.#waiters];
    for (const waiter of pending) waiter.settle(reason);
    // Whatever kartozweb reported last is no longer true.
    this.#setState(null, null);
    this.dispatchEvent(new ChannelCloseEvent(pending.length > 0 ? null : error, error));
  }
}

/** A session answer's result as an Outcome, or null when it is malformed. */
function outcomeOf(result) {
  if (result === null || typeof result !== "object") return null;
  const { finish_status: finishStatus, cause, cause_args: causeArgs, retry_enabled: retryEnabled } = result;
  if (finishStatus !== "SUCCESS" && finishStatus !== "FAILURE") return null;
  if (!Number.isInteger(cause) || typeof retryEnabled !== "boolean") return null;
  if (causeArgs !== null && !Array.isArray(causeArgs)) return null;
  const reason = result.reason ?? null;
  if (reason !== null && typeof reason !== "string") return null;
  const causeName = Cause[cause] ?? null;
  const causeText = causeName === null ? null : CauseText[causeName];
  const reasonText = reason !== null && Object.hasOwn(SessionReasonText, reason) ? SessionReasonText[reason] : null;
  return Object.freeze({
    ok: finishStatus === "SUCCESS",
    finishStatus,
    cause,
    causeName,
    causeText,
    causeArgs,
    retryEnabled,
    result: result.result ?? null,
    reason,
    reasonText,
    text: reasonText ?? causeText,
  });
}

/** The sentence to show a user for a session outcome's cause, or null for the SAM server's own. */
export function describeCause(cause) {
  const name = Cause[cause];
  return name === undefined ? null : CauseText[name];
}

export default KartozClient;
