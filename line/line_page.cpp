#include <quorvane/line/line_page.h>

namespace Quorvane::Line::LinePageFiles {

const std::string_view Html = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvane line</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
</head>
<body>
<header>
  <h1>Quorvane line <span id="connection" class="connection">connecting</span></h1>
  <dl id="figures">
    <div><dt>Units today</dt><dd id="units">&mdash;</dd></div>
    <div><dt>First-pass yield</dt><dd id="first-pass">&mdash;</dd></div>
    <div><dt>Final yield</dt><dd id="final">&mdash;</dd></div>
    <div><dt>Attempts per unit</dt><dd id="attempts">&mdash;</dd></div>
  </dl>
</header>
<main>
  <section aria-label="Stations">
    <h2>Stations</h2>
    <table id="stations">
      <thead><tr><th>Station</th><th>State</th><th>Last record</th><th>Records</th><th>Units today</th><th>First pass today</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
  <section aria-label="Failure codes">
    <h2>Failure codes today</h2>
    <table id="pareto">
      <thead><tr><th>Code</th><th>Count</th><th>Share</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
  <section aria-label="Unit history">
    <h2>Unit history</h2>
    <form id="search"><input id="serial" name="serial" placeholder="Serial number" autocomplete="off"> <button type="submit">Show</button></form>
    <table id="history" hidden>
      <thead><tr><th>Started</th><th>Station</th><th>Before</th><th>After</th><th>Result</th><th>Failure</th><th>Seconds</th></tr></thead>
      <tbody></tbody>
    </table>
    <p id="no-history" hidden></p>
  </section>
</main>
</body>
</html>
)page";

const std::string_view Css =
    R"page(body { font-family: system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #1d2330; }
header { background: #1d2330; color: #fff; padding: 0.8rem 1.2rem; }
h1 { margin: 0 0 0.6rem; font-size: 1.3rem; }
h2 { font-size: 1.05rem; margin: 1rem 0 0.4rem; }
.connection { font-size: 0.8rem; padding: 0.1rem 0.5rem; border-radius: 0.6rem; background: #777; }
.connection.live { background: #2e7d32; }
.connection.lost { background: #c62828; }
#figures { display: flex; gap: 2rem; margin: 0; }
#figures div { display: flex; flex-direction: column-reverse; }
#figures dt { font-size: 0.8rem; opacity: 0.8; }
#figures dd { margin: 0; font-size: 1.6rem; font-variant-numeric: tabular-nums; }
main { padding: 0 1.2rem 1.2rem; display: grid; grid-template-columns: 1fr 1fr; gap: 0 2rem; }
main section:first-child, main section:last-child { grid-column: 1 / -1; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: 0.3rem 0.6rem; border-bottom: 1px solid #e0e3e8; font-variant-numeric: tabular-nums; }
th { font-size: 0.8rem; color: #555; }
.running { color: #2e7d32; font-weight: 600; }
.stopped { color: #777; }
.Failed { color: #c62828; }
.Succeeded, .Recovered { color: #2e7d32; }
)page";

const std::string_view Script = R"page('use strict';
// Reads the line's API every few seconds; every text is set as text.
const percent = (value) => (value * 100).toFixed(1) + '%';
const today = () => new Date().toISOString().slice(0, 10);

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '\u2014' : String(text);
  if (className) td.className = className;
  row.appendChild(td);
}

async function json(path) {
  const answer = await fetch(path, { cache: 'no-store' });
  if (!answer.ok) throw new Error(path + ': ' + answer.status);
  return answer.json();
}

async function refresh() {
  const since = encodeURIComponent(today());
  try {
    const [stations, line, byStation, pareto] = await Promise.all([
      json('/api/v1/stations'), json('/api/v1/yield?since=' + since),
      json('/api/v1/yield?by=station&since=' + since), json('/api/v1/pareto?since=' + since)]);
    document.getElementById('units').textContent = String(line.units);
    document.getElementById('first-pass').textContent = line.units ? percent(line.firstPassYield) : '\u2014';
    document.getElementById('final').textContent = line.units ? percent(line.finalYield) : '\u2014';
    document.getElementById('attempts').textContent = line.units ? line.attemptsPerUnit.toFixed(2) : '\u2014';
    const yields = new Map((byStation.groups || []).map((group) => [group.group, group]));
    const body = document.querySelector('#stations tbody');
    body.replaceChildren();
    for (const station of stations.stations) {
      const row = document.createElement('tr');
      const own = yields.get(station.station);
      cell(row, station.station);
      cell(row, station.running ? 'running' : 'stopped', station.running ? 'running' : 'stopped');
      cell(row, station.lastRecord);
      cell(row, station.records);
      cell(row, own ? own.units : 0);
      cell(row, own ? percent(own.firstPassYield) : null);
      body.appendChild(row);
    }
    const codes = document.querySelector('#pareto tbody');
    codes.replaceChildren();
    for (const code of pareto.codes) {
      const row = document.createElement('tr');
      cell(row, code.code);
      cell(row, code.count);
      cell(row, percent(code.share));
      codes.appendChild(row);
    }
    const connection = document.getElementById('connection');
    connection.textContent = 'live';
    connection.className = 'connection live';
  } catch (error) {
    const connection = document.getElementById('connection');
    connection.textContent = 'lost';
    connection.className = 'connection lost';
  }
}

async function showHistory(serial) {
  const history = await json('/api/v1/history?serial=' + encodeURIComponent(serial));
  const table = document.getElementById('history');
  const body = table.querySelector('tbody');
  body.replaceChildren();
  for (const attempt of history.attempts) {
    const row = document.createElement('tr');
    cell(row, attempt.started);
    cell(row, attempt.station);
    cell(row, attempt.firmwareBefore);
    cell(row, attempt.firmwareAfter);
    cell(row, attempt.result, attempt.result);
    cell(row, attempt.failure ? attempt.failure.code + ' (' + attempt.failure.stage + ')' : null);
    cell(row, attempt.seconds === null ? null : attempt.seconds.toFixed(1));
    body.appendChild(row);
  }
  table.hidden = history.attempts.length === 0;
  const none = document.getElementById('no-history');
  none.hidden = history.attempts.length !== 0;
  none.textContent = 'No attempt on the line for ' + serial;
}

document.getElementById('search').addEventListener('submit', (event) => {
  event.preventDefault();
  const serial = document.getElementById('serial').value.trim();
  if (serial) showHistory(serial).catch(() => {});
});
refresh();
setInterval(refresh, 5000);
)page";

} // namespace Quorvane::Line::LinePageFiles
