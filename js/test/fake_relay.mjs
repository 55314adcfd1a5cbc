// A stand-in for kartozweb-relay while it is not built: same command line, configuration
// subset, log line and channel contract (plain ws only). Used only when KARTOZWEB_RELAY is
// not set. Usage: node fake_relay.mjs --config FILE
import { createHmac, timingSafeEqual } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { WebSocketServer } from "ws";

const config = JSON.parse(readFileSync(process.argv[process.argv.indexOf("--config") + 1], "utf8"));
const secrets = readFileSync(config.token_secrets_file, "utf8").split("\n").map((l) => l.trim())
  .filter((l) => l && !l.startsWith("#"));
const pairTimeout = (config.pair_timeout_seconds ?? 30) * 1000;
const prefixes = config.sam_endpoints?.prefixes ?? [];
const channels = new Map();   // id -> {page, helper, held: {page: [], helper: []}, timer, done}
const finished = new Set();

function tokenOk(token, id) {
  const m = /^([A-Za-z0-9_-]{22})\.([0-9]+)\.([A-Za-z0-9_-]{43})$/.exec(token ?? "");
  if (!m || m[1] !== id || Number(m[2]) < Date.now() / 1000) return false;
  return secrets.some((s) => {
    const mac = createHmac("sha256", s).update(`${m[1]}.${m[2]}`).digest("base64url");
    return timingSafeEqual(Buffer.from(mac), Buffer.from(m[3]));
  });
}

const server = createServer((req, res) => {
  if (req.url === "/healthz") {
    res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Content-Type": "text/plain" });
    res.end("ok");
  } else {
    res.writeHead(404).end();
  }
});
const wss = new WebSocketServer({ noServer: true, handleProtocols: (set) => (set.has("kartoz-relay.1") ? "kartoz-relay.1" : false) });

function refuse(socket, status) {
  socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
}

server.on("upgrade", (req, socket, head) => {
  const m = /^\/c\/([A-Za-z0-9_-]{22})\/(page|helper)$/.exec(req.url);
  if (!m) return refuse(socket, 404);
  const [, id, end] = m;
  if (end === "page") {
    if (!config.allowed_origins.includes(req.headers.origin)) return refuse(socket, 403);
    const offered = (req.headers["sec-websocket-protocol"] ?? "").split(",").map((s) => s.trim());
    const token = offered.find((p) => p.startsWith("kartoz-token."))?.slice("kartoz-token.".length);
    if (!offered.includes("kartoz-relay.1") || !tokenOk(token, id)) return refuse(socket, 401);
  }
  const channel = channels.get(id) ?? { held: { page: [], helper: [] } };
  if (finished.has(id) || channel[end]) return refuse(socket, 409);
  wss.handleUpgrade(req, socket, head, (ws) => join(id, channel, end, ws));
});

function finish(id, channel) {
  if (channel.done) return;
  channel.done = true;
  clearTimeout(channel.timer);
  channels.delete(id);
  finished.add(id);
}

function closePage(id, channel, code) {
  finish(id, channel);
  channel.page?.close(code);
  if (channel.helper) {
    channel.helper.send('{"id":null,"method":"STATE","params":{"state":"DISCONNECTED"}}');
    channel.helper.close(1000);
  }
}

function join(id, channel, end, ws) {
  channels.set(id, channel);
  channel[end] = ws;
  const other = end === "page" ? "helper" : "page";
  if (!channel[other]) {
    channel.timer = setTimeout(() => { finish(id, channel); ws.close(4001); }, pairTimeout);
  } else {
    clearTimeout(channel.timer);
    channel.helper.send('{"id":null,"method":"STATE","params":{"state":"CONNECTED"}}');
    for (const e of ["page", "helper"]) {
      const to = e === "page" ? "helper" : "page";
      for (const text of channel.held[e]) channel[to].send(text);
    }
  }
  ws.on("message", (data, binary) => {
    const text = data.toString();
    if (end === "page") {
      if (binary) return closePage(id, channel, 1003);
      if (data.length > 10240) return closePage(id, channel, 1009);
      let message;
      try { message = JSON.parse(text); } catch { return closePage(id, channel, 4004); }
      if (typeof message?.method !== "string" || message.method === "STATE") return closePage(id, channel, 4004);
      if (message.method === "SAMSERVER_ENDPOINT" && !prefixes.some((p) => String(message.params?.endpoint).startsWith(p))) {
        return closePage(id, channel, 4003);
      }
    }
    if (channel[other]) channel[other].send(text); else channel.held[end].push(text);
  });
  ws.on("close", () => {
    if (channel.done) return;
    if (end === "page") closePage(id, channel, 1000);
    else { finish(id, channel); channel.page?.close(4002); }
  });
}

process.on("SIGTERM", () => {
  for (const ws of wss.clients) ws.close(1001);
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 2000).unref();
});

server.listen(config.listen?.port ?? 0, config.listen?.address ?? "127.0.0.1", () => {
  process.stderr.write(`relay: listening on ${config.listen?.address ?? "127.0.0.1"}:${server.address().port} (ws)\n`);
});
