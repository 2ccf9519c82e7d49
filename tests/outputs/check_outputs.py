#!/usr/bin/env python3
"""Reads the data outputs of the hand-made results back with real parsers.

JSON: strict json (NaN/Infinity rejected), figures against the known record, I2/H2 recomputed
here. CSV: the csv module, one row per (section, model, block, group), every figure equal to
the JSON one. SVG: xmllint, ElementTree, self-containment, name labels never overlapping, and
rsvg-convert rendering to a PNG that is decoded here (zlib) and must not be blank.

Standard library only: CI machines have plain python3.
"""

import argparse
import csv
import io
import json
import math
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def reject_constant(name):
    raise ValueError("non-standard JSON constant " + name)


def load_json(path):
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8")  # strict: the document must be valid UTF-8
    return json.loads(text, parse_constant=reject_constant)


# --- JSON ---------------------------------------------------------------------------------

def expect_test(obj, where, q, df, p):
    check(obj["Q"] == q, f"{where}.Q = {obj['Q']!r}, expected {q!r}")
    check(obj["df"] == df, f"{where}.df = {obj['df']!r}, expected {df!r}")
    check(obj["p"] == p, f"{where}.p = {obj['p']!r}, expected {p!r}")


def check_heterogeneity_figures(obj, where):
    """I2 and H2 of every test object, recomputed from its Q and df."""
    if isinstance(obj, dict):
        if "Q" in obj and "df" in obj and "I2" in obj:
            q, df = obj["Q"], obj["df"]
            if df > 0:
                i2 = (q - df) / q if q > df else 0.0
                check(obj["I2"] == i2, f"{where}.I2 = {obj['I2']!r}, expected {i2!r}")
                check(obj["H2"] == q / df, f"{where}.H2 = {obj['H2']!r}, expected {q / df!r}")
            else:
                check(obj["I2"] is None and obj["H2"] is None, f"{where}: I2/H2 without df")
        for key, value in obj.items():
            check_heterogeneity_figures(value, f"{where}.{key}")
    elif isinstance(obj, list):
        for i, value in enumerate(obj):
            check_heterogeneity_figures(value, f"{where}[{i}]")


def check_pooled(obj, where):
    for key in ("k", "mean", "variance", "lower", "upper", "zSquared", "df", "p"):
        check(key in obj, f"{where} lacks {key}")
    half = 1.96 * math.sqrt(obj["variance"])
    for key, value in (("lower", obj["mean"] - half), ("upper", obj["mean"] + half)):
        check(math.isclose(obj[key], value, rel_tol=1e-12, abs_tol=1e-15),
              f"{where}.{key} = {obj[key]!r}, expected {value!r}")


def check_json(doc):
    check(doc["program"] == "Sylvara", "program name")
    check(doc["version"] == "1.3", "version")
    check(doc["treeFile"] == 'C:\\data\\tree "v2".txt', f"treeFile {doc['treeFile']!r}")
    check(doc["dataFile"] == "data.txt", "dataFile")
    check(doc["tree"] == {"tips": 5, "ultrametric": True, "polytomies": 1}, "tree summary")
    species = [s["species"] for s in doc["studies"]]
    check(species == ["Homo_sapiens", 'Pan "troglodytes"', "Gorilla\\gorilla\t\x01",
                      "M\u00fcller's \u20ac bat", "Pongo<&>"], f"species {species!r}")
    check([s["group"] for s in doc["studies"]] == ["1", "1", "2", "2", "12"], "study groups")
    check([s["effectSize"] for s in doc["studies"]] == [0.25, 0.4, -0.1, 0.3, 0.6], "effects")
    check([s["variance"] for s in doc["studies"]] == [0.01, 0.02, 0.05, 0.04, 0.03], "variances")

    a = doc["sectionA"]
    h = a["heterogeneity"]
    expect_test(h["between"], "A.between", 3.5, 2, 0.17377394345044514)
    expect_test(h["within"], "A.within", 1 / 3, 2, 0.8464817248906141)
    check(h["withinAdjusted"] is None, "A.withinAdjusted must be null")
    check([g["group"] for g in h["groups"]] == ["1", "2", "12"], "A group order")
    expect_test(h["groups"][2], "A.groups[12]", 0.0, 0, None)
    check(h["groups"][2]["k"] == 1, "A.groups[12].k")
    expect_test(h["total"], "A.total", 3.8333333333333335, 4, None)
    expect_test(h["randomBetween"], "A.randomBetween", 2.25, 2, 0.32465246735834974)
    check(a["tau2"] == 0.0125, "A.tau2")
    check(a["fit"] == {"studyCount": 5, "qFixed": 1 / 3, "qRandom": 0.3, "logLikFixed": -1.5,
                       "logLikRandom": -2.25}, f"A.fit {a['fit']!r}")
    fixed_all = a["pooled"]["fixed"]["all"]
    check(fixed_all["k"] == 5 and fixed_all["mean"] == 0.31 and fixed_all["variance"] == 0.005,
          "A fixed all studies")
    check(fixed_all["p"] == 1.1634e-05 and fixed_all["df"] == 1, "A fixed all z test")
    check([g["group"] for g in a["pooled"]["random"]["groups"]] == ["1", "2", "12"],
          "A random group order")

    b = doc["sectionB"]
    hb = b["heterogeneity"]
    expect_test(hb["withinAdjusted"], "B.withinAdjusted", 7.0, 1, 0.008150971593502)
    check(hb["polytomies"] == 1 and b["polyLines"] == 1, "B polytomies")
    expect_test(hb["groups"][0]["adjusted"], "B.groups[1].adjusted", 6.5, 0, None)
    check(hb["groups"][0]["polytomies"] == 1, "B.groups[1].polytomies")
    expect_test(hb["randomBetween"], "B.randomBetween", 1e-300, 2, 1.0)

    c = doc["sectionC"]
    check(c["traditional"] == {"aicFixed": 12.5, "aicRandom": None, "devianceFixed": 3.0,
                               "devianceRandom": None}, f"C.traditional {c['traditional']!r}")
    check(c["phylogenetic"] == {"aicFixed": 14.5, "aicRandom": 15.25, "devianceFixed": None,
                                "devianceRandom": 1 / 7}, f"C.phylogenetic {c['phylogenetic']!r}")

    check_heterogeneity_figures(doc, "$")
    for sec in ("sectionA", "sectionB"):
        for model in ("fixed", "random"):
            block = doc[sec]["pooled"][model]
            check_pooled(block["all"], f"{sec}.{model}.all")
            for g in block["groups"]:
                check_pooled(g, f"{sec}.{model}.{g['group']}")


# --- CSV ----------------------------------------------------------------------------------

HEADER = ["section", "model", "block", "group", "k", "Q", "df", "p", "I2", "H2", "df_adjusted",
          "p_adjusted", "I2_adjusted", "H2_adjusted", "mean", "variance", "lower", "upper", "z2",
          "tau2", "aic", "deviance"]


def same(cell, value, where):
    """An empty cell stands for null; any other cell must read back as exactly the value."""
    if value is None:
        check(cell == "", f"{where}: cell {cell!r} where JSON has null")
    else:
        check(cell != "" and float(cell) == value, f"{where}: cell {cell!r}, JSON {value!r}")


def expected_rows(doc):
    """The CSV rows the JSON document implies, as {key: {column: value}}."""
    rows = {}
    for letter in ("A", "B"):
        sec = doc["section" + letter]
        h = sec["heterogeneity"]
        k = sec["pooled"]["fixed"]["all"]["k"]

        def test_cells(t, adj=None, k_=k):
            cells = {"k": k_, "Q": t["Q"], "df": t["df"], "p": t["p"], "I2": t["I2"],
                     "H2": t["H2"]}
            if adj is not None:
                cells.update({"df_adjusted": adj["df"], "p_adjusted": adj["p"],
                              "I2_adjusted": adj["I2"], "H2_adjusted": adj["H2"]})
            return cells

        rows[(letter, "fixed", "between", "")] = test_cells(h["between"])
        rows[(letter, "fixed", "within", "")] = test_cells(h["within"], h["withinAdjusted"])
        for g in h["groups"]:
            rows[(letter, "fixed", "within", g["group"])] = test_cells(g, g["adjusted"], g["k"])
        rows[(letter, "fixed", "total", "")] = test_cells(h["total"])
        cells = test_cells(h["randomBetween"])
        cells["tau2"] = sec["tau2"]
        rows[(letter, "random", "between", "")] = cells
        for model in ("fixed", "random"):
            block = sec["pooled"][model]
            for p in [block["all"]] + block["groups"]:
                cells = {"k": p["k"], "mean": p["mean"], "variance": p["variance"],
                         "lower": p["lower"], "upper": p["upper"], "z2": p["zSquared"],
                         "df": p["df"], "p": p["p"]}
                if model == "random":
                    cells["tau2"] = sec["tau2"]
                rows[(letter, model, "pooled", p.get("group", ""))] = cells
    for name, letter in (("traditional", "A"), ("phylogenetic", "B")):
        fit = doc["sectionC"][name]
        n = doc["section" + letter]["fit"]["studyCount"]
        rows[("C", "fixed", name, "")] = {"k": n, "aic": fit["aicFixed"],
                                          "deviance": fit["devianceFixed"]}
        rows[("C", "random", name, "")] = {"k": n, "aic": fit["aicRandom"],
                                           "deviance": fit["devianceRandom"]}
    return rows


def check_csv(path, doc):
    with open(path, newline="", encoding="utf-8") as f:
        table = list(csv.reader(f, strict=True))
    check(table[0] == HEADER, f"CSV header {table[0]!r}")
    expected = expected_rows(doc)
    check(len(table) - 1 == len(expected), f"CSV has {len(table) - 1} rows, "
          f"expected {len(expected)} (one per section, model, block, group)")
    seen = set()
    for line, row in enumerate(table[1:], start=2):
        check(len(row) == len(HEADER), f"CSV line {line}: {len(row)} fields")
        if len(row) != len(HEADER):
            continue
        cells = dict(zip(HEADER, row))
        key = (cells["section"], cells["model"], cells["block"], cells["group"])
        check(key not in seen, f"CSV line {line}: duplicate row {key}")
        seen.add(key)
        if key not in expected:
            check(False, f"CSV line {line}: unexpected row {key}")
            continue
        want = expected[key]
        for column in HEADER[4:]:
            same(cells[column], want.get(column), f"CSV line {line} {key} {column}")


# --- SVG and its rendering ----------------------------------------------------------------

def png_pixels(path):
    """(width, height, rows of RGBA tuples) of an 8-bit PNG, decoded with zlib."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if depth != 8 or color not in (2, 6):
        raise ValueError(f"unexpected PNG format depth {depth} color {color}")
    bpp = 4 if color == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(line)
        previous = line
    return width, height, rows, bpp


def check_rendering(svg, rsvg, outdir, width=None):
    png = os.path.join(outdir, os.path.basename(svg)[:-4] + ".png")
    command = [rsvg, "-o", png, svg] + (["-w", str(width)] if width else [])
    result = subprocess.run(command, capture_output=True, text=True)
    check(result.returncode == 0, f"rsvg-convert {svg}: {result.stderr.strip()}")
    if result.returncode != 0:
        return
    w, h, rows, bpp = png_pixels(png)
    ink = orange = 0
    for line in rows:
        for i in range(0, len(line), bpp):
            r, g, b = line[i], line[i + 1], line[i + 2]
            if min(r, g, b) < 200:
                ink += 1
            if r > 170 and 50 < g < 150 and b < 80:
                orange += 1
    check(ink > 0.005 * w * h, f"{png}: nearly blank ({ink} inked pixels of {w * h})")
    check(orange > 10, f"{png}: no phylogenetic diamond drawn ({orange} orange pixels)")


def number_attributes(root):
    for element in root.iter():
        for name in ("x", "y", "x1", "x2", "y1", "y2", "width", "height", "font-size"):
            if name in element.attrib:
                yield element.attrib[name]
        if "points" in element.attrib:
            for pair in element.attrib["points"].split():
                yield from pair.split(",")


def check_svg(path, xmllint, rsvg, outdir, studies, render_width=None):
    result = subprocess.run([xmllint, "--noout", path], capture_output=True, text=True)
    check(result.returncode == 0, f"xmllint {path}: {result.stderr.strip()}")
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    for forbidden in ("<script", "href", "<image", "url(", "@import", "<foreignObject",
                      "@font-face"):
        check(forbidden not in text, f"{path}: not self-contained ({forbidden})")
    check(text.count("http") == 1, f"{path}: a link besides the SVG namespace")
    root = ET.fromstring(text)
    check(root.tag == SVG + "svg", f"{path}: root is {root.tag}")
    for value in number_attributes(root):
        try:
            finite = math.isfinite(float(value))
        except ValueError:
            finite = False
        check(finite, f"{path}: attribute value {value!r} is not a finite number")

    # One tooltip group per study drawn, naming the species.
    titled = [g.find(SVG + "title").text for g in root.iter(SVG + "g")
              if g.find(SVG + "title") is not None]
    drawn = [s for s in studies if math.isfinite(s["effectSize"])]
    check(len(titled) == len(drawn), f"{path}: {len(titled)} study markers, {len(drawn)} studies")

    # Texts of the name column (right-aligned there): no two may overlap vertically.
    labels = []
    parent = {child: g for g in root.iter() for child in g}
    for t in root.iter(SVG + "text"):
        anchor, size, node = None, None, t
        while node is not None and (anchor is None or size is None):
            anchor = anchor or node.attrib.get("text-anchor")
            size = size or node.attrib.get("font-size")
            node = parent.get(node)
        if anchor == "end" and float(t.attrib["y"]) > 70:
            labels.append((float(t.attrib["y"]), float(size), t.text))
    labels.sort()
    for (y1, s1, n1), (y2, s2, n2) in zip(labels, labels[1:]):
        check(y2 - y1 >= (s1 + s2) / 2, f"{path}: labels {n1!r} and {n2!r} overlap "
              f"(baselines {y1} and {y2}, font sizes {s1} and {s2})")
    check_rendering(path, rsvg, outdir, render_width)
    return root, labels


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--xmllint", required=True)
    parser.add_argument("--rsvg", required=True)
    args = parser.parse_args()

    doc = load_json(os.path.join(args.dir, "sample.json"))
    check_json(doc)
    check_csv(os.path.join(args.dir, "sample.csv"), doc)

    root, labels = check_svg(os.path.join(args.dir, "sample.svg"), args.xmllint, args.rsvg,
                             args.dir, doc["studies"])
    names = [n for _, _, n in labels]
    for species in ("Pongo<&>", "M\u00fcller's \u20ac bat", 'Pan "troglodytes"',
                    "Gorilla\\gorilla\t\ufffd"):
        check(species in names, f"sample.svg: species {species!r} not shown ({names!r})")

    for count, groups in ((300, 6), (1000, 12)):
        path = os.path.join(args.dir, f"many{count}.svg")
        studies = [{"effectSize": 0.0}] * count
        _, labels = check_svg(path, args.xmllint, args.rsvg, args.dir, studies, 300)
        shown = [n for _, _, n in labels if "_species_" in n]
        check(len(shown) == count, f"{path}: {len(shown)} of {count} names shown")
        check(any(n.endswith("\u2026") for n in shown), f"{path}: long names not cut")

    for f in failures:
        print("FAIL:", f)
    print(f"check_outputs: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
