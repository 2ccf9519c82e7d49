// The page's thread: the files chosen, the form, the run through the engine's worker, and the
// results and their downloads. What needs no page (the table's header, the command line, the
// R script) comes from the namespaces assembled before this file.
(function () {
  "use strict";

  var $ = function (id) { return document.getElementById(id); };

  var OUT = SylvaraCommandLine.OUTPUTS;
  var Roles = SylvaraColumnRoles;
  var PREFIX_BYTES = 65536;
  var MAX_HEADER_BYTES = 8 * 1024 * 1024;

  var fileProblems = {};  // "tree" or "table" -> why the file chosen cannot be used
  var tree = null;   // {file, name, safe, nexus}
  var table = null;  // {file, name, safe, headerless, columns, header, separator, bom}
  var wanted = {};   // role -> the column (or columns) the user chose, kept across tables
  var worker = null;
  var workerReady = false;
  var runId = 0;
  var running = null;  // {id, started, timer, lines, plan, tree, table, options}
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

  function assignSafeNames() {
    var names = SylvaraCommandLine.inputNames(tree ? tree.name : null, table ? table.name : null);
    if (tree) {
      tree.safe = names.tree;
    }
    if (table) {
      table.safe = names.table;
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

  // The bundled example's two files, chosen as if picked by hand.
  function useExample() {
    [["tree-file", "example-tree", "tree.txt"], ["table-file", "example-data", "data.txt"]]
        .forEach(function (e) {
          var files = new DataTransfer();
          files.items.add(new File([$(e[1]).textContent], e[2], {type: "text/plain"}));
          $(e[0]).files = files.files;
          $(e[0]).dispatchEvent(new Event("change", {bubbles: true}));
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
      var layout = SylvaraTableHeader.layout(bytes, file.size <= PREFIX_BYTES);
      // A header line past the first 64 KiB: read on to its end (the rewritten header must
      // replace the whole line).
      if (layout.header && !layout.header.complete) {
        return readPrefix(file, MAX_HEADER_BYTES).then(function (more) {
          var whole = file.size <= MAX_HEADER_BYTES;
          return {text: true, layout: SylvaraTableHeader.layout(more, whole)};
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
  // Column mapping

  function effectKind() {
    return document.querySelector('input[name="effect-kind"]:checked').value;
  }

  function mode() {
    return document.querySelector('input[name="mode"]:checked').value;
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
      choice = multiple ? [] : Roles.guess(role, columns);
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
    var roles = Roles.MEASURE_ROLES[$("measure").value];
    box.innerHTML = "";
    roles.forEach(function (role) {
      var row = document.createElement("div");
      row.className = "row";
      var label = document.createElement("label");
      label.htmlFor = "col-stat-" + role;
      label.textContent = Roles.LABELS[role];
      var select = document.createElement("select");
      select.id = "col-stat-" + role;
      select.dataset.role = role;
      row.appendChild(label);
      row.appendChild(select);
      box.appendChild(row);
    });
    $("pooled-row").hidden = !Roles.takesPooledCv($("measure").value);
    if (table && !table.headerless) {
      Array.prototype.forEach.call(box.querySelectorAll("select"), function (s) {
        fillSelect(s, table.columns);
      });
    }
  }

  // Moderators come from the columns the mapping leaves (the group code joins them anyway).
  function moderatorColumns() {
    var taken = Roles.NAMED_ROLES.map(function (role) {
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
    var roles = ["species"].concat(raw ? Roles.MEASURE_ROLES[$("measure").value] :
                                   ["effect", "variance"], ["group", "study"]);
    var multilevel = mode() === "full" && $("opt-multilevel").checked;
    var selects = {mods: $("col-mods"), scale: $("opt-scale")};
    var single = roles.map(function (role) {
      var select = document.querySelector('select[data-role="' + role + '"]');
      selects[role] = select;
      return {role: role, values: selectedValues(select), optional: !!select.dataset.optional};
    });
    var lists = multilevel ? {mods: selectedValues(selects.mods),
                              scale: selectedValues(selects.scale)} : null;
    var checked = Roles.checkMapping(single, lists, table.columns);
    checked.invalid.forEach(function (role) { selects[role].classList.add("invalid"); });
    if (checked.problems.length) {
      return fail("mapping-msg", checked.problems.join("\n"));
    }
    return checked.map;
  }

  // The command line and inputs of the run the form describes, or null after a message.
  function buildRun(options) {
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
    var map = table.headerless ? {mods: [], scale: []} : mappedColumns();
    if (!map) {
      return null;
    }
    var plan = SylvaraCommandLine.plan({options: options, map: map, tree: tree, table: table});
    if (plan.problem) {
      var p = plan.problem;
      return fail(p.field, p.text, p.element ? $(p.element) : null);
    }
    return plan;
  }

  // ---------------------------------------------------------------------------------------
  // Running

  function startRun(event) {
    event.preventDefault();
    if (running) {
      return;
    }
    var options = formOptions();
    var plan = buildRun(options);
    if (!plan) {
      setState("idle", "Not run: see the message above.");
      return;
    }
    runId += 1;
    running = {id: runId, started: performance.now(), lines: [], plan: plan,
               tree: tree, table: table, options: options};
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
    window.sylvaraLast.rScript = SylvaraRScript.script({
      options: run.options, map: run.plan.map, effects: run.plan.effects, tree: run.tree,
      table: run.table});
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

  // ---------------------------------------------------------------------------------------

  $("load-example").addEventListener("click", useExample);
  $("tree-file").addEventListener("change", onTreeChosen);
  $("table-file").addEventListener("change", onTableChosen);
  $("form").addEventListener("change", function (event) {
    rememberChoice(event);
    if (event.target.name === "effect-kind" || event.target.id === "measure") {
      showKind();
    }
    var role = event.target.dataset && event.target.dataset.role;
    if (Roles.NAMED_ROLES.indexOf(role) >= 0 ||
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
