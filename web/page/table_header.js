// The header and separator of a table, read from its first bytes as the program reads them, and
// a header field written so that the program reads it back unchanged.
var SylvaraTableHeader = (function () {
  "use strict";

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

  // A header field quoted where the program would otherwise split it or trim it.
  function quoteField(name, sep) {
    var needs = name.indexOf(sep) >= 0 || /["\s]/.test(name);
    return needs ? '"' + name.replace(/"/g, '""') + '"' : name;
  }

  return {layout: tableLayout, lineRanges: lineRanges, splitLine: splitLine,
          quoteField: quoteField};
})();
