#!/usr/bin/env python3
"""The live page in a real browser: headless Chromium, driven through its WebDriver, follows a
`quorvane watch --serve` run of the built station on the device network stand-in.

  live_page_browser_test.py SCRATCH_FOLDER SCREENSHOT QUORVANE_COMMAND...

QUORVANE_COMMAND: the built program, with whatever runs it in front (Wine, for the Windows
build). Two runs: devices of every generation plugged in one after another, one of which refuses
its new firmware, with a reload of the page in the middle; then sixteen devices at once. Each time
the page's tiles and figures must tell what the station's report holds, and the state and event
stream answer a plain HTTP client as they answer the page. The first run's page is saved as a
screenshot once every device has ended. Exits 0 when everything holds.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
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

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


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


class Station:
    """A `quorvane watch --serve 0` run in a folder of its own, until stop()."""

    def __init__(self, command, folder, scenario):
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
        self.process = subprocess.Popen(command + ["watch", "--serve", "0", "--report", self.report],
                                        stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL,
                                        env=environment, cwd=folder)
        self.url = self._told_url()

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

    def stop(self):
        """Ctrl-C, as an operator ends a shift; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.out.close()
        self.err.close()
        return status


def browser(profile):
    options = Options()
    chromium = os.environ.get("QV_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium:
        options.binary_location = chromium
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1400,1000", "--user-data-dir=" + profile):
        options.add_argument(flag)
    # Chromium refuses to start as root inside its sandbox.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver_path = os.environ.get("QV_CHROMEDRIVER") or shutil.which("chromedriver")
    service = Service(executable_path=driver_path) if driver_path else Service()
    return webdriver.Chrome(service=service, options=options)


# Read in one go inside the page: the page redraws a tile's contents on every event.
READ_TILES = """
return Array.from(document.querySelectorAll("#devices .tile")).map((tile) => ({
  serial: tile.querySelector("h3").textContent,
  outcome: tile.querySelector(".outcome").textContent,
  failure: tile.querySelector(".failure") ? tile.querySelector(".failure").textContent : null,
  classes: Array.from(tile.classList),
}));
"""


def tiles(driver):
    """Each tile as the page shows it, by serial number: outcome text, failure line, styles."""
    return {tile["serial"]: tile for tile in driver.execute_script(READ_TILES)}


ENDED_STYLES = {"succeeded", "recovered", "failed", "current"}
SHOWN_OUTCOME = {"Succeeded": "Succeeded", "Recovered": "Recovered", "Failed": "Failed",
                 "AlreadyCurrent": "Already current"}


def wait_for_outcomes(driver, count):
    """Until `count` tiles show an outcome; the tiles then."""
    def all_ended(driver):
        shown = tiles(driver)
        ended = [t for t in shown.values() if ENDED_STYLES.intersection(t["classes"])]
        return shown if len(ended) >= count else False
    return WebDriverWait(driver, RUN_SECONDS, poll_frequency=0.2).until(all_ended)


def figure(driver, name):
    return driver.find_element(By.ID, name).text


def check_against_report(driver, station, count, label):
    """The tiles and the header's counts against the report's records."""
    records = station.records()
    check(len(records) == count, "%s: %d records in the report, %d devices" % (label, len(records), count))
    shown = tiles(driver)
    check(len(shown) == count, "%s: %d tiles, %d devices" % (label, len(shown), count))
    for record in records:
        serial = record["device"]
        tile = shown.get(serial)
        check(tile is not None, "%s: no tile for %s" % (label, serial))
        if tile is None:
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
    # The figures follow the results; the last one may still be on its way to the page.
    WebDriverWait(driver, 30, poll_frequency=0.2).until(
        lambda d: figure(d, "failed") == str(counts["Failed"]) and figure(d, "upgraded") == str(counts["Succeeded"]))
    check(figure(driver, "upgraded") == str(counts["Succeeded"]), "%s: upgraded figure" % label)
    check(figure(driver, "failed") == str(counts["Failed"]), "%s: failed figure" % label)
    check(figure(driver, "recovered") == str(counts["Recovered"]), "%s: recovered figure" % label)
    upgraded = counts["Succeeded"] + counts["Recovered"]
    check(figure(driver, "yield") == "%.1f %%" % (100.0 * upgraded / count), "%s: yield figure %r" % (
        label, figure(driver, "yield")))
    return records


def status_of(url, method="GET", data=None):
    """The status and headers of one request, as a script of the line would make it."""
    request = urllib.request.Request(url, method=method, data=data)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.headers, refused.read()


def check_plain_client(station, count, label):
    """The state, the event stream and the refusals, read without a browser."""
    status, headers, body = status_of(station.url + "api/state")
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
    status, headers, body = status_of(station.url + "api/state", "POST", b"{}")
    check(status == 405 and headers.get("Allow") == "GET, HEAD", "%s: POST /api/state gave %s" % (label, status))
    status, _, _ = status_of(station.url + "missing")
    check(status == 404, "%s: GET /missing gave %s" % (label, status))
    status, headers, _ = status_of(station.url)
    check(headers.get("Content-Security-Policy") == "default-src 'self'", "%s: the page's policy" % label)


def line_of_every_generation(command, folder, driver, screenshot):
    """Seven devices of every generation plugged in one after another, one refusing its firmware."""
    devices = []
    for i in range(7):
        extra = {"timing": {"plugInDelayMs": 400 * i}}
        if i == 4:
            extra["faults"] = {"failAtFirmwareChunk": 5}
        devices.append(kolvo(5 + i % 3, serial_of(i), **extra))
    station = Station(command, os.path.join(folder, "line"), {"devices": devices})
    try:
        driver.get(station.url)
        WebDriverWait(driver, RUN_SECONDS, poll_frequency=0.1).until(
            lambda d: "live" in d.find_element(By.ID, "connection").get_attribute("class"))
        # A reload in the middle of the run: the page starts again from the state and follows on.
        WebDriverWait(driver, RUN_SECONDS, poll_frequency=0.1).until(lambda d: len(station.records()) >= 2)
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
        os.makedirs(os.path.dirname(screenshot) or ".", exist_ok=True)
        driver.save_screenshot(screenshot)
    finally:
        status = station.stop()
    check(status == 1, "line: exit status %s, one device failed" % status)


def sixteen_at_once(command, folder, driver):
    station = Station(command, os.path.join(folder, "sixteen"),
                      {"devices": [kolvo(5, serial_of(0), count=16)]})
    try:
        driver.get(station.url)
        wait_for_outcomes(driver, 16)
        check_against_report(driver, station, 16, "sixteen")
    finally:
        status = station.stop()
    check(status == 0, "sixteen: exit status %s" % status)


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    folder, screenshot = sys.argv[1:3]
    command = sys.argv[3:]
    os.makedirs(folder, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="qv-chromium-")
    driver = browser(profile)
    try:
        line_of_every_generation(command, folder, driver, screenshot)
        sixteen_at_once(command, folder, driver)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("the live page showed both runs as their reports tell them; screenshot: " + screenshot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
