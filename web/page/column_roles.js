// The roles a table's columns play in a run: the statistics each effect-size measure reads,
// the roles' labels on the page, and the names under which the program reads the mapped
// columns.
var SylvaraColumnRoles = (function () {
  "use strict";

  var MEASURE_ROLES = {
    ROM: ["m1", "sd1", "n1", "m2", "sd2", "n2"], ROMBC: ["m1", "sd1", "n1", "m2", "sd2", "n2"],
    SMD: ["m1", "sd1", "n1", "m2", "sd2", "n2"], CVR: ["m1", "sd1", "n1", "m2", "sd2", "n2"],
    VR: ["m1", "sd1", "n1", "m2", "sd2", "n2"], ZCOR: ["ri", "ni"],
    OR: ["ai", "bi", "ci", "di"], RR: ["ai", "bi", "ci", "di"],
  };
  var LABELS = {
    m1: "Mean, group 1", sd1: "SD, group 1", n1: "Size, group 1",
    m2: "Mean, group 2 (control)", sd2: "SD, group 2 (control)", n2: "Size, group 2 (control)",
    ri: "Correlation", ni: "Sample size", ai: "Events, group 1", bi: "Non-events, group 1",
    ci: "Events, group 2 (control)", di: "Non-events, group 2 (control)",
    species: "Species", effect: "Effect size", variance: "Sampling variance", group: "Group code",
    study: "Study", mods: "Moderators", scale: "Scale moderators",
  };
  // The roles the program finds by a column's name, in the order the mapping's messages take.
  var NAMED_ROLES = ["species", "effect", "variance", "group", "study"];
  var PROGRAM_NAMES = {species: "species", effect: "yi", variance: "vi", group: "group",
                       study: "study"};
  // Column names the program reads whatever the mapping says (case aside).
  var RESERVED = ["species", "yi", "vi", "effect", "variance", "group", "study"];
  // The measures whose statistics may take a pooled coefficient of variation.
  var POOLED_CV_MEASURES = ["ROM", "ROMBC"];

  // The column most likely meant for `role`: the program's own name for it, else (for the
  // species) the first column; "" when none fits.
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

  function takesPooledCv(measure) {
    return POOLED_CV_MEASURES.indexOf(measure) >= 0;
  }

  // The column mapped to each role (null for none) and the moderator lists (empty when
  // `lists` is null), from the values chosen: `single` = [{role, values, optional}] and
  // `lists` = {mods, scale}, each a list of values, "" meaning none. Returns {map, problems,
  // invalid}: the messages, in the order of the roles, and the roles whose choice is at fault.
  function checkMapping(single, lists, columns) {
    var map = {};
    var problems = [];
    var invalid = [];
    var check = function (role, values) {
      var chosen = values.filter(function (v) { return v !== ""; });
      chosen.forEach(function (v) {
        if (columns.indexOf(v) < 0) {
          problems.push(LABELS[role] + ": the table's header has no column \"" + v + "\"");
          invalid.push(role);
        }
      });
      return chosen;
    };
    single.forEach(function (s) {
      var chosen = check(s.role, s.values);
      if (chosen.length === 0 && !s.optional) {
        problems.push(LABELS[s.role] + ": choose a column");
        invalid.push(s.role);
      }
      map[s.role] = chosen.length ? chosen[0] : null;
    });
    map.mods = lists ? check("mods", lists.mods) : [];
    map.scale = lists ? check("scale", lists.scale) : [];
    var named = NAMED_ROLES.filter(function (r) { return map[r]; });
    named.forEach(function (r, i) {
      named.slice(i + 1).forEach(function (s) {
        if (map[r] === map[s]) {
          problems.push(LABELS[s] + ": the column \"" + map[s] + "\" is already the " +
                        LABELS[r].toLowerCase() + " column");
        }
      });
    });
    return {map: map, problems: problems, invalid: invalid};
  }

  return {MEASURE_ROLES: MEASURE_ROLES, LABELS: LABELS, NAMED_ROLES: NAMED_ROLES,
          PROGRAM_NAMES: PROGRAM_NAMES, RESERVED: RESERVED, guess: guess,
          takesPooledCv: takesPooledCv, checkMapping: checkMapping};
})();
