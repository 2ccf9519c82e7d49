#include "driver/options.h"

#include <string>

namespace sylvara {

namespace {

// "--name=value" or "--name value"; returns false when the option is not `name`. `what` names
// the value in the error for a missing one.
bool takeValue(const std::vector<std::string>& args, std::size_t* i, const std::string& name,
               std::string* value, std::string* error, const char* what = "a file name") {
  const std::string& arg = args[*i];
  if (arg == name) {
    if (*i + 1 >= args.size()) {
      *error = name + " needs " + what;
      return true;
    }
    *value = args[++*i];
  } else if (arg.compare(0, name.size() + 1, name + "=") == 0) {
    *value = arg.substr(name.size() + 1);
  } else {
    return false;
  }
  if (value->empty()) {
    *error = name + " needs " + what;
  }
  return true;
}

// A thread count: decimal digits only, 1 to 4096.
bool threadCount(const std::string& text, int* threads) {
  constexpr int kMostThreads = 4096;
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::stoi(text);
  if (value < 1 || value > kMostThreads) {
    return false;
  }
  *threads = value;
  return true;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size() && parsed.error.empty(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      o.files.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--no-wait") {
      o.noWait = true;
    } else if (arg == "--no-report") {
      o.noReport = true;
    } else if (arg == "--dense") {
      o.dense = true;
    } else if (arg == "--draw-large-trees") {
      o.drawLargeTrees = true;
    } else if (arg == "--multilevel") {
      o.multilevel = true;
    } else if (arg == "--ml") {
      o.ml = true;
    } else if (arg == "--charset=cp437") {
      o.charset = Charset::kCp437;
    } else if (arg == "--charset=utf-8" || arg == "--charset=utf8") {
      o.charset = Charset::kUtf8;
    } else if (arg.compare(0, 9, "--charset") == 0) {
      parsed.error = "--charset takes cp437 or utf-8, not \"" + arg + "\"";
    } else if (std::string threads;
               takeValue(args, &i, "--threads", &threads, &parsed.error, "a number of threads")) {
      if (parsed.error.empty() && !threadCount(threads, &o.threads)) {
        parsed.error = "--threads takes a whole number from 1 to 4096, not \"" + threads + "\"";
      }
    } else if (takeValue(args, &i, "--json", &o.jsonFile, &parsed.error) ||
               takeValue(args, &i, "--csv", &o.csvFile, &parsed.error) ||
               takeValue(args, &i, "--plot", &o.plotFile, &parsed.error)) {
    } else {
      parsed.error = "unknown option \"" + arg + "\"";
    }
  }
  const std::size_t count = o.files.size();
  if (parsed.error.empty() && !o.help && !o.version && count != 0 && count != 2) {
    // One name alone is a tree without its data, not a request to be asked for both.
    parsed.error =
        "two file names are needed, TREE_FILE and DATA_FILE, not " + std::to_string(count);
  }
  if (parsed.error.empty() && o.ml && !o.multilevel) {
    parsed.error = "--ml chooses how section D is fitted; give --multilevel as well";
  }
  return parsed;
}

std::string usageText() {
  return R"(Usage: sylvara [options] [TREE_FILE DATA_FILE]

Runs a meta-analysis of effect sizes twice: traditionally (section A) and with the
studies' sampling errors correlated through the phylogeny (section B), and compares
the fitted models (section C). With the two file names it runs without asking;
with none it asks for both.

Options:
  --help              show this text and exit
  --version           show the version and exit
  --charset=cp437     write line-drawing characters as code page 437 bytes
  --charset=utf-8     write them as Unicode (default on a UTF-8 terminal)
  --no-wait           do not wait for a key press at the end
  --no-report         do not save a copy of the report (Vedidar_ezuroz.txt)
  --json FILE         also write every figure as JSON
  --csv FILE          also write every figure as one CSV table
  --plot FILE         also draw a forest plot as SVG
  --dense             compute sections B and D with dense covariance matrices only
  --threads N         use at most N threads for the dense matrices (default: every core)
  --draw-large-trees  draw the tree even when the drawing would pass 64 MiB
  --multilevel        also fit the phylogenetic multilevel model to every record
                      (section D): phylogeny, species, study and observation levels
  --ml                fit section D by maximum likelihood instead of REML
  --                  end of options

TREE_FILE: one phylogeny in Newick notation with branch lengths, e.g.
  ((Anas_platyrhynchos:12.5,Anas_acuta:12.5):20.1,Cygnus_olor:32.6);
  (a NEXUS file with a TREES block is also read: its first tree).

DATA_FILE: one study per record, four whitespace-separated fields:
  species  effect-size  sampling-variance  group-code
  Anas_platyrhynchos 0.35 0.021 1
or, after a header line naming the columns (separated by blanks, tabs or commas):
  species,yi,vi,group,study
  Anas_platyrhynchos,0.35,0.021,1,"Smith 2004"
(species, effect or yi, variance or vi required; group and study optional).
Species must equal tip names of the tree; every tip needs a record.
)";
}

}  // namespace sylvara
