// The page: starts kartozweb, waits for the card, runs one session, and tells the user in
// one sentence what happens or what to do. Every line it shows also goes to the backend
// (/api/report), so the support desk sees what the user saw. With #auto in the address it
// starts without the button (the browser test).
import { KartozClient, ReaderStateText, describeError } from "./kartoz.js";

const $ = (id) => document.getElementById(id);

function report(event, code, text) {
  fetch("/api/report", { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ event, code, text }) }).catch(() => {});
}

function show(text, kind = "", code = "") {
  $("status").textContent = text;
  $("status").className = kind;
  report(kind || "status", code, text);
}

function showError(error) {
  show(describeError(error) ?? "Something went wrong. Please reload the page.", "problem", error?.code ?? "ERROR");
}

async function useCard() {
  $("start").disabled = true;
  let client;
  try {
    const response = await fetch("/api/channel", { method: "POST" });
    if (!response.ok) throw new Error(`the site answered ${response.status}`);
    const { relay, token, endpoint } = await response.json();

    client = new KartozClient({ relay, token, minHelperVersion: "1.4.0" });
    // While the browser hands the link to kartozweb, it may ask the user first.
    client.addEventListener("launched", (event) => show(event.promptText));
    client.addEventListener("statechange", (event) => {
      $("reader").textContent = event.state ? ReaderStateText[event.state] : "";
    });
    // Failures that no pending call below was told about (e.g. kartozweb stopping later).
    client.addEventListener("close", (event) => {
      if (event.error) showError(event.error);
      $("start").disabled = false;
    });

    show("Connecting…");
    await client.connect();
    show("Insert your card if it is not in the reader.");
    await client.ready();
    show("Reading your card…");
    const outcome = await client.runSession(endpoint);
    if (outcome.ok) show("Done: your card was read.", "done", "SUCCESS");
    else show(outcome.text ?? "The card service could not complete the operation. Please try again.", "problem", `FAILURE ${outcome.cause}${outcome.reason ? " " + outcome.reason : ""}`);
  } catch (error) {
    showError(error);
  } finally {
    client?.close();
    $("start").disabled = false;
  }
}

$("start").addEventListener("click", useCard);
if (location.hash === "#auto") useCard();
