// The page's DOM-free scripts under Node: node tests/page/page_scripts_test.js [web/page]
//
// What they promise the program: a header the page rewrites is read back by the program's
// rules under the names intended, over exactly the bytes of the original header line; input
// names never collide with each other or with the files the engine writes; the mapping names
// every fault at once.
"use strict";

const assert = require("assert");
const fs = require("fs");
const path = require("path");
const vm = require("vm");

const dir = process.argv[2] || path.join(__dirname, "..", "..", "web", "page");
const context = vm.createContext({TextDecoder: TextDecoder});
["column_roles.js", "table_header.js", "command_line.js"].forEach(function (name) {
  vm.runInContext(fs.readFileSync(path.join(dir, name), "utf8"), context, {filename: name});
});
const {SylvaraTableHeader: Header, SylvaraCommandLine: CommandLine,
       SylvaraColumnRoles: Roles} = vm.runInContext(
    "({SylvaraTableHeader, SylvaraCommandLine, SylvaraColumnRoles})", context);

let failures = 0;
function test(name, body) {
  try {
    body();
  } catch (error) {
    failures++;
    console.log("FAIL: " + name + "\n  " + error.message.split("\n").join("\n  "));
  }
}

const bytesOf = (text) => new TextEncoder().encode(text);
const decode = (bytes) => new TextDecoder("utf-8", {ignoreBOM: true}).decode(bytes);
// The worker's splice of a rewritten header into the file.
function splice(bytes, header) {
  return decode(bytes.subarray(0, header.start)) + header.text + decode(bytes.subarray(header.end));
}
const plain = (a) => JSON.parse(JSON.stringify(a));

test("a rewritten header reads back under the intended names, in its own line's bytes", () => {
  const cases = [
    // file, mapping, the names the program must then read
    {file: "sp,yi,v\nA,1,2\n", map: {species: "sp", effect: "yi", variance: "v"},
     names: ["species", "yi", "vi"]},
    // a reserved name not mapped moves out of the way, also past a name already taken
    {file: "\uFEFFtaxon\teffect\tvi\tvi_orig\tgroup\r\nA\t1\t2\t3\t4\r\n",
     map: {species: "taxon", effect: "effect", variance: "vi_orig"},
     names: ["species", "yi", "vi_orig2", "vi", "group_orig"]},
    // names needing quotes under each separator
    {file: "\"my species\" \"say \"\"hi\"\"\" yi vi\nA 1 2 3\n",
     map: {species: "my species", effect: "yi", variance: "vi"},
     names: ["species", "say \"hi\"", "yi", "vi"]},
    {file: "\"a,b\",sp,yi,vi\n1,A,2,3\n", map: {species: "sp", effect: "yi", variance: "vi"},
     names: ["a,b", "species", "yi", "vi"]},
    {file: "\"a\tb\" sp yi vi\n1 A 2 3\n", map: {species: "sp", effect: "yi", variance: "vi"},
     names: ["a\tb", "species", "yi", "vi"]},
    // two reserved names differing in case get distinct new names, whatever the case
    {file: "sp,yi,vi,VI,v\nA,1,2,3,4\n", map: {species: "sp", effect: "yi", variance: "v"},
     names: ["species", "yi", "vi_orig", "VI_orig2", "vi"]},
    {file: "sp\tyi\tvi\tStudy\nA\t1\t2\t3\n",
     map: {species: "sp", effect: "yi", variance: "vi", group: "Study"},
     names: ["species", "yi", "vi", "group"]},
  ];
  cases.forEach((c) => {
    const bytes = bytesOf(c.file);
    const layout = Header.layout(bytes, true);
    assert.ok(layout.header, c.file + ": no header found");
    const table = {columns: layout.header.fields, header: layout.header,
                   separator: layout.separator};
    const rewritten = CommandLine.renamedHeader(table, c.map).header;
    assert.ok(rewritten, c.file + ": the header was left as it is");
    const after = splice(bytes, rewritten);
    const again = Header.layout(bytesOf(after), true);
    assert.deepStrictEqual(plain(again.header.fields), c.names, c.file);
    assert.strictEqual(again.separator, layout.separator, c.file);
    // only the header's text changed: a byte-order mark, the line end and the records stay
    const outsideHeader = (text) => text.replace(/^(\uFEFF?)[^\r\n]*/, "$1");
    assert.strictEqual(outsideHeader(after), outsideHeader(c.file), c.file);
  });
});

test("a header that already says what the program reads is left alone", () => {
  const layout = Header.layout(bytesOf("species,yi,vi\nA,1,2\n"), true);
  const table = {columns: layout.header.fields, header: layout.header, separator: "commas"};
  const renamed = CommandLine.renamedHeader(table, {species: "species", effect: "yi",
                                                    variance: "vi"});
  assert.strictEqual(renamed.header, null);
});

test("the header's separator and whether there is one", () => {
  const cases = [
    ["a,b,c\n1,2,3\n", "commas"],
    ["a b  c\n1 2 3\n", "blanks"],
    ["a\tb\tc\n1\t2\t3\n", "tabs"],
    // tabs in the header but blanks in the first record: the record decides
    ["a\tb\tc\n1 2 3\n", "blanks"],
    ["\n , \nx\ty\n", "tabs"],
    ["A 0.1 0.2 g\n", null],  // a record: numbers after the first field
    ["only\n", null],
  ];
  cases.forEach(([file, separator]) => {
    const layout = Header.layout(bytesOf(file), true);
    assert.strictEqual(layout.header ? layout.separator : null, separator, JSON.stringify(file));
  });
});

test("a header cut off by the end of the bytes read is marked incomplete", () => {
  assert.strictEqual(Header.layout(bytesOf("species,yi,v"), false).header.complete, false);
  assert.strictEqual(Header.layout(bytesOf("species,yi,v"), true).header.complete, true);
  assert.strictEqual(Header.layout(bytesOf("species,yi,vi\n1"), false).header.complete, true);
});

test("input names are distinct from each other and from the engine's outputs", () => {
  const cases = [
    [["tree.nwk", "data.csv"], {tree: "tree.nwk", table: "data.csv"}],
    [["my tree (1).nwk", ".hidden"], {tree: "my_tree__1_.nwk", table: "_hidden"}],
    [["forest.svg", "sylvara_results.json"], {tree: "in_forest.svg",
                                              table: "table_sylvara_results.json"}],
    [["a b", "a_b"], {tree: "a_b", table: "table_a_b"}],
    [[null, "Vedidar_ezuroz.txt"], {tree: null, table: "table_Vedidar_ezuroz.txt"}],
  ];
  cases.forEach(([names, expected]) => {
    assert.deepStrictEqual(plain(CommandLine.inputNames(names[0], names[1])), expected,
                           names.join(" "));
  });
});

test("the mapping names every fault at once", () => {
  const single = [{role: "species", values: ["sp"], optional: false},
                  {role: "effect", values: [""], optional: false},
                  {role: "variance", values: ["sp"], optional: false},
                  {role: "group", values: ["gone"], optional: true},
                  {role: "study", values: [""], optional: true}];
  const checked = Roles.checkMapping(single, {mods: ["x", "gone2"], scale: []}, ["sp", "x"]);
  assert.deepStrictEqual(plain(checked.problems), [
    "Effect size: choose a column",
    "Group code: the table's header has no column \"gone\"",
    "Moderators: the table's header has no column \"gone2\"",
    "Sampling variance: the column \"sp\" is already the species column",
  ]);
  assert.deepStrictEqual(plain(checked.invalid).sort(), ["effect", "group", "mods"]);
});

if (failures) {
  console.log(failures + " failed");
  process.exit(1);
}
console.log("all passed");
