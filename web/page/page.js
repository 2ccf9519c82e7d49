// The page's thread: the form, the table's columns, the run through the engine's worker, the
// results and their downloads, and the R script that repeats the run.
"use strict";

(function () {
  var $ = function (id) { return document.getElementById(id); };

  // The engine writes these; an input file of the same name gets a prefix.
  var OUT = {json: "sylvara_results.json", csv: "sylvara_results.csv", forest: "forest.svg",
             orchard: "orchard.svg", funnel: "funnel.svg", report: "Vedidar_ezuroz.txt"};
  var PREFIX_BYTES = 65536;
  var MAX_HEADER_BYTES = 8 * 1024 * 1024;
  var RESERVED = ["species", "yi", "vi", "effect", "variance", "group", "study"];
  var MEASURE_ROLES = {
    ROM: ["m1", "sd1", "n1", "m2", "sd2", "n2"], ROMBC: ["m1", "sd1", "n1", "m2", "sd2", "n2"],
    SMD: ["m1", "sd1", "n1", "m2", "sd2", "n2"], CVR: ["m1", "sd1", "n1", "m2", "sd2", "n2"],
    VR: ["m1", "sd1", "n1", "m2", "sd2", "n2"], ZCOR: ["ri", "ni"],
    OR: ["ai", "bi", "ci", "di"], RR: ["ai", "bi", "ci", "di"],
  };
  var ROLE_LABELS = {
    m1: "Mean, group 1", sd1: "SD, group 1", n1: "Size, group 1",
    m2: "Mean, group 2 (control)", sd2: "SD, group 2 (control)", n2: "Size, group 2 (control)",
    ri: "Correlation", ni: "Sample size", ai: "Events, group 1", bi: "Non-events, group 1",
    ci: "Events, group 2 (control)", di: "Non-events, group 2 (control)",
    species: "Species", effect: "Effect size", variance: "Sampling variance", group: "Group code",
    study: "Study", mods: "Moderators", scale: "Scale moderators",
  };

  var fileProblems = {};  // "tree" or "table" -> why the file chosen cannot be used
  var tree = null;   // {file, name, safe, nexus}
  var table = null;  // {file, name, safe, headerless, columns, header, separator, bom}
  var wanted = {};   // role -> the column (or columns) the user chose, kept across tables
  var worker = null;
  var workerReady = false;
  var runId = 0;
  var running = null;  // {id, started, timer, tree, table, args}
  var blobUrls = [];

  // ---------------------------------------------------------------------------------------
  // Worker

  function startWorker() {
    var source = $("sylvara-worker").textContent;
    var url = URL.createObjectURL(new Blob([source], {type: "text/javascript"}));
    worker = new Worker(url);
    URL.revokeObjectURL(url);
    workerReady = false;
    worker.onmessage = onWorkerMessage;
    worker.onerror = function (event) {
      event.preventDefault();
      finishWithFailure("The engine stopped: " + (event.message || "unknown error"));
    };
  }

  function onWorkerMessage(event) {
    var m = event.data;
    if (m.type === "ready") {
      workerReady = true;
      if (!running) {
        setState("idle", "Ready.");
      }
    } else if (m.type === "progress") {
      if (running && m.id === running.id) {
        running.lines.push(m.line);
        var shown = running.lines.slice(-6).join("\n");
        $("progress").hidden = false;
        $("progress").textContent = displayed(shown);
      }
    } else if (m.type === "result") {
      if (running && m.id === running.id) {
        finishRun(m);
      }
    } else if (m.type === "failure") {
      if (m.id === null || (running && m.id === running.id)) {
        finishWithFailure(m.text);
      }
    }
  }

  function setState(state, text) {
    document.body.dataset.state = state;
    $("status").textContent = text;
    $("run").disabled = state === "running";
    $("cancel").disabled = state !== "running";
  }

  // ---------------------------------------------------------------------------------------
  // Files

  // Only the first 64 KiB are read here; the whole file is read in the worker.
  function readPrefix(file, bytes) {
    var n = Math.min(file.size, bytes || PREFIX_BYTES);
    return file.slice(0, n).arrayBuffer().then(function (b) {
      return new Uint8Array(b);
    });
  }

  function isText(bytes, whole) {
    if (bytes.indexOf(0) >= 0) {
      return false;
    }
    try {
      new TextDecoder("utf-8", {fatal: true}).decode(bytes, {stream: !whole});
      return true;
    } catch (e) {
      return false;
    }
  }

  function safeName(name, fallback) {
    var safe = name.replace(/[^A-Za-z0-9._-]/g, "_").replace(/^[-.]+/, "_");
    return safe === "" ? fallback : safe;
  }

  // Input names distinct from each other and from the files the engine writes.
  function assignSafeNames() {
    var outputs = Object.keys(OUT).map(function (k) { return OUT[k]; });
    if (tree) {
      tree.safe = safeName(tree.name, "tree.nwk");
      if (outputs.indexOf(tree.safe) >= 0) {
        tree.safe = "in_" + tree.safe;
      }
    }
    if (table) {
      table.safe = safeName(table.name, "data.txt");
      if (outputs.indexOf(table.safe) >= 0 || (tree && tree.safe === table.safe)) {
        table.safe = "table_" + table.safe;
      }
    }
  }

  function sizeText(bytes) {
    if (bytes < 1024) {
      return bytes + " bytes";
    }
    if (bytes < 1024 * 1024) {
      return (bytes / 1024).toFixed(1) + " KB";
    }
    return (bytes / 1024 / 1024).toFixed(1) + " MB";
  }

  function showMessage(id, text) {
    var box = $(id);
    box.textContent = text || "";
    box.classList.toggle("shown", !!text);
  }

  function clearMessages() {
    ["tree-msg", "table-msg", "mapping-msg", "analysis-msg", "run-msg"].forEach(function (id) {
      showMessage(id, "");
    });
    Array.prototype.forEach.call(document.querySelectorAll(".invalid"), function (e) {
      e.classList.remove("invalid");
    });
  }

  function onTreeChosen() {
    var file = $("tree-file").files[0];
    tree = null;
    delete fileProblems.tree;
    showMessage("tree-msg", "");
    $("tree-info").textContent = "";
    if (!file) {
      return;
    }
    readPrefix(file).then(function (bytes) {
      if ($("tree-file").files[0] !== file) {
        return;  // another file was chosen meanwhile
      }
      if (!isText(bytes, file.size <= PREFIX_BYTES)) {
        fileProblems.tree = file.name + " is not a text file";
        showMessage("tree-msg", fileProblems.tree);
        return;
      }
      var start = new TextDecoder().decode(bytes.subarray(0, 256)).replace(/^\uFEFF?\s*/, "");
      tree = {file: file, name: file.name, nexus: /^#nexus/i.test(start)};
      assignSafeNames();
      $("tree-info").textContent = sizeText(file.size) + (tree.nexus ? ", NEXUS" : "");
    });
  }

  function onTableChosen() {
    var file = $("table-file").files[0];
    table = null;
    delete fileProblems.table;
    showMessage("table-msg", "");
    $("table-info").textContent = "";
    $("mapping").hidden = true;
    if (!file) {
      return;
    }
    readPrefix(file).then(function (bytes) {
      if (!isText(bytes, file.size <= PREFIX_BYTES)) {
        return {text: false};
      }
      var layout = tableLayout(bytes, file.size <= PREFIX_BYTES);
      // A header line past the first 64 KiB: read on to its end (the rewritten header must
      // replace the whole line).
      if (layout.header && !layout.header.complete) {
        return readPrefix(file, MAX_HEADER_BYTES).then(function (more) {
          return {text: true, layout: tableLayout(more, file.size <= MAX_HEADER_BYTES)};
        });
      }
      return {text: true, layout: layout};
    }).then(function (read) {
      if ($("table-file").files[0] !== file) {
        return;  // another file was chosen meanwhile
      }
      if (!read.text) {
        fileProblems.table = file.name + " is not a text file";
        showMessage("table-msg", fileProblems.table);
        return;
      }
      var layout = read.layout;
      if (layout.header && !layout.header.complete) {
        fileProblems.table = file.name + ": the header line is longer than " +
                         sizeText(MAX_HEADER_BYTES) + "; the page reads no longer header";
        showMessage("table-msg", fileProblems.table);
        return;
      }
      table = {file: file, name: file.name, headerless: !layout.header, bom: layout.bom,
               columns: layout.header ? layout.header.fields : [], header: layout.header,
               separator: layout.separator};
      assignSafeNames();
      var info = sizeText(file.size);
      if (layout.header) {
        info += ", " + table.columns.length + " columns, separated by " + layout.separator;
      } else {
        info += ", no header line";
      }
      if (file.size > 100 * 1024 * 1024) {
        info += " (a large table: it is read when you click Run)";
      }
      $("table-info").textContent = info;
      fillMapping();
    });
  }

  // ---------------------------------------------------------------------------------------
  // The table's header, read as the program reads it.

  function isBlank(c) { return c === " " || c === "\t" || c === "\r" || c === "\v" || c === "\f"; }

  // strtod's whole-field numbers.
  var NUMBER = new RegExp("^[+-]?(" + [
    "(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?",
    "inf(inity)?",
    "nan(\\([0-9A-Za-z_]*\\))?",
    "0[xX]([0-9a-fA-F]+\\.?[0-9a-fA-F]*|\\.[0-9a-fA-F]+)([pP][+-]?\\d+)?",
  ].join("|") + ")$", "i");

  function holdsOutsideQuotes(line, sep) {
    var quoted = false;
    for (var i = 0; i < line.length; i++) {
      if (line[i] === '"') {
        quoted = !quoted;
      } else if (line[i] === sep && !quoted) {
        return true;
      }
    }
    return false;
  }

  function splitLine(line, sep) {
    var fields = [];
    var i = 0;
    var n = line.length;
    var isSep = sep === " " ? isBlank : function (c) { return c === sep; };
    for (;;) {
      while (i < n && isBlank(line[i]) && (sep === " " || !isSep(line[i]))) {
        i++;
      }
      if (sep === " " && i >= n) {
        break;
      }
      var text = "";
      if (line[i] === '"') {
        i++;
        while (i < n) {
          if ((line[i] === '"' || (sep !== "," && line[i] === "\\")) && line[i + 1] === '"') {
            text += '"';
            i += 2;
          } else if (line[i] === '"') {
            i++;
            break;
          } else {
            text += line[i++];
          }
        }
        while (i < n && !isSep(line[i])) {
          i++;
        }
      } else {
        var start = i;
        while (i < n && !isSep(line[i])) {
          i++;
        }
        text = line.slice(start, i).replace(/[ \t\r\v\f]+$/, "");
      }
      fields.push(text);
      if (sep !== " ") {
        if (i >= n) {
          break;
        }
        i++;
      }
    }
    return fields;
  }

  // The lines of the prefix as byte ranges (a last line cut short by the prefix's end left
  // out unless the prefix is the whole file).
  function lineRanges(bytes, from) {
    var ranges = [];
    var start = from;
    for (var i = from; i < bytes.length; i++) {
      if (bytes[i] === 10) {
        ranges.push([start, i]);
        start = i + 1;
      }
    }
    if (start < bytes.length) {
      ranges.push([start, bytes.length]);
    }
    return ranges;
  }

  // The header (its fields and the byte range of its line) and separator of a table whose
  // first bytes are `bytes` (all of it when `whole`); no header for a headerless table.
  function tableLayout(bytes, whole) {
    var decoder = new TextDecoder();
    var bom = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
    var ranges = lineRanges(bytes, bom ? 3 : 0);
    var text = function (r) { return decoder.decode(bytes.subarray(r[0], r[1])); };
    var first = -1;
    for (var k = 0; k < ranges.length && first < 0; k++) {
      if (text(ranges[k]).replace(/[ \t\r\v\f,]/g, "") !== "") {
        first = k;
      }
    }
    if (first < 0) {
      return {header: null, bom: bom};
    }
    var line = text(ranges[first]);
    var separator = ",";
    if (!holdsOutsideQuotes(line, ",")) {
      separator = " ";
      if (holdsOutsideQuotes(line.trim(), "\t")) {
        separator = "\t";
        for (var r = first + 1; r < ranges.length; r++) {
          var record = text(ranges[r]).trim();
          if (record !== "") {
            separator = holdsOutsideQuotes(record, "\t") ? "\t" : " ";
            break;
          }
        }
      }
    }
    var fields = splitLine(line, separator);
    var header = fields.length >= 2 && fields.slice(1).every(function (f) {
      return !NUMBER.test(f);
    });
    var names = {",": "commas", "\t": "tabs", " ": "blanks"};
    if (!header) {
      return {header: null, bom: bom};
    }
    var end = ranges[first][1];
    if (end > ranges[first][0] && bytes[end - 1] === 13) {
      end--;  // the \r of a Windows line end stays
    }
    var complete = whole || ranges[first][1] < bytes.length;
    return {header: {fields: fields, start: ranges[first][0], end: end, complete: complete},
            bom: bom,
            separator: names[separator], sepChar: separator};
  }

  // ---------------------------------------------------------------------------------------
  // Column mapping

  function effectKind() {
    return document.querySelector('input[name="effect-kind"]:checked').value;
  }

  function mode() {
    return document.querySelector('input[name="mode"]:checked').value;
  }

  function guess(role, columns) {
    var lower = columns.map(function (c) { return c.toLowerCase(); });
    var candidates = {species: ["species"], effect: ["yi", "effect"],
                      variance: ["vi", "variance"], group: ["group"], study: ["study"]}[role] ||
                     [role, role + "i"];
    for (var i = 0; i < candidates.length; i++) {
      var at = lower.indexOf(candidates[i]);
      if (at >= 0) {
        return columns[at];
      }
    }
    return role === "species" && columns.length ? columns[0] : "";
  }

  function option(value, text, missing) {
    var o = document.createElement("option");
    o.value = value;
    o.textContent = text;
    if (missing) {
      o.dataset.missing = "1";
    }
    return o;
  }

  // A select of the header's columns; a choice kept from an earlier table that this one lacks
  // stays, marked, for the check before the run to name.
  function fillSelect(select, columns) {
    var role = select.dataset.role;
    var multiple = select.multiple;
    var choice = wanted[role];
    if (choice === undefined) {
      choice = multiple ? [] : guess(role, columns);
    }
    select.innerHTML = "";
    if (!multiple) {
      select.appendChild(option("", select.dataset.optional ? "(none)" : "choose a column"));
    }
    columns.forEach(function (c) { select.appendChild(option(c, c)); });
    var chosen = multiple ? choice : [choice];
    chosen.forEach(function (c) {
      if (c !== "" && columns.indexOf(c) < 0) {
        select.appendChild(option(c, c + " (not in this table)", true));
      }
    });
    Array.prototype.forEach.call(select.options, function (o) {
      o.selected = chosen.indexOf(o.value) >= 0;
    });
  }

  function selectedValues(select) {
    return Array.prototype.filter.call(select.options, function (o) { return o.selected; })
        .map(function (o) { return o.value; });
  }

  function rememberChoice(event) {
    var select = event.target;
    if (select.dataset && select.dataset.role) {
      wanted[select.dataset.role] = select.multiple ? selectedValues(select) : select.value;
    }
  }

  function statSelects() {
    var box = $("stat-fields");
    var roles = MEASURE_ROLES[$("measure").value];
    box.innerHTML = "";
    roles.forEach(function (role) {
      var row = document.createElement("div");
      row.className = "row";
      var label = document.createElement("label");
      label.htmlFor = "col-stat-" + role;
      label.textContent = ROLE_LABELS[role];
      var select = document.createElement("select");
      select.id = "col-stat-" + role;
      select.dataset.role = role;
      row.appendChild(label);
      row.appendChild(select);
      box.appendChild(row);
    });
    $("pooled-row").hidden = ["ROM", "ROMBC"].indexOf($("measure").value) < 0;
    if (table && !table.headerless) {
      Array.prototype.forEach.call(box.querySelectorAll("select"), function (s) {
        fillSelect(s, table.columns);
      });
    }
  }

  // Moderators come from the columns the mapping leaves (the group code joins them anyway).
  function moderatorColumns() {
    var taken = ["species", "effect", "variance", "group", "study"].map(function (role) {
      var select = document.querySelector('select[data-role="' + role + '"]');
      var computed = effectKind() === "raw" && (role === "effect" || role === "variance");
      return computed ? "" : select.value;
    });
    return table.columns.filter(function (c) { return taken.indexOf(c) < 0; });
  }

  function fillModerators() {
    if (table && !table.headerless) {
      fillSelect($("col-mods"), moderatorColumns());
      fillSelect($("opt-scale"), moderatorColumns());
    }
  }

  function mappingSelects() {
    return Array.prototype.slice.call(document.querySelectorAll("select[data-role]"));
  }

  function fillMapping() {
    $("mapping").hidden = false;
    var headerless = table.headerless;
    $("headerless-note").hidden = !headerless;
    $("mapping-fields").hidden = headerless;
    if (headerless) {
      document.querySelector('input[name="effect-kind"][value="given"]').checked = true;
    } else {
      mappingSelects().forEach(function (s) { fillSelect(s, table.columns); });
    }
    showKind();
    fillModerators();
  }

  function showKind() {
    var raw = effectKind() === "raw";
    $("given-fields").hidden = raw;
    $("raw-fields").hidden = !raw;
    if (raw) {
      statSelects();
    }
  }

  function showOptions() {
    var full = mode() === "full";
    $("full-options").hidden = !full;
    $("multilevel-options").hidden = !$("opt-multilevel").checked;
    $("mods-row").hidden = !$("opt-multilevel").checked;
    $("opt-trees-n").hidden = $("opt-trees").value !== "first";
  }

  // ---------------------------------------------------------------------------------------
  // The run's command line and input files

  function fail(fieldMsg, text, element) {
    showMessage(fieldMsg, text);
    if (element) {
      element.classList.add("invalid");
    }
    return null;
  }

  // The mapping's column for each role, or null after a message at the field.
  function mappedColumns() {
    var raw = effectKind() === "raw";
    var roles = ["species"].concat(raw ? MEASURE_ROLES[$("measure").value] : ["effect", "variance"],
                                   ["group", "study"]);
    var multilevel = mode() === "full" && $("opt-multilevel").checked;
    var map = {};
    var problems = [];
    var check = function (role, select) {
      var chosen = selectedValues(select).filter(function (v) { return v !== ""; });
      chosen.forEach(function (v) {
        if (table.columns.indexOf(v) < 0) {
          problems.push(ROLE_LABELS[role] + ": the table's header has no column \"" + v + "\"");
          select.classList.add("invalid");
        }
      });
      return chosen;
    };
    roles.forEach(function (role) {
      var select = document.querySelector('select[data-role="' + role + '"]');
      var chosen = check(role, select);
      if (chosen.length === 0 && !select.dataset.optional) {
        problems.push(ROLE_LABELS[role] + ": choose a column");
        select.classList.add("invalid");
      }
      map[role] = chosen.length ? chosen[0] : null;
    });
    map.mods = multilevel ? check("mods", $("col-mods")) : [];
    map.scale = multilevel ? check("scale", $("opt-scale")) : [];
    var single = ["species", "effect", "variance", "group", "study"].filter(function (r) {
      return map[r];
    });
    single.forEach(function (r, i) {
      single.slice(i + 1).forEach(function (s) {
        if (map[r] === map[s]) {
          problems.push(ROLE_LABELS[s] + ": the column \"" + map[s] + "\" is already the " +
                        ROLE_LABELS[r].toLowerCase() + " column");
        }
      });
    });
    if (problems.length) {
      return fail("mapping-msg", problems.join("\n"));
    }
    return map;
  }

  function quoteField(name, sep) {
    var needs = name.indexOf(sep) >= 0 || /["\s]/.test(name);
    return needs ? '"' + name.replace(/"/g, '""') + '"' : name;
  }

  // The header with the mapped columns under the names the program reads, and any other
  // column that already bears one of those names renamed out of the way.
  function renamedHeader(map) {
    var columns = table.columns;
    var target = {};
    ["species", "effect", "variance", "group", "study"].forEach(function (role) {
      if (map[role]) {
        target[map[role]] = {species: "species", effect: "yi", variance: "vi", group: "group",
                             study: "study"}[role];
      }
    });
    var taken = {};
    columns.forEach(function (c) { taken[c.toLowerCase()] = true; });
    var renames = {};
    var names = columns.map(function (c) {
      if (target[c]) {
        return target[c];
      }
      if (RESERVED.indexOf(c.toLowerCase()) < 0) {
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
    var text = names.map(function (n) { return quoteField(n, sep); }).join(sep);
    return {renames: renames,
            header: same ? null : {start: table.header.start, end: table.header.end, text: text}};
  }

  function optionsFor(map, renamed) {
    var col = function (c) { return renamed[c] || c; };
    var args = [];
    var raw = effectKind() === "raw";
    if (raw) {
      args.push("--measure", $("measure").value);
      MEASURE_ROLES[$("measure").value].forEach(function (role) {
        args.push("--" + role, col(map[role]));
      });
      if (!$("pooled-row").hidden && $("pooled-cv").value) {
        args.push("--pooled-cv", $("pooled-cv").value);
      }
    }
    return args;
  }

  // The command line and inputs of the run the form describes, or null after a message.
  function buildRun() {
    clearMessages();
    var missing = function (kind) {
      var chosen = $(kind + "-file").files[0];
      return !chosen ? (kind === "tree" ? "Choose a tree file" : "Choose a table") :
             fileProblems[kind] || (chosen.name + " is still being read; click Run again");
    };
    var treeMissing = !tree && mode() === "full";
    if (treeMissing) {
      fail("tree-msg", missing("tree"));
    }
    if (!table) {
      fail("table-msg", missing("table"));
    }
    if (treeMissing || !table) {
      return null;
    }
    var headerless = table.headerless;
    var raw = !headerless && effectKind() === "raw";
    var map = headerless ? {mods: [], scale: []} : mappedColumns();
    if (!map) {
      return null;
    }
    var tableInput = {name: table.safe, blob: table.file};
    if (mode() === "effects") {
      if (!raw) {
        return fail("analysis-msg", "Effect sizes only needs raw statistics: choose \"computed" +
                    " from raw statistics\" under Columns");
      }
      var effectsArgs = ["effects"].concat(optionsFor(map, {}), [table.safe]);
      return {args: effectsArgs, inputs: [tableInput], effects: true, map: map};
    }
    var renamed = {};
    if (!headerless) {
      var rename = renamedHeader(raw ? Object.assign({}, map, {effect: null, variance: null}) :
                                 map);
      renamed = rename.renames;
      tableInput.header = rename.header;
    }
    var col = function (c) { return renamed[c] || c; };
    var args = ["--no-wait", "--charset=utf-8", "--json", OUT.json, "--csv", OUT.csv, "--plot",
                OUT.forest];
    if (table.safe !== table.name) {
      args.push("--title", table.name);
    }
    args = args.concat(optionsFor(map, renamed));
    if ($("opt-multilevel").checked) {
      args.push("--multilevel", "--orchard", OUT.orchard, "--funnel", OUT.funnel);
      if ($("opt-ml").checked) {
        args.push("--ml");
      }
      if ($("opt-t").checked) {
        args.push("--test", "t");
      }
      if ($("opt-evolution").value !== "BM") {
        args.push("--evolution", $("opt-evolution").value);
      }
      if (map.mods.length) {
        args.push("--mods", map.mods.map(col).join(","));
      }
      if (map.scale.length) {
        args.push("--scale-mods", map.scale.map(col).join(","));
      }
      if ($("opt-subsets").checked) {
        args.push("--all-subsets");
      }
      if ($("opt-robust").value) {
        args.push("--robust", $("opt-robust").value);
      }
      if ($("opt-rho").value !== "") {
        args.push("--rho", $("opt-rho").value);
      }
      if ($("opt-sensitivity").checked) {
        args.push("--sensitivity");
      }
    }
    if ($("opt-bias").checked) {
      args.push("--bias-tests");
    }
    if ($("opt-trees").value === "all") {
      args.push("--trees", "all");
    } else if ($("opt-trees").value === "first") {
      var n = parseInt($("opt-trees-n").value, 10);
      if (!(n >= 1)) {
        return fail("analysis-msg", "Trees: give how many of the first trees to use",
                    $("opt-trees-n"));
      }
      args.push("--trees", String(n));
    }
    args.push(tree.safe, table.safe);
    return {args: args, inputs: [{name: tree.safe, blob: tree.file}, tableInput], map: map,
            renames: renamed};
  }

  // ---------------------------------------------------------------------------------------
  // Running

  function startRun(event) {
    event.preventDefault();
    if (running) {
      return;
    }
    var plan = buildRun();
    if (!plan) {
      setState("idle", "Not run: see the message above.");
      return;
    }
    runId += 1;
    running = {id: runId, started: performance.now(), lines: [], plan: plan,
               tree: tree, table: table, options: formOptions()};
    $("progress").textContent = "";
    $("progress").hidden = true;
    setState("running", workerReady ? "Running…" : "Starting the engine…");
    running.timer = setInterval(function () {
      var seconds = (performance.now() - running.started) / 1000;
      $("status").textContent = "Running… " + seconds.toFixed(1) + " s";
    }, 100);
    window.sylvaraRunning = plan.args;
    worker.postMessage({type: "run", id: runId, args: plan.args, inputs: plan.inputs});
  }

  function endRun() {
    clearInterval(running.timer);
    var done = running;
    running = null;
    $("progress").hidden = true;
    return done;
  }

  function cancelRun() {
    if (!running) {
      return;
    }
    var elapsed = (performance.now() - running.started) / 1000;
    endRun();
    worker.terminate();
    startWorker();
    setState("idle", "Cancelled after " + elapsed.toFixed(1) + " s.");
  }

  function finishWithFailure(text) {
    if (running) {
      endRun();
    }
    worker.terminate();
    startWorker();
    $("results").hidden = false;
    showMessage("run-msg", text);
    setState("idle", "The run failed.");
  }

  // Text from the engine with the input files, and the columns the page renamed, under the
  // names the user knows them by.
  function displayed(text, run) {
    var files = run ? [run.tree, run.table] : [tree, table];
    files.forEach(function (f) {
      if (f && f.safe && f.safe !== f.name) {
        text = text.split(f.safe).join(f.name);
      }
    });
    var renames = run && run.plan.renames || {};
    Object.keys(renames).forEach(function (original) {
      text = text.split('column "' + renames[original] + '"').join('column "' + original + '"');
    });
    return text;
  }

  // The field an engine message concerns, as far as its words tell.
  function messageField(text, run) {
    var names = function (f) {
      return f && (text.indexOf(f.name) >= 0 || text.indexOf(f.safe) >= 0);
    };
    var options = "mods|scale-mods|factors|year|m1|sd1|n1|m2|sd2|n2|ri|ni|ai|bi|ci|di|cluster|" +
                  "rho-cluster|shared-control|control-variance";
    if (/\(header\)|\bheader\b/.test(text) || new RegExp("--(" + options + ")\\b").test(text)) {
      return "mapping-msg";
    }
    if (names(run.table)) {
      return "table-msg";
    }
    if (names(run.tree) || /phylog|newick|nexus|tree file/i.test(text)) {
      return "tree-msg";
    }
    return "run-msg";
  }

  function finishRun(m) {
    var run = endRun();
    var elapsed = performance.now() - run.started;
    clearResults();
    $("results").hidden = false;
    var stdout = displayed(m.stdout, run);
    var stderr = displayed(m.stderr, run);
    var outputs = {};
    Object.keys(m.outputs).forEach(function (name) {
      outputs[name] = new TextDecoder().decode(m.outputs[name]);
    });
    window.sylvaraLast = {status: m.status, stdout: m.stdout, stderr: m.stderr,
                          args: run.plan.args, inputs: run.plan.inputs.map(function (i) {
                            return {name: i.name, header: i.header || null};
                          }),
                          outputs: outputs, json: outputs[OUT.json] || null,
                          elapsedMs: elapsed, runMs: m.runMs, readMs: m.readMs};
    var seconds = (elapsed / 1000).toFixed(2) + " s";
    if (m.status !== 0) {
      var text = stderr.trim() || stdout.trim().split("\n").filter(function (l) {
        return /^ERROR:/.test(l);
      }).join("\n") || "The run stopped with status " + m.status + ".";
      var field = messageField(text, run);
      showMessage(field, text);
      if (field !== "run-msg") {
        showMessage("run-msg", "The run stopped: see the message at " +
                    {"tree-msg": "the tree file", "table-msg": "the table",
                     "mapping-msg": "the columns", "analysis-msg": "the analysis"}[field] + ".");
      }
      $("report").textContent = stdout;
      setState("idle", "Stopped with an error after " + seconds + ".");
      return;
    }
    if (stderr.trim()) {
      $("notices").hidden = false;
      $("notice-text").textContent = stderr;
    }
    $("report").textContent = stdout;
    if (run.plan.effects) {
      $("report-heading").textContent = "Effect sizes (CSV)";
      addDownload(stdout, "sylvara_effects.csv", "text/csv", "Effect sizes (CSV)");
    } else {
      $("report-heading").textContent = "Report";
      addDownload(outputs[OUT.report] !== undefined ? displayed(outputs[OUT.report], run) :
                  stdout, "sylvara_report.txt", "text/plain", "Report (.txt)");
      [[OUT.json, "application/json", "JSON"], [OUT.csv, "text/csv", "CSV"]].forEach(
          function (d) {
            if (outputs[d[0]] !== undefined) {
              addDownload(outputs[d[0]], d[0], d[1], d[2]);
            }
          });
      [[OUT.forest, "Forest plot"], [OUT.orchard, "Orchard plot"], [OUT.funnel, "Funnel plot"]]
          .forEach(function (p) {
            if (outputs[p[0]] !== undefined) {
              var url = addDownload(outputs[p[0]], p[0], "image/svg+xml", p[1] + " (SVG)");
              addPlot(url, p[1]);
            }
          });
    }
    window.sylvaraLast.rScript = rScript(run);
    addDownload(window.sylvaraLast.rScript, "sylvara_analysis.R", "text/plain", "R script");
    setState("idle", "Finished in " + seconds + ".");
  }

  function clearResults() {
    blobUrls.forEach(function (u) { URL.revokeObjectURL(u); });
    blobUrls = [];
    $("downloads").innerHTML = "";
    $("plots").innerHTML = "";
    $("report").textContent = "";
    $("notices").hidden = true;
    $("run-msg").textContent = "";
  }

  function addDownload(text, name, type, label) {
    var url = URL.createObjectURL(new Blob([text], {type: type + ";charset=utf-8"}));
    blobUrls.push(url);
    var a = document.createElement("a");
    a.href = url;
    a.download = name;
    a.textContent = label;
    a.className = "download";
    $("downloads").appendChild(a);
    return url;
  }

  function addPlot(url, caption) {
    var figure = document.createElement("figure");
    var img = document.createElement("img");
    img.src = url;
    img.alt = caption;
    var cap = document.createElement("figcaption");
    cap.textContent = caption;
    var box = document.createElement("div");
    box.className = "plot-box";
    box.appendChild(img);
    figure.appendChild(cap);
    figure.appendChild(box);
    $("plots").appendChild(figure);
  }

  // ---------------------------------------------------------------------------------------
  // R script

  function formOptions() {
    return {
      kind: effectKind(), measure: $("measure").value, pooled: $("pooled-cv").value,
      mode: mode(), multilevel: $("opt-multilevel").checked, ml: $("opt-ml").checked,
      t: $("opt-t").checked, evolution: $("opt-evolution").value,
      subsets: $("opt-subsets").checked, robust: $("opt-robust").value, rho: $("opt-rho").value,
      sensitivity: $("opt-sensitivity").checked, bias: $("opt-bias").checked,
      trees: $("opt-trees").value, treesN: $("opt-trees-n").value,
    };
  }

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

  function rScript(run) {
    var o = run.options;
    var map = run.plan.map;
    var t = run.table;
    var lines = ["# Repeats the analysis of the Sylvara page with the sylvara R package.",
                 "# Run it in the folder that holds the two files (or give their paths).",
                 "library(sylvara)", ""];
    if (run.tree) {
      lines.push("tree <- ape::" + (run.tree.nexus ? "read.nexus" : "read.tree") + "(" +
                 rString(run.tree.name) + ")");
      if (o.trees === "") {
        lines.push("if (inherits(tree, \"multiPhylo\")) tree <- tree[[1]]  # the first tree");
      } else if (o.trees === "first") {
        lines.push("tree <- tree[seq_len(min(" + parseInt(o.treesN, 10) +
                   ", length(tree)))]  # the first trees, pooled");
      }
    }
    lines.push("dat <- " + rReadTable(t));
    var raw = !t.headerless && o.kind === "raw";
    if (raw) {
      var parts = ["dat", "measure = " + rString(o.measure)];
      MEASURE_ROLES[o.measure].forEach(function (role) {
        parts.push(role + " = " + rString(map[role]));
      });
      if (["ROM", "ROMBC"].indexOf(o.measure) >= 0 && o.pooled) {
        parts.push("pooled.cv = " + rString(o.pooled));
      }
      lines.push("dat <- sylvara_effects(" + parts.join(", ") + ")");
    }
    if (run.plan.effects) {
      lines.push("write.csv(dat, \"sylvara_effects.csv\", row.names = FALSE)", "dat");
      return lines.join("\n") + "\n";
    }
    var args = ["tree", "dat"];
    if (t.headerless) {
      args.push("species = \"species\"", "effect = \"effect\"", "variance = \"variance\"",
                "group = \"group\"");
    } else {
      args.push("species = " + rString(map.species));
      args.push("effect = " + rString(raw ? "yi" : map.effect),
                "variance = " + rString(raw ? "vi" : map.variance));
      if (map.group) {
        args.push("group = " + rString(map.group));
      }
      // The R function takes a study column for the multilevel model only.
      if (map.study && o.multilevel) {
        args.push("study = " + rString(map.study));
      }
    }
    var options = [];
    if (o.multilevel) {
      args.push("multilevel = TRUE");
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
    }
    if (o.bias) {
      options.push("--bias-tests");
    }
    if (options.length) {
      args.push("options = " + (options.length === 1 ? "c(" + rString(options[0]) + ")" :
                                rVector(options)));
    }
    lines.push("fit <- sylvara(" + args.join(",\n               ") + ")", "fit");
    return lines.join("\n") + "\n";
  }

  // ---------------------------------------------------------------------------------------

  $("tree-file").addEventListener("change", onTreeChosen);
  $("table-file").addEventListener("change", onTableChosen);
  $("form").addEventListener("change", function (event) {
    rememberChoice(event);
    if (event.target.name === "effect-kind" || event.target.id === "measure") {
      showKind();
    }
    var role = event.target.dataset && event.target.dataset.role;
    if (["species", "effect", "variance", "group", "study"].indexOf(role) >= 0 ||
        event.target.name === "effect-kind") {
      fillModerators();
    }
    showOptions();
  });
  $("form").addEventListener("submit", startRun);
  $("cancel").addEventListener("click", cancelRun);
  statSelects();
  showOptions();
  setState("starting", "Loading the engine…");
  startWorker();
})();
