#!/usr/bin/env node
// kartoz-sam-bench: runs a SAM server's handler through whole sessions with the real
// kartozweb, a private PC/SC daemon with a virtual card and the real relay, on loopback,
// without a browser or a card. Needs root (the daemon's namespaces) and a built kartozweb
// source tree.
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { parseArgs } from "node:util";
import { startBench } from "../lib/bench.js";

const USAGE = `usage: kartoz-sam-bench [options] HANDLER_MODULE

Runs the handler that HANDLER_MODULE exports (default export, or "handler") through whole
sessions and exits 0 when each ended as expected. The module may also export "card" (a card
table for demo/virtual_card.py, or a path to one, relative to the module) and "samOptions"
(options for SamServer, e.g. {stepTimeout: 5000}).

  --expect success|failure   the outcome each session must have (default success)
  --runs N                   sessions to run (default 1)
  --card FILE                the card table (replaces the module's "card")
  --no-card                  run with the reader empty (the handler meets error 102)
  --root DIR                 the kartozweb source tree (default: the one holding this file)
  --build DIR                where kartozweb and kartozweb-relay were built (default ROOT/build)
  --quiet                    print only the outcome lines

Environment: KARTOZWEB_ROOT, KARTOZWEB, KARTOZWEB_RELAY name the tree and the binaries too.
Needs root: the private PC/SC daemon runs in mount and network namespaces of its own.`;

function usage(message) {
  if (message) console.error(`kartoz-sam-bench: ${message}`);
  console.error(USAGE);
  process.exit(2);
}

let parsed;
try {
  parsed = parseArgs({
    allowPositionals: true,
    options: {
      expect: { type: "string", default: "success" }, runs: { type: "string", default: "1" },
      card: { type: "string" }, "no-card": { type: "boolean", default: false },
      root: { type: "string" }, build: { type: "string" }, quiet: { type: "boolean", default: false },
      help: { type: "boolean", short: "h", default: false },
    },
  });
} catch (error) {
  usage(error.message);
}
const { values: args, positionals } = parsed;
if (args.help) usage();
if (positionals.length !== 1) usage("name one handler module");
if (!["success", "failure"].includes(args.expect)) usage("--expect is success or failure");
const runs = Number(args.runs);
if (!Number.isInteger(runs) || runs < 1) usage("--runs must be a positive integer");

const modulePath = resolve(positionals[0]);
if (!existsSync(modulePath)) usage(`no such file: ${modulePath}`);
const module = await import(pathToFileURL(modulePath).href);
const handler = module.default ?? module.handler;
if (typeof handler !== "function") usage(`${modulePath} exports no handler (a default export or "handler")`);
let card = args.card ? resolve(args.card) : module.card;
if (typeof card === "string" && !args.card) card = resolve(dirname(modulePath), card);

const say = (line) => console.log(line);
const trace = args.quiet ? undefined : (direction, text) => say(`  sam ${direction} kartozweb: ${text}`);
const build = args.build ? resolve(args.build) : undefined;
const bench = await startBench({
  root: args.root, card, kartozweb: build && `${build}/kartozweb`, relay: build && `${build}/kartozweb-relay`,
}).catch((error) => { console.error(`kartoz-sam-bench: ${error.message}`); process.exit(1); });

let interrupted = false;
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => { interrupted = true; void bench.stop().then(() => process.exit(130)); });
}

let failures = 0;
try {
  if (args["no-card"]) await bench.removeCard();
  for (let i = 1; i <= runs && !interrupted; i++) {
    say(`== session ${i} of ${runs}`);
    const report = await bench.run(handler, {
      samOptions: { ...module.samOptions, trace }, readerState: args["no-card"] ? "NO_CARD" : "READY",
    });
    const got = report.outcome?.finishStatus?.toLowerCase() ?? "none";
    for (const refusal of report.refusals) say(`  the kit refused a connection: ${refusal.status} ${refusal.reason}`);
    if (report.sessionEnd?.error) say(`  the handler's error: ${report.sessionEnd.error.stack ?? report.sessionEnd.error}`);
    if (report.pageError) say(`  the page's error: ${report.pageError.code ?? ""} ${report.pageError.message}`);
    if (report.outcome) {
      // "reason" only where kartozweb says which part failed a session (newer page libraries).
      const { finishStatus, cause, causeName, causeArgs, retryEnabled, result, reason } = report.outcome;
      say(`  the page's outcome: ${JSON.stringify({ finishStatus, cause, causeName, causeArgs, retryEnabled, result, reason })}`);
    }
    const ok = got === args.expect && report.helperExit?.code === 0;
    if (!ok) {
      failures += 1;
      say(`  kartozweb exited with ${JSON.stringify(report.helperExit)}; its log:`);
      say(report.helperLog.replace(/^/gm, "    "));
    }
    say(`${ok ? "PASS" : "FAIL"} session ${i}: ${got} (expected ${args.expect})`);
  }
} finally {
  await bench.stop();
}
process.exit(failures ? 1 : 0);
