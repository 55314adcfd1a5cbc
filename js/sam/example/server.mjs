#!/usr/bin/env node
// The demo's SAM server: the kit serving demo-handler.mjs over TLS, each session bound to a
// single-use reference that the site's backend signed.
//
//   node server.mjs --cert server.pem --key server.key --secrets sam-secrets [--port 0] [--sessions 1]
//
// A reference is "<nonce>.<expiry>.<mac>": the mac an HMAC-SHA256 (base64url, no padding)
// of "<nonce>.<expiry>" with the first line of the secrets file, the expiry in Unix
// seconds. It is good once, until it expires. Prints "sam server: listening on
// wss://localhost:PORT/" when it is ready, every message of each session (PIN-class
// commands redacted) and the card exchange; serves --sessions sessions (0: no limit) and
// exits with status 0 when every one of them ended with success.
import { createHmac, timingSafeEqual } from "node:crypto";
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";
import { SamServer } from "../index.js";   // "kartoz-sam" in your own server
import { demoSession } from "./demo-handler.mjs";

const { values: args } = parseArgs({
  options: {
    cert: { type: "string" }, key: { type: "string" }, secrets: { type: "string" },
    host: { type: "string", default: "127.0.0.1" }, port: { type: "string", default: "0" },
    sessions: { type: "string", default: "1" },
  },
});
for (const name of ["cert", "key", "secrets"]) {
  if (!args[name]) {
    console.error(`sam server: --${name} is required (see the comment at the top of ${process.argv[1]})`);
    process.exit(2);
  }
}
const secret = readFileSync(args.secrets, "utf8").split("\n").map((l) => l.trim()).find((l) => l && !l.startsWith("#"));
if (!secret) {
  console.error(`sam server: no secret in ${args.secrets}`);
  process.exit(2);
}

const used = new Map();   // nonce -> expiry, for references already used; dropped once expired

/** The reference's nonce when its MAC is good, it has not expired and it was never used; else null. */
function checkReference(reference) {
  const [nonce, expiry, mac, ...rest] = reference.split(".");
  if (rest.length || !nonce || !/^[0-9]{1,12}$/.test(expiry ?? "") || !mac) return null;
  const expected = createHmac("sha256", secret).update(`${nonce}.${expiry}`).digest();
  const given = Buffer.from(mac, "base64url");
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) return null;
  const now = Math.floor(Date.now() / 1000);
  for (const [n, e] of used) if (e < now) used.delete(n);
  if (Number(expiry) < now || used.has(nonce)) return null;
  used.set(nonce, Number(expiry));
  return nonce;
}

const say = (line) => console.log(line);
const sessions = Number(args.sessions);
const outcomes = [];
const sam = new SamServer({
  authorize: (reference) => checkReference(reference) && { reference },
  handler: (session) => demoSession(session, { log: say }),
  trace: (direction, text) => say(`server ${direction === "->" ? "->" : "<-"} program: ${text}`),
});
sam.on("refused", ({ status, reason }) => say(`sam server: refused a connection: ${status} ${reason}`));
sam.on("sessionend", ({ outcome, error }) => {
  outcomes.push(outcome);
  say(`sam server: session ended: ${outcome}${error ? ` (${error.name}: ${error.message})` : ""}`);
  if (sessions && outcomes.length >= sessions) void stop();
});

async function stop() {
  await sam.close();
  process.exit(outcomes.length && outcomes.every((o) => o === "success") ? 0 : 1);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

const { port } = await sam.listen({
  host: args.host, port: Number(args.port), tls: { cert: readFileSync(args.cert), key: readFileSync(args.key) },
});
say(`sam server: listening on wss://localhost:${port}/`);
