// The live page's HTML, style and script. The script and style are files of their own, not inline,
// so that the page's policy allows nothing but the page's own files. Texts from devices are only
// ever set as text, never as markup.
#include <quorvane/station/live_page.h>

namespace Quorvane::Station::LivePageFiles {

const std::string_view Html = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvane station</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
</head>
<body>
<header>
  <h1>Quorvane station <span id="command"></span> <span id="connection" class="connection">connecting</span></h1>
  <dl id="figures">
    <div><dt>Upgraded</dt><dd id="upgraded">0</dd></div>
    <div><dt>Failed</dt><dd id="failed">0</dd></div>
    <div><dt>Recovered</dt><dd id="recovered">0</dd></div>
    <div><dt>Yield</dt><dd id="yield">&mdash;</dd></div>
    <div><dt>Mean cycle</dt><dd id="mean">&mdash;</dd></div>
    <div><dt>Last cycle</dt><dd id="last">&mdash;</dd></div>
    <div><dt>Devices per hour</dt><dd id="rate">&mdash;</dd></div>
  </dl>
  <p id="report"></p>
  <p id="release"></p>
</header>
<p id="network-banner" class="banner" role="alert" hidden></p>
<p id="report-banner" class="banner" role="alert" hidden></p>
<p id="ended-banner" class="notice" hidden>The run has ended; this page no longer changes.</p>
<main>
  <section id="devices" aria-label="Devices"></section>
  <aside>
    <h2>Last failures</h2>
    <ol id="failures"></ol>
    <p id="no-failures">None.</p>
  </aside>
</main>
</body>
</html>
)page";

const std::string_view Css = R"page(:root { font-family: system-ui, sans-serif; color: #1d1d1f; background: #f4f4f6; }
body { margin: 0; }
header { background: #1d2733; color: #fff; padding: 0.6em 1em; }
h1 { font-size: 1.3em; margin: 0 0 0.4em 0; }
#command { font-weight: normal; opacity: 0.8; }
.connection { font-size: 0.7em; font-weight: normal; padding: 0.1em 0.5em; border-radius: 0.6em; background: #59636e; }
.connection.live { background: #1b7f3b; }
.connection.lost { background: #b3261e; }
#figures { display: flex; flex-wrap: wrap; gap: 1.5em; margin: 0; }
#figures div { display: flex; flex-direction: column-reverse; }
#figures dt { font-size: 0.8em; opacity: 0.8; }
#figures dd { margin: 0; font-size: 1.6em; font-variant-numeric: tabular-nums; }
#report, #release { margin: 0.4em 0 0 0; font-size: 0.85em; opacity: 0.8; }
.banner { margin: 0; padding: 0.6em 1em; background: #b3261e; color: #fff; font-weight: bold; }
.notice { margin: 0; padding: 0.6em 1em; background: #59636e; color: #fff; }
main { display: flex; flex-wrap: wrap; gap: 1em; padding: 1em; align-items: flex-start; }
#devices { flex: 1 1 40em; display: grid; grid-template-columns: repeat(auto-fill, minmax(17em, 1fr)); gap: 0.8em; }
aside { flex: 0 1 22em; background: #fff; border-radius: 0.4em; padding: 0.6em 1em; }
aside h2 { font-size: 1em; margin: 0 0 0.4em 0; }
#failures { padding-left: 1.2em; margin: 0; }
#failures li { margin-bottom: 0.4em; overflow-wrap: anywhere; }
.tile { background: #fff; border-radius: 0.4em; padding: 0.6em 0.8em; border-left: 0.5em solid #59636e; }
.tile h3 { font-size: 1em; margin: 0; overflow-wrap: anywhere; }
.tile p { margin: 0.2em 0; font-size: 0.9em; overflow-wrap: anywhere; }
.tile progress { width: 100%; }
.outcome { font-weight: bold; }
.symbol { display: inline-block; width: 1.2em; }
.succeeded { border-left-color: #1b7f3b; } .succeeded .outcome { color: #1b7f3b; }
.recovered { border-left-color: #1f5fa8; } .recovered .outcome { color: #1f5fa8; }
.failed { border-left-color: #b3261e; } .failed .outcome { color: #b3261e; }
.current { border-left-color: #59636e; } .current .outcome { color: #59636e; }
.working { border-left-color: #a86b00; } .working .outcome { color: #a86b00; }
.failure { color: #b3261e; }
)page";

const std::string_view Script = R"page("use strict";
// Loads the state once, then follows the event stream; the browser reconnects it by itself and
// the station replays what was missed, or sends the whole state again.
const outcomes = {
  Succeeded: { symbol: "\u2714", text: "Succeeded", style: "succeeded" },
  Recovered: { symbol: "\u21bb", text: "Recovered", style: "recovered" },
  Failed: { symbol: "\u2716", text: "Failed", style: "failed" },
  AlreadyCurrent: { symbol: "=", text: "Already current", style: "current" },
};
const working = { symbol: "\u25b6", style: "working" };
const tiles = new Map(); // device -> { element, device, startedAt }
let shown = null;

function byId(id) { return document.getElementById(id); }
function add(parent, tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  parent.appendChild(element);
  return element;
}
function identityText(identity) {
  if (!identity) return "\u2014";
  const firmware = [identity.firmwareName, identity.firmwareVersion].filter(Boolean).join(" ");
  return firmware || "?";
}
function secondsText(seconds) { return typeof seconds === "number" ? seconds.toFixed(1) + " s" : "\u2014"; }
function ended(device) { return Object.prototype.hasOwnProperty.call(outcomes, device.outcome); }

function drawTile(entry) {
  const device = entry.device;
  const outcome = outcomes[device.outcome] || { symbol: working.symbol, text: device.outcome || "", style: working.style };
  const tile = entry.element;
  tile.className = "tile " + outcome.style;
  tile.replaceChildren();
  add(tile, "h3", "", device.serialNumber);
  add(tile, "p", "", "Generation " + (device.generation ?? "?") + " \u00b7 " + identityText(device.before) +
      " \u2192 " + identityText(device.after));
  add(tile, "p", "", "Stage: " + (device.stage ?? "\u2014"));
  const bar = add(tile, "progress");
  bar.max = 100;
  bar.value = device.progress || 0;
  bar.textContent = (device.progress || 0) + " %";
  const line = add(tile, "p", "outcome");
  add(line, "span", "symbol", outcome.symbol).setAttribute("aria-hidden", "true");
  line.appendChild(document.createTextNode(outcome.text));
  if (device.failureCode) {
    add(tile, "p", "failure", device.failureCode + ": " + (device.reason || ""));
  }
  entry.elapsed = add(tile, "p", "elapsed", "");
  drawElapsed(entry);
}

function drawElapsed(entry) {
  const seconds = ended(entry.device) ? entry.device.elapsedSeconds : (Date.now() - entry.startedAt) / 1000;
  entry.elapsed.textContent = "Elapsed: " + secondsText(seconds);
}

function placeTile(device) {
  let entry = tiles.get(device.device);
  if (!entry) {
    entry = { element: add(byId("devices"), "article", "tile") };
    tiles.set(device.device, entry);
  }
  entry.device = device;
  entry.startedAt = Date.now() - (device.elapsedSeconds || 0) * 1000;
  drawTile(entry);
}

function setFigure(id, value) { byId(id).textContent = value; }

function drawState(state) {
  shown = state;
  const shift = state.shift;
  setFigure("command", shift.command);
  setFigure("upgraded", shift.upgraded);
  setFigure("failed", shift.failed);
  setFigure("recovered", shift.recovered);
  setFigure("yield", typeof shift.yield === "number" ? (shift.yield * 100).toFixed(1) + " %" : "\u2014");
  setFigure("mean", secondsText(shift.meanCycleSeconds));
  setFigure("last", secondsText(shift.lastCycleSeconds));
  setFigure("rate", typeof shift.devicesPerHour === "number" ? shift.devicesPerHour.toFixed(0) : "\u2014");
  setFigure("report", state.report ? "Report: " + state.report : "No report is kept.");
  setFigure("release", state.release ? "Release: " + state.release : "");
  for (const device of state.devices) placeTile(device);
  const failures = byId("failures");
  failures.replaceChildren();
  for (const failure of state.failures) {
    add(failures, "li", "", failure.serialNumber + " \u2014 " + (failure.failureCode || "") + ": " + (failure.reason || ""));
  }
  byId("no-failures").hidden = state.failures.length > 0;
  const network = byId("network-banner");
  network.hidden = !state.networkError;
  network.textContent = state.networkError ? "The network cannot be read: " + state.networkError : "";
  const report = byId("report-banner");
  report.hidden = !state.reportError;
  report.textContent = state.reportError ? "The report cannot be written: " + state.reportError : "";
  byId("ended-banner").hidden = shift.running;
}

async function reload() {
  const response = await fetch("/api/state", { cache: "no-store" });
  if (response.ok) drawState(await response.json());
}

function onProgress(event) {
  let entry = tiles.get(event.device);
  if (!entry || (ended(entry.device) && event.stage !== "done")) {
    placeTile({ device: event.device, serialNumber: event.device, before: null, after: null, failureCode: null,
                reason: null, elapsedSeconds: 0 });
    entry = tiles.get(event.device);
  }
  const device = entry.device;
  device.stage = event.stage;
  device.progress = event.progress;
  device.outcome = event.stage;
  device.generation = event.generation;
  if (event.before) {
    device.before = event.before;
    if (event.before.serialNumber) device.serialNumber = event.before.serialNumber;
  }
  drawTile(entry);
}

let source = null;
function follow() {
  const connection = byId("connection");
  source = new EventSource("/events");
  source.onopen = () => { connection.textContent = "live"; connection.className = "connection live"; };
  source.onerror = () => {
    if (shown && !shown.shift.running) return;
    connection.textContent = "reconnecting";
    connection.className = "connection lost";
  };
  source.onmessage = (message) => {
    const event = JSON.parse(message.data);
    if (event.event === "snapshot") {
      drawState(event.state);
    } else if (event.event === "progress") {
      onProgress(event);
    } else if (event.event === "summary") {
      source.close();
      byId("ended-banner").hidden = false;
      connection.textContent = "ended";
      connection.className = "connection";
      reload();
    } else {
      // Results and the station's troubles change the figures: the state has them all.
      reload();
    }
  };
}

setInterval(() => {
  for (const entry of tiles.values()) if (!ended(entry.device)) drawElapsed(entry);
}, 1000);
reload().finally(follow);
)page";

} // namespace Quorvane::Station::LivePageFiles
