"""Section D's funnel and orchard plots through a real XML parser, and rendered when
rsvg-convert is installed: one point per effect in each funnel panel, centred on section D's
mean; one per effect and one mean per group in the orchard plot; every coordinate finite; with
a JSON whole run beside them whose bias tests and refits carry the documented names. And the
orchard plot of a fit with moderators (on the Moura et al. fixture): a row per level of the first
categorical moderator, and a subtitle that names the model drawn.

Usage: check_section_d_plots.py PROGRAM TREE DATA SCRATCH_DIRECTORY
"""

import json
import math
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

SVG = "{http://www.w3.org/2000/svg}"


def circles(path):
    root = ElementTree.parse(path).getroot()
    assert root.tag == SVG + "svg", root.tag
    found = list(root.iter(SVG + "circle"))
    for c in found:
        for attribute in ("cx", "cy", "r"):
            assert math.isfinite(float(c.get(attribute))), (path, c.attrib)
    for polygon in root.iter(SVG + "polygon"):
        for pair in polygon.get("points").split():
            x, y = (float(v) for v in pair.split(","))
            assert math.isfinite(x) and math.isfinite(y), (path, pair)
    return found


def texts(path):
    root = ElementTree.parse(path).getroot()
    return [t.text or "" for t in root.iter(SVG + "text")]


def check_moderated_orchards(program, scratch):
    """--mods dimensions,field: five level rows and the others held; --mods year: the refit."""
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
    tree = os.path.join(data, "multilevel_moura_tree.nwk")
    table = os.path.join(data, "multilevel_moura_moderators.csv")
    cases = [("dimensions,field", ["bi", "dimensionless", "multi", "tri", "uni"],
              ["a row per level of dimensions", 'Held: field at its reference level "no".']),
             ("year", ["Overall"], ["Model: section D refitted without its moderators (year)"])]
    for mods, rows, words in cases:
        orchard = os.path.join(scratch, "orchard_" + mods.replace(",", "_") + ".svg")
        run = subprocess.run(
            [program, "--no-report", "--no-wait", "--multilevel", "--mods", mods, "--orchard",
             orchard, tree, table], cwd=scratch, capture_output=True, check=False)
        assert run.returncode == 0, run.stderr.decode("utf-8", "replace")
        found = circles(orchard)
        means = [c for c in found if c.get("fill") == "#ffb300"]
        assert len(means) == len(rows) and len(found) == 1828 + len(rows), (mods, len(found))
        shown = texts(orchard)
        for label in rows:
            assert label in shown, (mods, label)
        for phrase in words:
            assert any(phrase in t for t in shown), (mods, phrase)
        counts = [int(t.split()[2].rstrip(",")) for t in shown if t.startswith("k = ")]
        assert sum(counts) == 1828, (mods, counts)
        yield orchard


def main():
    program, tree, data, scratch = sys.argv[1:5]
    os.makedirs(scratch, exist_ok=True)
    funnel = os.path.join(scratch, "funnel.svg")
    orchard = os.path.join(scratch, "orchard.svg")
    report = os.path.join(scratch, "run.json")
    run = subprocess.run(
        [program, "--no-report", "--no-wait", "--multilevel", "--bias-tests", "--sensitivity",
         "--clade-size", "3", "--funnel", funnel, "--orchard", orchard, "--json", report, tree,
         data],
        cwd=scratch, capture_output=True, check=False)
    assert run.returncode == 0, run.stderr.decode("utf-8", "replace")
    d = json.load(open(report, encoding="utf-8"))["sectionD"]
    k = d["effects"]
    groups = len(d["coefficients"])
    assert len(circles(funnel)) == 2 * k, len(circles(funnel))
    assert len(circles(orchard)) == k + groups, len(circles(orchard))
    assert "Model: section D without moderators, its group means." in texts(orchard)
    # The funnel centred on the model drawn (with groups, their means weighted by 1/SE²), not on
    # a fixed-effects mean of the effects.
    weights = [c["se"] ** -2 for c in d["coefficients"]]
    mean = sum(w * c["estimate"] for w, c in zip(weights, d["coefficients"])) / sum(weights)
    centre = f"Centre of the effect sizes: {mean:.3f}, "
    assert centre in open(funnel, encoding="utf-8").read(), centre
    assert set(d["egger"]) == {"slope", "se", "p"}, d["egger"]
    assert {"estimate", "se", "method"} <= set(d["petpeese"]), d["petpeese"]
    assert len(d["cooksDistance"]) == k
    loo = d["leaveOneOut"]
    assert len(loo["species"]) == d["species"] and len(loo["study"]) == d["studies"]
    assert {"species", "estimate", "sigma2phylogeny"} <= set(loo["species"][0])
    assert {"study", "estimate", "sigma2phylogeny"} <= set(loo["study"][0])
    assert loo["clade"] and "clade" in loo["clade"][0]
    moderated = list(check_moderated_orchards(program, scratch))
    if shutil.which("rsvg-convert"):
        for svg in [funnel, orchard] + moderated:
            png = svg[:-4] + ".png"
            subprocess.run(["rsvg-convert", svg, "-o", png], check=True)
            assert os.path.getsize(png) > 1000, png
    print("plots and names checked")


if __name__ == "__main__":
    main()
