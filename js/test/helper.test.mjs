// kartoz.js with the real kartozweb (KARTOZWEB) on the other end of the real relay: a
// private PC/SC daemon with the demo's virtual card, the demo SAM server over TLS from a
// throwaway CA. Needs root (the daemon runs in namespaces of its own).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { ErrorCode, KartozClient } from "../kartoz.js";
import { PageSocket, startRelay } from "./support.mjs";

const ROOT = fileURLToPath(new URL("../..", import.meta.url));
const PYTHON = "/usr/bin/python3";   // the interpreter with Debian's python3-websockets
const CARD_PORT = 35963;             // inside the daemon's own network namespace
const isRoot = process.getuid?.() === 0;

/** A child process whose output is kept; ready() waits for a line matching pattern. */
class Child {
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

describe("with the real kartozweb", { skip: !isRoot && "needs root for the private PC/SC daemon" }, () => {
  const children = [];
  let dir, pcscSocket, relay, sam, untrustedSam, deadPort;

  const started = (child) => { children.push(child); return child; };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "kartoz-js-helper-"));
    const pcscd = started(new Child(join(ROOT, "demo/pcscd.sh"), [join(dir, "pcscd"), "Node Reader", String(CARD_PORT)]));
    pcscSocket = join(dir, "pcscd/run/pcscd.comm");
    // The daemon opens its socket once its reader is up; nothing to wait on but the file.
    while (!existsSync(pcscSocket)) {
      assert.equal(pcscd.process.exitCode, null, `pcscd ended:\n${pcscd.output}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const card = started(new Child("nsenter", [`--net=/proc/${pcscd.process.pid}/ns/net`, PYTHON,
      join(ROOT, "demo/virtual_card.py"), "--port", String(CARD_PORT)]));
    await card.waitFor(/^card: inserted/m);
    await run("sh", [join(ROOT, "tests/tools/make_ca.sh"), join(dir, "ca")]);
    const samServer = (name) => started(new Child(PYTHON, [join(ROOT, "demo/sam_server.py"),
      "--cert", join(dir, `ca/${name}.pem`), "--key", join(dir, `ca/${name}.key`), "--port", "0", "--sessions", "0"]));
    sam = samServer("server");
    untrustedSam = samServer("untrusted");
    const [samPort, untrustedPort] = await Promise.all([sam, untrustedSam].map(async (s) =>
      (await s.waitFor(/listening on wss:\/\/localhost:([0-9]+)\//))[1]));
    sam.url = `wss://localhost:${samPort}/session`;
    untrustedSam.url = `wss://localhost:${untrustedPort}/session`;
    deadPort = await closedPort();
    relay = await startRelay({
      samPrefixes: [samPort, untrustedPort, deadPort].map((port) => `wss://localhost:${port}/`),
    });
  });

  after(async () => {
    await relay?.stop();
    for (const child of children.reverse()) await child.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  /** Launches the build-tree kartozweb as a browser would, with its own config and data dirs. */
  function launcher(config) {
    const home = mkdtempSync(join(dir, "helper-"));
    mkdirSync(join(home, "config/kartozweb"), { recursive: true });
    writeFileSync(join(home, "config/kartozweb/config.json"), JSON.stringify(config));
    const env = { ...process.env, XDG_CONFIG_DIR: join(home, "config"), XDG_DATA_DIR: join(home, "data"),
      SSL_CERT_FILE: join(dir, "ca/ca.pem"), PCSCLITE_CSOCK_NAME: pcscSocket };
    for (const name of ["HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"]) delete env[name];
    const launched = {};
    launched.started = new Promise((resolve) => {
      launched.launch = (uri) => { launched.child = started(new Child(process.env.KARTOZWEB, [uri], { env })); resolve(launched.child); };
    });
    return launched;
  }

  const allowLoopback = { AllowedSchemes: ["ws", "wss"], AllowedHostDomains: ["localhost"] };

  test("sessions through the real helper: its causes by name, then SUCCESS; it exits when the page leaves", async () => {
    const helper = launcher(allowLoopback);
    const client = await KartozClient.connect({ relay: `ws://localhost:${relay.port}`, token: relay.token(),
      WebSocket: PageSocket, launch: helper.launch });
    assert.equal(client.helperVersion, "1.4.0");
    await client.ready();

    const cases = [
      [`wss://localhost:${deadPort}/session`, "FAILURE", 1011, "COULD_NOT_CONNECT"],
      [untrustedSam.url, "FAILURE", 1012, "SSL_PROBLEM"],
      [sam.url, "SUCCESS", 0, null],
    ];
    for (const [endpoint, status, cause, name] of cases) {
      const outcome = await client.runSession(endpoint);
      assert.equal(outcome.finishStatus, status, endpoint);
      assert.equal(outcome.cause, cause, endpoint);
      assert.equal(outcome.causeName, name, endpoint);
      if (name) assert.equal(outcome.causeArgs, null);
    }
    const last = await client.runSession(sam.url);
    assert.deepEqual(last.result, { reader: "Node Reader 00 00", data: "48656c6c6f2c206b6172746f7a776562" });

    client.close();
    assert.deepEqual(await helper.child.exited, { code: 0, signal: null });
  });

  test("a helper that refuses the relay's address looks like one that did not start", async () => {
    const helper = launcher({ AllowedSchemes: ["wss"], AllowedHostDomains: ["kartoz.example"] });
    const connecting = KartozClient.connect({ relay: `ws://localhost:${relay.port}`, token: relay.token(),
      WebSocket: PageSocket, launch: helper.launch, helperTimeout: 5000 });
    const { code } = await (await helper.started).exited;
    assert.notEqual(code, 0);
    const error = await connecting.then(() => assert.fail("connected"), (e) => e);
    assert.equal(error.code, ErrorCode.HELPER_NOT_STARTED);
  });
});
