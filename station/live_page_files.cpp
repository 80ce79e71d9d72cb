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
  <div class="title">
    <h1>Quorvane station <span id="command"></span></h1>
    <span id="connection" class="connection">connecting</span>
    <span id="news" class="news"></span>
  </div>
  <dl id="figures">
    <div id="target-figure" hidden><dt>Target</dt><dd id="target">&mdash;</dd></div>
    <div><dt>Upgraded</dt><dd id="upgraded">0</dd></div>
    <div class="bad"><dt>Failed</dt><dd id="failed">0</dd></div>
    <div><dt>Recovered</dt><dd id="recovered">0</dd></div>
    <div><dt>First-pass yield</dt><dd id="first-pass">&mdash;</dd></div>
    <div><dt>Yield</dt><dd id="yield">&mdash;</dd></div>
    <div><dt>Mean cycle</dt><dd id="mean">&mdash;</dd></div>
    <div><dt>Last cycle</dt><dd id="last">&mdash;</dd></div>
    <div><dt>Devices per hour</dt><dd id="rate">&mdash;</dd></div>
    <div id="others-figure" hidden><dt>Not for this station</dt><dd id="others">0</dd></div>
  </dl>
  <p id="codes" class="codes"></p>
  <p id="report"></p>
  <p id="release"></p>
</header>
<p id="stopped-banner" class="banner" role="alert" hidden></p>
<p id="network-banner" class="banner" role="alert" hidden></p>
<p id="report-banner" class="banner" role="alert" hidden></p>
<p id="ended-banner" class="notice" hidden></p>
<main>
  <p id="waiting" class="waiting">Waiting for the first device&hellip;</p>
  <section id="devices" aria-label="Devices"></section>
  <p id="folded" class="folded" hidden></p>
  <aside>
    <h2>Last failures</h2>
    <ol id="failures"></ol>
    <p id="no-failures">None.</p>
  </aside>
</main>
</body>
</html>
)page";

const std::string_view Css = R"page([hidden] { display: none !important; }
:root { font-family: system-ui, sans-serif; color: #1d1d1f; background: #e9e9ed; }
body { margin: 0; }
header { position: sticky; top: 0; z-index: 2; background: #1d2733; color: #fff; padding: 0.4em 1em; }
.title { display: flex; align-items: baseline; gap: 0.8em; flex-wrap: wrap; }
h1 { font-size: 1.2em; margin: 0; }
#command { font-weight: normal; opacity: 0.8; }
.connection { font-size: 0.8em; padding: 0.1em 0.6em; border-radius: 0.6em; background: #59636e; }
.connection.live { background: #1b7f3b; }
.connection.lost { background: #b3261e; }
.news { font-size: 0.85em; opacity: 0.85; }
#figures { display: flex; flex-wrap: wrap; gap: 0.3em 1.4em; margin: 0.2em 0 0 0; }
#figures div { display: flex; flex-direction: column-reverse; }
#figures dt { font-size: 0.75em; opacity: 0.8; }
#figures dd { margin: 0; font-size: 1.5em; font-weight: bold; font-variant-numeric: tabular-nums; }
#figures .bad dd { color: #ff8a80; }
.codes { margin: 0.2em 0 0 0; font-size: 0.9em; color: #ffcdd2; }
.codes:empty { display: none; }
#report, #release { margin: 0.1em 0 0 0; font-size: 0.8em; opacity: 0.75; }
.banner { margin: 0; padding: 0.8em 1em; background: #b3261e; color: #fff; font-size: 1.3em; font-weight: bold; }
.notice { margin: 0; padding: 0.6em 1em; background: #59636e; color: #fff; font-size: 1.1em; }
main { padding: 0.6em; }
.waiting { font-size: 1.6em; text-align: center; color: #59636e; margin: 2em 0; }
.folded { font-size: 1em; color: #59636e; margin: 0.6em 0; }
#devices { display: grid; grid-template-columns: repeat(auto-fill, minmax(15.5em, 1fr)); gap: 0.5em; }
.tile { border-radius: 0.4em; padding: 0.4em 0.6em; color: #fff; background: #59636e; }
.tile h3 { font-size: 1.2em; margin: 0; overflow-wrap: anywhere; font-variant-numeric: tabular-nums; }
.tile p { margin: 0.1em 0; font-size: 0.85em; overflow-wrap: anywhere; }
.tile progress { width: 100%; height: 0.6em; }
.outcome { font-weight: bold; font-size: 1.15em; }
.symbol { display: inline-block; width: 1.2em; }
.succeeded { background: #1b7f3b; }
.recovered { background: #1f5fa8; }
.failed { background: #b3261e; }
.current { background: #59636e; }
.other { background: #5e4b8b; }
.working { background: #f2c94c; color: #1d1d1f; }
.unknown { background: #3b3b3f; }
.failure { font-weight: bold; }
.action { background: #fff; color: #b3261e; border-radius: 0.3em; padding: 0.1em 0.4em; font-weight: bold; }
.tile button { font-size: 0.9em; margin-top: 0.2em; }
aside { background: #fff; border-radius: 0.4em; padding: 0.4em 1em; margin-top: 0.8em; }
aside h2 { font-size: 1em; margin: 0 0 0.3em 0; }
#failures { padding-left: 1.2em; margin: 0; }
#failures li { margin-bottom: 0.3em; overflow-wrap: anywhere; }
)page";

const std::string_view Script = R"page("use strict";
// The page is built from the station's events alone: the snapshot a stream starts with, then each
// event applied in order. One stream serves every tab of a browser (a shared worker follows it and
// hands each tab what it hears), so tabs never take the browser's few connections to the station.
// Where there is no shared worker, the page follows the stream itself. Either way a stream that is
// refused or lost is opened again with backoff, from the last event had.

const quietLimitMs = 5000; // no news (heartbeats come every 2 s) this long: the station has stopped
const retryMs = [1000, 2000, 4000, 8000];
const lastFailures = 10;
const keptFinished = 64; // of the devices that ended and did not fail, the page keeps the last this many
const outcomeWords = { Succeeded: 1, Recovered: 1, Failed: 1, AlreadyCurrent: 1, NotForStation: 1 };

// The devices that ended beyond the last `keptFinished` are counted in the figures alone.
function foldFinished(model) {
  let finished = 0;
  for (const device of model.devices.values()) if (device.outcome in outcomeWords && device.outcome !== "Failed") finished++;
  for (const [key, device] of model.devices) {
    if (finished <= keptFinished) break;
    if (device.outcome in outcomeWords && device.outcome !== "Failed") {
      model.devices.delete(key);
      finished--;
    }
  }
}

function newModel() {
  return { run: null, devices: new Map(), shift: null, failures: [], report: null, release: null, networkError: null,
           reportError: null, lastEventId: null, ended: false };
}

// Applies one event of the stream to `model`, with the change the station says it made (the tile,
// the figures and the run); false when it belongs to another run than the model's.
function applyEvent(model, event, change) {
  if (event.event === "snapshot") {
    const state = event.state;
    if (state.run !== model.run) model.devices = new Map();
    model.run = state.run;
    const listed = new Map(state.devices.map((device, index) => [device.device, index]));
    // A tile of a device that ended, which the station has folded away since, stays as it was until
    // its run changes. One at work that the state does not list has ended meanwhile: the station
    // lists every device at work, and counts its result in the figures.
    const kept = [...model.devices.values()].filter((device) => !listed.has(device.device) &&
                                                                device.outcome in outcomeWords);
    model.devices = new Map(kept.concat(state.devices).map((device) => [device.device, device]));
    foldFinished(model);
    model.shift = state.shift;
    model.failures = state.failures;
    model.report = state.report;
    model.release = state.release;
    model.networkError = state.networkError;
    model.reportError = state.reportError;
    model.ended = !state.shift.running;
    return true;
  }
  if (!change || change.run !== model.run) return false;
  if (change.tile) {
    model.devices.set(change.tile.device, change.tile);
    if (change.tile.outcome in outcomeWords) foldFinished(model);
  }
  if (change.shift) model.shift = change.shift;
  if (event.event === "result" && event.result === "Failed") {
    model.failures.unshift({ serialNumber: change.tile.serialNumber, device: event.device, failureCode: event.code,
                             reason: event.reason, time: event.time });
    model.failures.length = Math.min(model.failures.length, lastFailures);
  }
  if (event.event === "network-error") model.networkError = event.reason;
  if (event.event === "network-restored") model.networkError = null;
  if (event.event === "report-error") model.reportError = event.reason;
  if (event.event === "summary") model.ended = true;
  return true;
}

function modelSnapshot(model) {
  return { event: "snapshot", state: { run: model.run, devices: [...model.devices.values()], shift: model.shift,
                                       failures: model.failures, report: model.report, release: model.release, networkError: model.networkError,
                                       reportError: model.reportError } };
}

// Follows the station's stream into `model`; tells `heard(event)` and `status({...})`.
function follow(model, heard, status) {
  let source = null;
  let failures = 0;
  let lastNews = 0;
  let retryAt = null;
  let timer = null;
  const tell = () => status({ connected: source !== null && source.readyState === 1, lastNews, retryAt,
                              ended: model.ended });
  const news = () => { lastNews = Date.now(); failures = 0; tell(); };
  function open() {
    retryAt = null;
    timer = null;
    const query = model.run ? "?run=" + encodeURIComponent(model.run) + "&lastEventId=" +
                              encodeURIComponent(model.lastEventId ?? "") : "";
    source = new EventSource("/events" + query);
    source.onopen = news;
    source.addEventListener("heartbeat", news);
    let pending = null; // an event, until the change it made comes
    const apply = (event, change, id) => {
      if (!applyEvent(model, event, change)) {
        // Another run on this port: its state from the start.
        return reopen(0);
      }
      model.lastEventId = id;
      news();
      heard(event, change);
    };
    source.onmessage = (message) => {
      const event = JSON.parse(message.data);
      if (event.event === "snapshot") return apply(event, null, message.lastEventId);
      pending = { event, id: message.lastEventId };
    };
    source.addEventListener("change", (message) => {
      if (pending) apply(pending.event, JSON.parse(message.data), pending.id);
      pending = null;
    });
    source.onerror = () => {
      // A stream refused (the station busy, or gone) is not opened again by the browser.
      if (source.readyState === 2) reopen(retryMs[Math.min(failures++, retryMs.length - 1)]);
      tell();
    };
  }
  function reopen(delay) {
    if (source) source.close();
    source = null;
    if (timer) clearTimeout(timer);
    retryAt = Date.now() + delay;
    timer = setTimeout(open, delay);
    tell();
  }
  // A stream that went quiet (the station stopped, the line cut without a word) is opened anew.
  setInterval(() => {
    if (source && Date.now() - lastNews > quietLimitMs) reopen(retryMs[Math.min(failures++, retryMs.length - 1)]);
    tell();
  }, 1000);
  open();
}

if (typeof document === "undefined") {
  // The shared worker: one stream for every tab.
  const model = newModel();
  const ports = new Set();
  let last = null;
  let started = false;
  const post = (message) => { for (const port of ports) port.postMessage(message); };
  self.onconnect = (connected) => {
    const port = connected.ports[0];
    ports.add(port);
    port.onmessage = (message) => { if (message.data === "bye") ports.delete(port); };
    if (model.run) port.postMessage({ event: modelSnapshot(model) });
    if (last) port.postMessage({ status: last });
    if (!started) {
      started = true;
      follow(model, (event, change) => post({ event, change }), (status) => { last = status; post({ status }); });
    }
  };
} else {
  startPage();
}

function startPage() {
  const outcomes = {
    Succeeded: { symbol: "\u2714", text: "Succeeded", style: "succeeded" },
    Recovered: { symbol: "\u21bb", text: "Recovered", style: "recovered" },
    Failed: { symbol: "\u2716", text: "Failed", style: "failed" },
    AlreadyCurrent: { symbol: "=", text: "Already current", style: "current" },
    NotForStation: { symbol: "\u2298", text: "Not for this station: left alone", style: "other" },
  };
  const working = { symbol: "\u25b6", style: "working" };
  const unknown = { symbol: "?", text: "unknown: the station stopped while it worked on this device",
                    style: "unknown" };
  // What an operator does with a device that failed, by its failure code.
  const actions = {
    "identity-unreadable": "Replug it and run it again",
    "no-serial-number": "Send it to rework: it has no serial number",
    "shared-serial-number": "Unplug one of the devices with this serial number; send the duplicate to rework",
    "bootloader-entry-failed": "Replug it and run it again",
    "firmware-refused": "Run it again; if it fails again, send it to rework",
    "firmware-interrupted": "Leave it plugged in and run it again: the next run resumes it",
    "device-vanished": "Check its cable, replug it and run it again",
    "region-refused": "Send it to rework",
    "flash-write-failed": "Replug it and run it again; if it fails again, send it to rework",
    "not-installable-over": "Leave it: this release may not be installed over its firmware",
    "device-not-answering": "Unplug it, plug it in again and run it again; if it fails again, send it to rework",
    "wrong-device-returned": "Check which device answers this serial number, then run it again",
  };
  const model = newModel();
  const elements = new Map(); // device key -> its tile's element
  let status = { connected: false, lastNews: 0, retryAt: null, ended: false };
  const acknowledged = new Set(JSON.parse(sessionStorage.getItem("acknowledged") || "[]"));

  const byId = (id) => document.getElementById(id);
  function add(parent, tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    parent.appendChild(element);
    return element;
  }
  // Controls, direction overrides and other invisible characters from a device, shown as bytes.
  function shown(text) {
    if (text === null || text === undefined) return "";
    return String(text).replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu, (c) =>
      Array.from(new TextEncoder().encode(c), (b) => "\\x" + b.toString(16).padStart(2, "0")).join(""));
  }
  function identityText(identity) {
    if (!identity) return "\u2014";
    return [identity.firmwareName, identity.firmwareVersion].filter(Boolean).map(shown).join(" ") || "?";
  }
  const secondsText = (s) => (typeof s === "number" ? s.toFixed(1) + " s" : "\u2014");
  const percentText = (v) => (typeof v === "number" ? (v * 100).toFixed(1) + " %" : "\u2014");
  const clock = (ms) => new Date(ms).toLocaleTimeString();
  const ended = (device) => Object.prototype.hasOwnProperty.call(outcomes, device.outcome);
  const stationStopped = () => model.ended || (!status.connected && Date.now() - status.lastNews > quietLimitMs);
  const ackKey = (device) => model.run + " " + device.device + " " + device.attempt;
  const isOpenFailure = (device) => device.outcome === "Failed" && !acknowledged.has(ackKey(device));

  function drawTile(device, element) {
    const stopped = !ended(device) && stationStopped();
    // Unchanged since it was drawn: a long shift's events redraw only their own tiles.
    const look = stopped + " " + acknowledged.has(ackKey(device));
    if (element.device === device && element.look === look) return;
    element.look = look;
    const outcome = stopped ? unknown : outcomes[device.outcome] ||
      { symbol: working.symbol, text: shown(device.stage), style: working.style };
    element.className = "tile " + outcome.style;
    element.dataset.device = device.device;
    element.replaceChildren();
    add(element, "h3", "serial", shown(device.serialNumber));
    const model = device.before ? [device.before.hardwareName, device.before.hardwareVersion].map(shown).join(" ") +
      " \u00b7 " : "";
    add(element, "p", "", model + "Generation " + (device.generation ?? "?"));
    add(element, "p", "", identityText(device.before) + " \u2192 " + identityText(device.after));
    const line = add(element, "p", "outcome");
    add(line, "span", "symbol", outcome.symbol).setAttribute("aria-hidden", "true");
    line.appendChild(document.createTextNode(outcome.text));
    if (device.outcome === "Failed") {
      add(element, "p", "failure", shown(device.failureCode) + ": " + shown(device.reason));
      add(element, "p", "stage", "Failed at: " + shown(device.lastStage));
      add(element, "p", "action", actions[device.failureCode] || "Run it again");
      if (!acknowledged.has(ackKey(device))) {
        const button = add(element, "button", "acknowledge", "Acknowledge");
        button.type = "button";
        button.onclick = () => {
          acknowledged.add(ackKey(device));
          sessionStorage.setItem("acknowledged", JSON.stringify([...acknowledged]));
          draw();
        };
      }
    } else if (device.outcome === "NotForStation") {
      add(element, "p", "reason", shown(device.reason));
    } else if (!ended(device) && !stopped) {
      const bar = add(element, "progress");
      bar.max = 100;
      bar.value = device.progress || 0;
      bar.textContent = (device.progress || 0) + " %";
    }
    if (device.outcome === "NotForStation") {
      // Never worked on: no time to tell.
      element.device = device;
      return;
    }
    const elapsed = add(element, "p", "elapsed", "");
    element.elapsedLine = elapsed;
    // When it started, as of the last news of it: a redraw alone does not move it.
    if (element.device !== device) element.startedAt = Date.now() - (device.elapsedSeconds || 0) * 1000;
    element.device = device;
    drawElapsed(device, element);
  }
  function drawElapsed(device, element) {
    // A device the station stopped working on: the time until the last news.
    const seconds = ended(device) ? device.elapsedSeconds :
      ((stationStopped() ? status.lastNews : Date.now()) - element.startedAt) / 1000;
    element.elapsedLine.textContent = "Elapsed: " + secondsText(Math.max(0, seconds));
  }

  const setFigure = (id, value) => { byId(id).textContent = value; };
  function drawHeader() {
    const shift = model.shift;
    if (!shift) return;
    setFigure("command", shift.command);
    byId("target-figure").hidden = !shift.target;
    if (shift.target) setFigure("target", shift.upgraded + " / " + shift.target);
    setFigure("upgraded", shift.upgraded);
    setFigure("failed", shift.failed);
    setFigure("recovered", shift.recovered);
    setFigure("first-pass", percentText(shift.firstPassYield));
    setFigure("yield", percentText(shift.yield));
    setFigure("mean", secondsText(shift.meanCycleSeconds));
    setFigure("last", secondsText(shift.lastCycleSeconds));
    byId("others-figure").hidden = !shift.notForStation;
    setFigure("others", shift.notForStation || 0);
    setFigure("rate", typeof shift.devicesPerHour === "number" ? shift.devicesPerHour.toFixed(0) : "\u2014");
    setFigure("codes", Object.entries(shift.failureCodes || {}).map(([code, n]) => shown(code) + " \u00d7 " + n)
      .join(" \u00b7 "));
    setFigure("report", model.report ? "Report: " + shown(model.report) : "No report is kept.");
    setFigure("release", model.release ? "Release: " + shown(model.release) : "");
    const failures = byId("failures");
    failures.replaceChildren();
    for (const failure of model.failures) {
      add(failures, "li", "", shown(failure.serialNumber) + " \u2014 " + shown(failure.failureCode) + ": " +
          shown(failure.reason));
    }
    byId("no-failures").hidden = model.failures.length > 0;
  }

  function drawBanners() {
    const network = byId("network-banner");
    network.hidden = !model.networkError;
    network.textContent = model.networkError ? "The network cannot be read: " + shown(model.networkError) : "";
    const report = byId("report-banner");
    report.hidden = !model.reportError;
    report.textContent = model.reportError ? "The report cannot be written: " + shown(model.reportError) : "";
    const since = status.lastNews ? clock(status.lastNews) : "the page opened";
    const quiet = status.lastNews ? Math.round((Date.now() - status.lastNews) / 1000) : 0;
    const stopped = byId("stopped-banner");
    const dead = !model.ended && !status.connected && (!status.lastNews || Date.now() - status.lastNews > quietLimitMs);
    stopped.hidden = !dead;
    stopped.textContent = dead ? "The station has stopped: no news since " + since + " (" + quiet +
      " s ago). The page tries again by itself." : "";
    const end = byId("ended-banner");
    end.hidden = !model.ended;
    end.textContent = model.ended ? "The run has ended (last news " + since + "); the page shows the next run " +
      "on this port once one starts." : "";
    const connection = byId("connection");
    connection.textContent = model.ended ? "ended" : status.connected ? "live" : "reconnecting";
    connection.className = "connection " + (model.ended ? "" : status.connected ? "live" : "lost");
    const news = byId("news");
    news.textContent = status.connected || !status.lastNews ? "" : "without news since " + since +
      (status.retryAt && status.retryAt > Date.now() ? ", next try in " +
        Math.ceil((status.retryAt - Date.now()) / 1000) + " s" : "");
  }

  // Failed tiles not yet acknowledged first, newest first; then those at work; then the finished,
  // of which the last `keptFinished` are shown and the others counted.
  function draw() {
    drawHeader();
    drawBanners();
    const all = [...model.devices.values()];
    const failed = all.filter(isOpenFailure).reverse();
    const busy = all.filter((d) => !ended(d));
    const finished = all.filter((d) => ended(d) && !isOpenFailure(d));
    const folded = Math.max(0, finished.length - keptFinished);
    const shownTiles = failed.concat(busy, finished.slice(folded).reverse());
    // The results no tile shows: of devices folded away, and the earlier attempts of devices
    // plugged in again.
    const counted = model.shift ? Math.max(0, model.shift.ended + (model.shift.notForStation || 0) -
                                             shownTiles.filter(ended).length) : 0;
    const list = byId("devices");
    const wanted = new Set(shownTiles.map((d) => d.device));
    for (const [key, element] of elements) {
      if (!wanted.has(key)) { element.remove(); elements.delete(key); }
    }
    shownTiles.forEach((device, index) => {
      let element = elements.get(device.device);
      if (!element) { element = document.createElement("article"); elements.set(device.device, element); }
      drawTile(device, element);
      if (list.children[index] !== element) list.insertBefore(element, list.children[index] || null);
    });
    byId("waiting").hidden = all.length > 0 || !model.shift;
    const foldedLine = byId("folded");
    foldedLine.hidden = counted === 0;
    foldedLine.textContent = counted + " earlier results are counted above and not shown.";
  }

  function heard(event, change) {
    if (event.event !== "progress" || !change || !change.tile) return draw();
    // A device's progress redraws its tile alone, unless it is new.
    const element = elements.get(change.tile.device);
    if (!element || ended(change.tile)) return draw();
    drawTile(change.tile, element);
  }
  // The tiles at work turn unknown once the station is taken for stopped, and back if it answers.
  let stoppedShown = false;
  function redrawOnStop() {
    if (stationStopped() === stoppedShown) return false;
    stoppedShown = !stoppedShown;
    draw();
    return true;
  }
  function told(next) {
    status = next;
    if (!redrawOnStop()) drawBanners();
  }

  let shared = null;
  try {
    shared = typeof SharedWorker === "function" ? new SharedWorker("/page.js", { name: "quorvane-stream" }) : null;
  } catch (error) {
    shared = null;
  }
  if (shared) {
    shared.port.onmessage = (message) => {
      if (message.data.event && applyEvent(model, message.data.event, message.data.change)) {
        heard(message.data.event, message.data.change);
      }
      if (message.data.status) told(message.data.status);
    };
    addEventListener("pagehide", () => shared.port.postMessage("bye"));
    shared.port.start();
  } else {
    follow(model, heard, told);
  }
  setInterval(() => {
    for (const [key, element] of elements) {
      const device = model.devices.get(key);
      if (device && !ended(device)) drawElapsed(device, element);
    }
    if (!redrawOnStop()) drawBanners();
  }, 1000);
  draw();
}
)page";

} // namespace Quorvane::Station::LivePageFiles
