#!/usr/bin/env python3
"""Three stations on one line, on SQLite and on PostgreSQL: the built program's `line serve` takes
the records of three stations upgrading simulated devices with failures at once; the line's views
must tell what the three local reports hold, record for record, and every chain must verify. Then,
on PostgreSQL, the database server is stopped for a while and started again while three stations
upgrade: every record arrives once, every chain verifies, and no station stopped upgrading.

  three_stations_test.py SCRATCH_FOLDER POSTGRES_BIN LINE_COMMAND... -- STATION_COMMAND...

LINE_COMMAND: the Linux program with the service (serve, enrol, the views, verify), also the
first two stations. STATION_COMMAND: the third station, with whatever runs it in front (Wine, for
the Windows build, which then also makes its own key). Exits 0 when everything holds.
"""

import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import threading
import time

WAIT_SECONDS = 120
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


def run(command, folder, arguments, environment=None, statuses=(0,)):
    result = subprocess.run(command + arguments, cwd=folder, env=environment, capture_output=True, text=True,
                            timeout=WAIT_SECONDS)
    if result.returncode not in statuses:
        raise RuntimeError("%s: status %d\n%s%s" % (" ".join(arguments), result.returncode, result.stdout,
                                                     result.stderr))
    return result


def windows_path(path, command):
    """A path as the program of `command` reads it (Wine maps the root of the file system at Z:)."""
    return "Z:" + path if any("wine" in part for part in command) else path


class Postgres:
    """A private server in a scratch folder, on a Unix socket there only (as the C++ tests run it)."""

    def __init__(self, binaries, folder):
        self.binaries = binaries
        self.folder = folder
        self.data = os.path.join(folder, "data")
        os.makedirs(folder)
        os.chmod(folder, 0o777)
        self.owner = None
        if os.geteuid() == 0:  # the server refuses to run as root
            user = pwd.getpwnam("postgres")
            self.owner = user.pw_name
            os.chown(folder, user.pw_uid, user.pw_gid)
        self.program("initdb", ["-D", self.data, "-U", "line", "-A", "trust", "--no-sync", "-E", "UTF8",
                                "--locale=C"])
        self.start()
        self.databases = 0

    def program(self, name, arguments):
        command = [os.path.join(self.binaries, name)] + arguments
        if self.owner:
            command = ["/usr/sbin/runuser", "-u", self.owner, "--"] + command
        environment = dict(os.environ, LD_PRELOAD="")
        result = subprocess.run(command, cwd=self.folder, env=environment, capture_output=True, text=True,
                                timeout=WAIT_SECONDS)
        if result.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (name, result.stdout, result.stderr))

    def start(self):
        self.program("pg_ctl", ["start", "-D", self.data, "-w", "-l", os.path.join(self.folder, "server.log"),
                                "-o", "-c listen_addresses='' -k %s -c fsync=off" % self.folder])

    def stop(self):
        self.program("pg_ctl", ["stop", "-D", self.data, "-m", "fast", "-w"])

    def new_database(self):
        self.databases += 1
        name = "line_%d" % self.databases
        self.program("createdb", ["-h", self.folder, "-U", "line", name])
        return "host=%s port=5432 user=line dbname=%s" % (self.folder, name)


class Line:
    """`line serve` on a database with three stations enrolled, until close()."""

    def __init__(self, line_command, station_command, folder, database, names):
        self.command = line_command
        self.folder = folder
        self.database = database
        self.names = names
        self.keys = []
        for index, name in enumerate(names):
            # The third station makes its own key, as it would on its own host.
            command = station_command if index == 2 else line_command
            key = os.path.join(folder, "station-%d.key" % index)
            run(command, folder, ["line", "keygen", "--station", name, "--key", windows_path(key, command)])
            run(line_command, folder, ["line", "enrol", name, key + ".pub", "--database", database])
            self.keys.append(key)
        self.out_file = os.path.join(folder, "serve.out")
        self.out = open(self.out_file, "w")
        self.process = subprocess.Popen(line_command + ["line", "serve", "--database", database, "--listen",
                                                        "127.0.0.1:0"],
                                        stdout=self.out, stderr=subprocess.STDOUT, cwd=folder)
        self.url = None
        deadline = time.monotonic() + WAIT_SECONDS
        while self.url is None and time.monotonic() < deadline and self.process.poll() is None:
            with open(self.out_file) as stream:
                match = re.search(r"Serving the line at (http://[0-9.]+:\d+)/ ", stream.read())
            self.url = match.group(1) if match else None
            time.sleep(0.05)
        if self.url is None:
            self.close()
            raise RuntimeError("the service told no address:\n" + open(self.out_file).read())

    def view(self, *arguments):
        return json.loads(run(self.command, self.folder, ["line"] + list(arguments) + ["--database", self.database,
                                                                                      "--json"]).stdout)

    def verify(self):
        return run(self.command, self.folder, ["line", "verify", "--database", self.database], statuses=(0, 1))

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=WAIT_SECONDS)
        self.out.close()


class Station:
    """One station's upgrade of its scenario with --line, in a folder of its own."""

    def __init__(self, command, folder, name, key, url, devices):
        self.command = command
        self.folder = folder
        os.makedirs(folder)
        self.report = os.path.join(folder, "report.jsonl")
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario, "w") as stream:
            json.dump({"devices": devices}, stream)
        self.devices = len(devices)
        self.environment = dict(os.environ, QV_SIM_SCENARIO=windows_path(scenario, command),
                                QV_SIM_REPORT=windows_path(os.path.join(folder, "devices.json"), command))
        self.arguments = ["upgrade", "--all", "--json", "--jobs", "2", "--report", windows_path(self.report, command),
                          "--station", name, "--line", url, "--station-key", windows_path(key, command)]
        self.result = None

    def start(self):
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        self.result = run(self.command, self.folder, self.arguments, self.environment, statuses=(0, 1))

    def wait(self):
        self.thread.join()
        return self.result

    def records(self):
        if not os.path.exists(self.report):
            return []
        with open(self.report) as stream:
            return [json.loads(line) for line in stream if line.strip()]


def passed(record):
    return record["result"] in ("Succeeded", "Recovered")


def scenario_of(index, units, slow=False):
    """Units 0 and 1 of every station are the same two units (reworked from station to station):
    unit 0 fails at the first two stations; each station's third unit fails on its own."""
    timing = {"model": "usbFullSpeed"} if slow else {"model": "instant", "rebootDelayMs": 20}
    devices = []
    for unit in range(units):
        serial = "4B4C0000%08X" % (unit if unit < 2 else index * 16 + unit)
        faults = {"failAtFirmwareChunk": 3} if (unit == 0 and index < 2) or unit == 2 else None
        device = kolvo(5 + unit % 3, serial, timing=timing)
        if faults:
            device["faults"] = faults
        devices.append(device)
    return devices


def check_agreement(line, stations, label):
    """The line's views against the stations' reports, record for record."""
    records = [record for station in stations for record in station.records()]
    check(len(records) == sum(station.devices for station in stations),
          "%s: every device has its record in its station's report" % label)
    by_unit = {}
    for record in records:
        by_unit.setdefault(record["device"], []).append(record)
    for serial, attempts in sorted(by_unit.items()):
        attempts.sort(key=lambda r: (r["started"], r["station"], r["sequence"]))
        wanted = [[r["station"], r["run"], r["started"], r["result"],
                   r["failure"]["code"] if r["failure"] else None] for r in attempts]
        shown = [[a["station"], a["run"], a["started"], a["result"], a["failure"]["code"] if a["failure"] else None]
                 for a in line.view("history", serial)["attempts"]]
        check(shown == wanted, "%s: the history of %s: %s, the reports: %s" % (label, serial, shown, wanted))

    firsts = {serial: attempts[0] for serial, attempts in by_unit.items()}
    lasts = {serial: attempts[-1] for serial, attempts in by_unit.items()}
    units = len(by_unit)
    figures = line.view("yield")
    wanted = {"units": units, "firstPassYield": sum(map(passed, firsts.values())) / units,
              "finalYield": sum(map(passed, lasts.values())) / units, "attemptsPerUnit": len(records) / units}
    shown = {key: figures[key] for key in wanted}
    check(shown == wanted, "%s: the yield %s, the reports %s" % (label, shown, wanted))
    by_station = {group["group"]: group["units"] for group in line.view("yield", "--by", "station")["groups"]}
    wanted_by_station = {}
    for first in firsts.values():
        wanted_by_station[first["station"]] = wanted_by_station.get(first["station"], 0) + 1
    check(by_station == wanted_by_station,
          "%s: units by their first station %s, the reports %s" % (label, by_station, wanted_by_station))

    codes = {}
    for record in records:
        if not passed(record):
            codes[record["failure"]["code"]] = codes.get(record["failure"]["code"], 0) + 1
    pareto = {code["code"]: code["count"] for code in line.view("pareto")["codes"]}
    check(pareto == codes, "%s: the Pareto %s, the reports %s" % (label, pareto, codes))

    held = {entry["station"]: entry for entry in line.view("stations")["stations"]}
    for name, station in zip(line.names, stations):
        own = station.records()
        entry = held.get(name, {})
        check(entry.get("records") == len(own), "%s: %s holds %s records, its report %d" %
              (label, name, entry.get("records"), len(own)))
        check(entry.get("lastRecord") == max(r["time"] for r in own),
              "%s: %s's last record %s" % (label, name, entry.get("lastRecord")))
        check(entry.get("lastUpload") is not None, "%s: %s's last upload" % (label, name))

    verified = line.verify()
    check(verified.returncode == 0 and "3 chains, every one intact" in verified.stdout,
          "%s: line verify: %s" % (label, verified.stdout))


def three_stations(line_command, station_command, folder, database, label, postgres=None):
    os.makedirs(folder)
    names = ["bench-1", "bench-2", "bench-3"]
    line = Line(line_command, station_command, folder, database, names)
    try:
        commands = [line_command, line_command, station_command]
        stations = [Station(commands[i], os.path.join(folder, names[i]), names[i], line.keys[i], line.url,
                            scenario_of(i, 5)) for i in range(3)]
        for station in stations:
            station.start()
        for station in stations:
            result = station.wait()
            check(result.returncode == 1, "%s: %s ends with failures: %d\n%s" %
                  (label, station.arguments[8], result.returncode, result.stderr))
            check("line-error" not in result.stdout, "%s: no line error: %s" % (label, result.stderr))
        check_agreement(line, stations, label)

        if postgres is None:
            return
        # The database server goes away while three stations upgrade slower devices, and comes back.
        restarted = [Station(commands[i], os.path.join(folder, names[i] + "-again"), names[i], line.keys[i],
                             line.url, scenario_of(i, 6, slow=True)) for i in range(3)]
        for station in restarted:
            station.start()
        deadline = time.monotonic() + WAIT_SECONDS
        while not any(station.records() for station in restarted) and time.monotonic() < deadline:
            time.sleep(0.02)
        postgres.stop()
        stopped = sum(len(station.records()) for station in restarted)
        time.sleep(2)
        during = sum(len(station.records()) for station in restarted)
        postgres.start()
        ended = [station.wait() for station in restarted]
        check(during > stopped, "%s: the stations went on upgrading while the database was away (%d, then %d)" %
              (label, stopped, during))
        for station, result in zip(restarted, ended):
            check(result.returncode == 1 and result.stdout.count('"event":"result"') == station.devices,
                  "%s, restarted: %s upgraded every device: %d\n%s" % (label, station.arguments[8],
                                                                      result.returncode, result.stderr))
        # The database was back before the runs ended: each outbox's last send brought the rest.
        # Each folder's report is a chain of its own, which the line keeps beside the first shift's.
        holding = {}
        for station in stations + restarted:
            for record in station.records():
                holding.setdefault(record["digest"], 0)
                holding[record["digest"]] += 1
        check(all(count == 1 for count in holding.values()), "%s: no record in two reports" % label)
        held = sum(entry["records"] for entry in line.view("stations")["stations"])
        check(held == len(holding), "%s: the line holds %d records, the reports %d; the stations told:\n%s" %
              (label, held, len(holding), "".join(result.stderr for result in ended)))
        verified = line.verify()
        check(verified.returncode == 0 and "6 chains, every one intact" in verified.stdout,
              "%s: line verify after the restart: %s" % (label, verified.stdout))
    finally:
        line.close()


def main():
    if "--" not in sys.argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = sys.argv.index("--")
    folder, postgres_bin = sys.argv[1:3]
    line_command, station_command = sys.argv[3:split], sys.argv[split + 1:]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    three_stations(line_command, station_command, os.path.join(folder, "sqlite"),
                   "sqlite:" + os.path.join(folder, "line.db"), "SQLite")
    postgres = Postgres(postgres_bin, os.path.join(folder, "postgres"))
    try:
        three_stations(line_command, station_command, os.path.join(folder, "pg"), postgres.new_database(),
                       "PostgreSQL", postgres)
    finally:
        postgres.stop()
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("three stations on one line, on SQLite and PostgreSQL, as their reports tell it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
