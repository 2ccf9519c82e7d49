#include "driver/pool_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "base/errors.h"
#include "driver/data_outputs.h"
#include "driver/sample_collector.h"
#include "outputs/csv_report.h"
#include "outputs/forest_plot.h"
#include "outputs/format/console.h"
#include "outputs/json_report.h"
#include "outputs/json_schema_keys.h"
#include "outputs/json_writer.h"
#include "outputs/results_from_json.h"
#include "outputs/sample_json.h"
#include "outputs/sample_tables.h"

namespace sylvara {

namespace {

constexpr bool kBoxRules = true;

// The members of a document, and of its section D, that pool does not read back into figures
// (runResultsFromJson): they are written back as they stand, but the CSV table, which needs
// their figures, cannot be written.
std::vector<std::string> unreadMembers(const JsonValue& document) {
  const std::vector<std::string> read = jsonMembersRead("");
  const std::vector<std::string> readD = jsonMembersRead("sectionD");
  std::vector<std::string> unread;
  for (const auto& member : document.members) {
    if (member.first != "checksum" &&
        std::find(read.begin(), read.end(), member.first) == read.end()) {
      unread.push_back(member.first);
    }
  }
  if (const JsonValue* d = document.find("sectionD")) {
    for (const auto& member : d->members) {
      if (std::find(readD.begin(), readD.end(), member.first) == readD.end()) {
        unread.push_back("sectionD." + member.first);
      }
    }
  }
  return unread;
}

struct PoolOptions {
  std::string jsonFile;
  std::string csvFile;
  std::string plotFile;
  std::optional<Charset> charset;
  bool help = false;
  bool force = false;  // --force: an output may replace an existing slice or pooled document
  std::vector<std::string> slices;
  std::string error;
};

PoolOptions parsePoolOptions(const std::vector<std::string>& args) {
  PoolOptions o;
  bool ended = false;
  for (std::size_t i = 0; i < args.size() && o.error.empty(); ++i) {
    const std::string& arg = args[i];
    std::string* file = nullptr;
    std::string name;
    for (auto [option, target] : {std::pair<const char*, std::string*>{"--json", &o.jsonFile},
                                  {"--csv", &o.csvFile},
                                  {"--plot", &o.plotFile}}) {
      const std::string prefix = std::string(option) + "=";
      if (!ended && (arg == option || arg.compare(0, prefix.size(), prefix) == 0)) {
        file = target;
        name = option;
      }
    }
    if (ended || arg.size() < 2 || arg[0] != '-') {
      o.slices.push_back(arg);
    } else if (arg == "--") {
      ended = true;
    } else if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--force") {
      o.force = true;
    } else if (arg == "--charset=cp437") {
      o.charset = Charset::kCp437;
    } else if (arg == "--charset=utf-8" || arg == "--charset=utf8") {
      o.charset = Charset::kUtf8;
    } else if (file != nullptr) {
      if (arg == name) {
        if (i + 1 < args.size()) {
          *file = args[++i];
        }
      } else {
        *file = arg.substr(name.size() + 1);
      }
      if (file->empty()) {
        o.error = name + " needs a file name";
      }
    } else {
      o.error = "unknown option \"" + arg + "\"";
    }
  }
  if (o.error.empty() && !o.help && o.slices.empty()) {
    o.error = "pool needs the JSON files of the slices to pool";
  }
  return o;
}

// Whether `path` is an existing JSON document with a section E: a slice or a pooled document,
// whose runs may have taken hours. Anything else, unreadable or unparsable is not one.
bool holdsSectionE(const std::string& path) {
  // A pipe or a terminal is never read: the read would wait for a writer or a key.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  char first = ' ';
  while (in.get(first) && (first == ' ' || first == '\t' || first == '\r' || first == '\n')) {
  }
  if (!in || first != '{') {
    return false;
  }
  std::ostringstream text;
  text << first << in.rdbuf();
  try {
    const JsonValue document = parseJson(text.str(), path, {"sectionE", "perTree"},
                                         [](const JsonValue&, std::size_t, std::size_t) {});
    return document.find("sectionE") != nullptr;
  } catch (const InputError&) {
    return false;
  }
}

// Why an output would replace a slice or pooled document, or empty when none would. A
// `--json slice_*.json` that forgot its name puts the first slice there.
std::string replacedDocument(const PoolOptions& o) {
  for (auto [option, path] : {std::pair<const char*, const std::string*>{"--json", &o.jsonFile},
                              {"--csv", &o.csvFile},
                              {"--plot", &o.plotFile}}) {
    if (!path->empty() && holdsSectionE(*path)) {
      return std::string(option) + " " + *path +
             " would write over a slice or pooled document (it holds a section E); was the "
             "output's name left out, so that a slice took its place? Name another file, or "
             "give --force to replace it";
    }
  }
  return std::string();
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw InputError("Could not open: " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw InputError("Could not open: " + path);
  }
  return text.str();
}

// The bytes [begin, end) of a file.
std::string readSpan(const std::string& path, std::size_t begin, std::size_t end) {
  std::ifstream in(path, std::ios::binary);
  std::string text(end - begin, '\0');
  in.seekg(static_cast<std::streamoff>(begin));
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    throw InputError(path + " changed while it was pooled");
  }
  return text;
}

// Options as the messages quote them.
std::string optionsText(const std::string& options) {
  return options.empty() ? "no options" : "\"" + options + "\"";
}

std::string sectionText(const AnalysisResult& section) {
  std::ostringstream out;
  JsonWriter w(out);
  writeJsonSection(w, section);
  return out.str();
}

// The studies whatever their order: species, effect size, variance and group of each.
std::string studiesText(std::vector<StudyRow> studies) {
  std::sort(studies.begin(), studies.end(),
            [](const StudyRow& a, const StudyRow& b) { return a.species < b.species; });
  std::string text;
  for (const StudyRow& s : studies) {
    text += s.species + '\t' + jsonNumber(s.effectSize) + '\t' + jsonNumber(s.variance) + '\t' +
            s.group + '\n';
  }
  return text;
}

// One slice file as read in the first pass: what its trees must share with the others, and
// where each of its trees stands in it.
struct Slice {
  std::string path;
  RunResults results;
  std::vector<std::pair<std::string, std::string>> leading;  // members before sectionE, as text
  std::vector<std::string> unread;  // members the CSV table would need and pool cannot read
  SampleSettings settings;
  std::string sectionA;
  std::string studies;
  std::size_t firstTree = 0;
};

struct Entry {
  std::size_t tree;
  std::size_t slice;
  std::size_t begin;
  std::size_t end;
};

class Pool {
 public:
  Pool(const PoolOptions& options, RunEnvironment& env, Charset charset)
      : options_(options), console_(env.out, env.err, charset) {}

  int execute() {
    const struct {
      const char* option;
      const std::string& path;
      DataOutputs::Writer write;
    } requested[] = {{"--json", options_.jsonFile, writePooledJson},
                     {"--csv", options_.csvFile, writeCsvReport},
                     {"--plot", options_.plotFile, writeForestPlot}};
    for (const auto& output : requested) {
      if (!output.path.empty()) {
        outputs_.add(output.option, output.path, output.write);
      }
    }
    for (const std::string& path : options_.slices) {
      outputs_.checkNotInput(path, "slice");
    }
    for (std::size_t i = 0; i < options_.slices.size(); ++i) {
      readSlice(i);
    }
    checkSlices();
    RunResults results = pool();
    printPooledTrees(results.treeFile);
    printSectionE(console_, results.sample->pooled, kBoxRules);
    outputs_.writeAll(results);
    if (console_.outputFailed()) {
      console_.printNotice("could not write to standard output", "Exiting system");
      return 1;
    }
    return 0;
  }

 private:
  void readSlice(std::size_t index) {
    const std::string& path = options_.slices[index];
    const std::string text = readWholeFile(path);
    std::size_t entries = 0;
    const JsonValue document =
        parseJson(text, path, {"sectionE", "perTree"},
                  [&](const JsonValue& element, std::size_t begin, std::size_t end) {
                    const TreeOutcome outcome = treeOutcomeFromJson(
                        element, path, "sectionE.perTree[" + std::to_string(entries++) + "]");
                    entries_.push_back({outcome.tree, index, begin, end});
                  });
    Slice slice;
    slice.path = path;
    const JsonValue* sectionE = document.find("sectionE");
    if (sectionE == nullptr) {
      throw InputError(path + ": the document has no section E (was it written with --trees?)");
    }
    slice.settings = sampleSettingsFromJson(*sectionE, path);
    checkIntact(text, document, slice.settings, path);
    slice.results = runResultsFromJson(document, path);
    // Any member that pool does not read back is written back as it stands, but the CSV
    // table, which needs its figures, cannot be written. The checksum is the pooled
    // document's own.
    for (const auto& [name, value] : document.members) {
      if (name != "sectionE" && name != "checksum") {
        slice.leading.emplace_back(name, text.substr(value.offset, value.end - value.offset));
      }
    }
    slice.unread = unreadMembers(document);
    const JsonValue* trees = sectionE->find("trees");
    if (trees == nullptr || trees->kind != JsonValue::Kind::kNumber ||
        trees->text != std::to_string(entries) || entries == 0) {
      throw InputError(path + ": sectionE.trees does not count the " + std::to_string(entries) +
                       " entries of sectionE.perTree");
    }
    slice.sectionA = sectionText(slice.results.traditional);
    slice.studies = studiesText(slice.results.studies);
    slice.firstTree =
        std::min_element(entries_.end() - static_cast<std::ptrdiff_t>(entries), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.tree < b.tree; })
            ->tree;
    // Only the slice of the first tree gives the pooled document its leading members.
    for (Slice& other : slices_) {
      if (other.firstTree < slice.firstTree) {
        slice.leading.clear();
      } else {
        other.leading.clear();
      }
    }
    slices_.push_back(std::move(slice));
  }

  // A slice whose figures cannot be trusted to be those its run wrote: one of a version
  // that recorded no fingerprint, or one changed since.
  static void checkIntact(const std::string& text, const JsonValue& document,
                          const SampleSettings& settings, const std::string& path) {
    if (!settings.fingerprint) {
      throw InputError(path + " has no sectionE.fingerprint: it was written by an older version " +
                       "of Sylvara, which did not record the tree file, data and options its " +
                       "figures come from, so pool cannot tell whether they match the other " +
                       "slices'. Run its trees again with this version");
    }
    if (checkDocumentChecksum(text, document) != ChecksumCheck::kMatches) {
      throw InputError(path + " was changed after it was written: its \"checksum\" is not the " +
                       "SHA-256 of its text (a figure, a member or its layout was edited). Run " +
                       "its trees again, or restore the file as written");
    }
  }

  // Slices pool only when they come from one run's data and settings and share no tree.
  void checkSlices() const {
    const Slice& reference = slices_.front();
    const SampleFingerprint& theirs = *reference.settings.fingerprint;
    for (const Slice& s : slices_) {
      const SampleFingerprint& mine = *s.settings.fingerprint;
      std::string differs;
      if (s.results.version != reference.results.version) {
        differs = "was written by version " + s.results.version + ", " + reference.path +
                  " by version " + reference.results.version;
      } else if (mine.treeFile != theirs.treeFile) {
        differs = "was run on another tree file than " + reference.path + " (the SHA-256 of " +
                  "the whole file, every tree of it, differs: " + mine.treeFile.substr(0, 16) +
                  "... against " + theirs.treeFile.substr(0, 16) + "...)";
      } else if (mine.dataFile != theirs.dataFile) {
        differs = "was run on another data file than " + reference.path + " (the SHA-256 of " +
                  "the whole effect-size file, moderators and study codes included, differs: " +
                  mine.dataFile.substr(0, 16) + "... against " + theirs.dataFile.substr(0, 16) +
                  "...)";
      } else if (mine.options != theirs.options) {
        differs = "was run with other options than " + reference.path + " (" +
                  optionsText(mine.options) + " against " + optionsText(theirs.options) + ")";
      } else if (s.studies != reference.studies) {
        differs = "holds other studies (species, effect sizes, variances or groups) than " +
                  reference.path;
      } else if (s.sectionA != reference.sectionA) {
        differs = "has another section A than " + reference.path;
      }
      if (!differs.empty()) {
        throw InputError(s.path + " " + differs + ": slices pool only when they come from the " +
                         "same data, analysed the same way");
      }
    }
    std::vector<Entry> sorted = entries_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Entry& a, const Entry& b) { return a.tree < b.tree; });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i].tree == sorted[i - 1].tree) {
        const std::string& a = slices_[sorted[i - 1].slice].path;
        const std::string& b = slices_[sorted[i].slice].path;
        if (a == b) {
          throw InputError(a + " holds tree " + std::to_string(sorted[i].tree) +
                           " twice (is the file given twice?)");
        }
        throw InputError(a + " and " + b + " both hold tree " + std::to_string(sorted[i].tree) +
                         " (slices must not overlap: each tree is pooled once)");
      }
      // A gap is a slice that did not run (a task of a job array that failed): pooled without
      // it, the figures would be those of no run at all.
      if (sorted[i].tree > sorted[i - 1].tree + 1) {
        const std::size_t from = sorted[i - 1].tree + 1;
        const std::size_t to = sorted[i].tree - 1;
        const std::string missing =
            from == to ? "tree " + std::to_string(from) + " is"
                       : "trees " + std::to_string(from) + "-" + std::to_string(to) + " are";
        throw InputError(missing + " missing between " + slices_[sorted[i - 1].slice].path +
                         " and " + slices_[sorted[i].slice].path + ": run --trees " +
                         std::to_string(from) + "-" + std::to_string(to) +
                         " and pool its slice with the others");
      }
    }
  }

  // Which trees the slices held, as ranges of positions: "1-7, 16-20".
  void printPooledTrees(const std::string& treeFile) {
    std::string ranges;
    for (std::size_t i = 0; i < entries_.size();) {
      std::size_t j = i;
      while (j + 1 < entries_.size() && entries_[j + 1].tree == entries_[j].tree + 1) {
        ++j;
      }
      ranges += (ranges.empty() ? "" : ", ") + std::to_string(entries_[i].tree) +
                (j > i ? "-" + std::to_string(entries_[j].tree) : "");
      i = j + 1;
    }
    console_.out() << "POOLED SLICES. " << slices_.size()
                   << (slices_.size() == 1 ? " file, " : " files, ") << entries_.size()
                   << (entries_.size() == 1 ? " tree" : " trees") << " of " << treeFile << ": "
                   << ranges << "\n";
  }

  RunResults pool() {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.tree < b.tree; });
    // The first tree's slice gives what a run over all the trees shows of its first tree.
    const Slice& first = *std::find_if(slices_.begin(), slices_.end(), [&](const Slice& s) {
      return s.firstTree == entries_.front().tree;
    });
    if (!options_.csvFile.empty() && !first.unread.empty()) {
      std::string names;
      for (const std::string& name : first.unread) {
        names += (names.empty() ? "" : ", ") + name;
      }
      throw InputError(first.path + " holds figures that pool does not read back (" + names +
                       ", from --bias-tests or --sensitivity), so it cannot write their CSV " +
                       "table; --json writes them as they stand");
    }
    RunResults results = first.results;
    SampleCollector collector(results.traditional, first.settings, !options_.jsonFile.empty(),
                              !options_.csvFile.empty());
    for (const Entry& e : entries_) {
      const std::string& path = slices_[e.slice].path;
      const JsonValue entry = parseJson(readSpan(path, e.begin, e.end), path);
      const TreeOutcome outcome = treeOutcomeFromJson(entry, path, "sectionE.perTree");
      if (outcome.tree != e.tree) {
        throw InputError(path + " changed while it was pooled");
      }
      try {
        collector.add(outcome);
      } catch (const InputError& error) {
        throw InputError(path + ": " + error.what());
      }
    }
    SampleResults sample = collector.finish();
    sample.leadingMembers = first.leading;
    results.sample = std::make_shared<const SampleResults>(std::move(sample));
    return results;
  }

  const PoolOptions& options_;
  Console console_;
  DataOutputs outputs_;
  std::vector<Slice> slices_;
  std::vector<Entry> entries_;
};

}  // namespace

std::string poolUsageText() {
  return R"(Usage: sylvara pool [--json FILE] [--csv FILE] [--plot FILE] SLICE.json...

Pools the JSON files of runs over slices of one tree file into section E of one run
over all their trees, with the same figures: each slice is a run such as
  sylvara --trees 1-100 --json slice1.json trees.nex data.txt
The slices may come in any order; they must not share a tree, and must come from
the same tree file and data, run with the same options by the same version, and be
unchanged since they were written (each slice records a fingerprint of its inputs
and a checksum of its text). The pooled document (--json), table (--csv) and
forest plot (--plot) are those the run over all their trees writes.

Options:
  --help              show this text and exit
  --force             let an output replace an existing slice or pooled document
  --charset=cp437     write line-drawing characters as code page 437 bytes
  --charset=utf-8     write them as Unicode (default on a UTF-8 terminal)
  --json FILE         write the pooled JSON document
  --csv FILE          write the pooled CSV table
  --plot FILE         draw the forest plot of the pooled estimates as SVG
  --                  end of options
)";
}

int runPool(const std::vector<std::string>& arguments, RunEnvironment& env) {
  const PoolOptions options = parsePoolOptions(arguments);
  if (!options.error.empty()) {
    env.err << "sylvara pool: " << options.error << "\n"
            << "Usage: sylvara pool [--json FILE] [--csv FILE] [--plot FILE] SLICE.json...; "
               "see sylvara pool --help\n"
            << std::flush;
    return 2;
  }
  if (options.help) {
    env.out << poolUsageText() << std::flush;
    return 0;
  }
  if (!options.force) {
    const std::string replaced = replacedDocument(options);
    if (!replaced.empty()) {
      env.err << "sylvara pool: " << replaced << "\n" << std::flush;
      return 2;
    }
  }
  const Charset charset = options.charset                          ? *options.charset
                          : env.stdoutIsTerminal && env.utf8Locale ? Charset::kUtf8
                                                                   : Charset::kCp437;
  Console errors(env.out, env.err, Charset::kCp437);
  try {
    Pool pool(options, env, charset);
    return pool.execute();
  } catch (const Notice& e) {
    errors.printNotice(e.what(), e.action());
  } catch (const RunTimeError& e) {
    errors.runTimeError(e.what());
  } catch (const std::bad_alloc&) {
    errors.printNotice("not enough memory for these slices", "Exiting system");
  }
  return 1;
}

}  // namespace sylvara
