// The R script that repeats a run with the sylvara R package.
var SylvaraRScript = (function () {
  "use strict";

  function rString(s) {
    return '"' + String(s).replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
  }

  function rVector(list) {
    return list.length === 1 ? rString(list[0]) : "c(" + list.map(rString).join(", ") + ")";
  }

  function rReadTable(t) {
    var bom = t.bom ? ", fileEncoding = \"UTF-8-BOM\"" : "";
    if (t.headerless) {
      return "read.table(" + rString(t.name) + ", header = FALSE" + bom +
             ",\n                  col.names = c(\"species\", \"effect\", \"variance\", " +
             "\"group\"))";
    }
    var reader = t.separator === "commas" ? "read.csv" : t.separator === "tabs" ? "read.delim" :
                 "read.table";
    return reader + "(" + rString(t.name) + (reader === "read.table" ? ", header = TRUE" : "") +
           ", check.names = FALSE" + bom + ")";
  }

  function treeLines(tree, o) {
    var lines = ["tree <- ape::" + (tree.nexus ? "read.nexus" : "read.tree") + "(" +
                 rString(tree.name) + ")"];
    if (o.trees === "") {
      lines.push("if (inherits(tree, \"multiPhylo\")) tree <- tree[[1]]  # the first tree");
    } else if (o.trees === "first") {
      lines.push("tree <- tree[seq_len(min(" + parseInt(o.treesN, 10) +
                 ", length(tree)))]  # the first trees, pooled");
    }
    return lines;
  }

  function effectsLine(o, map) {
    var parts = ["dat", "measure = " + rString(o.measure)];
    SylvaraColumnRoles.MEASURE_ROLES[o.measure].forEach(function (role) {
      parts.push(role + " = " + rString(map[role]));
    });
    if (SylvaraColumnRoles.takesPooledCv(o.measure) && o.pooled) {
      parts.push("pooled.cv = " + rString(o.pooled));
    }
    return "dat <- sylvara_effects(" + parts.join(", ") + ")";
  }

  // The arguments that say which column plays which role.
  function columnArgs(t, map, raw, multilevel) {
    if (t.headerless) {
      return ["species = \"species\"", "effect = \"effect\"", "variance = \"variance\"",
              "group = \"group\""];
    }
    var args = ["species = " + rString(map.species),
                "effect = " + rString(raw ? "yi" : map.effect),
                "variance = " + rString(raw ? "vi" : map.variance)];
    if (map.group) {
      args.push("group = " + rString(map.group));
    }
    // The R function takes a study column for the multilevel model only.
    if (map.study && multilevel) {
      args.push("study = " + rString(map.study));
    }
    return args;
  }

  function multilevelArgs(o, map) {
    var args = ["multilevel = TRUE"];
    if (o.ml) {
      args.push("method = \"ML\"");
    }
    if (o.t) {
      args.push("test = \"t\"");
    }
    if (o.evolution !== "BM") {
      args.push("evolution = " + rString(o.evolution));
    }
    if (map.mods.length) {
      args.push("mods = " + rVector(map.mods));
    }
    if (map.scale.length) {
      args.push("scale = " + rVector(map.scale));
    }
    if (o.subsets) {
      args.push("all_subsets = TRUE");
    }
    if (o.robust) {
      args.push("robust = " + rString(o.robust));
    }
    if (o.rho !== "") {
      args.push("rho = " + Number(o.rho));
    }
    if (o.sensitivity) {
      args.push("sensitivity = TRUE");
    }
    return args;
  }

  // The script for `run` = {options (the form's values), map (role -> column), effects (true
  // for effect sizes only), tree ({name, nexus}, or null), table ({name, headerless, separator,
  // bom})}.
  function rScript(run) {
    var o = run.options;
    var map = run.map;
    var t = run.table;
    var lines = ["# Repeats the analysis of the Sylvara page with the sylvara R package.",
                 "# Run it in the folder that holds the two files (or give their paths).",
                 "library(sylvara)", ""];
    if (run.tree) {
      lines = lines.concat(treeLines(run.tree, o));
    }
    lines.push("dat <- " + rReadTable(t));
    var raw = !t.headerless && o.kind === "raw";
    if (raw) {
      lines.push(effectsLine(o, map));
    }
    if (run.effects) {
      lines.push("write.csv(dat, \"sylvara_effects.csv\", row.names = FALSE)", "dat");
      return lines.join("\n") + "\n";
    }
    var args = ["tree", "dat"].concat(columnArgs(t, map, raw, o.multilevel),
                                      o.multilevel ? multilevelArgs(o, map) : []);
    if (o.bias) {
      args.push("options = c(" + rString("--bias-tests") + ")");
    }
    lines.push("fit <- sylvara(" + args.join(",\n               ") + ")", "fit");
    return lines.join("\n") + "\n";
  }

  return {script: rScript};
})();
