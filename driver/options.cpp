#include "driver/options.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <exception>
#include <iterator>
#include <string>

namespace sylvara {

namespace {

// Records what one option asks for; returns the usage error, empty when the value is valid.
// `name` is the option as declared, for the message.
using Setter = std::string (*)(const char* name, const std::string& value, Options& options);

enum class Kind {
  kSwitch,        // matches its name (or alias) exactly
  kValue,         // "--name VALUE" or "--name=VALUE"
  kEndOfOptions,  // "--": every later argument is a file name
};

// One option: how it is spelled, what --help and the README say of it, what it sets.
struct OptionSpec {
  Kind kind;
  const char* name;
  const char* alias;     // a further spelling, never shown; nullptr: none
  const char* argument;  // the value's name in the help; nullptr for a switch
  const char* needs;     // for a missing value: "--json needs a file name"
  const char* help;      // the --help text; '\n' breaks it into lines
  const char* more;      // what the README's table adds right after `help`; "" for nothing
  Setter set;
};

// A decimal count without sign or blanks, from 1 to 4096.
bool boundedCount(const std::string& text, int* count) {
  constexpr int kMost = 4096;
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::stoi(text);
  if (value < 1 || value > kMost) {
    return false;
  }
  *count = value;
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

std::string columnList(const char* name, const std::string& value,
                       std::vector<std::string>* names) {
  if (nameList(value, names)) {
    return "";
  }
  return std::string(name) + " takes column names separated by commas, not \"" + value + "\"";
}

// A run writes each output to one file: a second name would silently win over the first.
template <std::string Options::*kFile>
std::string outputFile(const char* name, const std::string& value, Options& o) {
  if (!(o.*kFile).empty()) {
    return std::string(name) + " is given twice; a run writes each output to one file";
  }
  o.*kFile = value;
  return "";
}

template <bool Options::*kFlag>
std::string setFlag(const char*, const std::string&, Options& o) {
  o.*kFlag = true;
  return "";
}

std::string setThreads(const char*, const std::string& value, Options& o) {
  if (boundedCount(value, &o.threads)) {
    return "";
  }
  return "--threads takes a whole number from 1 to 4096, not \"" + value + "\"";
}

std::string setCladeSize(const char*, const std::string& value, Options& o) {
  int n = 0;
  o.sensitivity = true;
  if (boundedCount(value, &n) && n >= 2) {
    o.cladeSize = static_cast<std::size_t>(n);
    return "";
  }
  return "--clade-size takes a whole number of species from 2 to 4096, not \"" + value + "\"";
}

std::string setMaxTerms(const char*, const std::string& value, Options& o) {
  int n = 0;
  if (boundedCount(value, &n)) {
    o.maxTerms = static_cast<std::size_t>(n);
    return "";
  }
  return "--max-terms takes a whole number of terms from 1 to 4096, not \"" + value + "\"";
}

std::string setRho(const char*, const std::string& value, Options& o) {
  std::size_t used = 0;
  double rho = 0.0;
  try {
    rho = std::stod(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != value.size() || !(rho > -1.0 && rho < 1.0)) {
    return "--rho takes a correlation strictly between -1 and 1, not \"" + value + "\"";
  }
  o.rho = rho;
  return "";
}

template <std::string Options::*kColumn>
std::string setColumn(const char* name, const std::string& value, Options& o) {
  if (value.empty()) {
    return std::string(name) + " needs a column name";
  }
  o.*kColumn = value;
  return "";
}

template <std::string EffectRequest::*kColumn>
std::string setEffectColumn(const char*, const std::string& value, Options& o) {
  o.effects.*kColumn = value;
  return "";
}

std::string setTrees(const char*, const std::string& value, Options& o) {
  std::string error;
  o.trees = parseTreeSelection(value, &error);
  return error;
}

std::string setTest(const char*, const std::string& value, Options& o) {
  if (value != "z" && value != "t") {
    return "--test takes z or t, not \"" + value + "\"";
  }
  o.tTest = value == "t";
  return "";
}

std::string setDfs(const char*, const std::string& value, Options& o) {
  if (value != "residual" && value != "contain") {
    return "--dfs takes residual or contain, not \"" + value + "\"";
  }
  o.dfs = value;
  return "";
}

// "8G", "512M", "1.5G", "64K" or bytes: binary units, as the messages give them.
std::string setMemoryLimit(const char*, const std::string& value, Options& o) {
  const std::string wanted =
      "--memory-limit takes a size such as 8G, 512M or 1.5G, not \"" + value + "\"";
  std::size_t used = 0;
  double number = 0.0;
  try {
    number = std::stod(value, &used);
  } catch (const std::exception&) {
    return wanted;
  }
  const std::string unit = value.substr(used);
  const std::string units = "KMGT";
  double scale = 1.0;
  if (!unit.empty()) {
    const std::size_t power =
        unit.size() == 1
            ? units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0]))))
            : std::string::npos;
    if (power == std::string::npos) {
      return wanted;
    }
    scale = std::ldexp(1.0, 10 * static_cast<int>(power + 1));
  }
  if (!(number > 0.0) || !std::isfinite(number * scale)) {
    return wanted;
  }
  o.memoryLimit = number * scale;
  return "";
}

std::string setRobust(const char*, const std::string& value, Options& o) {
  if (value != "CR1" && value != "CR2") {
    return "--robust takes CR1 or CR2, not \"" + value + "\"";
  }
  o.robust = value;
  return "";
}

std::string setLevels(const char*, const std::string& value, Options& o) {
  const char* const kLevels[] = {"phylogeny", "species", "study", "observation"};
  std::vector<std::string> names;
  const std::string wanted =
      "--levels takes phylogeny, species, study or observation, "
      "separated by commas, not \"" +
      value + "\"";
  if (!nameList(value, &names)) {
    return wanted;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::find(std::begin(kLevels), std::end(kLevels), names[i]) == std::end(kLevels)) {
      return wanted;
    }
    if (std::find(names.begin(), names.begin() + static_cast<long>(i), names[i]) !=
        names.begin() + static_cast<long>(i)) {
      return "--levels names " + names[i] + " twice";
    }
  }
  o.levels = names;
  return "";
}

std::string setEvolution(const char*, const std::string& value, Options& o) {
  if (value != "BM" && value != "lambda" && value != "kappa" && value != "delta" && value != "OU") {
    return "--evolution takes BM, lambda, kappa, delta or OU, not \"" + value + "\"";
  }
  o.evolution = value;
  return "";
}

// What is wrong with --evolution and --lambda-above-one among the other options, or "".
std::string evolutionError(const Options& o) {
  if (o.evolution.empty() && !o.lambdaAboveOne) {
    return "";
  }
  if (!o.multilevel) {
    return "--evolution and --lambda-above-one shape section D's phylogeny level; give "
           "--multilevel as well";
  }
  if (o.lambdaAboveOne && o.evolution != "lambda") {
    return "--lambda-above-one widens the range of lambda; give --evolution lambda as well";
  }
  if (!o.levels.empty() &&
      std::find(o.levels.begin(), o.levels.end(), "phylogeny") == o.levels.end()) {
    return "--evolution shapes the phylogeny level, which --levels leaves out";
  }
  // A refit without a species roots the pruned tree at the species kept, which drops the
  // branch above the root that carries OU's stationary variance.
  if (o.sensitivity && o.evolution == "OU") {
    return "--sensitivity refits on pruned trees, which lose OU's stationary root; it cannot be "
           "combined with --evolution OU";
  }
  return "";
}

std::string setCharset(Charset charset, Options& o) {
  o.charset = charset;
  return "";
}

constexpr const char* kFileName = "a file name";
constexpr const char* kColumns = "column names, separated by commas";

// Every option of a run, in the order of the --help text and the README's table: the one
// place that says how an option is spelled, what it is for and what it sets.
const OptionSpec kOptions[] = {
    {Kind::kSwitch, "--help", "-h", nullptr, nullptr, "show this text and exit", "",
     setFlag<&Options::help>},
    {Kind::kSwitch, "--version", nullptr, nullptr, nullptr, "show the version and exit", "",
     setFlag<&Options::version>},
    {Kind::kSwitch, "--charset=cp437", nullptr, nullptr, nullptr,
     "write line-drawing characters as code page 437 bytes", " (see Characters under Conventions)",
     [](const char*, const std::string&, Options& o) { return setCharset(Charset::kCp437, o); }},
    {Kind::kSwitch, "--charset=utf-8", "--charset=utf8", nullptr, nullptr,
     "write them as Unicode (default on a UTF-8 terminal)", "",
     [](const char*, const std::string&, Options& o) { return setCharset(Charset::kUtf8, o); }},
    {Kind::kSwitch, "--no-wait", nullptr, nullptr, nullptr,
     "do not wait for a key press at the end", " (the wait only happens on a terminal anyway)",
     setFlag<&Options::noWait>},
    {Kind::kSwitch, "--no-report", nullptr, nullptr, nullptr,
     "do not save a copy of the report (Vedidar_ezuroz.txt)", "", setFlag<&Options::noReport>},
    {Kind::kSwitch, "--quiet", nullptr, nullptr, nullptr,
     "no progress on standard error (when it is a file or pipe, a\n"
     "line every 10 s of a phase that runs past a minute)",
     "", setFlag<&Options::quiet>},
    {Kind::kValue, "--memory-limit", nullptr, "SIZE", "a size such as 8G or 512M",
     "stop, with a message, before a matrix or product would need\n"
     "more memory than SIZE (default: the machine's available)",
     "", setMemoryLimit},
    {Kind::kValue, "--json", nullptr, "FILE", kFileName, "also write every figure as JSON", "",
     outputFile<&Options::jsonFile>},
    {Kind::kValue, "--csv", nullptr, "FILE", kFileName, "also write every figure as one CSV table",
     "", outputFile<&Options::csvFile>},
    {Kind::kValue, "--plot", nullptr, "FILE", kFileName, "also draw a forest plot as SVG", "",
     outputFile<&Options::plotFile>},
    {Kind::kValue, "--title", nullptr, "TEXT", "a title",
     "title of the forest and funnel plots (default: the data\nfile's name)", "",
     [](const char*, const std::string& value, Options& o) {
       o.plotTitle = value;
       return std::string();
     }},
    {Kind::kSwitch, "--dense", nullptr, nullptr, nullptr,
     "compute sections B and D with dense covariance matrices only",
     ", even where a faster exact route exists", setFlag<&Options::dense>},
    {Kind::kValue, "--threads", nullptr, "N", "a number of threads",
     "use at most N threads (default: every core)",
     " for the dense factorisations, the trees of a sample and the refits", setThreads},
    {Kind::kSwitch, "--draw-large-trees", nullptr, nullptr, nullptr,
     "draw the tree even when the drawing would pass 64 MiB", "",
     setFlag<&Options::drawLargeTrees>},
    {Kind::kSwitch, "--multilevel", nullptr, nullptr, nullptr,
     "also fit the phylogenetic multilevel model to every record\n"
     "(section D): phylogeny, species, study and observation levels",
     "", setFlag<&Options::multilevel>},
    {Kind::kSwitch, "--ml", nullptr, nullptr, nullptr,
     "fit section D by maximum likelihood instead of REML", "", setFlag<&Options::ml>},
    {Kind::kValue, "--test", nullptr, "TEST", "z or t",
     "test section D's coefficients with z (the default) or t; with t\n"
     "the intervals take t quantiles and Q_M is an F test",
     ", on the degrees of freedom of `--dfs`", setTest},
    {Kind::kValue, "--dfs", nullptr, "RULE", "residual or contain",
     "with --test t, section D's degrees of freedom: residual (k - p,\n"
     "the default) or contain (per coefficient, from a level it is\n"
     "constant within)",
     ": contain gives l - p, l the fewest clusters of a fitted level within each of which the "
     "coefficient's column is constant (k - p where none is); Q_M's F takes the least df of its "
     "coefficients",
     setDfs},
    {Kind::kValue, "--levels", nullptr, "NAME[,..]", "level names, separated by commas",
     "fit exactly these of section D's levels: phylogeny, species,\n"
     "study, observation (default: those the data can tell apart)",
     "; `study,observation` fits the multilevel model without the phylogeny", setLevels},
    {Kind::kValue, "--evolution", nullptr, "MODEL", "BM, lambda, kappa, delta or OU",
     "section D's phylogeny level: BM (the default), lambda, kappa,\n"
     "delta or OU, its parameter estimated with the variances",
     " (Pagel 1999; Hansen 1997; see Evolution models under Section D)", setEvolution},
    {Kind::kSwitch, "--lambda-above-one", nullptr, nullptr, nullptr,
     "let lambda pass 1, up to where a tip's branch would turn\nnegative", "",
     setFlag<&Options::lambdaAboveOne>},
    {Kind::kValue, "--mods", nullptr, "NAME[,NAME]", kColumns,
     "section D's moderators: header columns, numbers as continuous,\n"
     "other values as categorical (the group code joins them)",
     "; a categorical one is coded against its first level in byte order, one `column=level` "
     "coefficient per other level",
     [](const char* name, const std::string& value, Options& o) {
       return columnList(name, value, &o.moderators);
     }},
    {Kind::kValue, "--scale-mods", nullptr, "NAME[,..]", kColumns,
     "section D's scale moderators: the observation variance is\n"
     "exp(z'gamma) over these columns",
     ", numbers or `--factors` columns (location-scale model; Viechtbauer & Lopez-Lopez 2022), "
     "with a likelihood-ratio test against one observation variance",
     [](const char* name, const std::string& value, Options& o) {
       return columnList(name, value, &o.scaleMods);
     }},
    {Kind::kValue, "--factors", nullptr, "NAME[,..]", kColumns,
     "read these moderators as categorical even when numeric", "",
     [](const char* name, const std::string& value, Options& o) {
       return columnList(name, value, &o.factors);
     }},
    {Kind::kValue, "--year", nullptr, "NAME", "a column name",
     "the publication year column, for section D's time-lag test", " (with `--bias-tests`)",
     [](const char*, const std::string& value, Options& o) {
       o.yearColumn = value;
       return std::string();
     }},
    {Kind::kSwitch, "--drop-missing", nullptr, nullptr, nullptr,
     "leave records missing a moderator out of section D",
     " (empty or `NA`), with a notice counting them; without it a missing value is an error",
     setFlag<&Options::dropMissing>},
    {Kind::kSwitch, "--bias-tests", nullptr, nullptr, nullptr,
     "also test for publication bias: Egger's regression and the\n"
     "fail-safe number in section A; with --multilevel the multilevel\n"
     "Egger test, PET-PEESE and (with --year) the time-lag test",
     " (Egger et al. 1997; Rosenberg 2005; Nakagawa et al. 2022)", setFlag<&Options::biasTests>},
    {Kind::kValue, "--funnel", nullptr, "FILE", kFileName,
     "draw section D's funnel plot as SVG (raw and residuals)",
     ": effects and the model's residuals against precision, with the pseudo-95% region",
     outputFile<&Options::funnelFile>},
    {Kind::kValue, "--orchard", nullptr, "FILE", kFileName, "draw section D's orchard plot as SVG",
     " (Nakagawa et al. 2021): every effect sized by its precision, and each group's mean with "
     "its confidence and prediction intervals",
     outputFile<&Options::orchardFile>},
    {Kind::kSwitch, "--sensitivity", nullptr, nullptr, nullptr,
     "refit section D without each species, each study and each\n"
     "effect (Cook's distance)",
     "; without a species the tree is pruned", setFlag<&Options::sensitivity>},
    {Kind::kValue, "--clade-size", nullptr, "N", "a number of species",
     "also without each clade of at least N species (implies\n"
     "--sensitivity)",
     "", setCladeSize},
    {Kind::kSwitch, "--all-subsets", nullptr, nullptr, nullptr,
     "fit section D by ML with every subset of the --mods terms,\n"
     "rank the models by AICc and average their coefficients",
     " (Burnham & Anderson 2002); a categorical moderator is one term, the intercept is in every "
     "model; at most 32768 models without `--max-terms`",
     setFlag<&Options::allSubsets>},
    {Kind::kValue, "--max-terms", nullptr, "N", "a number of terms",
     "with --all-subsets, fit only models of at most N terms", "", setMaxTerms},
    {Kind::kValue, "--rho", nullptr, "R", "a correlation",
     "correlate section D's sampling errors within a cluster:\n"
     "V_ij = R*sqrt(v_i*v_j), -1 < R < 1",
     " (effects measured on the same animals; Noble et al. 2017)", setRho},
    {Kind::kValue, "--rho-cluster", nullptr, "NAME", "a column name",
     "the column of --rho's clusters (default: the study column)", "",
     setColumn<&Options::rhoCluster>},
    {Kind::kValue, "--shared-control", nullptr, "NAME", "a column name",
     "the column of shared-control codes (read within their\n"
     "study): effects with one code covary in section D",
     " by `--control-variance` (Gleser & Olkin 2009)", setColumn<&Options::sharedControl>},
    {Kind::kValue, "--control-variance", nullptr, "NAME", "a column name",
     "the column of the covariance a shared control brings", "",
     setColumn<&Options::controlVariance>},
    {Kind::kValue, "--vcov", nullptr, "FILE", kFileName,
     "section D's sampling covariance as CSV records\n"
     "cluster,row,row,covariance (rows: 1-based records)",
     "; a block-diagonal V whose blocks must be positive definite, records not named keep "
     "their own variance",
     [](const char* name, const std::string& value, Options& o) {
       if (value.empty()) {
         return std::string(name) + " needs a file name";
       }
       o.vcovFile = value;
       return std::string();
     }},
    {Kind::kValue, "--robust", nullptr, "TYPE", "CR1 or CR2",
     "cluster-robust tests of section D's coefficients, clustered\n"
     "by study: CR1, or CR2 with Satterthwaite t and the HTZ test",
     " (Bell & McCaffrey 2002; Tipton & Pustejovsky 2015; CR2 where every random effect nests "
     "in the clusters, else CR1 with a notice)",
     setRobust},
    {Kind::kValue, "--cluster", nullptr, "NAME", "a column name",
     "the column of --robust's clusters (default: the study column)", "",
     setColumn<&Options::clusterColumn>},
    {Kind::kValue, "--trees", nullptr, "WHICH", "all, a number of trees N or a range FROM-TO",
     "analyse several trees of the tree file and pool them (section E):\n"
     "all, the first N, or FROM-TO (1-based, inclusive)",
     "", setTrees},
    {Kind::kValue, "--measure", nullptr, "M", "a measure",
     "compute each effect and its variance from raw columns by\n"
     "measure M: ROM, ROMBC, SMD, CVR, VR, ZCOR, OR or RR",
     " (see Effect sizes from raw statistics); the header then names no effect or variance",
     setEffectColumn<&EffectRequest::measure>},
    {Kind::kValue, "--m1", nullptr, "NAME", "a column name",
     "with ROM, ROMBC, SMD, CVR, VR: the column of group 1's mean", "",
     setEffectColumn<&EffectRequest::m1>},
    {Kind::kValue, "--sd1", nullptr, "NAME", "a column name", "the column of group 1's sd", "",
     setEffectColumn<&EffectRequest::sd1>},
    {Kind::kValue, "--n1", nullptr, "NAME", "a column name", "the column of group 1's size", "",
     setEffectColumn<&EffectRequest::n1>},
    {Kind::kValue, "--m2", nullptr, "NAME", "a column name",
     "the column of the mean of group 2, the control", "", setEffectColumn<&EffectRequest::m2>},
    {Kind::kValue, "--sd2", nullptr, "NAME", "a column name", "the column of group 2's sd", "",
     setEffectColumn<&EffectRequest::sd2>},
    {Kind::kValue, "--n2", nullptr, "NAME", "a column name", "the column of group 2's size", "",
     setEffectColumn<&EffectRequest::n2>},
    {Kind::kValue, "--pooled-cv", nullptr, "WHICH", "missing or all",
     "ROM and ROMBC with the pooled CV of the records reporting\n"
     "sds: for the records missing one (missing), or for all",
     " (Nakagawa et al. 2023); an sd that is empty or `NA` is missing",
     [](const char*, const std::string& value, Options& o) {
       o.effects.pooledCv = value;
       return std::string();
     }},
    {Kind::kValue, "--ri", nullptr, "NAME", "a column name",
     "with ZCOR: the column of the correlation", "", setEffectColumn<&EffectRequest::ri>},
    {Kind::kValue, "--ni", nullptr, "NAME", "a column name", "the column of its sample size", "",
     setEffectColumn<&EffectRequest::ni>},
    {Kind::kValue, "--ai", nullptr, "NAME", "a column name",
     "with OR, RR: the column of group 1's events", "", setEffectColumn<&EffectRequest::ai>},
    {Kind::kValue, "--bi", nullptr, "NAME", "a column name", "the column of group 1's non-events",
     "", setEffectColumn<&EffectRequest::bi>},
    {Kind::kValue, "--ci", nullptr, "NAME", "a column name",
     "the column of the events of group 2, the control", "", setEffectColumn<&EffectRequest::ci>},
    {Kind::kValue, "--di", nullptr, "NAME", "a column name", "the column of group 2's non-events",
     "", setEffectColumn<&EffectRequest::di>},
    {Kind::kEndOfOptions, "--", nullptr, nullptr, nullptr, "end of options", "", nullptr},
};

// The option `arg` spells, with where its value starts inside `arg` (npos: in the next
// argument, or none); nullptr when it spells none.
const OptionSpec* findOption(const std::string& arg, std::size_t* valueAt) {
  *valueAt = std::string::npos;
  for (const OptionSpec& entry : kOptions) {
    if (arg == entry.name || (entry.alias != nullptr && arg == entry.alias)) {
      return &entry;
    }
    const std::size_t length = std::char_traits<char>::length(entry.name);
    if (entry.kind == Kind::kValue && arg.compare(0, length, entry.name) == 0 &&
        arg.size() > length && arg[length] == '=') {
      *valueAt = length + 1;
      return &entry;
    }
  }
  return nullptr;
}

std::string unknownOption(const std::string& arg) {
  // "--charset utf-8" among them: the value belongs after "=".
  if (arg.compare(0, 9, "--charset") == 0) {
    return "--charset takes cp437 or utf-8, not \"" + arg + "\"";
  }
  return "unknown option \"" + arg + "\"";
}

// Takes the value of `entry` (after "=", else the next argument whatever it looks like: "--json
// --csv" writes a file named "--csv") and records it; returns the usage error or "".
std::string applyOption(const OptionSpec& entry, std::size_t valueAt,
                        const std::vector<std::string>& args, std::size_t* i, Options& o) {
  std::string value;
  if (entry.kind == Kind::kValue) {
    if (valueAt != std::string::npos) {
      value = args[*i].substr(valueAt);
    } else if (*i + 1 < args.size()) {
      value = args[++*i];
    }
    if (value.empty()) {
      return std::string(entry.name) + " needs " + entry.needs;
    }
  }
  return entry.set(entry.name, value, o);
}

// What is wrong with --all-subsets and --max-terms beside the other options, or "".
std::string allSubsetsError(const Options& o) {
  if (o.maxTerms != 0 && !o.allSubsets) {
    return "--max-terms bounds the models of --all-subsets; give --all-subsets as well";
  }
  if (o.allSubsets && (!o.multilevel || o.moderators.empty())) {
    return "--all-subsets fits the subsets of section D's moderators; give --multilevel and "
           "--mods as well";
  }
  if (o.allSubsets && o.trees) {
    return "--all-subsets fits one tree's models; it cannot be given with --trees";
  }
  return "";
}

// What is wrong with --scale-mods beside the other options, or "": the refits, bias tests,
// robust tests and pooled trees know one observation variance.
std::string scaleCombinationError(const Options& o) {
  if (o.scaleMods.empty()) {
    return "";
  }
  if (!o.multilevel) {
    return "--scale-mods belongs to section D; give --multilevel as well";
  }
  if (o.sensitivity || o.biasTests || !o.robust.empty()) {
    return "--scale-mods fits section D's location-scale model, which --sensitivity, "
           "--clade-size, --bias-tests and --robust do not take; leave them out";
  }
  return "";
}

// What is wrong with options that are each valid alone: the first of the rules, or "".
std::string combinationError(const Options& o) {
  const std::size_t count = o.files.size();
  if (!o.help && !o.version && count != 0 && count != 2) {
    // One name alone is a tree without its data, not a request to be asked for both.
    return "two file names are needed, TREE_FILE and DATA_FILE, not " + std::to_string(count);
  }
  if (o.ml && !o.multilevel) {
    return "--ml chooses how section D is fitted; give --multilevel as well";
  }
  if (!o.multilevel &&
      (!o.moderators.empty() || !o.factors.empty() || !o.yearColumn.empty() || o.dropMissing ||
       o.sensitivity || !o.funnelFile.empty() || !o.orchardFile.empty())) {
    return "--mods, --factors, --year, --drop-missing, --sensitivity, --clade-size, --funnel and "
           "--orchard belong to section D; give --multilevel as well";
  }
  const std::string scale = scaleCombinationError(o);
  if (!scale.empty()) {
    return scale;
  }
  if (!o.multilevel && (o.tTest || !o.dfs.empty() || !o.levels.empty())) {
    return "--test, --dfs and --levels choose how section D is fitted; give --multilevel as well";
  }
  if (!o.robust.empty() && !o.multilevel) {
    return "--robust gives section D's cluster-robust tests; give --multilevel as well";
  }
  if (!o.clusterColumn.empty() && o.robust.empty()) {
    return "--cluster names the clusters of --robust; give --robust as well";
  }
  if (!o.dfs.empty() && !o.tTest) {
    return "--dfs chooses the degrees of freedom of the t test; give --test t as well";
  }
  const bool sampling = o.rho || !o.rhoCluster.empty() || !o.sharedControl.empty() ||
                        !o.controlVariance.empty() || !o.vcovFile.empty();
  if (sampling && !o.multilevel) {
    return "--rho, --rho-cluster, --shared-control, --control-variance and --vcov give section "
           "D's sampling covariance; give --multilevel as well";
  }
  if (!o.rhoCluster.empty() && !o.rho) {
    return "--rho-cluster names the clusters of --rho; give --rho as well";
  }
  if (o.sharedControl.empty() != o.controlVariance.empty()) {
    return "--shared-control and --control-variance go together; give both";
  }
  if ((o.rho ? 1 : 0) + (o.sharedControl.empty() ? 0 : 1) + (o.vcovFile.empty() ? 0 : 1) > 1) {
    return "--rho, --shared-control and --vcov each give the whole sampling covariance; give "
           "one of them";
  }
  if (!o.effects.measure.empty()) {
    EffectRequest request = o.effects;
    request.controlColumn = o.controlVariance;
    const std::string effects = effectRequestError(request);
    if (!effects.empty()) {
      return effects;
    }
  } else if (!o.effects.pooledCv.empty() ||
             std::any_of(columnOptions().begin(), columnOptions().end(),
                         [&](const ColumnOption& c) { return !(o.effects.*c.column).empty(); })) {
    return "the column options and --pooled-cv say how --measure computes the effects; give "
           "--measure as well";
  }
  if (!o.yearColumn.empty() && !o.biasTests) {
    return "--year names the column of the time-lag test; give --bias-tests as well";
  }
  const std::string subsets = allSubsetsError(o);
  if (!subsets.empty()) {
    return subsets;
  }
  return evolutionError(o);
}

// "--json FILE": the option as the help and the README show it.
std::string optionLabel(const OptionSpec& entry) {
  return entry.argument == nullptr ? entry.name : std::string(entry.name) + " " + entry.argument;
}

constexpr const char* kUsageHead = R"(Usage: sylvara [options] [TREE_FILE DATA_FILE]
       sylvara pool [--json FILE] [--csv FILE] [--plot FILE] SLICE.json...
       sylvara effects --measure M [column options] TABLE > OUT.csv

Runs a meta-analysis of effect sizes twice: traditionally (section A) and with the
studies' sampling errors correlated through the phylogeny (section B), and compares
the fitted models (section C). With the two file names it runs without asking;
with none it asks for both.

Options:
)";

constexpr const char* kInputFormats = R"(
TREE_FILE: one phylogeny in Newick notation with branch lengths, e.g.
  ((Anas_platyrhynchos:12.5,Anas_acuta:12.5):20.1,Cygnus_olor:32.6);
  (a NEXUS file with a TREES block is also read: its first tree). With --trees the
  file may hold many trees: NEXUS TREE statements, or one Newick tree per ";".

pool: pools the JSON files of runs over slices of one tree file (--trees FROM-TO
--json SLICE.json) into the figures of one run over all their trees.

effects: writes TABLE as CSV with the columns yi and vi computed from its raw
statistics by --measure (see sylvara effects --help).

DATA_FILE: one study per record, four whitespace-separated fields:
  species  effect-size  sampling-variance  group-code
  Anas_platyrhynchos 0.35 0.021 1
or, after a header line naming the columns (separated by blanks, tabs or commas):
  species,yi,vi,group,study
  Anas_platyrhynchos,0.35,0.021,1,"Smith 2004"
(species, effect or yi, variance or vi required; group and study optional).
Species must equal tip names of the tree; every tip needs a record.
)";

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size() && parsed.error.empty(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      o.files.push_back(arg);
      continue;
    }
    std::size_t valueAt = 0;
    const OptionSpec* entry = findOption(arg, &valueAt);
    if (entry == nullptr) {
      parsed.error = unknownOption(arg);
    } else if (entry->kind == Kind::kEndOfOptions) {
      optionsEnded = true;
    } else {
      parsed.error = applyOption(*entry, valueAt, args, &i, o);
    }
  }
  if (parsed.error.empty()) {
    parsed.error = combinationError(o);
  }
  return parsed;
}

std::string usageText() {
  constexpr std::size_t kHelpColumn = 22;
  std::string text = kUsageHead;
  for (const OptionSpec& entry : kOptions) {
    std::string label = "  " + optionLabel(entry);
    if (label.size() >= kHelpColumn) {
      // A name too long for the column: its help starts on the next line.
      label += '\n';
      label.append(kHelpColumn, ' ');
    } else {
      label.resize(kHelpColumn, ' ');
    }
    text += label;
    for (const char* c = entry.help; *c != '\0'; ++c) {
      text += *c;
      if (*c == '\n') {
        text.append(kHelpColumn, ' ');
      }
    }
    text += '\n';
  }
  return text + kInputFormats;
}

std::string optionTableMarkdown() {
  std::string table = "| option | meaning |\n| --- | --- |\n";
  for (const OptionSpec& entry : kOptions) {
    std::string help = entry.help;
    for (char& c : help) {
      if (c == '\n') {
        c = ' ';
      }
    }
    table += "| `" + optionLabel(entry) + "` | " + help + entry.more + " |\n";
  }
  return table;
}

}  // namespace sylvara
