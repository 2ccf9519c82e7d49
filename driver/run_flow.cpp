#include "driver/run_flow.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <istream>
#include <optional>
#include <ostream>
#include <sstream>

#include "base/errors.h"
#include "driver/console.h"
#include "driver/csv_report.h"
#include "driver/file_naming.h"
#include "driver/forest_plot.h"
#include "driver/json_report.h"
#include "driver/options.h"
#include "driver/report_file.h"
#include "driver/report_tables.h"
#include "driver/run_results.h"
#include "driver/study_table.h"
#include "meta/traditional_analysis.h"
#include "phylogeny/nexus_reader.h"
#include "phylogeny/study_data.h"
#include "phylogeny/tree_drawing.h"
#include "phylogeny/tree_queries.h"
#include "phylogeny/ultrametric.h"
#include "zudoz_arav/phylogenetic_analysis.h"

namespace sylvara {

namespace {

constexpr const char* kTitle = "Sylvara";
constexpr const char* kVersion = "1.3";
constexpr const char* kDate = "2011/05/12";
constexpr const char* kReportName = "Vedidar_ezuroz.txt";
constexpr bool kBoxRules = true;

// A file the user asked for: its path is checked before any analysis, so that a bad path stops
// the run early, and it is written, replacing what was there, only once the analyses are done.
struct DataOutput {
  const char* option;
  std::string path;
  void (*write)(std::ostream&, const RunResults&);
};

// Two paths that name one file: the same regular file, or the same path where none exists yet.
// Pipes and devices may be written twice without loss and never match.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  const bool aExists = ::stat(a.c_str(), &sa) == 0;
  const bool bExists = ::stat(b.c_str(), &sb) == 0;
  if (!aExists || !bExists) {
    return !aExists && !bExists && a == b;
  }
  return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether `path` can be written, without changing a file that is there: an existing one is
// opened for appending, a new one created and removed again (lstat: a dangling link is there,
// and removing the path would remove the link).
bool canWrite(const std::string& path) {
  struct stat status {};
  const bool existed = ::lstat(path.c_str(), &status) == 0;
  std::ofstream probe(path, std::ios::binary | std::ios::app);
  const bool ok = probe.is_open();
  probe.close();
  if (ok && !existed) {
    std::remove(path.c_str());
  }
  return ok;
}

// Ends the run at the place it is found; the entry point prints the message in its form.
struct MissingFile {
  std::string name;
};

struct EndOfInput {
  std::string what;
};

// A tip-order column as the analyses take it.
std::vector<double> values(const NEWMAT::ColumnVector& column) {
  return std::vector<double>(column.Store(), column.Store() + column.Nrows());
}

std::vector<StudyRow> studyRows(const PhyloTree& tree, const std::vector<double>& effects,
                                const std::vector<double>& variances,
                                const std::vector<std::string>& labels) {
  const std::vector<std::string> names = tipNames(tree);
  std::vector<StudyRow> rows(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    rows[i] = {names[i], effects[i], variances[i], labels[i]};
  }
  return rows;
}

class Run {
 public:
  Run(const Options& options, RunEnvironment& env, Charset charset)
      : options_(options), env_(env), console_(env.out, env.err, charset) {}

  int execute();

 private:
  std::ostream& out() { return console_.out(); }
  void checkDataOutputs();
  void checkNotAnOutput(const std::string& input, const std::string& what);
  std::string askFileName(const std::string& prompt, const std::string& example,
                          std::size_t argumentIndex, const std::string& what);
  void checkExists(const std::string& name);
  PhyloTree readPhylogeny(const std::string& name);
  void attachStudies(PhyloTree& tree, const std::string& dataName);
  void printLiteratureNote();
  void saveReport();
  void writeDataOutputs();
  void heading(const std::string& text) {
    out() << "\n\n" << text << '\n';
    console_.printRule(80, kBoxRules);
  }
  void printNotices(const std::vector<std::pair<std::string, std::string>>& notices) {
    for (const auto& [error, action] : notices) {
      console_.printNotice(error, action);
    }
  }

  const Options& options_;
  RunEnvironment& env_;
  Console console_;
  std::optional<ReportFile> report_;
  RunResults results_;
  std::vector<DataOutput> dataOutputs_;
};

void Run::checkDataOutputs() {
  const DataOutput requested[] = {{"--json", options_.jsonFile, writeJsonReport},
                                  {"--csv", options_.csvFile, writeCsvReport},
                                  {"--plot", options_.plotFile, writeForestPlot}};
  for (const DataOutput& output : requested) {
    if (output.path.empty()) {
      continue;
    }
    for (const DataOutput& earlier : dataOutputs_) {
      if (sameFile(earlier.path, output.path)) {
        throw InputError(std::string(earlier.option) + " and " + output.option +
                         " name the same file: " + output.path);
      }
    }
    if (!canWrite(output.path)) {
      throw InputError("Could not write: " + output.path);
    }
    dataOutputs_.push_back(output);
  }
}

// Writing an output over an input file would destroy the user's data.
void Run::checkNotAnOutput(const std::string& input, const std::string& what) {
  for (const DataOutput& output : dataOutputs_) {
    if (sameFile(output.path, input)) {
      throw InputError(std::string("the ") + output.option + " file " + output.path + " is the " +
                       what + " file " + input);
    }
  }
}

std::string Run::askFileName(const std::string& prompt, const std::string& example,
                             std::size_t argumentIndex, const std::string& what) {
  if (options_.files.size() == 2) {
    return options_.files[argumentIndex];
  }
  out() << prompt << '\n' << example << std::flush;
  std::string name;
  if (!(env_.in >> name)) {
    out() << '\n';
    throw EndOfInput{"no " + what + " file name was given (end of input)"};
  }
  return name;
}

void Run::checkExists(const std::string& name) {
  if (!fileExists(name)) {
    throw MissingFile{name};
  }
}

PhyloTree Run::readPhylogeny(const std::string& name) {
  TreeFile file = readTreeFile(name);
  printNotices(file.notices);
  PhyloTree tree = std::move(file.tree);

  out() << "\n\nPHYLOGENY\n";
  console_.printRule(80, kBoxRules);
  const Glyphs& g = console_.glyphs();
  printTree(out(), tree,
            DrawingGlyphs{g.bottomLeft, g.teeRight, g.vertical, g.topRight, g.horizontal});
  results_.tree.tips = tipCount(tree);
  results_.tree.ultrametric = isUltrametric(tree);
  results_.tree.polytomies = polytomyCount(tree);
  out() << "\n  PHYLOGENY SUMMARY.\n\n";
  out() << "           # of tips = " << results_.tree.tips << '\n';
  out() << "         ultrametric = " << (results_.tree.ultrametric ? "true" : "false") << '\n';
  out() << "     # of polytomies = " << results_.tree.polytomies << '\n';
  out() << '\n';
  console_.printRule(80, kBoxRules);
  if (results_.tree.ultrametric) {
    tree = makeUltrametric(tree);
  }
  return tree;
}

void Run::attachStudies(PhyloTree& tree, const std::string& dataName) {
  const StudyTable table = readStudyTable(dataName);
  const AttachReport report = attachStudyData(tree, table.speciesNames, table.effectSizes,
                                              table.groupCodes, table.variances, dataName);
  printNotices(report.notices());
}

void Run::printLiteratureNote() {
  out() << '\n';
  console_.printRule(80, kBoxRules);
  out() << "For further details on these methods see:\n\n";
  out() << "   Adams, D. C. (2008) Phylogenetic meta-analysis.\n";
  out() << "        Evolution 62: 567-572.\n\n\n";
}

void Run::saveReport() {
  console_.copyTo(nullptr);
  if (!report_) {
    return;
  }
  const std::string name = uniqueFileName(kReportName, console_);
  if (!report_->saveAs(name)) {
    console_.printNotice("could not write " + name, "Report not saved");
  }
}

void Run::writeDataOutputs() {
  for (const DataOutput& output : dataOutputs_) {
    std::ofstream stream(output.path, std::ios::binary | std::ios::trunc);
    if (stream.is_open()) {
      output.write(stream, results_);
      stream.close();
    }
    if (!stream) {
      throw InputError("could not write " + output.path + " (disk full or removed?)");
    }
  }
}

int Run::execute() {
  checkDataOutputs();
  if (!options_.noReport) {
    report_.emplace();
    console_.copyTo(report_->stream());
  }
  console_.printBanner(kTitle, kVersion, kDate);
  if (options_.files.size() != 2) {
    out() << "DATA FILES. Input two sources: (1) phylogeny and (2) effect size data.\n";
    console_.printRule(80, kBoxRules);
  }
  results_.version = kVersion;
  results_.treeFile = askFileName("  (1) Please enter the filename containing the phylogeny.",
                                  "      (e.g., phylo.txt): ", 0, "phylogeny");
  checkExists(results_.treeFile);
  checkNotAnOutput(results_.treeFile, "phylogeny");
  PhyloTree tree = readPhylogeny(results_.treeFile);

  if (options_.files.size() != 2) {
    out() << '\n';
  }
  results_.dataFile = askFileName("  (2) Now the filename containing the effect size data.",
                                  "      (e.g., meta.txt): ", 1, "effect-size");
  checkExists(results_.dataFile);
  checkNotAnOutput(results_.dataFile, "effect-size");
  attachStudies(tree, results_.dataFile);

  heading("RESULTS SECTION A. Traditional meta-analysis.");
  const std::vector<std::string> labels = tipGroupLabels(tree);
  const std::vector<double> variances = values(tipVariances(tree));
  const std::vector<double> effects = values(tipEffectSizes(tree));
  results_.traditional = traditionalMetaAnalysis(effects, variances, labels, tipNames(tree));
  printTraditionalTables(console_, results_.traditional, kBoxRules);

  out() << '\n';
  heading("RESULTS SECTION B. Phylogenetically-independent meta-analysis.");
  PhylogeneticOptions phylogenetic;
  phylogenetic.forceDense = options_.dense;
  phylogenetic.threads = options_.threads;
  results_.phylogenetic = phylogeneticMetaAnalysis(effects, variances, labels, tree, phylogenetic);
  printPhylogeneticTables(console_, results_.phylogenetic, kBoxRules);

  out() << '\n';
  heading("RESULTS SECTION C. Traditional vs. phylogenetically-independent meta-analysis.");
  results_.comparison = compareModels(results_.traditional.summary, results_.phylogenetic.summary);
  printModelComparison(console_, results_.comparison, kBoxRules);

  printLiteratureNote();
  results_.studies = studyRows(tree, effects, variances, labels);
  // Before the report, whose free name must not be one that an output is about to take.
  writeDataOutputs();
  saveReport();
  out() << "Press any key to continue . . . \n";
  if (console_.outputFailed()) {
    console_.printNotice("could not write the report to standard output", "Exiting system");
    return 1;
  }
  if (!options_.noWait && env_.stdinIsTerminal && env_.stdoutIsTerminal && env_.waitForKey) {
    env_.waitForKey();
  }
  return 0;
}

Charset chooseCharset(const Options& options, const RunEnvironment& env) {
  if (options.charset) {
    return *options.charset;
  }
  return env.stdoutIsTerminal && env.utf8Locale ? Charset::kUtf8 : Charset::kCp437;
}

}  // namespace

int runMain(const std::vector<std::string>& arguments, RunEnvironment& env) {
  const ParsedOptions parsed = parseOptions(arguments);
  if (!parsed.error.empty()) {
    env.err << "sylvara: " << parsed.error << "\n"
            << "Usage: sylvara [options] [TREE_FILE DATA_FILE]; see sylvara --help\n"
            << std::flush;
    return 2;
  }
  const Options& options = parsed.options;
  if (options.help) {
    env.out << usageText() << std::flush;
    return 0;
  }
  if (options.version) {
    env.out << kTitle << ' ' << kVersion << " (" << kDate << ")\n" << std::flush;
    return 0;
  }
  Run run(options, env, chooseCharset(options, env));
  Console errors(env.out, env.err, Charset::kCp437);
  try {
    return run.execute();
  } catch (const MissingFile& missing) {
    env.out << "\nERROR: " << missing.name
            << " does not exist in directory... press enter to exit\n"
            << std::flush;
    std::string word;
    env.in >> word;
  } catch (const EndOfInput& end) {
    errors.printNotice(end.what, "Exiting system");
  } catch (const Notice& e) {
    errors.printNotice(e.what(), e.action());
  } catch (const TreeFormatError& e) {
    errors.runTimeError(e.what());
  } catch (const RunTimeError& e) {
    errors.runTimeError(e.what());
  } catch (const std::bad_alloc&) {
    errors.printNotice("not enough memory for this data set", "Exiting system");
  }
  return 1;
}

}  // namespace sylvara
