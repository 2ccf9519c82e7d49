#!/usr/bin/env python3
"""Builds the one-file browser page:
python3 assemble_page.py TEMPLATE_DIR ENGINE_JS EXAMPLES_DIR OUT_HTML.

TEMPLATE_DIR holds index.html, page.css, worker.js and the page's scripts (PAGE_SCRIPTS). The
page's style and scripts go inline; the worker (the engine followed by worker.js) goes in a
text/plain script element that page.js turns into a Blob, since a page opened from file:// may
start no worker from a file. The bundled example (EXAMPLES_DIR's tree.txt and data.txt) goes
in text/plain elements too, for the page's example button.
"""

import os
import re
import sys
import tempfile

MAX_BYTES = 5 * 1024 * 1024

# Markers in index.html, each replaced once.
CSS_MARK = "/*@PAGE_CSS@*/"
PAGE_JS_MARK = "/*@PAGE_JS@*/"
WORKER_MARK = "/*@WORKER_JS@*/"
EXAMPLE_MARKS = {"/*@EXAMPLE_TREE@*/": "tree.txt", "/*@EXAMPLE_DATA@*/": "data.txt"}

# The page's scripts, in one script element and in this order: each before page.js defines one
# namespace for those after it; page.js wires them to the form.
PAGE_SCRIPTS = ["column_roles.js", "table_header.js", "command_line.js", "r_script.js",
                "page.js"]


def inline_script(text):
    """Script text that cannot end its element early: the HTML parser closes a script at
    "</script" and, after "<!--", may skip a later one; in JavaScript strings and regular
    expressions "<\\/" and "<\\!" read as "</" and "<!"."""
    text = re.sub(r"</(script)", r"<\\/\1", text, flags=re.IGNORECASE)
    return text.replace("<!--", "<\\!--")


def inline_style(text):
    if re.search(r"</style", text, flags=re.IGNORECASE):
        raise ValueError("page.css holds </style, which would end the style element")
    return text


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def inline_text(text, name):
    """A file's text as the content of a text/plain script element, which no escape can mark:
    one that would end the element, or hide a later one, is refused."""
    if re.search(r"</script|<!--", text, flags=re.IGNORECASE):
        raise ValueError("%s holds </script or <!--, which a page cannot carry as text" % name)
    return text


def assemble(template_dir, engine_js, examples_dir):
    page = read(os.path.join(template_dir, "index.html"))
    parts = {
        CSS_MARK: inline_style(read(os.path.join(template_dir, "page.css"))),
        PAGE_JS_MARK: inline_script("\n".join(
            read(os.path.join(template_dir, name)) for name in PAGE_SCRIPTS)),
        WORKER_MARK: inline_script(
            read(engine_js) + "\n;\n" + read(os.path.join(template_dir, "worker.js"))),
    }
    for mark, name in EXAMPLE_MARKS.items():
        parts[mark] = inline_text(read(os.path.join(examples_dir, name)), name)
    for mark, text in parts.items():
        if page.count(mark) != 1:
            raise ValueError("index.html must hold %s exactly once" % mark)
        before, after = page.split(mark)
        page = before + text + after
    return page


def write_atomically(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=".sylvara-page-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def main(argv):
    if len(argv) != 5:
        sys.stderr.write("usage: assemble_page.py TEMPLATE_DIR ENGINE_JS EXAMPLES_DIR OUT_HTML\n")
        return 2
    try:
        page = assemble(argv[1], argv[2], argv[3])
    except (OSError, ValueError) as error:
        sys.stderr.write("assemble_page.py: %s\n" % error)
        return 1
    size = len(page.encode("utf-8"))
    if size > MAX_BYTES:
        sys.stderr.write("assemble_page.py: the page would be %d bytes, over %d\n" %
                         (size, MAX_BYTES))
        return 1
    write_atomically(argv[4], page)
    print("%s: %.2f MB" % (argv[4], size / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
