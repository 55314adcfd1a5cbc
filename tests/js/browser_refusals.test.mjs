// What a real browser makes of the relay's refusals: Chromium (headless) runs the example
// site's page against a relay stand-in that refuses the page exactly as the relay's contract
// says (upgrade completed, then a close code with its reason; or HTTP 503 with /healthz
// 503). The page must name each refusal and never launch kartozweb.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { startRefusingRelay } from "../../js/test/support.mjs";

const ROOT = fileURLToPath(new URL("../..", import.meta.url));

/** Starts a process; lines() resolves with its output once a line matches pattern. */
function start(command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const waiting = [];
  const check = () => {
    for (const w of [...waiting]) {
      const match = w.pattern.exec(output);
      if (match) { waiting.splice(waiting.indexOf(w), 1); w.resolve(match); }
    }
  };
  child.stdout.setEncoding("utf8").on("data", (chunk) => { output += chunk; check(); });
  child.stderr.setEncoding("utf8").on("data", () => {});
  const exited = new Promise((resolve) => child.on("exit", resolve));
  return {
    output: () => output,
    waitFor: (pattern) => new Promise((resolve) => { waiting.push({ pattern, resolve }); check(); }),
    stop: async () => { if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM"); await exited; },
  };
}

const cases = [
  ["4401", { close: { code: 4401, reason: "token expired" } }, "TOKEN_EXPIRED"],
  ["4403", { close: { code: 4403, reason: "origin not allowed" } }, "ORIGIN_NOT_ALLOWED"],
  ["4409", { close: { code: 4409, reason: "channel already used" } }, "CHANNEL_USED"],
  ["HTTP 503, /healthz 503", { status: 503, health: 503 }, "RELAY_BUSY"],
  ["HTTP 401, /healthz 200", { status: 401 }, "RELAY_REFUSED"],
];

test("Chromium names each refusal of the page by the relay", async () => {
  const dir = mkdtempSync(join(tmpdir(), "kartoz-browser-refusals-"));
  writeFileSync(join(dir, "secrets"), "a-secret-only-this-test-uses-0123456789\n", { mode: 0o600 });
  try {
    for (const [what, behaviour, code] of cases) {
      const relay = await startRefusingRelay(behaviour);
      const site = start(process.execPath, [join(ROOT, "examples/site/server.mjs"), "--port", "0",
        "--relay", relay.url.replace("127.0.0.1", "localhost"), "--secrets", join(dir, "secrets"),
        "--sam", "wss://localhost:9/session/"]);
      let browser;
      try {
        const [, origin] = await site.waitFor(/^example site: listening on (http:\/\/localhost:[0-9]+)\/$/m);
        browser = start("chromium", ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
          `--user-data-dir=${join(dir, `profile-${code}`)}`, `${origin}/#auto`]);
        const [line] = await site.waitFor(/^page: problem .*$/m);
        assert.match(line, new RegExp(`^page: problem \\[${code}\\]: `), what);
        assert.doesNotMatch(site.output(), /Starting kartozweb/, `${what}: kartozweb must not be launched`);
        assert.equal(relay.helperArrived, false);
      } finally {
        await browser?.stop();
        await site.stop();
        await relay.stop();
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
