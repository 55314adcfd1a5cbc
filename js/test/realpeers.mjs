// The real peers around kartoz.js for the tests that need them: a private PC/SC daemon with
// the demo's virtual card, the demo SAM server over TLS from a throwaway CA, the real relay,
// and the build-tree kartozweb (KARTOZWEB) launched as a browser would. Needs root (the
// daemon runs in namespaces of its own).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startRelay } from "./support.mjs";

const ROOT = fileURLToPath(new URL("../..", import.meta.url));
const PYTHON = "/usr/bin/python3";   // the interpreter with Debian's python3-websockets
const CARD_PORT = 35963;             // inside the daemon's own network namespace

export const isRoot = process.getuid?.() === 0;

/** A child process whose output is kept; waitFor() waits for a line matching pattern. */
export class Child {
  constructor(command, args, options = {}) {
    this.output = "";
    this.process = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
    for (const stream of [this.process.stdout, this.process.stderr]) {
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => { this.output += chunk; this.#check(); });
    }
    this.exited = new Promise((resolve) => this.process.on("exit", (code, signal) => resolve({ code, signal })));
    this.process.on("exit", () => this.#check());
  }

  #waiting = [];

  #check() {
    for (const w of [...this.#waiting]) {
      const match = w.pattern.exec(this.output);
      if (match) { this.#waiting.splice(this.#waiting.indexOf(w), 1); w.resolve(match); }
      else if (this.process.exitCode !== null || this.process.signalCode !== null) {
        this.#waiting.splice(this.#waiting.indexOf(w), 1);
        w.reject(new Error(`${this.process.spawnfile} ended before ${w.pattern}:\n${this.output}`));
      }
    }
  }

  waitFor(pattern) {
    return new Promise((resolve, reject) => { this.#waiting.push({ pattern, resolve, reject }); this.#check(); });
  }

  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) this.process.kill("SIGTERM");
    return this.exited;
  }
}

function run(command, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: "ignore" });
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${command} exited ${code}`))));
  });
}

async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/**
 * Starts everything; `stop()` ends what it started, newest first. `startPcscd(name)` gives
 * another private daemon with a card ({socket, pcscd, card}); `launcher(config, env)` a
 * launch function for the page that starts the build-tree kartozweb with its own config and
 * data directories (`launched.child`, `launched.log()`).
 */
export async function startPeers() {
  const children = [];
  const started = (child) => { children.push(child); return child; };
  const dir = mkdtempSync(join(tmpdir(), "kartoz-js-helper-"));
  const peers = { dir };
  peers.stop = async () => {
    await peers.relay?.stop();
    for (const child of children.reverse()) await child.stop();
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    peers.startPcscd = async (name) => {
      const pcscd = started(new Child(join(ROOT, "demo/pcscd.sh"), [join(dir, `pcscd-${name}`), name, String(CARD_PORT)]));
      // An ordinary path (demo/pcscd.sh binds it): a confined kartozweb may not follow
      // /proc/PID/root into another process.
      const socket = join(dir, `pcscd-${name}/run/pcscd.comm`);
      // The daemon opens its socket once its reader is up; nothing to wait on but the file.
      while (!existsSync(socket)) {
        assert.equal(pcscd.process.exitCode, null, `pcscd ended:\n${pcscd.output}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      const card = started(new Child("nsenter", [`--net=/proc/${pcscd.process.pid}/ns/net`, PYTHON,
        join(ROOT, "demo/virtual_card.py"), "--port", String(CARD_PORT)]));
      await card.waitFor(/^card: inserted/m);
      return { socket, pcscd, card };
    };
    peers.pcscSocket = (await peers.startPcscd("Node Reader")).socket;
    await run("sh", [join(ROOT, "tests/tools/make_ca.sh"), join(dir, "ca")]);
    const samServer = (name) => started(new Child(PYTHON, [join(ROOT, "demo/sam_server.py"),
      "--cert", join(dir, `ca/${name}.pem`), "--key", join(dir, `ca/${name}.key`), "--port", "0", "--sessions", "0"]));
    const sam = samServer("server");
    const untrustedSam = samServer("untrusted");
    const [samPort, untrustedPort] = await Promise.all([sam, untrustedSam].map(async (s) =>
      (await s.waitFor(/listening on wss:\/\/localhost:([0-9]+)\//))[1]));
    sam.url = `wss://localhost:${samPort}/session`;
    // The same server by an address kartozweb's allow-list (localhost) does not cover.
    sam.byAddress = `wss://127.0.0.1:${samPort}/session`;
    untrustedSam.url = `wss://localhost:${untrustedPort}/session`;
    Object.assign(peers, { sam, untrustedSam, deadPort: await closedPort() });
    peers.relay = await startRelay({
      samPrefixes: [samPort, untrustedPort, peers.deadPort].map((port) => `wss://localhost:${port}/`)
        .concat([`wss://127.0.0.1:${samPort}/`]),
    });
  } catch (error) {
    await peers.stop();
    throw error;
  }

  peers.launcher = (config, extraEnv = {}) => {
    const home = mkdtempSync(join(dir, "helper-"));
    mkdirSync(join(home, "config/kartozweb"), { recursive: true });
    writeFileSync(join(home, "config/kartozweb/config.json"), JSON.stringify(config));
    const env = { ...process.env, XDG_CONFIG_DIR: join(home, "config"), XDG_DATA_DIR: join(home, "data"),
      SSL_CERT_FILE: join(dir, "ca/ca.pem"), PCSCLITE_CSOCK_NAME: peers.pcscSocket, ...extraEnv };
    for (const name of ["HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"]) delete env[name];
    const launched = {};
    launched.log = () => { try { return readFileSync(join(home, "data/kartozweb/log.txt"), "utf8"); } catch { return ""; } };
    launched.started = new Promise((resolve) => {
      launched.launch = (uri) => { launched.child = started(new Child(process.env.KARTOZWEB, [uri], { env })); resolve(launched.child); };
    });
    return launched;
  };
  return peers;
}

export const allowLoopback = { AllowedSchemes: ["ws", "wss"], AllowedHostDomains: ["localhost"] };
