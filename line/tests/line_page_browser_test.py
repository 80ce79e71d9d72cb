#!/usr/bin/env python3
"""The line page in a real browser: headless Chromium, driven through its WebDriver, reads the
line that two stations of the built program fed with `upgrade --line` on the device network
stand-in (one of them named with markup in its name).

  line_page_browser_test.py SCRATCH_FOLDER SCREENSHOT QUORVANE_COMMAND...

The page's stations, figures, Pareto and a serial's history must tell what the stations' reports
hold; the page is saved as a screenshot. Exits 0 when everything holds.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT_SECONDS = 60
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def kolvo(generation, serial, **extra):
    device = {"generation": generation, "serialNumber": serial, "hardwareName": "Kolvo",
              "hardwareVersion": "v2.0.0", "firmwareName": "KolvoApp", "firmwareVersion": "1.9.3",
              "timing": {"model": "instant", "rebootDelayMs": 20}}
    device.update(extra)
    return device


def run(command, folder, arguments, environment=None):
    result = subprocess.run(command + arguments, cwd=folder, env=environment, capture_output=True, text=True,
                            timeout=WAIT_SECONDS * 2)
    if result.returncode not in (0, 1):
        raise RuntimeError("%s: status %d\n%s%s" % (" ".join(arguments), result.returncode, result.stdout,
                                                     result.stderr))
    return result


def browser(profile):
    options = Options()
    chromium = os.environ.get("QV_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium:
        options.binary_location = chromium
    for flag in ("--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1400,1000",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver_path = os.environ.get("QV_CHROMEDRIVER") or shutil.which("chromedriver")
    service = Service(executable_path=driver_path) if driver_path else Service()
    return webdriver.Chrome(service=service, options=options)


def rows(driver, table):
    return [[cell.text for cell in row.find_elements(By.TAG_NAME, "td")]
            for row in driver.find_elements(By.CSS_SELECTOR, "#%s tbody tr" % table)]


def main():
    folder, screenshot, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    database = "sqlite:" + os.path.join(folder, "line.db")
    stations = ["bench-1", "bench-2 <img src=x onerror=alert(1)>"]
    keys = [os.path.join(folder, "station-%d.key" % index) for index in range(len(stations))]
    for name, key in zip(stations, keys):
        run(command, folder, ["line", "keygen", "--station", name, "--key", key])
        run(command, folder, ["line", "enrol", name, key + ".pub", "--database", database])
    serve_out = open(os.path.join(folder, "serve.out"), "w")
    service = subprocess.Popen(command + ["line", "serve", "--database", database, "--listen", "127.0.0.1:0"],
                               stdout=serve_out, stderr=subprocess.STDOUT, cwd=folder)
    url = None
    deadline = time.monotonic() + WAIT_SECONDS
    while url is None and time.monotonic() < deadline and service.poll() is None:
        with open(os.path.join(folder, "serve.out")) as stream:
            match = re.search(r"Serving the line at (http://[0-9.]+:\d+/) ", stream.read())
        url = match.group(1) if match else None
        time.sleep(0.05)
    if url is None:
        service.kill()
        print("the service told no address")
        return 1
    reports = {}
    driver = None
    try:
        # Each station upgrades three devices, its second failing in its firmware.
        for index, name in enumerate(stations):
            station_folder = os.path.join(folder, "station-%d" % index)
            os.makedirs(station_folder)
            scenario = os.path.join(station_folder, "scenario.json")
            devices = [kolvo(5 + i, "4B4C0000%08X" % (index * 16 + i),
                             **({"faults": {"failAtFirmwareChunk": 5}} if i == 1 else {}))
                       for i in range(3)]
            with open(scenario, "w") as stream:
                json.dump({"devices": devices}, stream)
            report = os.path.join(station_folder, "report.jsonl")
            environment = dict(os.environ, QV_SIM_SCENARIO=scenario,
                               QV_SIM_REPORT=os.path.join(station_folder, "devices.json"))
            run(command, station_folder, ["upgrade", "--all", "--report", report, "--station", name, "--line", url,
                                          "--station-key", keys[index]], environment)
            with open(report) as stream:
                reports[name] = [json.loads(line) for line in stream if line.strip()]
        records = [record for name in stations for record in reports[name]]
        units = {record["device"] for record in records}
        passed = [record for record in records if record["result"] in ("Succeeded", "Recovered")]
        failed = [record for record in records if record["result"] == "Failed"]
        check(len(records) == 6 and len(failed) == 2, "the stations' reports hold six records, two failed")

        driver = browser(os.path.join(folder, "profile"))
        driver.get(url)
        WebDriverWait(driver, WAIT_SECONDS, poll_frequency=0.1).until(
            lambda d: "live" in d.find_element(By.ID, "connection").get_attribute("class"))
        shown = rows(driver, "stations")
        check([row[0] for row in shown] == sorted(stations), "the stations by name, literally: %s" % shown)
        check([row[3] for row in shown] == [str(len(reports[name])) for name in sorted(stations)],
              "each station's records: %s" % shown)
        check([row[4] for row in shown] == ["3", "3"], "each station's units today: %s" % shown)
        # Their runs ended seconds ago: the heartbeats still count.
        check([row[1] for row in shown] == ["running", "running"], "the stations' states: %s" % shown)
        check(not driver.find_elements(By.CSS_SELECTOR, "#stations img"), "no markup from a station's name")
        check(driver.find_element(By.ID, "units").text == str(len(units)), "the units today")
        first_pass = "%.1f%%" % (100.0 * len(passed) / len(units))
        check(driver.find_element(By.ID, "first-pass").text == first_pass,
              "the first-pass yield %s: %s" % (first_pass, driver.find_element(By.ID, "first-pass").text))
        codes = {record["failure"]["code"] for record in failed}
        pareto = rows(driver, "pareto")
        check([row[0] for row in pareto] == sorted(codes) and pareto[0][1] == "2" and pareto[0][2] == "100.0%",
              "the Pareto: %s" % pareto)

        serial = failed[0]["device"]
        driver.find_element(By.ID, "serial").send_keys(serial)
        driver.find_element(By.CSS_SELECTOR, "#search button").click()
        WebDriverWait(driver, WAIT_SECONDS, poll_frequency=0.1).until(lambda d: rows(d, "history"))
        history = rows(driver, "history")
        attempts = [record for record in records if record["device"] == serial]
        check(len(history) == len(attempts), "the history of %s: %s" % (serial, history))
        check(history[0][1] == failed[0]["station"] and history[0][4] == "Failed"
              and history[0][5].startswith(failed[0]["failure"]["code"]), "the history's attempt: %s" % history)
        os.makedirs(os.path.dirname(screenshot), exist_ok=True)
        driver.save_screenshot(screenshot)
    finally:
        if driver is not None:
            driver.quit()
        service.terminate()
        service.wait(timeout=WAIT_SECONDS)
        serve_out.close()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
