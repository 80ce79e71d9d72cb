#!/usr/bin/env python3
"""The live page in a real browser: headless Chromium, driven through its WebDriver, follows runs
of the built station on the device network stand-in.

  live_page_browser_test.py CASE SCRATCH_FOLDER ARTIFACTS_FOLDER QUORVANE_COMMAND...

QUORVANE_COMMAND: the built program, with whatever runs it in front (Wine, for the Windows
build). CASE is one of the functions in CASES below; each starts its own stations and browsers,
and checks that the page tells what the station's report holds. Screenshots go to
ARTIFACTS_FOLDER. Exits 0 when everything holds.
"""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# Bounds of the waits; a run itself takes seconds.
STATION_START_SECONDS = 60
RUN_SECONDS = 120
POLICY = "default-src 'self'; frame-ancestors 'none'"
UNKNOWN = "unknown: the station stopped while it worked on this device"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)
    return condition


def kolvo(generation, serial, **extra):
    device = {
        "generation": generation,
        "serialNumber": serial,
        "hardwareName": "Kolvo",
        "hardwareVersion": "v2.0.0",
        "firmwareName": "KolvoApp",
        "firmwareVersion": "1.9.3",
        "timing": {"model": "usbHighSpeed"},
    }
    for key, value in extra.items():
        if key == "timing":
            device["timing"].update(value)
        else:
            device[key] = value
    return device


def serial_of(index):
    return "4B4C0000%08X" % index


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Station:
    """A `quorvane ARGS --serve ADDRESS --report R` run in a folder of its own, until stop()."""

    def __init__(self, command, folder, scenario, args=("watch",), serve="0", extra=()):
        self.folder = folder
        # A station appends to its report: a run of the test before this one must leave nothing.
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.report = os.path.join(folder, "report.jsonl")
        scenario_file = os.path.join(folder, "scenario.json")
        with open(scenario_file, "w") as stream:
            json.dump(scenario, stream, indent=2)
        environment = dict(os.environ, QV_SIM_SCENARIO=scenario_file,
                           QV_SIM_REPORT=os.path.join(folder, "devices.json"))
        self.err_file = os.path.join(folder, "station.err")
        self.out = open(os.path.join(folder, "station.out"), "w")
        self.err = open(self.err_file, "w")
        self.process = subprocess.Popen(command + list(args) + ["--serve", serve, "--report", self.report] +
                                        list(extra), stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL,
                                        env=environment, cwd=folder, start_new_session=True)
        self.url = self._told_url()
        self.port = int(self.url.rsplit(":", 1)[1].strip("/"))

    def _told_url(self):
        deadline = time.monotonic() + STATION_START_SECONDS
        while time.monotonic() < deadline:
            with open(self.err_file) as stream:
                match = re.search(r"Live page: (http://[0-9.]+:\d+/)\n", stream.read())
            if match:
                return match.group(1)
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the station told no live page address:\n" + open(self.err_file).read())

    def records(self):
        if not os.path.exists(self.report):
            return []
        with open(self.report) as stream:
            return [json.loads(line) for line in stream if line.strip()]

    def wait(self):
        """Until the run ends by itself; its exit status."""
        try:
            return self.process.wait(timeout=RUN_SECONDS)
        finally:
            self.stop()

    def kill(self):
        """The station dies at once, as with a power cut: no summary, no last word."""
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.out.close()
        self.err.close()

    def stop(self):
        """Ctrl-C, as an operator ends a shift; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            status = self.process.wait()
        self.out.close()
        self.err.close()
        return status


class Browser:
    """Headless Chromium, one profile of its own."""

    def __init__(self, width=1400, height=1000, host_rules=None):
        self.profile = tempfile.mkdtemp(prefix="qv-chromium-")
        options = Options()
        chromium = os.environ.get("QV_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
        if chromium:
            options.binary_location = chromium
        flags = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--hide-scrollbars", "--window-size=%d,%d" % (width, height), "--user-data-dir=" + self.profile]
        if host_rules:
            flags.append("--host-resolver-rules=" + host_rules)
        for flag in flags:
            options.add_argument(flag)
        # Chromium refuses to start as root inside its sandbox.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver_path = os.environ.get("QV_CHROMEDRIVER") or shutil.which("chromedriver")
        service = Service(executable_path=driver_path) if driver_path else Service()
        self.driver = webdriver.Chrome(service=service, options=options)
        # The window's inner size, whatever the browser's frame takes.
        inner = self.driver.execute_script("return [window.innerWidth, window.innerHeight];")
        self.driver.set_window_size(2 * width - inner[0], 2 * height - inner[1])

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


# Read in one go inside the page: the page redraws a tile's contents on every event.
READ_PAGE = """
const text = (element, selector) => {
  const found = element.querySelector(selector);
  return found ? found.textContent : null;
};
const shownText = (id) => {
  const element = document.getElementById(id);
  return element && !element.hidden ? element.textContent : null;
};
// A figure is hidden with its caption where there is nothing to count (Target, Not for this station).
const figure = (id) => (document.getElementById(id).parentElement.hidden ? null : shownText(id));
return {
  tiles: Array.from(document.querySelectorAll("#devices .tile")).map((tile) => ({
    serial: text(tile, "h3"),
    outcome: text(tile, ".outcome"),
    failure: text(tile, ".failure"),
    stage: text(tile, ".stage"),
    action: text(tile, ".action"),
    reason: text(tile, ".reason"),
    acknowledgeable: tile.querySelector("button.acknowledge") !== null,
    text: tile.textContent,
    classes: Array.from(tile.classList),
    top: tile.getBoundingClientRect().top,
    bottom: tile.getBoundingClientRect().bottom,
    background: getComputedStyle(tile).backgroundColor,
  })),
  figures: Object.fromEntries(["upgraded", "failed", "recovered", "yield", "first-pass", "mean", "connection",
                               "target", "others", "codes"]
    .map((id) => [id, figure(id)])),
  connection: document.getElementById("connection").className,
  stopped: shownText("stopped-banner"),
  ended: shownText("ended-banner"),
  waiting: shownText("waiting") !== null,
  height: document.documentElement.scrollHeight,
  innerHeight: window.innerHeight,
};
"""


def page(driver):
    return driver.execute_script(READ_PAGE)


def tiles(driver):
    """Each tile as the page shows it, by serial number."""
    return {tile["serial"]: tile for tile in page(driver)["tiles"]}


ENDED_STYLES = {"succeeded", "recovered", "failed", "current", "other"}
SHOWN_OUTCOME = {"Succeeded": "Succeeded", "Recovered": "Recovered", "Failed": "Failed",
                 "AlreadyCurrent": "Already current"}


def wait_until(driver, condition, seconds=RUN_SECONDS, poll=0.2):
    return WebDriverWait(driver, seconds, poll_frequency=poll).until(condition)


def wait_for_outcomes(driver, count):
    """Until `count` tiles show an outcome; the tiles then."""
    def all_ended(driver):
        shown = tiles(driver)
        ended = [t for t in shown.values() if ENDED_STYLES.intersection(t["classes"])]
        return shown if len(ended) >= count else False
    return wait_until(driver, all_ended)


def wait_for_end(driver, label, seconds=30):
    """Until the page says the run has ended; a failure, with what the page shows, if it does not."""
    try:
        wait_until(driver, lambda d: page(d)["ended"] is not None, seconds)
        return True
    except Exception:
        shown = page(driver)
        check(False, "%s: the page never said the run ended: connection %r, news %r, stopped %r, %d tiles" % (
            label, shown["connection"], driver.find_element(By.ID, "news").text, shown["stopped"],
            len(shown["tiles"])))
        return False


def wait_live(driver, seconds=RUN_SECONDS):
    wait_until(driver, lambda d: "live" in d.find_element(By.ID, "connection").get_attribute("class"), seconds, 0.1)


def compare(driver, records, count, label):
    """The tiles and the header's figures against the report's records, as the page shows them now."""
    check(len(records) == count, "%s: %d records in the report, %d devices" % (label, len(records), count))
    shown = page(driver)
    by_serial = {tile["serial"]: tile for tile in shown["tiles"]}
    check(len(shown["tiles"]) == count, "%s: %d tiles, %d devices" % (label, len(shown["tiles"]), count))
    for record in records:
        serial = record["device"]
        tile = by_serial.get(serial)
        if not check(tile is not None, "%s: no tile for %s" % (label, serial)):
            continue
        wanted = SHOWN_OUTCOME[record["result"]]
        check(wanted in tile["outcome"], "%s: %s shows %r, the report says %s" % (label, serial, tile["outcome"],
                                                                                 record["result"]))
        failure = record.get("failure")
        if failure:
            check(tile["failure"] is not None and tile["failure"].startswith(failure["code"] + ":"),
                  "%s: %s shows failure %r, the report says %s" % (label, serial, tile["failure"], failure["code"]))
        else:
            check(tile["failure"] is None, "%s: %s shows failure %r" % (label, serial, tile["failure"]))
    counts = {word: sum(1 for r in records if r["result"] == word) for word in ("Succeeded", "Recovered", "Failed")}
    figures = shown["figures"]
    check(figures["upgraded"] == str(counts["Succeeded"] + counts["Recovered"]),
          "%s: upgraded figure %r" % (label, figures["upgraded"]))
    check(figures["failed"] == str(counts["Failed"]), "%s: failed figure %r" % (label, figures["failed"]))
    check(figures["recovered"] == str(counts["Recovered"]), "%s: recovered figure %r" % (label, figures["recovered"]))
    upgraded = counts["Succeeded"] + counts["Recovered"]
    worked = upgraded + counts["Failed"]
    if worked:
        check(figures["yield"] == "%.1f %%" % (100.0 * upgraded / worked),
              "%s: yield figure %r" % (label, figures["yield"]))


def check_against_report(driver, station, count, label):
    """Once the page has every result: compare()."""
    records = station.records()
    # The figures follow the results; the last one may still be on its way to the page.
    wait_until(driver, lambda d: page(d)["figures"]["failed"] == str(sum(r["result"] == "Failed" for r in records))
               and len([t for t in page(d)["tiles"] if ENDED_STYLES.intersection(t["classes"])]) >= count, 30)
    compare(driver, records, count, label)
    return records


def request(url, method="GET", data=None, headers=None):
    """The status, headers and body of one request, as a script of the line would make it."""
    answer_request = urllib.request.Request(url, method=method, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(answer_request, timeout=30) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.headers, refused.read()


def raw_request(port, text):
    """The status line of an answer to a request written byte for byte."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(text.encode())
        answer = b""
        while b"\r\n" not in answer:
            more = connection.recv(4096)
            if not more:
                break
            answer += more
        return answer.split(b"\r\n", 1)[0].decode(errors="replace")


def check_plain_client(station, count, label):
    """The state, the event stream and the refusals, read without a browser."""
    status, headers, body = request(station.url + "api/state")
    check(status == 200 and headers.get("Content-Type") == "application/json", "%s: /api/state %s" % (label, status))
    state = json.loads(body)
    check(len(state["devices"]) == count, "%s: /api/state lists %d devices" % (label, len(state["devices"])))
    for device in state["devices"]:
        for field in ("serialNumber", "stage", "progress", "outcome", "failureCode"):
            check(field in device, "%s: /api/state device without %s" % (label, field))
    for key in ("upgraded", "failed", "recovered", "yield"):
        check(key in state["shift"], "%s: /api/state shift without %s" % (label, key))
    with urllib.request.urlopen(station.url + "events", timeout=30) as stream:
        check(stream.headers.get("Content-Type") == "text/event-stream", "%s: /events type" % label)
        first = b""
        # The retry time, then the snapshot: two messages.
        while first.count(b"\n\n") < 2 and len(first) < 1 << 22:
            more = stream.read1(65536)
            if not more:
                break
            first += more
        check(b"id: " in first and b'"event":"snapshot"' in first, "%s: /events began without a snapshot" % label)
    status, headers, body = request(station.url + "api/state", "POST", b"{}")
    check(status == 405 and headers.get("Allow") == "GET, HEAD", "%s: POST /api/state gave %s" % (label, status))
    status, _, _ = request(station.url + "missing")
    check(status == 404, "%s: GET /missing gave %s" % (label, status))
    status, headers, _ = request(station.url)
    check(headers.get("Content-Security-Policy") == POLICY, "%s: the page's policy" % label)
    check(headers.get("X-Frame-Options") == "DENY", "%s: the page may be framed" % label)


def watch_runs(command, folder, artifacts):
    """Devices of every generation plugged in one after another, one refusing its firmware, with
    a reload of the page in the middle; then sixteen devices at once."""
    browser = Browser()
    driver = browser.driver
    try:
        devices = []
        for i in range(7):
            extra = {"timing": {"plugInDelayMs": 400 * i}}
            if i == 4:
                extra["faults"] = {"failAtFirmwareChunk": 5}
            devices.append(kolvo(5 + i % 3, serial_of(i), **extra))
        station = Station(command, os.path.join(folder, "line"), {"devices": devices})
        try:
            driver.get(station.url)
            wait_live(driver)
            # A reload in the middle of the run: the page starts again from the state and follows on.
            wait_until(driver, lambda d: len(station.records()) >= 2, poll=0.1)
            check(len(station.records()) < 7, "line: the run ended before the page was reloaded")
            driver.refresh()
            wait_for_outcomes(driver, 7)
            records = check_against_report(driver, station, 7, "line")
            failed = [r["device"] for r in records if r["result"] == "Failed"]
            check(failed == [serial_of(4)], "line: failed devices %r" % failed)
            check(driver.find_element(By.ID, "no-failures").get_attribute("hidden") is not None,
                  "line: 'None.' shown beside a failure")
            listed = [item.text for item in driver.find_elements(By.CSS_SELECTOR, "#failures li")]
            check(len(listed) == 1 and listed[0].startswith(serial_of(4)), "line: last failures %r" % listed)
            check_plain_client(station, 7, "line")
            driver.save_screenshot(os.path.join(artifacts, "live-page.png"))
        finally:
            status = station.stop()
        check(status == 1, "line: exit status %s, one device failed" % status)

        station = Station(command, os.path.join(folder, "sixteen"), {"devices": [kolvo(5, serial_of(0), count=16)]})
        try:
            driver.get(station.url)
            wait_for_outcomes(driver, 16)
            check_against_report(driver, station, 16, "sixteen")
        finally:
            status = station.stop()
        check(status == 0, "sixteen: exit status %s" % status)
    finally:
        browser.close()


def end_of_run(command, folder, artifacts):
    """`upgrade --all --serve` of six devices, twenty times: once the station has ended, every tile
    and figure is the report's, at once, though the station is gone."""
    browser = Browser()
    driver = browser.driver
    try:
        for run in range(20):
            label = "run %d" % (run + 1)
            devices = [kolvo(6, serial_of(0), count=6, timing={"model": "usbFullSpeed", "rebootDelayMs": 700})]
            station = Station(command, os.path.join(folder, "run"), {"devices": devices}, ["upgrade", "--all"])
            driver.get(station.url)
            status = station.wait()
            check(status == 0, "%s: exit status %s" % (label, status))
            # The summary is the stream's last event: the page says the run has ended once it has it.
            if wait_for_end(driver, label):
                compare(driver, station.records(), 6, label)
                check_figures(driver, station.records(), label)
            working = [t["serial"] for t in page(driver)["tiles"] if not ENDED_STYLES.intersection(t["classes"])]
            check(not working, "%s: tiles still at work after the run: %r" % (label, working))
    finally:
        browser.close()


def six_tabs(command, folder, artifacts):
    """Six tabs of one browser follow a run, and a seventh opens in the middle: every one of them
    loads and ends with the report's tiles and figures."""
    browser = Browser()
    driver = browser.driver
    try:
        devices = [kolvo(5 + i % 3, serial_of(i), timing={"plugInDelayMs": 500 * i},
                         **({"faults": {"failAtFirmwareChunk": 3}} if i == 2 else {})) for i in range(8)]
        # Without --count: the run goes on until the seventh tab has loaded, however long six tabs
        # take to open on a busy machine, and ends by Ctrl-C once every device has its result.
        station = Station(command, os.path.join(folder, "tabs"), {"devices": devices}, ["watch"])
        try:
            handles = []
            for tab in range(6):
                if tab:
                    driver.switch_to.new_window("tab")
                driver.get(station.url)
                handles.append(driver.current_window_handle)
            wait_until(driver, lambda d: len(station.records()) >= 2, poll=0.1)
            driver.switch_to.new_window("tab")
            driver.set_page_load_timeout(20)
            try:
                driver.get(station.url)
                handles.append(driver.current_window_handle)
            except Exception as error:  # a page that never loads
                check(False, "tabs: the seventh tab did not load: %s" % error)
            wait_until(driver, lambda d: len(station.records()) >= 8, RUN_SECONDS, poll=0.1)
            status = station.stop()
            check(status == 1, "tabs: exit status %s, one device failed" % status)
            records = station.records()
            for index, handle in enumerate(handles):
                driver.switch_to.window(handle)
                wait_until(driver, lambda d: page(d)["ended"] is not None, 20)
                compare(driver, records, 8, "tab %d" % (index + 1))
        finally:
            station.stop()
    finally:
        browser.close()


# Without "_": a device's firmware text is its name and version joined by one.
MARKUP = '<img src=x onerror="window.ran=1"><script>window.ran=1</script>'


def markup_everywhere(command, folder, artifacts):
    """Markup and script in every text a device tells, and a direction override: nothing runs, and
    each text shows as it is, the invisible characters as escapes."""
    texts = {"hardwareName": "Kolvo", "hardwareVersion": "v2.0.0", "firmwareName": "App" + MARKUP,
             "firmwareVersion": "1.9.3" + MARKUP}
    marked = MARKUP + "-A"
    shared = MARKUP + "-S"
    bidi = "SERIAL-\u202e1000"
    devices = [kolvo(6, marked, **texts), kolvo(6, bidi, **texts),
               # Two devices with one serial number: the station refuses them, and says why in a
               # reason that holds the serial number.
               kolvo(6, shared, **texts), kolvo(6, shared, **texts),
               kolvo(6, MARKUP + "-F", faults={"failAtFirmwareChunk": 2}, **texts)]
    browser = Browser()
    driver = browser.driver
    try:
        station = Station(command, os.path.join(folder, "markup"), {"devices": devices}, ["upgrade", "--all"])
        driver.get(station.url)
        station.wait()
        wait_until(driver, lambda d: page(d)["ended"] is not None, 20)
        shown = page(driver)
        check(driver.execute_script("return window.ran === undefined;"), "markup: a device's script ran")
        check(driver.execute_script("return document.querySelectorAll('#devices img, #devices script, "
                                    "#failures img, #failures script').length;") == 0,
              "markup: a device's markup became elements")
        serials = [tile["serial"] for tile in shown["tiles"]]
        for serial in (marked, MARKUP + "-F", shared):
            check(serial in serials, "markup: serial %r not shown literally in %r" % (serial, serials))
        check("SERIAL-\\xe2\\x80\\xae1000" in serials, "markup: the direction override is not escaped: %r" % serials)
        check(not any("\u202e" in tile["text"] for tile in shown["tiles"]), "markup: a direction override shown")
        for tile in shown["tiles"]:
            if tile["serial"] in (marked, MARKUP + "-F"):
                check(texts["firmwareName"] in tile["text"] and texts["firmwareVersion"] in tile["text"],
                      "markup: firmware texts not shown literally in %r" % tile["text"])
        reasons = [tile["failure"] or "" for tile in shown["tiles"] if tile["serial"] == shared]
        check(any(shared in reason for reason in reasons), "markup: the refusal's reason %r" % reasons)
        listed = " ".join(item.text for item in driver.find_elements(By.CSS_SELECTOR, "#failures li"))
        check(shared in listed, "markup: last failures %r" % listed)
    finally:
        browser.close()


def refused_hosts(command, folder, artifacts):
    """Only the names the station serves: another site's name is refused, by curl and in a browser,
    and the page may not be framed."""
    station = Station(command, os.path.join(folder, "hosts"), {"devices": [kolvo(6, serial_of(1))]},
                      ["watch"], "0", ["--serve-host", "station.line3"])
    port = station.port
    rules = "MAP evil.example 127.0.0.1, MAP station.line3 127.0.0.1"
    browser = Browser(host_rules=rules)
    driver = browser.driver
    try:
        for host, wanted in (("evil.example:%d" % port, 421), ("evil.example", 421), ("127.0.0.1:%d" % port, 200),
                             ("localhost:%d" % port, 200), ("LOCALHOST:%d" % port, 200),
                             ("station.line3:%d" % port, 200), ("localhost:%d" % (port + 1), 421),
                             ("127.0.0.1.evil.example:%d" % port, 421)):
            for path in ("", "api/state", "page.js"):
                status, headers, _ = request(station.url + path, headers={"Host": host})
                check(status == wanted, "hosts: Host %s /%s gave %s, not %s" % (host, path, status, wanted))
                check(headers.get("X-Frame-Options") == "DENY" and headers.get("Content-Security-Policy") == POLICY,
                      "hosts: Host %s: framing headers %r" % (host, dict(headers)))
        check(raw_request(port, "GET /api/state HTTP/1.1\r\n\r\n").startswith("HTTP/1.1 400"), "hosts: no Host")
        check(raw_request(port, "GET /api/state HTTP/1.1\r\nHost:\r\n\r\n").startswith("HTTP/1.1 400"),
              "hosts: empty Host")
        check(raw_request(port, "GET /events HTTP/1.1\r\nHost: evil.example:%d\r\n\r\n" % port)
              .startswith("HTTP/1.1 421"), "hosts: a stream for another name")
        driver.get("http://evil.example:%d/" % port)
        check(driver.execute_script("return document.getElementById('devices') === null;"),
              "hosts: the page loaded under evil.example")
        check("not served under that name" in driver.find_element(By.TAG_NAME, "body").text,
              "hosts: evil.example was not told why")
        driver.get("http://station.line3:%d/" % port)
        wait_for_outcomes(driver, 1)
        check(serial_of(1) in tiles(driver), "hosts: the page under --serve-host shows no device")
    finally:
        browser.close()
        station.stop()


class StalledStreams:
    """`count` event streams opened and never read."""

    def __init__(self, port, count):
        self.sockets = []
        self.closed = set()
        for _ in range(count):
            connection = socket.create_connection(("127.0.0.1", port), timeout=30)
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            connection.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
            self.sockets.append(connection)

    def closed_by_station(self):
        """How many of them the station has closed (read now to their end)."""
        for connection in list(self.sockets):
            connection.setblocking(False)
            try:
                while True:
                    more = connection.recv(65536)
                    if not more:
                        self.closed.add(connection)
                        break
            except BlockingIOError:
                pass
            except ConnectionError:
                self.closed.add(connection)
        return len(self.closed)

    def close(self):
        for connection in self.sockets:
            connection.close()


def locked_out(command, folder, artifacts):
    """Every stream slot taken by clients that never read: the page is refused (503), says it has
    no news, tries again by itself, gets in once the station drops them, and ends true."""
    devices = [kolvo(6, serial_of(i), timing={"plugInDelayMs": 4000 * i}) for i in range(9)]
    station = Station(command, os.path.join(folder, "lockout"), {"devices": devices}, ["watch", "--count", "9"])
    stalled = StalledStreams(station.port, 32)
    browser = Browser()
    driver = browser.driver
    try:
        time.sleep(1)
        status, _, _ = request(station.url + "events")
        check(status == 503, "lockout: a 33rd stream gave %s" % status)
        began = time.monotonic()
        driver.get(station.url)
        time.sleep(3)
        shown = page(driver)
        check("live" not in shown["connection"], "lockout: the page says live while refused")
        check("without news since" in driver.find_element(By.ID, "news").text or shown["stopped"] is not None,
              "lockout: the page does not say it has no news")
        wait_live(driver, 60)
        print("lockout: the page got in after %.1f s" % (time.monotonic() - began), flush=True)
        # Each stalled stream is dropped once it has not read for its bound (20 s) after it was
        # opened; a loaded machine under Wine takes longer than that to show it.
        wait_until(driver, lambda d: stalled.closed_by_station() == 32, 60)
        status = station.wait()
        check(status == 0, "lockout: exit status %s" % status)
        wait_until(driver, lambda d: page(d)["ended"] is not None, 20)
        compare(driver, station.records(), 9, "lockout")
    finally:
        stalled.close()
        browser.close()
        station.stop()


class Slowloris:
    """`count` connections that send their requests a byte every two seconds, opened again as soon
    as the station closes one, on a thread of their own until stop()."""

    def __init__(self, port, count):
        self.port = port
        self.count = count
        self.stopping = False
        self.reopened = 0
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _open(self):
        connection = socket.socket()
        connection.setblocking(False)
        connection.connect_ex(("127.0.0.1", self.port))
        return connection

    def _run(self):
        request_text = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % self.port + b"a" * 4000
        open_ones = {self._open(): 0 for _ in range(self.count)}
        next_byte = time.monotonic()
        while not self.stopping:
            readable, _, _ = select.select(list(open_ones), [], [], 0.1)
            for connection in readable:
                try:
                    closed = connection.recv(4096) == b""
                except OSError:
                    closed = True
                if closed:
                    del open_ones[connection]
                    connection.close()
                    open_ones[self._open()] = 0
                    self.reopened += 1
            if time.monotonic() >= next_byte:
                next_byte += 2
                for connection, sent in list(open_ones.items()):
                    try:
                        connection.send(request_text[sent:sent + 1])
                        open_ones[connection] = sent + 1
                    except OSError:
                        pass
        for connection in open_ones:
            connection.close()

    def stop(self):
        self.stopping = True
        self.thread.join()


def slowloris(command, folder, artifacts):
    """Two hundred connections that send a byte every two seconds: fresh requests and the page's
    own get in all the same, and the page stays true to the end."""
    devices = [kolvo(6, serial_of(i), timing={"plugInDelayMs": 1500 * i}) for i in range(10)]
    station = Station(command, os.path.join(folder, "slowloris"), {"devices": devices}, ["watch", "--count", "10"])
    attack = Slowloris(station.port, 200)
    browser = Browser()
    driver = browser.driver
    try:
        time.sleep(2)
        driver.get(station.url)
        refused = 0
        for _ in range(105):
            try:
                status, _, _ = request(station.url + "api/state")
                refused += status != 200
            except OSError:
                refused += 1
            time.sleep(0.05)
        check(refused == 0, "slowloris: %d of 105 fresh requests failed" % refused)
        status = station.wait()
        check(status == 0, "slowloris: exit status %s" % status)
        wait_until(driver, lambda d: page(d)["ended"] is not None, 20)
        compare(driver, station.records(), 10, "slowloris")
        print("slowloris: %d slow connections closed by the station" % attack.reopened, flush=True)
    finally:
        attack.stop()
        browser.close()
        station.stop()


def killed_then_new_run(command, folder, artifacts):
    """The station dies in the middle of a run: within seconds the page says so in full width, and
    the tiles it was working on turn unknown. A new station on the same port: the page shows its
    run alone."""
    port = free_port()
    slow = {"timing": {"model": "usbFullSpeed", "rebootDelayMs": 60000}}
    devices = [kolvo(6, serial_of(1)), kolvo(6, serial_of(2), **slow), kolvo(6, serial_of(3), **slow)]
    browser = Browser()
    driver = browser.driver
    try:
        first = Station(command, os.path.join(folder, "killed"), {"devices": devices}, ["watch"],
                        "127.0.0.1:%d" % port)
        driver.get(first.url)
        wait_until(driver, lambda d: len(page(d)["tiles"]) == 3 and
                   sum("succeeded" in t["classes"] for t in page(d)["tiles"]) == 1)
        first.kill()
        killed = time.monotonic()
        wait_until(driver, lambda d: page(d)["stopped"] is not None, 15, 0.1)
        told = time.monotonic() - killed
        print("killed: the page said so after %.1f s" % told, flush=True)
        check(told < 10, "killed: %.1f s before the page said the station stopped" % told)
        shown = page(driver)
        check("no news since" in shown["stopped"], "killed: banner %r" % shown["stopped"])
        for tile in shown["tiles"]:
            if tile["serial"] == serial_of(1):
                check("Succeeded" in tile["outcome"], "killed: the finished tile shows %r" % tile["outcome"])
            else:
                check(tile["outcome"].endswith(UNKNOWN), "killed: %s shows %r" % (tile["serial"], tile["outcome"]))
        check("live" not in shown["connection"], "killed: the page says live")
        driver.save_screenshot(os.path.join(artifacts, "live-page-stopped.png"))

        second = Station(command, os.path.join(folder, "next"), {"devices": [kolvo(6, serial_of(7))]}, ["watch"],
                         "127.0.0.1:%d" % port)
        try:
            wait_until(driver, lambda d: list(tiles(d)) == [serial_of(7)] and
                       ENDED_STYLES.intersection(tiles(d)[serial_of(7)]["classes"]), 60)
            shown = page(driver)
            check(shown["stopped"] is None, "next: the stopped banner stays: %r" % shown["stopped"])
            check("live" in shown["connection"], "next: the page does not follow the new run")
            check(shown["figures"]["upgraded"] == "1", "next: upgraded %r" % shown["figures"]["upgraded"])
        finally:
            second.stop()
    finally:
        browser.close()


def across_a_room(command, folder, artifacts):
    """Forty-eight devices, six of which fail: at 1920x1080 and at 800x1280 every failed tile is on
    the first screen, in the failure's colour all over, with the stage that failed and what to do."""
    devices = []
    for i in range(48):
        extra = {"faults": {"failAtFirmwareChunk": 3}} if i % 8 == 5 else {}
        devices.append(kolvo(6, serial_of(i), **extra))
    for width, height in ((1920, 1080), (800, 1280)):
        label = "%dx%d" % (width, height)
        browser = Browser(width, height)
        driver = browser.driver
        try:
            station = Station(command, os.path.join(folder, "room"), {"devices": devices}, ["upgrade", "--all"])
            driver.get(station.url)
            station.wait()
            # Forty-eight tiles in a browser beside a station under Wine on two busy cores: the
            # page may take its time; if it never says the run ended, what it shows is told.
            if not wait_for_end(driver, label, 60):
                continue
            compare(driver, station.records(), 48, label)
            shown = page(driver)
            failed = [t for t in shown["tiles"] if "failed" in t["classes"]]
            check(len(failed) == 6, "%s: %d failed tiles" % (label, len(failed)))
            for tile in failed:
                check(tile["bottom"] <= shown["innerHeight"], "%s: failed tile %s below the fold (%d > %d)" % (
                    label, tile["serial"], tile["bottom"], shown["innerHeight"]))
                check(tile["background"] == "rgb(179, 38, 30)", "%s: failed tile colour %s" % (label,
                                                                                             tile["background"]))
                check(tile["stage"] == "Failed at: firmware", "%s: failed stage %r" % (label, tile["stage"]))
                check(tile["action"] and "run it again" in tile["action"], "%s: action %r" % (label, tile["action"]))
            check(shown["tiles"][:6] == failed, "%s: the failed tiles do not come first" % label)
            driver.save_screenshot(os.path.join(artifacts, "live-page-%s.png" % label))
            # Acknowledged on this page, a failure goes back among the others.
            acknowledged = shown["tiles"][0]["serial"]
            driver.find_element(By.CSS_SELECTOR, "#devices .failed button").click()
            shown = page(driver)
            first = shown["tiles"][:5]
            check(all("failed" in t["classes"] and t["acknowledgeable"] for t in first) and
                  acknowledged not in [t["serial"] for t in first], "%s: an acknowledged failure stays first" % label)
            check([t["acknowledgeable"] for t in shown["tiles"] if t["serial"] == acknowledged] == [False],
                  "%s: the acknowledged tile" % label)
        finally:
            browser.close()


def long_shift(command, folder, artifacts):
    """Five hundred devices in one shift: the page keeps the last 64 that ended and counts the rest;
    it stays small, and so does the state it loads."""
    devices = [kolvo(6, serial_of(0), count=500, plugInIntervalMs=15, timing={"model": "instant"})]
    # At most 32 upgrades at once, as a line's station runs them: all 500 at once on two cores
    # under Wine left upgrades without an answer for longer than the call limit.
    station = Station(command, os.path.join(folder, "shift"), {"devices": devices},
                      ["watch", "--count", "500", "--jobs", "32"])
    browser = Browser()
    driver = browser.driver
    try:
        driver.get(station.url)
        wait_until(driver, lambda d: len(station.records()) >= 300, poll=0.1)
        # The state a page loads, in the middle of the shift: the devices at work and the last
        # that ended, no more.
        _, _, body = request(station.url + "api/state")
        state = json.loads(body)
        working = sum(device["stage"] != "done" for device in state["devices"])
        check(len(state["devices"]) - working <= 64, "shift: the state lists %d devices that ended" % (
            len(state["devices"]) - working))
        check(state["shift"]["folded"] >= 300 - 64, "shift: folded %s" % state["shift"]["folded"])
        status = station.wait()
        check(status == 0, "shift: exit status %s" % status)
        if not wait_for_end(driver, "shift", 60):
            return
        shown = page(driver)
        check(len(shown["tiles"]) == 64, "shift: %d tiles shown" % len(shown["tiles"]))
        check(shown["figures"]["upgraded"] == "500", "shift: upgraded %r" % shown["figures"]["upgraded"])
        check(shown["height"] < 8000, "shift: the page is %d px high" % shown["height"])
        folded = driver.find_element(By.ID, "folded").text
        check(folded.startswith("436 "), "shift: folded %r" % folded)
        size = driver.execute_script(
            "return performance.getEntriesByType('resource').reduce((n, e) => n + e.transferSize, 0);")
        print("shift: %d bytes fetched" % size, flush=True)
    finally:
        browser.close()
        station.stop()


def vesk(serial, **extra):
    """A device of the family that is not of the model the station upgrades."""
    return kolvo(6, serial, hardwareName="Vesk", hardwareVersion="v1.0.0", firmwareName="VeskApp", **extra)


def json_events(station, kind):
    with open(os.path.join(station.folder, "station.out")) as stream:
        return [event for event in map(json.loads, filter(str.strip, stream)) if event["event"] == kind]


def check_figures(driver, records, label, others=0):
    """The header's yields, mean cycle and counts per failure code against the report: devices
    never worked on (refused at identify, already current, not for this station) are in no yield
    and no cycle figure."""
    refusals = ("identity-unreadable", "no-serial-number", "shared-serial-number")
    worked = [r for r in records if r["result"] != "AlreadyCurrent" and
              (r.get("failure") or {}).get("code") not in refusals]
    upgraded = [r for r in worked if r["result"] in ("Succeeded", "Recovered")]
    figures = page(driver)["figures"]
    share = "%.1f %%" % (100.0 * len(upgraded) / len(worked)) if worked else "\u2014"
    # Each device has one attempt here: first-pass and final yield agree.
    check(figures["yield"] == share, "%s: yield %r, the report's %s" % (label, figures["yield"], share))
    check(figures["first-pass"] == share, "%s: first-pass yield %r, the report's %s" % (label, figures["first-pass"],
                                                                                       share))
    mean = sum(r["seconds"] for r in worked) / len(worked)
    shown_mean = float(figures["mean"].split()[0])
    check(abs(shown_mean - mean) < 0.06, "%s: mean cycle %r, the report's %.2f s" % (label, figures["mean"], mean))
    codes = {}
    for record in records:
        if record.get("failure"):
            codes[record["failure"]["code"]] = codes.get(record["failure"]["code"], 0) + 1
    wanted = " \u00b7 ".join("%s \u00d7 %d" % (code, n) for code, n in sorted(codes.items()))
    check((figures["codes"] or "") == wanted, "%s: counts per failure code %r, the report's %r" % (
        label, figures["codes"], wanted))
    check(figures["others"] == (str(others) if others else None), "%s: not for this station %r, %d devices" % (
        label, figures["others"], others))


def other_model(command, folder, artifacts):
    """Devices of another model beside the station's: each has a tile of its own, left alone and
    saying why, in no result's figure; the station's --json tells each once. watch (the page waits
    for the first device until one comes) and upgrade --all."""
    runs = (("watch", ["watch", "--count", "3", "--target", "3", "--json"], 2500),
            ("upgrade", ["upgrade", "--all", "--json"], 0))
    for label, args, delay in runs:
        devices = [vesk(serial_of(8), timing={"plugInDelayMs": delay}),
                   vesk(serial_of(9), timing={"plugInDelayMs": delay})]
        devices += [kolvo(6, serial_of(i), timing={"plugInDelayMs": delay + 500 * (i + 1) if delay else 0})
                    for i in range(3)]
        browser = Browser()
        driver = browser.driver
        try:
            station = Station(command, os.path.join(folder, label), {"devices": devices}, args)
            try:
                driver.get(station.url)
                if delay:
                    # Live once the stream opens; its snapshot follows.
                    shown = wait_until(driver, lambda d: (lambda p: p if p["waiting"] or p["tiles"] else False)(
                        page(d)), 20, 0.05)
                    check(shown["waiting"] and not shown["tiles"], "%s: no waiting message before the first device: "
                          "%d tiles" % (label, len(shown["tiles"])))
                status = station.wait()
            finally:
                station.stop()
            check(status == 0, "%s: exit status %s" % (label, status))
            if not wait_for_end(driver, label):
                continue
            records = station.records()
            check(len(records) == 3, "%s: %d records" % (label, len(records)))
            shown = page(driver)
            check(not shown["waiting"], "%s: the waiting message stays" % label)
            others = [t for t in shown["tiles"] if "other" in t["classes"]]
            check(sorted(t["serial"] for t in others) == [serial_of(8), serial_of(9)],
                  "%s: tiles of the other model %r" % (label, [t["serial"] for t in others]))
            for tile in others:
                check("Not for this station" in tile["outcome"] and tile["reason"] and '"Vesk"' in tile["reason"],
                      "%s: the other model's tile %r" % (label, tile["text"]))
                check(tile["failure"] is None, "%s: the other model's tile shows failure %r" % (label, tile["failure"]))
            own = [t for t in shown["tiles"] if "other" not in t["classes"]]
            check(sorted(t["serial"] for t in own) == [serial_of(i) for i in range(3)] and
                  all("succeeded" in t["classes"] for t in own), "%s: the station's tiles %r" % (
                label, [(t["serial"], t["classes"]) for t in own]))
            figures = shown["figures"]
            check(figures["upgraded"] == "3" and figures["failed"] == "0", "%s: upgraded %r, failed %r" % (
                label, figures["upgraded"], figures["failed"]))
            if label == "watch":
                check(figures["target"] == "3 / 3", "watch: target %r" % figures["target"])
            check_figures(driver, records, label, others=2)
            if label == "upgrade":
                driver.save_screenshot(os.path.join(artifacts, "live-page-other-model.png"))
            told = json_events(station, "not-for-station")
            check(sorted((e["device"], e["node"] is not None, e["identity"]["hardwareName"]) for e in told) ==
                  [(s, True, "Vesk") for s in (serial_of(8), serial_of(9))],
                  "%s: not-for-station events %r" % (label, told))
        finally:
            browser.close()


def shared_serial(command, folder, artifacts):
    """Two devices that answer one serial number: two tiles, each refused and saying what to do,
    and the Failed figure counts the failed tiles; the yields and the mean cycle leave the refused
    out. `upgrade --all`, which reads every device before it starts any: station mode reads each
    new node on its own and may start one of the two before the other is read."""
    shared = serial_of(5)
    runs = (("upgrade", ["upgrade", "--all"]),)
    for label, args in runs:
        devices = [kolvo(6, shared), kolvo(7, shared), kolvo(6, serial_of(1)),
                   kolvo(6, serial_of(2), faults={"failAtFirmwareChunk": 3}), kolvo(5, serial_of(3))]
        browser = Browser()
        driver = browser.driver
        try:
            station = Station(command, os.path.join(folder, label), {"devices": devices}, args)
            try:
                driver.get(station.url)
                status = station.wait()
            finally:
                station.stop()
            check(status == 1, "%s: exit status %s, devices failed" % (label, status))
            if not wait_for_end(driver, label):
                continue
            records = station.records()
            check(len(records) == 5, "%s: %d records" % (label, len(records)))
            shown = page(driver)
            twins = [t for t in shown["tiles"] if t["serial"] == shared]
            check(len(twins) == 2, "%s: %d tiles for the two devices of %s" % (label, len(twins), shared))
            for tile in twins:
                check("failed" in tile["classes"] and tile["failure"].startswith("shared-serial-number:") and
                      tile["stage"] == "Failed at: identify" and "Unplug one" in (tile["action"] or ""),
                      "%s: a shared serial number's tile %r" % (label, tile["text"]))
            failed = [t for t in shown["tiles"] if "failed" in t["classes"]]
            check(len(shown["tiles"]) == 5, "%s: %d tiles for 5 devices" % (label, len(shown["tiles"])))
            check(shown["figures"]["failed"] == str(len(failed)) == "3", "%s: Failed %r, %d failed tiles" % (
                label, shown["figures"]["failed"], len(failed)))
            check(shown["figures"]["upgraded"] == "2", "%s: upgraded %r" % (label, shown["figures"]["upgraded"]))
            check_figures(driver, records, label)
        finally:
            browser.close()


CASES = {
    "watch-runs": watch_runs,
    "end-of-run": end_of_run,
    "six-tabs": six_tabs,
    "markup": markup_everywhere,
    "hosts": refused_hosts,
    "locked-out": locked_out,
    "slowloris": slowloris,
    "killed": killed_then_new_run,
    "across-a-room": across_a_room,
    "long-shift": long_shift,
    "other-model": other_model,
    "shared-serial": shared_serial,
}


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in CASES:
        print(__doc__ + "\nCASE: " + ", ".join(CASES), file=sys.stderr)
        return 2
    case, folder, artifacts = sys.argv[1:4]
    command = sys.argv[4:]
    os.makedirs(folder, exist_ok=True)
    os.makedirs(artifacts, exist_ok=True)
    CASES[case](command, os.path.join(folder, case), artifacts)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("%s: the page told what the station's report holds" % case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
