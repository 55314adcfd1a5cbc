#!/usr/bin/env node
// A small web site that uses the smart card through kartozweb: copy this folder to start.
//
//   node server.mjs --relay wss://relay.example.org --secrets /etc/kartozweb-relay/secrets \
//                   --sam wss://sam.example.org/session/ [--port 8080] [--kartoz path/to/kartoz.js]
//
// It serves the page (public/) and kartoz.js, and plays your backend:
//   POST /api/channel  a fresh channel for the page: {relay, token, endpoint}; the token is
//                      signed with the relay's first secret the way the relay checks it
//   POST /api/report   what the page showed the user ({event, code, text}), printed as
//                      "page: ..." lines, so your support desk sees what the user saw
// Both answer only the page's own origin. Put them behind your sign-in: a channel is for a
// signed-in user, and the SAM endpoint's reference should name that user's session.
// --port 0 picks a free port; the line "example site: listening on http://localhost:PORT/"
// tells which. --relay-file reads the relay's address from a file at each request instead.
// Node 20 or newer, nothing else.
import { createHmac, randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const here = dirname(fileURLToPath(import.meta.url));
const { values: args } = parseArgs({
  options: {
    relay: { type: "string" },
    "relay-file": { type: "string" },
    secrets: { type: "string" },
    sam: { type: "string" },
    port: { type: "string", default: "8080" },
    kartoz: { type: "string", default: join(here, "../../js/kartoz.js") },
  },
});
if (!(args.relay || args["relay-file"]) || !args.secrets || !args.sam) {
  console.error("usage: node server.mjs --relay URL --secrets FILE --sam URL_PREFIX [--port N] [--kartoz FILE]");
  process.exit(2);
}

const TOKEN_LIFETIME = 120;   // seconds: the token only has to be valid when the page socket opens
const MAX_BODY = 4096;

/** The relay's first secret: the first line that is neither empty nor a comment. */
function firstSecret(path) {
  const line = readFileSync(path, "utf8").split("\n").map((l) => l.trim()).find((l) => l && !l.startsWith("#"));
  if (!line) throw new Error(`no secret in ${path}`);
  return Buffer.from(line);
}
const secret = firstSecret(args.secrets);

/** A token "ID.EXPIRY.MAC" for a new channel, as the relay checks it. */
function newChannelToken() {
  const id = randomBytes(16).toString("base64url");   // 22 characters, never reused
  const signed = `${id}.${Math.floor(Date.now() / 1000) + TOKEN_LIFETIME}`;
  return `${signed}.${createHmac("sha256", secret).update(signed).digest("base64url")}`;
}

function relayAddress() {
  return args.relay ?? readFileSync(args["relay-file"], "utf8").trim();
}

const files = {
  "/": [join(here, "public/index.html"), "text/html; charset=utf-8"],
  "/app.js": [join(here, "public/app.js"), "text/javascript; charset=utf-8"],
  "/kartoz.js": [args.kartoz, "text/javascript; charset=utf-8"],
};

function reply(response, status, body, type = "text/plain; charset=utf-8") {
  response.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff" });
  response.end(body);
}

async function readJson(request) {
  let body = "";
  for await (const chunk of request) {
    body += chunk;
    if (body.length > MAX_BODY) return null;
  }
  try {
    const value = JSON.parse(body);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

let origin;
const server = createServer(async (request, response) => {
  const path = new URL(request.url, "http://x").pathname;
  if (request.method === "GET" && Object.hasOwn(files, path)) {
    const [file, type] = files[path];
    reply(response, 200, readFileSync(file), type);
    return;
  }
  if (request.method !== "POST") { reply(response, 404, "not found\n"); return; }
  // A browser sends its Origin with every POST: only this site's own page may ask.
  if (request.headers.origin !== origin) { reply(response, 403, "foreign origin\n"); return; }
  if (path === "/api/channel") {
    const token = newChannelToken();
    // An unguessable, single-use reference your SAM server binds to the signed-in user.
    const endpoint = args.sam.replace(/\/?$/, "/") + randomBytes(16).toString("base64url");
    reply(response, 200, JSON.stringify({ relay: relayAddress(), token, endpoint }), "application/json");
  } else if (path === "/api/report") {
    const report = await readJson(request);
    if (!report || typeof report.event !== "string") { reply(response, 400, "bad report\n"); return; }
    const text = (value) => (typeof value === "string" ? value.replace(/[\r\n]/g, " ").slice(0, 300) : "");
    console.log(`page: ${text(report.event)}${report.code ? ` [${text(report.code)}]` : ""}${report.text ? `: ${text(report.text)}` : ""}`);
    reply(response, 204, "");
  } else {
    reply(response, 404, "not found\n");
  }
});

server.listen(Number(args.port), "127.0.0.1", () => {
  origin = `http://localhost:${server.address().port}`;
  console.log(`example site: listening on ${origin}/`);
});
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => server.close(() => process.exit(0)));
