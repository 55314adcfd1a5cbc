// Test support: the relay as a child process with its own configuration, channel tokens
// as the integrator's backend issues them, a scripted helper that speaks kartozweb's side
// of the page channel, and a page socket that sends the Origin a browser would.
import { spawn } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { WebSocket } from "ws";

export const ORIGIN = "http://localhost:8000";
export const ALLOWED_SAM = "wss://sam.test/session/";

/** A browser-like page socket: sends the page's Origin. */
export function pageSocketFor(origin) {
  return class PageSocket extends WebSocket {
    constructor(url, protocols) {
      super(url, protocols, { origin });
    }
  };
}
export const PageSocket = pageSocketFor(ORIGIN);

/** A channel token "ID.EXPIRY.MAC" as docs/relay.md's backend issues it. */
export function issueToken(secret, { id = randomBytes(16).toString("base64url"), lifetime = 120 } = {}) {
  const signed = `${id}.${Math.floor(Date.now() / 1000) + lifetime}`;
  return `${signed}.${createHmac("sha256", secret).update(signed).digest("base64url")}`;
}

/** Resolves with the first line of a stream that matches pattern. */
function lineMatching(stream, pattern, child, what) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const onData = (chunk) => {
      seen += chunk;
      const match = pattern.exec(seen);
      if (match) { stream.off("data", onData); child.off("exit", onExit); resolve(match); }
    };
    const onExit = (code) => reject(new Error(`${what} exited (${code}) before it was ready:\n${seen}`));
    stream.setEncoding("utf8");
    stream.on("data", onData);
    child.on("exit", onExit);
  });
}

/**
 * Starts the relay (the kartozweb-relay binary named by KARTOZWEB_RELAY; ctest sets it) on
 * a free loopback port, plain ws, with its own configuration and secret.
 * Returns {url, secret, token(), stop(signal)}; stop() waits for its exit. Its default,
 * SIGINT, stops the relay without the drain SIGTERM starts: a test that is over waits for
 * nothing.
 */
export async function startRelay({ pairTimeout = 30, origins = [ORIGIN], samPrefixes = [ALLOWED_SAM] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "kartoz-js-relay-"));
  const secret = randomBytes(36).toString("base64");
  writeFileSync(join(dir, "secrets"), secret + "\n", { mode: 0o600 });
  const config = {
    listen: { address: "127.0.0.1", port: 0 },
    metrics_listen: null,
    token_secrets_file: join(dir, "secrets"),
    allowed_origins: origins,
    sam_endpoints: { prefixes: samPrefixes },
    pair_timeout_seconds: pairTimeout,
  };
  writeFileSync(join(dir, "config.json"), JSON.stringify(config));
  const binary = process.env.KARTOZWEB_RELAY;
  if (!binary) throw new Error("set KARTOZWEB_RELAY to the kartozweb-relay binary (ctest does)");
  const child = spawn(binary, ["--config", join(dir, "config.json")], { stdio: ["ignore", "ignore", "pipe"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  let log = "";
  const [, port] = await lineMatching(child.stderr, /relay: listening on [^ ]*:([0-9]+) /, child, "the relay");
  child.stderr.on("data", (chunk) => { log += chunk; });
  return {
    url: `ws://127.0.0.1:${port}`,
    port: Number(port),
    secret,
    token: (options) => issueToken(secret, options),
    log: () => log,
    async stop(signal = "SIGINT") {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      const status = await exited;
      rmSync(dir, { recursive: true, force: true });
      return status;
    },
  };
}

/** Resolves with the next message of a ws socket that satisfies wanted (parsed JSON). */
export function nextMessage(ws, wanted = () => true) {
  return new Promise((resolve, reject) => {
    const onMessage = (data) => {
      const message = JSON.parse(data.toString());
      if (wanted(message)) { cleanup(); resolve(message); }
    };
    const onClose = (code) => { cleanup(); reject(new Error(`socket closed (${code}) while waiting`)); };
    const cleanup = () => { ws.off("message", onMessage); ws.off("close", onClose); };
    ws.on("message", onMessage);
    ws.on("close", onClose);
  });
}

/**
 * kartozweb's side of the channel, scripted: connects to the helper URL of a kartoz: URI,
 * says VERSION, reports `states` once CONNECTED and answers SAMSERVER_ENDPOINT with
 * answer(request) (an object sent verbatim, a string sent raw, or null for no answer).
 * `received` collects every message from the page; `closed` resolves with the close code.
 */
export class FakeHelper {
  constructor({ version = "1.4.0", states = ["NO_CARD", "READY"], answer = successAnswer, idleLimit = 0 } = {}) {
    this.version = version;
    this.idleLimit = idleLimit;
    this.states = states;
    this.answer = answer;
    this.received = [];
    this.uris = [];
    this.launch = (uri) => this.#connect(uri);
    this.connected = new Promise((resolve) => { this.#onConnected = resolve; });
  }

  #onConnected;

  #connect(uri) {
    this.uris.push(uri);
    const ws = new WebSocket(uri.slice("kartoz:".length));
    this.ws = ws;
    this.closed = new Promise((resolve) => ws.on("close", (code) => resolve(code)));
    ws.on("open", () => {
      ws.send(JSON.stringify({ id: null, method: "VERSION", params: { version: this.version } }));
      this.#onConnected(ws);
    });
    ws.on("error", () => {});
    // As kartozweb: a relay that sent no message for idleLimit ms is gone (pings do not count).
    let idle = null;
    const rearm = () => {
      clearTimeout(idle);
      if (this.idleLimit > 0) idle = setTimeout(() => { this.gaveUp = true; ws.close(1000); }, this.idleLimit);
    };
    ws.on("open", rearm);
    ws.on("close", () => clearTimeout(idle));
    ws.on("message", (data) => {
      rearm();
      const message = JSON.parse(data.toString());
      this.received.push(message);
      if (message.method === "STATE" && message.params.state === "CONNECTED") {
        for (const state of this.states) this.send({ id: null, method: "STATE", params: { state } });
      } else if (message.method === "SAMSERVER_ENDPOINT") {
        const reply = this.answer(message);
        if (reply !== null) ws.send(typeof reply === "string" ? reply : JSON.stringify(reply));
      }
    });
  }

  send(message) {
    this.ws.send(JSON.stringify(message));
  }
}

export function successAnswer(request) {
  return {
    id: request.id,
    result: { finish_status: "SUCCESS", cause: 0, cause_args: [], retry_enabled: false, result: { balance: 12 } },
  };
}

export function failureAnswer(cause, { causeArgs = null, retry = false } = {}) {
  return (request) => ({
    id: request.id,
    result: { finish_status: "FAILURE", cause, cause_args: causeArgs, retry_enabled: retry, result: null },
  });
}

/**
 * A relay that refuses every page the way kartozweb-relay's contract says it refuses a
 * genuine page: `close` {code, reason} completes the upgrade (selecting kartoz-relay.1)
 * and closes at once; `status` answers the upgrade with that HTTP status instead. GET
 * /healthz answers `health` (default 200). No helper is ever paired: `helperArrived`
 * tells whether one tried. Returns {url, stop()}.
 */
export async function startRefusingRelay({ close = null, status = 401, health = 200 } = {}) {
  const { createServer } = await import("node:http");
  const { WebSocketServer } = await import("ws");
  const wss = new WebSocketServer({ noServer: true, handleProtocols: () => "kartoz-relay.1" });
  const relay = { helperArrived: false, pagesSeen: 0 };
  const server = createServer((request, response) => {
    response.writeHead(request.url === "/healthz" ? health : 404,
      { "Content-Type": "text/plain", "Access-Control-Allow-Origin": "*" });
    response.end(request.url === "/healthz" ? "ok\n" : "not found\n");
  });
  server.on("upgrade", (request, socket, head) => {
    if (request.url.endsWith("/helper")) relay.helperArrived = true;
    relay.pagesSeen += 1;
    if (close === null) {
      socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nrefused\n`);
      return;
    }
    wss.handleUpgrade(request, socket, head, (ws) => ws.close(close.code, close.reason));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  relay.url = `ws://127.0.0.1:${server.address().port}`;
  relay.stop = async () => {
    for (const client of wss.clients) client.terminate();
    await new Promise((resolve) => server.close(resolve));
  };
  return relay;
}
