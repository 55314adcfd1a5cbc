// Accepts kartozweb's session connections on a path prefix, each bound to the integrator's
// single-use reference (the rest of the path), and runs the integrator's handler on each.
import { EventEmitter } from "node:events";
import { createServer as createHttpServer, STATUS_CODES } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { WebSocketServer } from "ws";
import { ServerClosingError } from "./errors.js";
import { HELPER_STEP_LIMIT, Session, SUBPROTOCOL } from "./session.js";

/** The close notification's cause when the kit ends a session for a fault (cause_args names it). */
export const DEFAULT_FAULT_CAUSE = 1;
const REFERENCE = /^[A-Za-z0-9._~-]{1,512}$/;
const WEBSOCKET_KEY = /^[A-Za-z0-9+/]{22}==$/;

function positive(value, name, max = Infinity) {
  if (!Number.isInteger(value) || value < 1 || value > max) {
    throw new RangeError(`${name} must be an integer from 1 to ${max}, got ${value}`);
  }
  return value;
}

function offered(request) {
  return String(request.headers["sec-websocket-protocol"] ?? "").split(",").map((p) => p.trim());
}

function refuse(socket, status, reason) {
  const body = `${reason}\n`;
  if (!socket.writable) return void socket.destroy();
  // The client need not close its end: the socket goes once the answer is written.
  socket.end(`HTTP/1.1 ${status} ${STATUS_CODES[status]}\r\nConnection: close\r\n` +
    `Content-Type: text/plain; charset=utf-8\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
  () => socket.destroy());
}

export class SamServer extends EventEmitter {
  #handler;
  #authorize;
  #path;
  #limits;
  #authorizeTimeout;
  #trace;
  #wss;
  #sessions = new Map();     // reference -> Session, while it runs (and while it is being authorized)
  #runs = new Set();         // promises of running sessions
  #servers = [];             // [{server, listener, own}]
  #closing = false;

  /**
   * @param {object} options
   * @param {(session) => Promise<unknown>} options.handler the card logic, run once per session
   * @param {(reference, request) => unknown} options.authorize checks (and uses up) a reference; falsy refuses with 403
   */
  constructor({ handler, authorize, path = "/session/", stepTimeout = 9000, answerTimeout = 120000,
    authorizeTimeout = 10000, faultCause = DEFAULT_FAULT_CAUSE, maxAnswerBytes = 4 * 1024 * 1024, trace } = {}) {
    super();
    if (typeof handler !== "function") throw new TypeError("SamServer: handler must be a function");
    if (typeof authorize !== "function") {
      throw new TypeError("SamServer: authorize(reference, request) must be a function: bind each session to your own single-use reference");
    }
    if (typeof path !== "string" || !path.startsWith("/") || !path.endsWith("/")) {
      throw new TypeError(`SamServer: path must begin and end with "/", got ${path}`);
    }
    if (!Number.isSafeInteger(faultCause)) throw new TypeError("SamServer: faultCause must be an integer");
    this.#handler = handler;
    this.#authorize = authorize;
    this.#path = path;
    this.#trace = trace;
    this.#authorizeTimeout = positive(authorizeTimeout, "authorizeTimeout");
    this.#limits = {
      stepTimeout: positive(stepTimeout, "stepTimeout", HELPER_STEP_LIMIT),
      answerTimeout: positive(answerTimeout, "answerTimeout"),
      faultCause,
    };
    this.#wss = new WebSocketServer({
      noServer: true, clientTracking: false, perMessageDeflate: false,
      maxPayload: positive(maxAnswerBytes, "maxAnswerBytes"), handleProtocols: () => SUBPROTOCOL,
    });
  }

  /** Sessions running now. */
  get size() { return this.#runs.size; }

  /**
   * A server of its own: plain HTTP, or HTTPS with `tls` ({cert, key, ...} as for
   * https.createServer). Resolves with {port, address} once listening.
   */
  async listen({ port = 0, host = "127.0.0.1", tls } = {}) {
    const server = tls ? createHttpsServer(tls) : createHttpServer();
    server.on("request", (request, response) => {
      response.writeHead(request.url.startsWith(this.#path) ? 426 : 404, { "Content-Type": "text/plain; charset=utf-8" });
      response.end(request.url.startsWith(this.#path) ? "WebSocket upgrade required\n" : "not found\n");
    });
    this.#mount(server, true);
    await new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, host, () => { server.off("error", reject); resolve(); });
    });
    const address = server.address();
    return { port: address.port, address: address.address };
  }

  /**
   * Serves sessions on an existing http(s).Server (an Express app's `app.listen()` gives
   * one): upgrade requests under the path are taken; others are left to the server's other
   * upgrade listeners, or refused with 404 when there are none.
   */
  attach(server) {
    this.#mount(server, false);
    return this;
  }

  #mount(server, own) {
    const listener = (request, socket, head) => {
      if (!this.#underPath(request)) {
        if (server.listenerCount("upgrade") === 1) refuse(socket, 404, "not found");
        return;
      }
      this.handleUpgrade(request, socket, head);
    };
    server.on("upgrade", listener);
    this.#servers.push({ server, listener, own });
  }

  #underPath(request) {
    return typeof request.url === "string" && request.url.startsWith(this.#path);
  }

  /**
   * Takes one upgrade request (for servers that route upgrades themselves). Checks, in this
   * order: the path and reference (404), the subprotocol kartoz1.1 (400), a well-formed
   * upgrade (400), a session already running for the reference (409), authorize() (403).
   * A refused request never reaches authorize() when an earlier check fails, so it uses
   * up no reference. Resolves once the session is over, or the request was refused.
   */
  async handleUpgrade(request, socket, head) {
    socket.on("error", () => {});  // a client that goes away during the checks
    const refusal = (status, reason, reference) => {
      refuse(socket, status, reason);
      this.emit("refused", { status, reason, reference, request });
    };
    if (this.#closing) return refusal(503, "the SAM server is shutting down");
    const url = new URL(request.url ?? "/", "http://sam.invalid");
    const reference = url.pathname.startsWith(this.#path) ? url.pathname.slice(this.#path.length) : "";
    if (!REFERENCE.test(reference) || /^\.+$/.test(reference)) return refusal(404, "no such session");
    if (!offered(request).includes(SUBPROTOCOL)) {
      const given = String(request.headers["sec-websocket-protocol"] ?? "none").slice(0, 100);
      return refusal(400, `the WebSocket subprotocol ${SUBPROTOCOL} is required (offered: ${given})`, reference);
    }
    if (String(request.headers.upgrade ?? "").toLowerCase() !== "websocket" ||
        request.headers["sec-websocket-version"] !== "13" ||
        !WEBSOCKET_KEY.test(String(request.headers["sec-websocket-key"] ?? ""))) {
      return refusal(400, "not a WebSocket upgrade (version 13)", reference);
    }
    if (this.#sessions.has(reference)) return refusal(409, "a session for this reference is already running", reference);
    this.#sessions.set(reference, null);
    let context;
    try {
      context = await this.#authorized(reference, request);
    } catch (error) {
      this.#sessions.delete(reference);
      this.emit("refused", { status: 500, reason: "authorize() failed", reference, request, error });
      return refuse(socket, 500, "the SAM server could not check the session");
    }
    if (!context || socket.destroyed || this.#closing) {
      this.#sessions.delete(reference);
      if (!context) return refusal(403, "this session is not allowed", reference);
      return refusal(503, "the SAM server is shutting down", reference);
    }
    const run = this.#accept(request, socket, head, reference, context);
    this.#runs.add(run);
    try {
      await run;
    } finally {
      this.#runs.delete(run);
      this.#sessions.delete(reference);
    }
  }

  async #authorized(reference, request) {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`authorize() took longer than ${this.#authorizeTimeout} ms`)),
        this.#authorizeTimeout);
    });
    try {
      return await Promise.race([this.#authorize(reference, request), late]);
    } finally {
      clearTimeout(timer);
    }
  }

  async #accept(request, socket, head, reference, context) {
    const ws = await new Promise((resolve) => this.#wss.handleUpgrade(request, socket, head, resolve));
    const options = { reference, context, request, limits: this.#limits, trace: this.#trace };
    const { outcome, error } = await Session.run(ws, options, this.#handler,
      (session) => this.#sessions.set(reference, session));
    this.emit("sessionend", { reference, context, outcome, error });
  }

  /**
   * Stops taking sessions, ends the running ones with failure (cause_args
   * ["SERVER_SHUTDOWN"]; their handlers' signals abort) and closes the servers listen()
   * made. Resolves when every session's connection is over.
   */
  async close() {
    this.#closing = true;
    for (const session of this.#sessions.values()) session?.abort(new ServerClosingError("the SAM server is shutting down"));
    await Promise.allSettled([...this.#runs]);
    const own = [];
    for (const { server, listener, own: mine } of this.#servers) {
      server.off("upgrade", listener);
      if (mine) own.push(new Promise((resolve) => { server.close(() => resolve()); server.closeAllConnections?.(); }));
    }
    this.#servers = [];
    await Promise.all(own);
    this.#wss.close();
  }
}
