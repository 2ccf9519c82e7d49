// The program's command line and input files for the run a form describes, from the form's
// values, the columns mapped to each role and the files chosen.
var SylvaraCommandLine = (function () {
  "use strict";

  var Roles = SylvaraColumnRoles;

  // The engine writes these; an input file of the same name gets a prefix.
  var OUTPUTS = {json: "sylvara_results.json", csv: "sylvara_results.csv", forest: "forest.svg",
                 orchard: "orchard.svg", funnel: "funnel.svg", report: "Vedidar_ezuroz.txt"};

  function safeName(name, fallback) {
    var safe = name.replace(/[^A-Za-z0-9._-]/g, "_").replace(/^[-.]+/, "_");
    return safe === "" ? fallback : safe;
  }

  // Input names (null for a file not chosen) distinct from each other and from the files the
  // engine writes.
  function inputNames(treeName, tableName) {
    var outputs = Object.keys(OUTPUTS).map(function (k) { return OUTPUTS[k]; });
    var names = {tree: null, table: null};
    if (treeName !== null) {
      names.tree = safeName(treeName, "tree.nwk");
      if (outputs.indexOf(names.tree) >= 0) {
        names.tree = "in_" + names.tree;
      }
    }
    if (tableName !== null) {
      names.table = safeName(tableName, "data.txt");
      if (outputs.indexOf(names.table) >= 0 || names.tree === names.table) {
        names.table = "table_" + names.table;
      }
    }
    return names;
  }

  // The header with the mapped columns under the names the program reads, and any other
  // column that already bears one of those names renamed out of the way; `table` is
  // {columns, header, separator} of a table with a header line.
  function renamedHeader(table, map) {
    var columns = table.columns;
    var target = {};
    Roles.NAMED_ROLES.forEach(function (role) {
      if (map[role]) {
        target[map[role]] = Roles.PROGRAM_NAMES[role];
      }
    });
    var taken = {};
    columns.forEach(function (c) { taken[c.toLowerCase()] = true; });
    var renames = {};
    var names = columns.map(function (c) {
      if (target[c]) {
        return target[c];
      }
      if (Roles.RESERVED.indexOf(c.toLowerCase()) < 0) {
        return c;
      }
      var n = 1;
      var fresh = c + "_orig";
      while (taken[fresh.toLowerCase()]) {
        fresh = c + "_orig" + ++n;
      }
      taken[fresh.toLowerCase()] = true;
      renames[c] = fresh;
      return fresh;
    });
    Object.keys(target).forEach(function (c) { renames[c] = target[c]; });
    var same = names.every(function (n, i) { return n === columns[i]; });
    var sep = table.header && table.separator === "commas" ? "," :
              table.separator === "tabs" ? "\t" : " ";
    var text = names.map(function (n) { return SylvaraTableHeader.quoteField(n, sep); }).join(sep);
    return {renames: renames,
            header: same ? null : {start: table.header.start, end: table.header.end, text: text}};
  }

  // The options that compute effect sizes from raw statistics, the columns under the names
  // `renamed` gives them.
  function measureArgs(o, map, renamed) {
    var col = function (c) { return renamed[c] || c; };
    var args = [];
    if (o.kind === "raw") {
      args.push("--measure", o.measure);
      Roles.MEASURE_ROLES[o.measure].forEach(function (role) {
        args.push("--" + role, col(map[role]));
      });
      if (Roles.takesPooledCv(o.measure) && o.pooled) {
        args.push("--pooled-cv", o.pooled);
      }
    }
    return args;
  }

  function multilevelArgs(o, map, renamed) {
    var col = function (c) { return renamed[c] || c; };
    var args = ["--multilevel", "--orchard", OUTPUTS.orchard, "--funnel", OUTPUTS.funnel];
    if (o.ml) {
      args.push("--ml");
    }
    if (o.t) {
      args.push("--test", "t");
    }
    if (o.evolution !== "BM") {
      args.push("--evolution", o.evolution);
    }
    if (map.mods.length) {
      args.push("--mods", map.mods.map(col).join(","));
    }
    if (map.scale.length) {
      args.push("--scale-mods", map.scale.map(col).join(","));
    }
    if (o.subsets) {
      args.push("--all-subsets");
    }
    if (o.robust) {
      args.push("--robust", o.robust);
    }
    if (o.rho !== "") {
      args.push("--rho", o.rho);
    }
    if (o.sensitivity) {
      args.push("--sensitivity");
    }
    return args;
  }

  function problem(text, element) {
    return {problem: {field: "analysis-msg", text: text, element: element || null}};
  }

  // {args} for the trees to pool, or {problem}.
  function treesArgs(o) {
    if (o.trees === "all") {
      return {args: ["--trees", "all"]};
    }
    if (o.trees === "first") {
      var n = parseInt(o.treesN, 10);
      if (!(n >= 1)) {
        return problem("Trees: give how many of the first trees to use", "opt-trees-n");
      }
      return {args: ["--trees", String(n)]};
    }
    return {args: []};
  }

  // The run of `facts` = {options, map, tree: {safe, file}, table: {safe, name, file,
  // headerless, columns, header, separator}}: {args, inputs, map, effects or renames}, or
  // {problem: {field, text, element}} naming the message box, the text and the element (an
  // id, or null) at fault.
  function plan(facts) {
    var o = facts.options;
    var map = facts.map;
    var table = facts.table;
    var raw = !table.headerless && o.kind === "raw";
    var tableInput = {name: table.safe, blob: table.file};
    if (o.mode === "effects") {
      if (!raw) {
        return problem("Effect sizes only needs raw statistics: choose \"computed" +
                       " from raw statistics\" under Columns");
      }
      var effectsArgs = ["effects"].concat(measureArgs(o, map, {}), [table.safe]);
      return {args: effectsArgs, inputs: [tableInput], effects: true, map: map};
    }
    var trees = treesArgs(o);
    if (trees.problem) {
      return trees;
    }
    var renamed = {};
    if (!table.headerless) {
      var rename = renamedHeader(table, raw ? Object.assign({}, map, {effect: null,
                                                                      variance: null}) : map);
      renamed = rename.renames;
      tableInput.header = rename.header;
    }
    var args = ["--no-wait", "--charset=utf-8", "--json", OUTPUTS.json, "--csv", OUTPUTS.csv,
                "--plot", OUTPUTS.forest];
    if (table.safe !== table.name) {
      args.push("--title", table.name);
    }
    args = args.concat(measureArgs(o, map, renamed),
                       o.multilevel ? multilevelArgs(o, map, renamed) : [],
                       o.bias ? ["--bias-tests"] : [], trees.args, [facts.tree.safe, table.safe]);
    return {args: args, inputs: [{name: facts.tree.safe, blob: facts.tree.file}, tableInput],
            map: map, renames: renamed};
  }

  return {OUTPUTS: OUTPUTS, inputNames: inputNames, renamedHeader: renamedHeader, plan: plan};
})();
