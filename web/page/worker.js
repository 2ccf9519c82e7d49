// The engine's worker. Messages in: {type: "run", id, args, inputs: [{name, blob, header}]},
// where header (optional) is {start, end, text}: the bytes [start, end) of the file replaced
// by the UTF-8 text (the table's header line with its columns renamed). Messages out:
// {type: "ready"} once the engine is compiled, {type: "progress", id, line} for each line of
// standard error, {type: "result", id, status, stdout, stderr, outputs, readMs, runMs}, and
// {type: "failure", id, text} when the engine cannot start or throws.
"use strict";

var engine = null;
var currentId = null;
var pending = [];

function post(message, transfer) {
  self.postMessage(message, transfer || []);
}

// Files are read here, off the page's thread, so that a table of hundreds of megabytes never
// stalls the page.
function readInput(input) {
  var bytes = new Uint8Array(new FileReaderSync().readAsArrayBuffer(input.blob));
  var header = input.header;
  if (!header) {
    return bytes;
  }
  var text = new TextEncoder().encode(header.text);
  var out = new Uint8Array(bytes.length - (header.end - header.start) + text.length);
  out.set(bytes.subarray(0, header.start), 0);
  out.set(text, header.start);
  out.set(bytes.subarray(header.end), header.start + text.length);
  return out;
}

function run(message) {
  currentId = message.id;
  try {
    var t0 = performance.now();
    var inputs = {};
    message.inputs.forEach(function (input) {
      inputs[input.name] = readInput(input);
    });
    var t1 = performance.now();
    var result = engine.runSylvara(message.args, inputs);
    var t2 = performance.now();
    var outputs = {};
    var transfer = [];
    Object.keys(result.outputs || {}).forEach(function (name) {
      var data = result.outputs[name];
      // A copy of its own, since the engine's memory may back the view.
      var copy = new Uint8Array(data);
      outputs[name] = copy;
      transfer.push(copy.buffer);
    });
    post({type: "result", id: message.id, status: result.status, stdout: String(result.stdout),
          stderr: String(result.stderr), outputs: outputs, readMs: t1 - t0, runMs: t2 - t1},
         transfer);
  } catch (error) {
    post({type: "failure", id: message.id, text: String(error && error.message || error)});
  }
  currentId = null;
}

self.onmessage = function (event) {
  if (event.data.type !== "run") {
    return;
  }
  if (engine) {
    run(event.data);
  } else {
    pending.push(event.data);
  }
};

// The worker has no use for requests. Without fetch the engine also decodes its embedded
// WebAssembly directly, rather than first fetching its data: URL, which the page's policy
// refuses (with an error on the console).
self.fetch = undefined;

createSylvaraEngine({
  onStderrLine: function (line) {
    post({type: "progress", id: currentId, line: String(line)});
  },
}).then(function (module) {
  engine = module;
  post({type: "ready"});
  pending.splice(0).forEach(run);
}, function (error) {
  post({type: "failure", id: null, text: "The engine could not start: " +
        String(error && error.message || error)});
});
