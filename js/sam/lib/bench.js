// The test bench: the real kartozweb with a private PC/SC daemon and a virtual card, the
// real relay, and a page played by kartoz.js in Node, all on loopback, so a SAM server's
// handler runs whole sessions without a browser or a card. It drives the pieces of a
// kartozweb source tree that has been built (the demo's daemon and card scripts, the test
// CA script, the kartozweb and kartozweb-relay binaries). Needs root: the daemon runs in
// mount and network namespaces of its own.
import { spawn } from "node:child_process";
import { randomBytes, createHmac } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { WebSocket } from "ws";
import { SamServer } from "./server.js";

const PYTHON = "/usr/bin/python3";   // the interpreter with Debian's python3-websockets
const CARD_PORT = 35963;             // inside the daemon's own network namespace: clashes with nothing
const ORIGIN = "http://localhost:8000";
const STARTUP_LIMIT = 15000;         // ms for each piece to come up

export class BenchError extends Error {
  constructor(message) { super(message); this.name = "BenchError"; }
}

/** A child process whose output is kept; waitFor() resolves on a line matching a pattern. */
export class Child {
  #waiting = [];

  constructor(command, args, options = {}) {
    this.output = "";
    this.process = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
    this.pid = this.process.pid;
    for (const stream of [this.process.stdout, this.process.stderr]) {
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => { this.output += chunk; this.#check(); });
    }
    this.exited = new Promise((done) => {
      this.process.on("error", (error) => { this.output += `${error.message}\n`; done({ code: null, signal: null, error }); });
      this.process.on("close", (code, signal) => done({ code, signal }));
    });
    this.exited.then(() => { this.ended = true; this.#check(); });
  }

  #check() {
    for (const w of [...this.#waiting]) {
      const match = w.pattern.exec(this.output);
      if (!match && !this.ended) continue;
      this.#waiting.splice(this.#waiting.indexOf(w), 1);
      clearTimeout(w.timer);
      if (match) w.resolve(match);
      else w.reject(new BenchError(`${this.process.spawnfile} ended before it printed ${w.pattern}:\n${this.output}`));
    }
  }

  waitFor(pattern, limit = STARTUP_LIMIT) {
    return new Promise((resolve, reject) => {
      const w = { pattern, resolve, reject };
      w.timer = setTimeout(() => {
        this.#waiting.splice(this.#waiting.indexOf(w), 1);
        reject(new BenchError(`${this.process.spawnfile} did not print ${pattern} within ${limit} ms:\n${this.output}`));
      }, limit);
      this.#waiting.push(w);
      this.#check();
    });
  }

  /** SIGTERM (SIGKILL after 5 s) to this child's PID, then its exit. */
  async stop(signal = "SIGTERM") {
    if (!this.ended) this.process.kill(signal);
    const timer = setTimeout(() => { if (!this.ended) this.process.kill("SIGKILL"); }, 5000);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }
}

function run(command, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: "ignore" });
    child.on("error", reject);
    child.on("close", (code) => (code === 0 ? resolve() : reject(new BenchError(`${command} ${args.join(" ")} exited ${code}`))));
  });
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A browser-like page socket for kartoz.js: it sends the page's Origin. */
class PageSocket extends WebSocket {
  constructor(url, protocols) { super(url, protocols, { origin: ORIGIN }); }
}

/** The repository root this file sits in (js/sam/lib/), or KARTOZWEB_ROOT. */
export function defaultRoot() {
  return process.env.KARTOZWEB_ROOT ?? fileURLToPath(new URL("../../..", import.meta.url));
}

/**
 * Starts the daemon, the card, the CA and the relay. Options: `root` (the kartozweb source
 * tree), `kartozweb` and `relay` (the binaries; default $KARTOZWEB, $KARTOZWEB_RELAY, else
 * ROOT/build/...), `card` (a card table object or file for demo/virtual_card.py; default
 * the demo card), `reader` (the reader's name).
 */
export async function startBench(options = {}) {
  const bench = new Bench(options);
  try {
    await bench.start();
  } catch (error) {
    await bench.stop();
    throw error;
  }
  return bench;
}

export class Bench {
  #children = [];
  #card = null;
  #relay = null;
  #secret = randomBytes(36).toString("base64");

  constructor({ root = defaultRoot(), kartozweb, relay, card, reader = "Bench Reader" } = {}) {
    this.root = resolve(root);
    this.kartozweb = kartozweb ?? process.env.KARTOZWEB ?? join(this.root, "build/kartozweb");
    this.relayBinary = relay ?? process.env.KARTOZWEB_RELAY ?? join(this.root, "build/kartozweb-relay");
    this.cardTable = card;
    this.reader = reader;
    /** The reader's name as kartozweb reports it. */
    this.readerName = `${reader} 00 00`;
    this.dir = null;
  }

  #started(child) {
    this.#children.push(child);
    return child;
  }

  async start() {
    if (process.getuid?.() !== 0) {
      throw new BenchError("the bench needs root: its private PC/SC daemon runs in mount and network namespaces of its own");
    }
    for (const [what, file] of [["kartozweb", this.kartozweb], ["kartozweb-relay", this.relayBinary],
      ["the demo's daemon script", join(this.root, "demo/pcscd.sh")]]) {
      if (!existsSync(file)) throw new BenchError(`${what} not found at ${file} (build the kartozweb tree, or set KARTOZWEB_ROOT, KARTOZWEB, KARTOZWEB_RELAY)`);
    }
    this.dir = mkdtempSync(join(tmpdir(), "kartoz-sam-bench-"));
    await this.#startDaemon();
    await this.insertCard(this.cardTable);
    await run("sh", [join(this.root, "tests/tools/make_ca.sh"), join(this.dir, "ca")]);
    await this.#startRelay();
  }

  async #startDaemon() {
    const pcscd = this.#started(new Child(join(this.root, "demo/pcscd.sh"), [join(this.dir, "pcscd"), this.reader, String(CARD_PORT)]));
    this.pcscd = pcscd;
    // An ordinary path (demo/pcscd.sh binds it): a confined kartozweb may not follow
    // /proc/PID/root into another process.
    this.pcscSocket = join(this.dir, "pcscd/run/pcscd.comm");
    // The daemon opens its socket once its reader is up; there is nothing else to wait on.
    const deadline = Date.now() + STARTUP_LIMIT;
    while (!existsSync(this.pcscSocket)) {
      if (pcscd.ended) throw new BenchError(`pcscd ended:\n${pcscd.output}`);
      if (Date.now() > deadline) throw new BenchError(`pcscd did not open its socket:\n${pcscd.output}`);
      await delay(50);
    }
  }

  /**
   * Puts a card in the reader (a table object or file; default the demo card), replacing
   * any. After a card was pulled out mid-command the reader driver does not take a new card
   * reliably, so the daemon is started afresh first.
   */
  async insertCard(table) {
    const pulled = /^card: pulled out/m.test(this.cardLog);
    await this.removeCard();
    if (pulled) {
      await this.pcscd.stop();
      this.#children.splice(this.#children.indexOf(this.pcscd), 1);
      await this.#startDaemon();
    }
    const args = [`--net=/proc/${this.pcscd.pid}/ns/net`, PYTHON, join(this.root, "demo/virtual_card.py"), "--port", String(CARD_PORT)];
    if (table !== undefined) {
      let file = table;
      if (typeof table !== "string") {
        file = join(this.dir, `card-${randomBytes(4).toString("hex")}.json`);
        writeFileSync(file, JSON.stringify(table));
      }
      args.push("--table", file);
    }
    this.#card = this.#started(new Child("nsenter", args));
    // Connected is not yet taken: the reader driver may still hold the connection of a card
    // pulled out before; it asks a new card for its ATR once it has taken it.
    await this.#card.waitFor(/^card: the reader took it/m);
  }

  /** Takes the card out of the reader. */
  async removeCard() {
    if (!this.#card) return;
    await this.#card.stop();
    this.#card = null;
  }

  /** What the card saw (its output): "card: > command" and "card: < response" lines. */
  get cardLog() { return this.#card?.output ?? ""; }

  /** Resolves when the card has been sent a command matching pattern (hex, lower case). */
  cardReceived(pattern) { return this.#card.waitFor(pattern, 60000); }

  async #startRelay() {
    const dir = join(this.dir, "relay");
    mkdirSync(dir);
    writeFileSync(join(dir, "secrets"), `${this.#secret}\n`, { mode: 0o600 });
    writeFileSync(join(dir, "config.json"), JSON.stringify({
      // No metrics listener: a fixed port would keep two benches from running side by side.
      listen: { address: "127.0.0.1", port: 0 }, metrics_listen: null, token_secrets_file: join(dir, "secrets"),
      allowed_origins: [ORIGIN], sam_endpoints: { hosts: ["localhost"] }, pair_timeout_seconds: 30,
    }));
    this.#relay = this.#started(new Child(this.relayBinary, ["--config", join(dir, "config.json")]));
    const [, port] = await this.#relay.waitFor(/relay: listening on [^ ]*:([0-9]+) /);
    this.relayUrl = `ws://localhost:${port}`;
  }

  #token() {
    const signed = `${randomBytes(16).toString("base64url")}.${Math.floor(Date.now() / 1000) + 120}`;
    return `${signed}.${createHmac("sha256", this.#secret).update(signed).digest("base64url")}`;
  }

  #launcher() {
    const home = mkdtempSync(join(this.dir, "helper-"));
    mkdirSync(join(home, "config/kartozweb"), { recursive: true });
    writeFileSync(join(home, "config/kartozweb/config.json"),
      JSON.stringify({ AllowedSchemes: ["ws", "wss"], AllowedHostDomains: ["localhost"] }));
    const env = { ...process.env, XDG_CONFIG_DIR: join(home, "config"), XDG_DATA_DIR: join(home, "data"),
      SSL_CERT_FILE: join(this.dir, "ca/ca.pem"), PCSCLITE_CSOCK_NAME: this.pcscSocket };
    // The machine's proxy settings must not send loopback traffic elsewhere.
    for (const name of ["HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"]) delete env[name];
    const launched = { log: () => { try { return readFileSync(join(home, "data/kartozweb/log.txt"), "utf8"); } catch { return ""; } } };
    launched.launch = (uri) => { launched.child = this.#started(new Child(this.kartozweb, [uri], { env })); this.helper = launched.child; };
    return launched;
  }

  /**
   * Runs one whole session: a SAM server of the kit with `handler` (and `samOptions` for
   * SamServer, e.g. stepTimeout, trace) on a fresh single-use reference, a page that
   * launches kartozweb, waits for the reader state `readerState` ("READY" by default, or
   * "NO_CARD", or null for none) and runs the session. Resolves with {outcome (the page's,
   * or null), pageError, sessionEnd ({outcome, error} from the kit, or null when no session
   * reached it), refusals, helperExit, helperLog, reference}.
   */
  async run(handler, { samOptions = {}, readerState = "READY", timeout = 90000 } = {}) {
    const { KartozClient } = await import(pathToFileURL(join(this.root, "js/kartoz.js")).href);
    const reference = randomBytes(16).toString("base64url");
    let unused = true;
    const sam = new SamServer({
      ...samOptions, handler,
      authorize: (given) => { const ok = unused && given === reference; if (ok) unused = false; return ok; },
    });
    const refusals = [];
    sam.on("refused", ({ status, reason }) => refusals.push({ status, reason }));
    const sessionEnd = new Promise((resolve) => sam.on("sessionend", resolve));
    const { port } = await sam.listen({ tls: {
      cert: readFileSync(join(this.dir, "ca/server.pem")), key: readFileSync(join(this.dir, "ca/server.key")) } });
    const endpoint = `wss://localhost:${port}/session/${reference}`;
    const helper = this.#launcher();
    const report = { outcome: null, pageError: null, sessionEnd: null, refusals, helperExit: null, helperLog: "", reference, endpoint };
    let client = null;
    try {
      client = await KartozClient.connect({ relay: this.relayUrl, token: this.#token(), WebSocket: PageSocket, launch: helper.launch });
      if (readerState) await stateReached(client, readerState, timeout);
      report.outcome = await client.runSession(endpoint, { timeout });
    } catch (error) {
      report.pageError = error;
    } finally {
      client?.close();
      if (helper.child) {
        const stop = setTimeout(() => void helper.child.stop(), 15000);
        report.helperExit = await helper.child.exited;
        clearTimeout(stop);
      }
      report.helperLog = helper.log();
      // Closing waits for every session's connection; one that reached the kit has ended by then.
      await sam.close();
      report.sessionEnd = await Promise.race([sessionEnd, Promise.resolve(null)]);
    }
    return report;
  }

  /** Stops everything the bench started, by PID, last first, and removes its files. */
  async stop() {
    for (const child of this.#children.reverse()) await child.stop();
    this.#children = [];
    this.#card = null;
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
    this.dir = null;
  }
}

function stateReached(client, state, timeout) {
  if (client.readerState === state) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { client.removeEventListener("statechange", onState); reject(new BenchError(`the reader state did not become ${state} within ${timeout} ms (it is ${client.readerState})`)); }, timeout);
    const onState = (event) => {
      if (event.state !== state) return;
      clearTimeout(timer);
      client.removeEventListener("statechange", onState);
      resolve();
    };
    client.addEventListener("statechange", onState);
  });
}
