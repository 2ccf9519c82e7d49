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

// The names of a comma-separated list, none of them empty.
bool nameList(const std::string& text, std::vector<std::string>* names) {
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = text.find(',', begin);
    const std::string name = text.substr(begin, end == std::string::npos ? end : end - begin);
    if (name.empty()) {
      return false;
    }
    names->push_back(name);
    if (end == std::string::npos) {
      return true;
    }
    begin = end + 1;
  }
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
    } else if (arg == "--trees" || arg.compare(0, 8, "--trees=") == 0) {
      std::string value;
      takeValue(args, &i, "--trees", &value, &parsed.error);
      if (parsed.error.empty()) {
        o.trees = parseTreeSelection(value, &parsed.error);
      } else {
        parsed.error = "--trees needs all, a number of trees N or a range FROM-TO";
      }
    } else if (std::string threads;
               takeValue(args, &i, "--threads", &threads, &parsed.error, "a number of threads")) {
      if (parsed.error.empty() && !threadCount(threads, &o.threads)) {
        parsed.error = "--threads takes a whole number from 1 to 4096, not \"" + threads + "\"";
      }
    } else if (arg == "--drop-missing") {
      o.dropMissing = true;
    } else if (arg == "--bias-tests") {
      o.biasTests = true;
    } else if (arg == "--sensitivity") {
      o.sensitivity = true;
    } else if (std::string size;
               takeValue(args, &i, "--clade-size", &size, &parsed.error, "a number of species")) {
      int n = 0;
      if (parsed.error.empty() && (!threadCount(size, &n) || n < 2)) {
        parsed.error =
            "--clade-size takes a whole number of species from 2 to 4096, not \"" + size + "\"";
      }
      o.cladeSize = static_cast<std::size_t>(n);
      o.sensitivity = true;
    } else if (std::string list; takeValue(args, &i, "--mods", &list, &parsed.error,
                                           "column names, separated by commas") ||
                                 takeValue(args, &i, "--factors", &list, &parsed.error,
                                           "column names, separated by commas")) {
      std::vector<std::string>& names = arg.compare(0, 6, "--mods") == 0 ? o.moderators : o.factors;
      if (parsed.error.empty() && !nameList(list, &names)) {
        parsed.error = arg.substr(0, arg.find('=')) +
                       " takes column names separated by "
                       "commas, not \"" +
                       list + "\"";
      }
    } else if (takeValue(args, &i, "--year", &o.yearColumn, &parsed.error, "a column name")) {
    } else if (takeValue(args, &i, "--json", &o.jsonFile, &parsed.error) ||
               takeValue(args, &i, "--csv", &o.csvFile, &parsed.error) ||
               takeValue(args, &i, "--plot", &o.plotFile, &parsed.error) ||
               takeValue(args, &i, "--funnel", &o.funnelFile, &parsed.error) ||
               takeValue(args, &i, "--orchard", &o.orchardFile, &parsed.error)) {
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
  if (parsed.error.empty() && !o.multilevel &&
      (!o.moderators.empty() || !o.factors.empty() || !o.yearColumn.empty() || o.dropMissing ||
       o.sensitivity || !o.funnelFile.empty() || !o.orchardFile.empty())) {
    parsed.error =
        "--mods, --factors, --year, --drop-missing, --sensitivity, --clade-size, --funnel and "
        "--orchard belong to section D; give --multilevel as well";
  }
  if (parsed.error.empty() && !o.yearColumn.empty() && !o.biasTests) {
    parsed.error = "--year names the column of the time-lag test; give --bias-tests as well";
  }
  return parsed;
}

std::string usageText() {
  return R"(Usage: sylvara [options] [TREE_FILE DATA_FILE]
       sylvara pool [--json FILE] [--csv FILE] [--plot FILE] SLICE.json...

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
  --threads N         use at most N threads (default: every core)
  --draw-large-trees  draw the tree even when the drawing would pass 64 MiB
  --multilevel        also fit the phylogenetic multilevel model to every record
                      (section D): phylogeny, species, study and observation levels
  --ml                fit section D by maximum likelihood instead of REML
  --mods NAME[,NAME]  section D's moderators: header columns, numbers as continuous,
                      other values as categorical (the group code joins them)
  --factors NAME[,..] read these moderators as categorical even when numeric
  --year NAME         the publication year column, for section D's time-lag test
  --drop-missing      leave records missing a moderator out of section D
  --bias-tests        also test for publication bias: Egger's regression and the
                      fail-safe number in section A; with --multilevel the multilevel
                      Egger test, PET-PEESE and (with --year) the time-lag test
  --funnel FILE       draw section D's funnel plot as SVG (raw and residuals)
  --orchard FILE      draw section D's orchard plot as SVG
  --sensitivity       refit section D without each species, each study and each
                      effect (Cook's distance)
  --clade-size N      also without each clade of at least N species (implies
                      --sensitivity)
  --trees WHICH       analyse several trees of the tree file and pool them (section E):
                      all, the first N, or FROM-TO (1-based, inclusive)
  --                  end of options

TREE_FILE: one phylogeny in Newick notation with branch lengths, e.g.
  ((Anas_platyrhynchos:12.5,Anas_acuta:12.5):20.1,Cygnus_olor:32.6);
  (a NEXUS file with a TREES block is also read: its first tree). With --trees the
  file may hold many trees: NEXUS TREE statements, or one Newick tree per ";".

pool: pools the JSON files of runs over slices of one tree file (--trees FROM-TO
--json SLICE.json) into the figures of one run over all their trees.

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
