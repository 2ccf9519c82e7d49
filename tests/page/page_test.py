#!/usr/bin/env python3
"""The browser page against the native program, in headless Chromium.

    python3 tests/page/page_test.py PAGE_HTML NATIVE_SYLVARA ARTEFACT_DIR

Loads the page from file://, runs the bundled example, a multilevel case and a 10^4-species
case through its form, and compares every figure of the page's JSON, and its report, with the
native program's on the same files and command line. Checks the page's messages (a malformed
tree, a malformed table, a file that is not text, a column missing from the header), Cancel,
and that no request leaves the page after it loads. Prints the timings; saves page.png.
"""

import difflib
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

try:
    import selenium  # noqa: F401
except ImportError:  # a Python of its own (pyenv) beside Debian's python3-selenium
    sys.path.append("/usr/lib/python3/dist-packages")
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

ROOT = Path(__file__).resolve().parents[2]
RELATIVE = 1e-12
ABS_FLOOR = 1e-300
# The longest the page may take to answer while the engine works: a run on the main thread
# would take the whole run's time (seconds on the large table), and a second's margin keeps a
# loaded machine from failing the test.
FROZEN = 1.0
HEADINGS = ["PHYLOGENY", "RESULTS SECTION A.", "RESULTS SECTION B.", "RESULTS SECTION C."]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)
    return condition


# ---------------------------------------------------------------------------------------------
# Browser


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, "--window-size=1200,1000"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Page:
    def __init__(self, driver, url):
        self.driver = driver
        self.url = url
        self.requests = []

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition, timeout, what):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = self.js("return " + condition)
            if value:
                return value
            time.sleep(0.02)
        raise TimeoutError("waited %g s for %s" % (timeout, what))

    def load(self):
        self.driver.get_log("performance")  # the browser's own start page, before the page
        started = time.monotonic()
        self.driver.get(self.url)
        self.wait("document.body.dataset.state === 'idle'", 60, "the engine to load")
        return time.monotonic() - started

    def choose(self, input_id, path):
        """Gives the file picker a file and waits for the page to have looked at it."""
        info = "tree-info" if input_id == "tree-file" else "table-info"
        msg = "tree-msg" if input_id == "tree-file" else "table-msg"
        # Emptied first: the picker tells of no change when given the file it holds.
        self.js("document.getElementById(arguments[0]).textContent = '';"
                "document.getElementById(arguments[1]).textContent = '';"
                "document.getElementById(arguments[2]).value = '';", info, msg, input_id)
        self.driver.find_element(By.ID, input_id).send_keys(str(path))
        self.wait("document.getElementById('%s').textContent || "
                  "document.getElementById('%s').textContent" % (info, msg), 10,
                  "the page to read " + str(path))

    def set_value(self, element_id, value):
        self.js("var e = document.getElementById(arguments[0]);"
                "if (e.type === 'checkbox') e.checked = arguments[1]; else e.value = arguments[1];"
                "e.dispatchEvent(new Event('change', {bubbles: true}));", element_id, value)

    def select_many(self, element_id, values):
        """Selects exactly `values` among the options of a multiple select."""
        self.js("var e = document.getElementById(arguments[0]), wanted = arguments[1];"
                "Array.from(e.options).forEach(function (o) {"
                "  o.selected = wanted.indexOf(o.value) >= 0; });"
                "e.dispatchEvent(new Event('change', {bubbles: true}));", element_id, values)

    def pick(self, name, value):
        """Clicks the radio button `value` of group `name`."""
        self.js("document.querySelector('input[name=\"' + arguments[0] + '\"][value=\"' +"
                "arguments[1] + '\"]').click();", name, value)

    def run(self, timeout=120):
        """Clicks Run; the page's record of the run (None when a check stopped it first, or
        after cancelling a run that took longer than `timeout` seconds)."""
        self.js("window.sylvaraLast = null;")
        self.driver.find_element(By.ID, "run").click()
        try:
            self.wait("document.body.dataset.state === 'idle'", timeout, "the run to end")
        except TimeoutError:
            check(False, "a run did not end within %d s: %s" % (timeout, self.js(
                "return window.sylvaraRunning && window.sylvaraRunning.join(' ');")))
            self.driver.find_element(By.ID, "cancel").click()
            self.wait("document.body.dataset.state === 'idle'", 10, "Cancel")
            return None
        return self.js("return window.sylvaraLast;")

    def messages(self):
        return " | ".join(t for t in (self.text(i) for i in [
            "tree-msg", "table-msg", "mapping-msg", "analysis-msg", "run-msg"]) if t)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent;", element_id)

    def collect_requests(self):
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                params = message["params"]
                self.requests.append((params["request"]["url"], params.get("documentURL")))


# ---------------------------------------------------------------------------------------------
# The native program on the page's inputs


def native_run(native, record, sources, folder):
    """Runs the native program in `folder` on the page's command line and inputs: each input
    copied under the page's name for it, with the header line the page wrote."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for given, source in zip(record["inputs"], sources):
        data = Path(source).read_bytes()
        header = given["header"]
        if header is not None:
            data = data[:header["start"]] + header["text"].encode() + data[header["end"]:]
        Path(folder, given["name"]).write_bytes(data)
    started = time.monotonic()
    done = subprocess.run([native] + record["args"], cwd=folder, capture_output=True)
    seconds = time.monotonic() - started
    outputs = {p.name: p.read_text(encoding="utf-8") for p in Path(folder).iterdir()
               if p.name not in [g["name"] for g in record["inputs"]]}
    return {"status": done.returncode, "stdout": done.stdout.decode(),
            "stderr": done.stderr.decode(), "outputs": outputs, "seconds": seconds}


def compare_json(a, b, path, found):
    """Every figure within RELATIVE, every string and the structure exactly; the largest
    relative difference into found["largest"], the figures past RELATIVE into found["over"]."""
    if isinstance(a, bool) or isinstance(b, bool) or a is None or b is None:
        if a != b or type(a) is not type(b):
            found["structure"].append("%s: %r vs %r" % (path, a, b))
    elif isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if math.isnan(a) or math.isnan(b):
            if not (math.isnan(a) and math.isnan(b)):
                found["over"].append((path, a, b, math.inf))
            return
        if a == b:
            return
        if found["relative"] != RELATIVE and path.endswith(".iterations"):
            return  # a search that stops elsewhere within its tolerance takes other steps
        difference = abs(a - b) / max(abs(a), abs(b), ABS_FLOOR)
        if difference > found["largest"][0]:
            found["largest"] = (difference, path)
        if difference > found["relative"]:
            found["over"].append((path, a, b, difference))
    elif isinstance(a, str) and isinstance(b, str):
        if a != b:
            found["structure"].append("%s: %r vs %r" % (path, a[:80], b[:80]))
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            found["structure"].append("%s: %d vs %d items" % (path, len(a), len(b)))
            return
        for i, (x, y) in enumerate(zip(a, b)):
            compare_json(x, y, "%s[%d]" % (path, i), found)
    elif isinstance(a, dict) and isinstance(b, dict):
        if list(a) != list(b):
            found["structure"].append("%s: keys %s vs %s" % (path, list(a), list(b)))
            return
        for key in a:
            compare_json(a[key], b[key], path + "." + key, found)
    else:
        found["structure"].append("%s: %s vs %s" % (path, type(a).__name__, type(b).__name__))


def compare_with_native(name, record, native, relative=RELATIVE):
    """The page's run against the native one: status, report, and every figure of the JSON
    within `relative`; the report's text only where that is RELATIVE."""
    check(record["status"] == native["status"] == 0,
          "%s: status %s on the page, %s native" % (name, record["status"], native["status"]))
    if relative == RELATIVE and not check(record["stdout"] == native["stdout"],
                 "%s: the report differs from the native one" % name):
        diff = difflib.unified_diff(native["stdout"].split("\n"), record["stdout"].split("\n"),
                                    "native", "page", n=0, lineterm="")
        for line in list(diff)[:16]:
            print("  " + line)
    json_name = record["args"][record["args"].index("--json") + 1]
    if not check(record["json"] is not None and json_name in native["outputs"],
                 "%s: no JSON" % name):
        return
    found = {"largest": (0.0, ""), "over": [], "structure": [], "relative": relative}
    compare_json(json.loads(record["json"]), json.loads(native["outputs"][json_name]), "",
                 found)
    print("%s: largest relative difference of the JSON's figures %.3g%s" %
          (name, found["largest"][0], " at " + found["largest"][1] if found["largest"][1] else ""))
    for path, a, b, difference in found["over"][:20]:
        print("  over %g: %s page %r native %r (%.3g)" % (relative, path, a, b, difference))
    check(not found["over"], "%s: %d figures differ by more than %g" %
          (name, len(found["over"]), relative))
    # The checksum digests the document's text: a figure off in its last digit changes it.
    if found["largest"][0] > 0:
        kept = [line for line in found["structure"] if not line.startswith(".checksum:")]
        if len(kept) < len(found["structure"]):
            print("  the checksums differ, as the text of the figures does")
        found["structure"] = kept
    for line in found["structure"][:20]:
        print("  structure:", line)
    check(not found["structure"], "%s: the JSON's strings or structure differ" % name)


def check_report(page, name, headings, plots):
    report = page.text("report")
    for heading in headings:
        check(heading in report, "%s: the report panel lacks %r" % (name, heading))
    shown = page.js("return Array.prototype.filter.call("
                    "document.querySelectorAll('#plots img'), function (i) {"
                    "return i.complete && i.naturalWidth > 0; }).length;")
    check(shown == plots, "%s: %s plots shown, %d expected" % (name, shown, plots))


# ---------------------------------------------------------------------------------------------
# Cases


def random_case(n, seed, tree_path, table_path):
    """An ultrametric coalescent tree of n tips and a table of one record a tip."""
    rng = random.Random(seed)
    nodes = [("t%d" % i, 0.0) for i in range(1, n + 1)]
    height = 0.0
    while len(nodes) > 1:
        k = len(nodes)
        height += rng.expovariate(k * (k - 1) / 2.0)
        pair = []
        for _ in range(2):
            i = rng.randrange(len(nodes))
            nodes[i], nodes[-1] = nodes[-1], nodes[i]
            pair.append(nodes.pop())
        (a, ha), (b, hb) = pair
        nodes.append(("(%s:%.10f,%s:%.10f)" % (a, height - ha, b, height - hb), height))
    Path(tree_path).write_text(nodes[0][0] + ";\n")
    lines = ["species,yi,vi,group"]
    for i in range(1, n + 1):
        lines.append("t%d,%.6f,%.6f,%d" % (i, rng.gauss(0.3, 0.3), rng.uniform(0.01, 0.1),
                                           rng.randint(1, 3)))
    Path(table_path).write_text("\n".join(lines) + "\n")


def repeated_table(n, copies, seed, path):
    """A table of `copies` records for each of the species t1..tn (the program keeps the last
    of each in sections A to C): over 100 MB for n = 10^4 and 420 copies."""
    rng = random.Random(seed)
    with open(path, "w") as f:
        f.write("species,yi,vi,group\n")
        for _ in range(copies):
            f.write("".join("t%d,%.6f,%.6f,%d\n" % (i, rng.gauss(0.3, 0.3),
                                                    rng.uniform(0.01, 0.1), 1 + i % 3)
                            for i in range(1, n + 1)))


def large_table_case(page, native, work, tree):
    """A table over 100 MB: read in the worker, the page answering all the while."""
    table = Path(work, "large_table.csv")
    repeated_table(10000, 420, 5, table)
    page.choose("tree-file", tree)
    page.choose("table-file", table)
    page.js("window.sylvaraLast = null;")
    page.driver.find_element(By.ID, "run").click()
    slowest = 0.0
    end = time.monotonic() + 300
    while page.js("return document.body.dataset.state;") == "running" and time.monotonic() < end:
        asked = time.monotonic()
        page.js("return 1;")
        slowest = max(slowest, time.monotonic() - asked)
        time.sleep(0.1)
    record = page.js("return window.sylvaraLast;")
    check(slowest < FROZEN, "large table: the page took %.2f s to answer during the run" % slowest)
    if not check(record is not None, "large table: no result (%s)" % page.messages()):
        return
    other = native_run(native, record, [tree, table], os.path.join(work, "large"))
    compare_with_native("large table", record, other)
    print("large table (%.0f MB): page %.2f s (reading it %.2f s), native %.2f s; the page "
          "answered within %.3f s throughout" % (table.stat().st_size / 1e6,
                                                 record["elapsedMs"] / 1000,
                                                 record["readMs"] / 1000, other["seconds"],
                                                 slowest))
    table.unlink()


def analysis(page, name, tree, table, native, work, settings=(), headings=HEADINGS, plots=1,
             relative=RELATIVE):
    page.choose("tree-file", tree)
    page.choose("table-file", table)
    for element, value in settings:
        if isinstance(value, list):
            page.select_many(element, value)
        else:
            page.set_value(element, value)
    record = page.run()
    if not check(record is not None, "%s: the page did not run: %s" % (name, page.messages())):
        return None, None
    other = native_run(native, record, [tree, table], os.path.join(work, name))
    compare_with_native(name, record, other, relative)
    check_report(page, name, headings, plots)
    return record, other


def example_button_case(page, expected_report):
    """The page's own copy of the bundled example gives the report of the files themselves."""
    # No file chosen first: without the button's files there would be nothing to run.
    page.js("['tree-file', 'table-file'].forEach(function (id) {"
            "  var e = document.getElementById(id); e.value = '';"
            "  e.dispatchEvent(new Event('change', {bubbles: true})); });"
            "document.getElementById('tree-info').textContent = '';"
            "document.getElementById('table-info').textContent = '';")
    page.driver.find_element(By.ID, "load-example").click()
    page.wait("document.getElementById('tree-info').textContent && "
              "document.getElementById('table-info').textContent", 10, "the example's files")
    record = page.run()
    check(record is not None and record["status"] == 0 and record["stdout"] == expected_report,
          "the example button: the report differs from that of examples/tree.txt and data.txt")


def message_cases(page, native, work):
    """The engine's own words on malformed files, at their fields, under the user's names."""
    cases = [
        ("malformed tree", "bad tree (1).nwk", "((Anas_platyrhynchos:1,Anas_acuta:1):1;\n",
         ROOT / "examples/data.txt", None),
        # The variance column under a name of the user's, which the page renames to vi.
        ("malformed table", "bad data.csv",
         "species,yi,var_x,group\nAnas_platyrhynchos,0.4,zero,1\nAnas_acuta,0.1,0.02,1\n",
         None, "table-msg"),
    ]
    for name, file_name, text, data, field in cases:
        bad = Path(work, file_name)
        bad.write_text(text)
        tree, table = (bad, data) if data else (ROOT / "examples/tree.txt", bad)
        page.choose("tree-file", tree)
        page.choose("table-file", table)
        if not data:
            page.set_value("col-variance", "var_x")
        record = page.run()
        if not check(record is not None and record["status"] != 0,
                     "%s: the page reports no failure" % name):
            continue
        other = native_run(native, record, [tree, table], os.path.join(work, name))
        expected = other["stderr"].strip()
        for given, source in zip(record["inputs"], [tree, table]):
            expected = expected.replace(given["name"], Path(source).name)
        expected = expected.replace('column "vi"', 'column "var_x"')
        shown = "\n".join(page.text(i) for i in ["tree-msg", "table-msg", "mapping-msg",
                                                   "run-msg"])
        check(expected != "" and expected in shown,
              "%s: the page does not show the program's message %r (it shows %r)" %
              (name, expected, shown))
        if field:
            check(expected in page.text(field), "%s: the message is not at %s" % (name, field))
        print("%s: the page shows %r" % (name, expected[:100]))

    # Files that are not text: a NUL byte, and invalid UTF-8 without one.
    for picker, name, data in [("table", "table.xlsx", b"PK\x03\x04\x14\x00" + bytes(range(256))),
                               ("tree", "tree.txt", b"((a:1,b:1):1,\xe9\xff:2);\n")]:
        page.choose("tree-file", ROOT / "examples/tree.txt")
        page.choose("table-file", ROOT / "examples/data.txt")
        binary = Path(work, "not text", name)
        binary.parent.mkdir(exist_ok=True)
        binary.write_bytes(data)
        page.choose(picker + "-file", binary)
        message = name + " is not a text file"
        check(message in page.text(picker + "-msg"),
              "%s: no message (%r)" % (name, page.text(picker + "-msg")))
        check(page.run() is None, "%s: the page ran anyway" % name)
        check(message in page.text(picker + "-msg"),
              "%s: after Run, no message (%r)" % (name, page.text(picker + "-msg")))

    # A study column chosen for one table, then a table without it.
    with_study = Path(work, "with_study.csv")
    with_study.write_text("Species,logRR,var,paper\nAnas_platyrhynchos,0.4,0.02,a\n")
    without = Path(work, "without_study.csv")
    without.write_text("Species,logRR,var\nAnas_platyrhynchos,0.4,0.02\n")
    page.choose("tree-file", ROOT / "examples/tree.txt")
    page.choose("table-file", with_study)
    page.set_value("col-study", "paper")
    page.choose("table-file", without)
    check(page.run() is None, "a missing column: the page ran anyway")
    shown = page.text("mapping-msg")
    check('no column "paper"' in shown, "a missing column: no message at the mapping (%r)" % shown)
    page.set_value("col-study", "")


def renamed_columns_case(page, native, work):
    """Columns under the user's own names, one of them clashing with a name the program reads,
    and a header longer than the 64 KiB the page looks at first: the page renames the columns
    and gets the figures of the same table under the program's names."""
    source = Path(ROOT / "examples/data.txt").read_text().split("\n")
    rows = [line.split() for line in source if line.strip()]
    plain = Path(work, "plain.csv")
    plain.write_text("species,yi,vi,group\n" + "".join("%s,%s,%s,%s\n" % tuple(r) for r in rows))
    wide = ["extra_column_%05d" % i for i in range(4000)]  # 76 KB of header
    tables = [
        ("my table.tsv", "Taxon\tlogRR\tvar_logRR\tclade\tvi\n" +
         "".join("%s\t%s\t%s\t%s\t9\n" % tuple(r) for r in rows),
         'dat <- read.delim("my table.tsv", check.names = FALSE)'),
        ("wide.csv", ",".join(wide + ["Taxon", "logRR", "var_logRR", "clade"]) + "\n" +
         "".join(",".join(["1"] * len(wide) + r) + "\n" for r in rows),
         'dat <- read.csv("wide.csv", check.names = FALSE)'),
    ]
    page.choose("tree-file", ROOT / "examples/tree.txt")
    page.choose("table-file", plain)
    for element, value in [("col-species", "species"), ("col-effect", "yi"),
                           ("col-variance", "vi"), ("col-group", "group")]:
        page.set_value(element, value)
    reference = page.run()
    check(reference is not None and reference["status"] == 0,
          "plain.csv: the run failed (%s)" % page.messages())
    for name, text, reader in tables:
        table = Path(work, name)
        table.write_text(text)
        page.choose("table-file", table)
        for element, value in [("col-species", "Taxon"), ("col-effect", "logRR"),
                               ("col-variance", "var_logRR"), ("col-group", "clade")]:
            page.set_value(element, value)
        record = page.run()
        if not check(record is not None and reference is not None and record["status"] == 0,
                     "%s: the run failed (%s)" % (name, page.messages())):
            continue
        other = native_run(native, record, [ROOT / "examples/tree.txt", table],
                           os.path.join(work, "renamed"))
        check(other["status"] == 0, "%s: the native run on the page's header failed" % name)
        a = json.loads(record["json"])
        b = json.loads(reference["json"])
        check(a["sectionA"] == b["sectionA"] and a["sectionB"] == b["sectionB"],
              "%s: the figures differ from those of the same table with the program's names" %
              name)
        script = record["rScript"]
        for line in [reader, 'species = "Taxon"', 'effect = "logRR"', 'variance = "var_logRR"',
                     'group = "clade"']:
            check(line in script, "%s: the R script lacks %r:\n%s" % (name, line, script))


def raw_statistics_cases(page, native, work, artefacts):
    """Effects from raw means: the effects table alone, and the analysis of them, each as the
    native program computes them from the same columns."""
    table = ROOT / "tests/data/effects_raw_means.csv"
    page.choose("tree-file", ROOT / "examples/tree.txt")
    page.choose("table-file", table)
    page.pick("effect-kind", "raw")
    page.set_value("measure", "SMD")
    for role, column in [("m1", "mean_t"), ("sd1", "sd_t"), ("n1", "n_t"), ("m2", "mean_c"),
                         ("sd2", "sd_c"), ("n2", "n_c")]:
        page.set_value("col-stat-" + role, column)
    page.set_value("col-species", "species")
    page.set_value("col-group", "")
    page.set_value("col-study", "study")
    page.pick("mode", "effects")
    record = page.run()
    if check(record is not None, "effects only: the page did not run: " + page.messages()):
        other = native_run(native, record, [table], os.path.join(work, "effects"))
        check(record["args"][0] == "effects" and record["status"] == other["status"] == 0 and
              record["stdout"] == other["stdout"] and "yi" in record["stdout"],
              "effects only: the page's table differs from the native one")
        check(page.text("report").startswith(record["stdout"].split("\n")[0]),
              "effects only: the table is not shown")
    page.pick("mode", "full")
    record, _ = analysis(page, "SMD from raw means", ROOT / "examples/tree.txt", table, native,
                         work)
    if record:
        Path(artefacts, "smd.R").write_text(record["rScript"])
        check("sylvara_effects(dat, measure = \"SMD\", m1 = \"mean_t\"" in record["rScript"],
              "SMD from raw means: the R script computes no effects:\n" + record["rScript"])
    page.pick("effect-kind", "given")


def cancel_case(page, tree, table):
    # Every species left out in turn: a run of minutes, still under way whatever the machine.
    page.choose("tree-file", tree)
    page.choose("table-file", table)
    page.set_value("opt-multilevel", True)
    page.set_value("opt-sensitivity", True)
    page.js("window.sylvaraLast = null;")
    page.driver.find_element(By.ID, "run").click()
    time.sleep(0.3)
    asked = time.monotonic()
    running = page.js("return document.body.dataset.state;")
    answered = time.monotonic() - asked
    check(answered < FROZEN, "cancel: the page took %.2f s to answer during a run" % answered)
    page.driver.find_element(By.ID, "cancel").click()
    page.wait("document.body.dataset.state === 'idle'", 10, "the page to be idle after Cancel")
    check(running == "running", "cancel: the run was not under way when cancelled (%s)" % running)
    check(page.js("return window.sylvaraLast;") is None, "cancel: a result came after Cancel")
    check(page.text("status").startswith("Cancelled"), "cancel: status %r" % page.text("status"))
    page.set_value("opt-sensitivity", False)
    page.set_value("opt-multilevel", False)
    page.choose("tree-file", ROOT / "examples/tree.txt")
    page.choose("table-file", ROOT / "examples/data.txt")
    record = page.run()
    check(record is not None and record["status"] == 0, "cancel: the next run failed")


def screenshot(driver, path):
    """The whole page, as tall as it is (up to 6000 pixels)."""
    height = driver.execute_script("return document.documentElement.scrollHeight;")
    driver.set_window_size(1200, min(height + 120, 6000))
    driver.execute_script("window.scrollTo(0, 0);")
    driver.save_screenshot(path)
    driver.set_window_size(1200, 1000)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    page_html, native, artefacts = Path(argv[1]).resolve(), os.path.abspath(argv[2]), argv[3]
    os.makedirs(artefacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="sylvara-page-")
    driver = start_browser(os.path.join(work, "profile"))
    page = Page(driver, page_html.as_uri())
    try:
        loaded = page.load()
        print("page load to engine ready: %.2f s" % loaded)
        started = time.monotonic()
        record, _ = analysis(page, "example", ROOT / "examples/tree.txt",
                             ROOT / "examples/data.txt", native, work)
        if record:
            print("first analysis of the bundled example: %.2f s (page's own count %.2f s; "
                  "target 2 s)" % (time.monotonic() - started, record["elapsedMs"] / 1000))

        if record:
            example_button_case(page, record["stdout"])

        big_tree, big_table = Path(work, "big_tree.nwk"), Path(work, "big_data.csv")
        random_case(10000, 20261226, big_tree, big_table)
        record, other = analysis(page, "10^4 species", big_tree, big_table, native, work)
        if record:
            ratio = record["elapsedMs"] / 1000 / other["seconds"]
            print("10^4 species: page %.2f s (engine %.2f s), native %.2f s, ratio %.2f "
                  "(target 3)" % (record["elapsedMs"] / 1000, record["runMs"] / 1000,
                                  other["seconds"], ratio))

        large_table_case(page, native, work, big_tree)

        record, _ = analysis(page, "several trees", ROOT / "tests/data/sample_trees.nex",
                             ROOT / "tests/data/sample_data.txt", native, work,
                             settings=[("opt-trees", "first"), ("opt-trees-n", "5"),
                                       ("opt-bias", True)],
                             headings=HEADINGS + ["RESULTS SECTION E."])
        if record:
            for line in ['tree <- ape::read.nexus("sample_trees.nex")',
                         'tree <- tree[seq_len(min(5, length(tree)))]',
                         'options = c("--bias-tests")']:
                check(line in record["rScript"], "several trees: the R script lacks %r:\n%s" %
                      (line, record["rScript"]))
        page.set_value("opt-trees", "")
        page.set_value("opt-bias", False)

        message_cases(page, native, work)
        renamed_columns_case(page, native, work)
        raw_statistics_cases(page, native, work, artefacts)
        # A fresh page: the mapping of the cases above (kept across tables) stays behind.
        page.collect_requests()
        page.load()
        cancel_case(page, big_tree, big_table)
        page.collect_requests()
        page.load()

        # A fit of few effects and coefficients takes the likelihood search alone, which stops
        # within its tolerance: the last-digit differences of the page's arithmetic (its linear
        # algebra and mathematical functions are not the program's) move where, by up to about
        # 1e-7 of a figure. The fit with moderators takes the average-information steps, which
        # converge to the maximum itself, and agrees to the program's rounding.
        analysis(page, "multilevel, likelihood search",
                 ROOT / "tests/data/multilevel_moura_tree.nwk",
                 ROOT / "tests/data/multilevel_moura_data.csv", native, work,
                 settings=[("col-study", "study"), ("opt-multilevel", True)],
                 headings=HEADINGS + ["RESULTS SECTION D."], plots=3, relative=1e-5)
        analysis(page, "multilevel", ROOT / "tests/data/multilevel_moura_tree.nwk",
                 ROOT / "tests/data/multilevel_moura_moderators.csv", native, work,
                 settings=[("col-study", "study"), ("opt-multilevel", True),
                           ("col-mods", ["dimensions", "field"])],
                 headings=HEADINGS + ["RESULTS SECTION D."], plots=3)
        screenshot(driver, os.path.join(artefacts, "page.png"))
        last = page.js("return window.sylvaraLast;")
        if last:
            Path(artefacts, "multilevel.R").write_text(last["rScript"])
        page.collect_requests()
        # Requests of the browser's own new-tab page (chrome://) are none of the page's.
        foreign = [u for u in page.requests
                   if u[0] != page.url and not u[0].startswith(("data:", "blob:")) and
                   not (u[1] or "").startswith("chrome://")]
        check(not foreign, "requests besides the page itself: %s" % foreign[:5])
        print("requests seen: %d, all the page's own file, data: or blob:" % len(page.requests)
              if not foreign else "")
        errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        check(not errors, "the browser's console reports errors: %s" % errors[:5])
    finally:
        driver.quit()
        shutil.rmtree(work, ignore_errors=True)
    print("%d failures" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
