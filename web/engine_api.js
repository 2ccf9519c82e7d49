// The page's call into the engine: Module.runSylvara(args, inputs) runs one command line on
// files given as {name: Uint8Array or string} in a folder of its own, and returns the exit
// status, standard output, standard error and every file the run wrote there.

var sylvaraRunCount = 0;

Module['runSylvara'] = function (args, inputs) {
  if (sylvaraRunCount === 0) {
    // The run sizes its matrices by the memory the system says is free. A WebAssembly module
    // has at most 4 GiB of address space, and the page's files and outputs need room beside it.
    FS.mkdirTree('/proc');
    FS.writeFile('/proc/meminfo', 'MemAvailable: ' + 2 * 1024 * 1024 + ' kB\n');
  }
  var folder = '/run' + ++sylvaraRunCount;
  FS.mkdir(folder);
  FS.chdir(folder);
  var names = Object.keys(inputs);
  names.forEach(function (name) {
    if (!/^[^/\0]+$/.test(name) || name === '.' || name === '..') {
      throw new Error('not a plain file name: ' + name);
    }
    FS.writeFile(folder + '/' + name, inputs[name]);
  });
  var encoder = new TextEncoder();
  var encoded = args.map(function (arg) { return encoder.encode(String(arg)); });
  var size = encoded.reduce(function (total, bytes) { return total + bytes.length + 1; }, 0);
  var outputPath = '/page-stdout', errorPath = '/page-stderr';
  var paths = encoder.encode(outputPath + '\0' + errorPath + '\0');
  var buffer = _malloc(size + paths.length);
  var at = buffer;
  encoded.forEach(function (bytes) {
    HEAPU8.set(bytes, at);
    HEAPU8[at + bytes.length] = 0;
    at += bytes.length + 1;
  });
  HEAPU8.set(paths, at);
  var status;
  try {
    status = _sylvara_page_run(buffer, args.length, at, at + outputPath.length + 1);
  } finally {
    _free(buffer);
  }
  var result = {
    status: status,
    stdout: FS.readFile(outputPath, { encoding: 'utf8' }),
    stderr: FS.readFile(errorPath, { encoding: 'utf8' }),
    outputs: {}
  };
  FS.readdir(folder).forEach(function (name) {
    var path = folder + '/' + name;
    if (name === '.' || name === '..' || !FS.isFile(FS.stat(path).mode)) {
      return;
    }
    if (names.indexOf(name) < 0) {
      result.outputs[name] = FS.readFile(path);
    }
    FS.unlink(path);
  });
  FS.unlink(outputPath);
  FS.unlink(errorPath);
  FS.chdir('/');
  try {
    FS.rmdir(folder);
  } catch (e) {
    // A folder the run made inside its own is left: its files are not the page's outputs.
  }
  return result;
};
