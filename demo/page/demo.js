// The demo page: what an integrator's page does with kartoz.js. With ?auto in its address
// it runs a session by itself once the card is ready and then closes the channel (the
// headless demo and the browser tests); otherwise the button runs one. With ?checks it
// first makes sure this browser names two failures right: a forged token and a relay that
// is not there.
import { Cause, CauseText, ErrorCode, KartozClient, KartozError, describeError } from "./kartoz.js";

const query = new URLSearchParams(location.search);
const auto = query.has("auto");
const checks = query.has("checks");
const $ = (id) => document.getElementById(id);
const READER_TEXT = {
  READER_DISCONNECTED: "no card reader connected",
  NO_CARD: "no card in the reader",
  READY: "card ready",
};
// What to tell the user for each way the channel can fail.
const ERROR_TEXT = {
  [ErrorCode.HELPER_NOT_STARTED]: "kartozweb did not start. Is it installed? Did the browser ask to open kartozweb and was that refused?",
  [ErrorCode.RELAY_UNREACHABLE]: "The relay could not be reached. Check your internet connection.",
  [ErrorCode.RELAY_REFUSED]: "The relay refused this page (sign in again and reload).",
  [ErrorCode.ENDPOINT_NOT_ALLOWED]: "The card service is not one this site may use.",
  [ErrorCode.HELPER_GONE]: "kartozweb stopped.",
  [ErrorCode.PROTOCOL_ERROR]: "The page and kartozweb did not understand each other.",
  [ErrorCode.RELAY_CLOSED]: "The connection to the relay was lost.",
  [ErrorCode.TIMEOUT]: "The card service took too long.",
};

let client = null;
let channel = null;
let reported = false;

// Every line goes on the page and to the demo's server (the test reads it there), one
// request after the other so that the server sees them in order.
let posted = Promise.resolve();
function log(line, outcome) {
  const item = document.createElement("li");
  item.textContent = line;
  $("transcript").append(item);
  const body = JSON.stringify(outcome ? { line, outcome } : { line });
  posted = posted.then(() => fetch("/transcript", { method: "POST", headers: { "Content-Type": "application/json" }, body }))
    .catch(() => {});
  return posted;
}

function show(id, text, className = "") {
  $(id).textContent = text;
  $(id).className = className;
}

function showError(error) {
  const code = error instanceof KartozError ? error.code : "ERROR";
  const close = error?.closeCode != null ? ` (relay close code ${error.closeCode} ${error.closeName ?? ""})` : "";
  show("outcome", `${ERROR_TEXT[code] ?? describeError(error) ?? "Something went wrong."} [${code}]`, "fail");
  return log(`error ${code}${close}: ${error?.message ?? error}`, reported ? undefined : "ERROR");
}

// Each check connects in a way that must fail with the given code, before anything is
// launched; true when every one did.
async function runChecks() {
  const response = await fetch("/channel", { method: "POST" });
  const { relay, token } = await response.json();
  const forged = token.slice(0, -1) + (token.endsWith("A") ? "B" : "A");
  const cases = [
    ["a forged token", { relay, token: forged }, ErrorCode.RELAY_REFUSED],
    ["no relay at the address", { relay: "ws://localhost:1", token }, ErrorCode.RELAY_UNREACHABLE],
  ];
  let passed = true;
  for (const [what, options, expected] of cases) {
    let code = "connected";
    try {
      (await KartozClient.connect({ ...options, launch: () => {} })).close();
    } catch (error) {
      code = error.code ?? String(error);
    }
    passed &&= code === expected;
    await log(`check, ${what}: ${code} (${code === expected ? "as expected" : "expected " + expected})`);
  }
  return passed;
}

async function connect() {
  $("again").hidden = true;
  show("helper", "starting…");
  show("reader", "unknown");
  try {
    const response = await fetch("/channel", { method: "POST" });
    if (!response.ok) throw new Error(`the site's backend answered ${response.status}`);
    channel = await response.json();
    await log(`channel token received; relay ${channel.relay}; starting kartozweb`);
    client = await KartozClient.connect({ relay: channel.relay, token: channel.token });
  } catch (error) {
    show("helper", "not running", "fail");
    $("again").hidden = false;
    await showError(error);
    return;
  }
  // Listen before anything else is awaited: the first state may follow VERSION at once.
  client.addEventListener("statechange", (event) => {
    // null: the channel ended, and with it what kartozweb last said about the reader.
    show("reader", event.state ? READER_TEXT[event.state] : "unknown", event.state ? `state-${event.state}` : "");
    $("run").disabled = event.state !== "READY" || client.sessionRunning;
    if (event.state) log(`reader state ${event.state}${event.reason ? ` (${event.reason})` : ""}`);
  });
  client.addEventListener("close", (event) => {
    $("run").disabled = true;
    $("again").hidden = false;
    show("helper", "channel closed");
    if (event.error) showError(event.error);
    else log("channel closed by the page");
  });
  show("helper", `kartozweb ${client.helperVersion} running`, "ok");
  await log(`kartozweb ${client.helperVersion} answered`);
  if (client.readerState) show("reader", READER_TEXT[client.readerState], `state-${client.readerState}`);
  if (auto) {
    try {
      await client.ready({ timeout: 30000 });
      await runSession();
    } catch (error) {
      if (!client.closed) await showError(error);
    }
    client.close();
  }
}

async function runSession() {
  $("run").disabled = true;
  show("outcome", "running…");
  let outcome;
  try {
    // The SAM server takes each session reference once: every session gets a fresh endpoint.
    const { endpoint } = await (await fetch("/endpoint", { method: "POST" })).json();
    await log(`session with ${endpoint}`);
    outcome = await client.runSession(endpoint);
  } catch (error) {
    return showError(error);
  }
  $("run").disabled = client.readerState !== "READY";
  const cause = outcome.causeName
    ? `cause ${outcome.cause} ${outcome.causeName}: ${outcome.causeText}`
    : `cause ${outcome.cause}${outcome.causeArgs?.length ? " " + JSON.stringify(outcome.causeArgs) : ""}`;
  show("outcome", `${outcome.finishStatus}, ${cause}; result ${JSON.stringify(outcome.result)}`, outcome.ok ? "ok" : "fail");
  // Report once the outcome is painted, so a screenshot taken on the report shows it.
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  reported = true;
  await log(`finish_status ${outcome.finishStatus}, ${cause}, retry ${outcome.retryEnabled}, result ${JSON.stringify(outcome.result)}`,
    outcome.finishStatus);
}

function fillCauses() {
  const body = $("causes").tBodies[0];
  for (const [code, name] of Object.entries(Cause)) {
    const row = body.insertRow();
    for (const text of [code, name, CauseText[name]]) row.insertCell().textContent = text;
  }
}

$("run").addEventListener("click", runSession);
$("again").addEventListener("click", connect);
fillCauses();
if (checks && !(await runChecks())) {
  show("outcome", "a check failed", "fail");
  await log("checks failed", "ERROR");
} else {
  connect();
}
