#!/usr/bin/env python3
"""The page against the program on the same files, in one run: headless Chromium drives the
page (tests/page/page_test.py's harness), the native program runs on the page's own command
line. Prints the page's size, the time from load to a ready engine, the first analysis of the
bundled example, and sections A to C on 10^4 species (the median of REPEATS runs each).

usage: bench/page_speed.py PAGE_HTML NATIVE_SYLVARA [REPEATS]"""

import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/page"))
import page_test  # noqa: E402  (the harness)


def timed_cases(page, native, work, repeats):
    tree, table = Path(work, "tree.nwk"), Path(work, "data.csv")
    page_test.random_case(10000, 20261226, tree, table)
    page_seconds, native_seconds = [], []
    for i in range(repeats):
        page.choose("tree-file", tree)
        page.choose("table-file", table)
        record = page.run()
        other = page_test.native_run(native, record, [tree, table], os.path.join(work, "n%d" % i))
        page_seconds.append(record["elapsedMs"] / 1000)
        native_seconds.append(other["seconds"])
    return statistics.median(page_seconds), statistics.median(native_seconds)


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    html, native = Path(argv[1]).resolve(), os.path.abspath(argv[2])
    repeats = int(argv[3]) if len(argv) == 4 else 5
    work = tempfile.mkdtemp(prefix="sylvara-page-bench-")
    driver = page_test.start_browser(os.path.join(work, "profile"))
    page = page_test.Page(driver, html.as_uri())
    try:
        print("page file: %.2f MB" % (html.stat().st_size / 1e6))
        print("load to a ready engine: %.2f s" % page.load())
        started = time.monotonic()
        page.choose("tree-file", ROOT / "examples/tree.txt")
        page.choose("table-file", ROOT / "examples/data.txt")
        record = page.run()
        print("first analysis of the bundled example, from choosing its files: %.2f s "
              "(the run itself %.2f s)" % (time.monotonic() - started, record["elapsedMs"] / 1000))
        on_page, natively = timed_cases(page, native, work, repeats)
        print("10^4 species, sections A-C (median of %d): page %.2f s, native %.2f s, "
              "ratio %.2f; the page runs on one thread" % (repeats, on_page, natively,
                                                          on_page / natively))
    finally:
        driver.quit()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
