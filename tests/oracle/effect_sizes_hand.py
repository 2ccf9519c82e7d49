#!/usr/bin/env python3
"""The bias-corrected lnRR (Lajeunesse 2015) and the pooled-CV lnRR (Nakagawa et al. 2023),
computed by hand for effect_sizes_test on the first 24 records of effects_means_oracle.csv,
every fifth one with its sds left out. Run from the repository root:
  python3 tests/oracle/effect_sizes_hand.py"""
import csv
import math

DATA = "tests/data/"

with open(DATA + "effects_means_oracle.csv") as f:
    rows = list(csv.DictReader(f))[:24]
records = []
for i, row in enumerate(rows):
    r = {k: float(row[k]) for k in ("m1i", "sd1i", "n1i", "m2i", "sd2i", "n2i")}
    r["reported"] = i % 5 != 2
    records.append(r)


def corrected(m1, m2, c1, c2):
    """c_g = CV_g^2 / n_g: Lajeunesse's estimate and variance, second order."""
    return (math.log(m1 / m2) + (c1 - c2) / 2, c1 + c2 + (c1 * c1 + c2 * c2) / 2)


def plain(m1, m2, c1, c2):
    return (math.log(m1 / m2), c1 + c2)


def pooled(group):
    """The n-weighted mean CV^2 of the records that report sds, each record its own study."""
    used = [r for r in records if r["reported"]]
    total = math.fsum(r["n" + group + "i"] for r in used)
    return math.fsum(r["n" + group + "i"] * (r["sd" + group + "i"] / r["m" + group + "i"]) ** 2
                     for r in used) / total


cv1, cv2 = pooled("1"), pooled("2")
out = []
for r in records:
    own1 = (r["sd1i"] / r["m1i"]) ** 2 / r["n1i"]
    own2 = (r["sd2i"] / r["m2i"]) ** 2 / r["n2i"]
    avg1, avg2 = cv1 / r["n1i"], cv2 / r["n2i"]
    rombc = corrected(r["m1i"], r["m2i"], own1, own2)
    missing = plain(r["m1i"], r["m2i"], *((own1, own2) if r["reported"] else (avg1, avg2)))
    every = plain(r["m1i"], r["m2i"], avg1, avg2)
    every_bc = corrected(r["m1i"], r["m2i"], avg1, avg2)
    out.append({
        "m1": repr(r["m1i"]), "sd1": repr(r["sd1i"]) if r["reported"] else "NA",
        "n1": repr(r["n1i"]), "m2": repr(r["m2i"]),
        "sd2": repr(r["sd2i"]) if r["reported"] else "", "n2": repr(r["n2i"]),
        "yi_ROMBC": repr(rombc[0]) if r["reported"] else "",
        "vi_ROMBC": repr(rombc[1]) if r["reported"] else "",
        "yi_ROM_missing": repr(missing[0]), "vi_ROM_missing": repr(missing[1]),
        "yi_ROM_all": repr(every[0]), "vi_ROM_all": repr(every[1]),
        "yi_ROMBC_all": repr(every_bc[0]), "vi_ROMBC_all": repr(every_bc[1]),
    })
with open(DATA + "effects_hand_oracle.csv", "w", newline="") as f:
    writer = csv.DictWriter(f, fieldnames=list(out[0].keys()), lineterminator="\n")
    writer.writeheader()
    writer.writerows(out)
