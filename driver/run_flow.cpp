#include "driver/run_flow.h"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/errors.h"
#include "base/quoted_text.h"
#include "driver/data_outputs.h"
#include "driver/effects_command.h"
#include "driver/options.h"
#include "driver/pool_command.h"
#include "driver/progress_line.h"
#include "driver/report_file.h"
#include "driver/sampling_input.h"
#include "driver/section_d.h"
#include "driver/slice_fingerprint.h"
#include "driver/study_table.h"
#include "driver/tree_sample.h"
#include "meta/publication_bias.h"
#include "meta/traditional_analysis.h"
#include "outputs/csv_report.h"
#include "outputs/forest_plot.h"
#include "outputs/format/console.h"
#include "outputs/funnel_plot.h"
#include "outputs/json_report.h"
#include "outputs/orchard_plot.h"
#include "outputs/report_tables.h"
#include "outputs/run_results.h"
#include "outputs/sample_tables.h"
#include "outputs/section_d_bias_tables.h"
#include "outputs/section_d_subsets_tables.h"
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

// Ends the run at the place it is found; the entry point prints the message in its form.
struct MissingFile {
  std::string name;
};

struct EndOfInput {
  std::string what;
};

// The key-press waits happen only for a person at a terminal who has not declined them.
bool mayWait(const Options& options, const RunEnvironment& env) {
  return !options.noWait && env.stdinIsTerminal && env.stdoutIsTerminal;
}

// A file name typed at a prompt: the next line that is not blank, without the blanks around
// it (a name may contain blanks; a line end may be "\r\n"). False at the end of input.
bool readFileName(std::istream& in, std::string* name) {
  constexpr const char* kBlanks = " \t\r\v\f";
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first != std::string::npos) {
      *name = line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
      return true;
    }
  }
  return false;
}

// How section D is fitted, for the first tree and for every other one.
MultilevelOptions multilevelOptions(const Options& options) {
  MultilevelOptions multilevel;
  multilevel.method = options.ml ? Estimation::kMl : Estimation::kReml;
  multilevel.dense = options.dense;
  multilevel.threads = options.trees ? 1 : options.threads;  // as section B's, below
  multilevel.memoryLimit = options.memoryLimit;
  multilevel.evolution = evolutionRequest(options.evolution, options.lambdaAboveOne);
  multilevel.test = options.tTest ? CoefficientTest::kT : CoefficientTest::kZ;
  multilevel.dfs = options.dfs == "contain" ? DegreesRule::kContain : DegreesRule::kResidual;
  if (!options.robust.empty()) {
    multilevel.robust = options.robust == "CR1" ? RobustType::kCR1 : RobustType::kCR2;
  }
  if (!options.levels.empty()) {
    multilevel.levels.assign(kMultilevelLevels, false);
    for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
      const std::string name = levelName(static_cast<MultilevelLevel>(l));
      multilevel.levels[l] =
          std::find(options.levels.begin(), options.levels.end(), name) != options.levels.end();
    }
  }
  return multilevel;
}

// The studies as they lie on the tree's tips, in tip order.
struct TipStudies {
  explicit TipStudies(const PhyloTree& tree)
      : effects(tipEffectSizes(tree)),
        variances(tipVariances(tree)),
        labels(tipGroupLabels(tree)) {}
  std::vector<double> effects;
  std::vector<double> variances;
  std::vector<std::string> labels;
};

std::vector<StudyRow> studyRows(const PhyloTree& tree, const TipStudies& tips) {
  const std::vector<std::string> names = tipNames(tree);
  std::vector<StudyRow> rows(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    rows[i] = {names[i], tips.effects[i], tips.variances[i], tips.labels[i]};
  }
  return rows;
}

class Run {
 public:
  Run(const Options& options, RunEnvironment& env, Charset charset)
      : options_(options),
        env_(env),
        console_(env.out, env.err, charset),
        progress_(env.err, options.quiet          ? ProgressMode::kOff
                           : env.stderrIsTerminal ? ProgressMode::kTerminal
                                                  : ProgressMode::kLog) {}

  int execute();

 private:
  // The steps of execute(), in their order.
  void begin();
  PhyloTree readInputs();
  void runSectionA(const PhyloTree& tree, const TipStudies& tips);
  void runSectionsBC(const PhyloTree& tree, const TipStudies& tips);
  void runSectionD();
  void runSectionE();
  int finish(const PhyloTree& tree, const TipStudies& tips);

  std::ostream& out() { return console_.out(); }
  void checkDataOutputs();
  std::string askFileName(const std::string& prompt, const std::string& example,
                          std::size_t argumentIndex, const std::string& what);
  void checkExists(const std::string& name);
  PhyloTree readPhylogeny(const std::string& name);
  void attachStudies(PhyloTree& tree, const std::string& dataName);
  void sectionABias(const std::vector<double>& effects, const std::vector<double>& variances);
  ModeratorRequest moderatorRequest() const {
    return ModeratorRequest{options_.moderators,  options_.factors,   options_.yearColumn,
                            options_.dropMissing, options_.scaleMods, options_.allSubsets,
                            options_.maxTerms};
  }
  void sectionDBias(const SectionDFit& fit, const MultilevelOptions& multilevel);
  void sectionDSensitivity(const SectionDFit& fit, const MultilevelOptions& multilevel);
  void sectionDAllSubsets(const SectionDFit& fit, const MultilevelOptions& multilevel);
  unsigned refitThreads() const {
    return options_.threads > 0 ? static_cast<unsigned>(options_.threads)
                                : std::max(1u, std::thread::hardware_concurrency());
  }
  void printLiteratureNote();
  bool saveReport();
  void heading(const std::string& text) {
    out() << "\n\n" << text << '\n';
    console_.printRule(80, kBoxRules);
  }
  // `work()` as a phase of the progress line; the line is gone before anything else is printed.
  template <typename Work>
  auto inPhase(const char* name, Work work) {
    const ProgressPhase phase(progress_, name);
    return work();
  }
  void printNotices(const std::vector<std::pair<std::string, std::string>>& notices) {
    for (const auto& [error, action] : notices) {
      console_.printNotice(error, action);
    }
  }

  const Options& options_;
  RunEnvironment& env_;
  Console console_;
  ProgressLine progress_;
  std::optional<ProgressTicker> ticker_;
  std::optional<ReportFile> report_;
  RunResults results_;
  PhyloTree phylogenyAsRead_;  // section D: lengths as read, no tip stretched
  StudyTable table_;           // section D: every record
  DataOutputs dataOutputs_;
  std::optional<TreeSample> sample_;  // a run over several trees (--trees)
};

// Each step prints its part of the report, in the order of the report.
int Run::execute() {
  begin();
  const PhyloTree tree = readInputs();
  const TipStudies tips(tree);
  runSectionA(tree, tips);
  runSectionsBC(tree, tips);
  if (options_.multilevel) {
    runSectionD();
  }
  if (sample_) {
    runSectionE();
  }
  return finish(tree, tips);
}

void Run::checkDataOutputs() {
  const struct {
    const char* option;
    const std::string& path;
    DataOutputs::Writer write;
  } requested[] = {{"--json", options_.jsonFile, writeJsonReport},
                   {"--csv", options_.csvFile, writeCsvReport},
                   {"--plot", options_.plotFile, writeForestPlot},
                   {"--funnel", options_.funnelFile, writeFunnelPlot},
                   {"--orchard", options_.orchardFile, writeOrchardPlot}};
  for (const auto& output : requested) {
    if (!output.path.empty()) {
      dataOutputs_.add(output.option, output.path, output.write);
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
  if (!readFileName(env_.in, &name)) {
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
  TreeFile file = inPhase("reading the tree", [&] {
    if (!options_.trees) {
      return readTreeFile(name);
    }
    sample_.emplace(name, *options_.trees);
    return sample_->takeFirstChosen();
  });
  printNotices(file.notices);
  PhyloTree tree = std::move(file.tree);

  out() << "\n\nPHYLOGENY\n";
  console_.printRule(80, kBoxRules);
  const Glyphs& g = console_.glyphs();
  const DrawingGlyphs glyphs{g.bottomLeft, g.teeRight, g.vertical, g.topRight, g.horizontal};
  const std::uintmax_t drawing = drawingSize(tree, glyphs);
  if (drawing <= kLargestUsefulDrawing || options_.drawLargeTrees) {
    if (env_.stdoutIsTerminal) {  // the drawing is its own progress there, and would overwrite it
      printTree(out(), tree, glyphs);
    } else {
      inPhase("drawing the tree", [&] { printTree(out(), tree, glyphs); });
    }
  } else {
    out() << "  (drawing left out: it would take " << ((drawing + (1 << 20) - 1) >> 20)
          << " MiB; --draw-large-trees draws it)\n";
  }
  results_.tree.tips = tipCount(tree);
  results_.tree.ultrametric = isUltrametric(tree);
  results_.tree.polytomies = polytomyCount(tree);
  out() << "\n  PHYLOGENY SUMMARY.\n\n";
  out() << "           # of tips = " << results_.tree.tips << '\n';
  out() << "         ultrametric = " << (results_.tree.ultrametric ? "true" : "false") << '\n';
  out() << "     # of polytomies = " << results_.tree.polytomies << '\n';
  out() << '\n';
  console_.printRule(80, kBoxRules);
  if (options_.multilevel) {
    phylogenyAsRead_ = tree;
  }
  if (results_.tree.ultrametric) {
    tree = makeUltrametric(tree);
  }
  return tree;
}

void Run::attachStudies(PhyloTree& tree, const std::string& dataName) {
  const AttachReport report = inPhase("reading the effect sizes", [&] {
    EffectRequest effects = options_.effects;
    effects.controlColumn = options_.controlVariance;
    RawTableTransform computed;
    if (!effects.measure.empty()) {
      computed = [&effects, &dataName](RawTable& raw) {
        return correctedCellsNotice(appendEffectColumns(raw, effects, dataName));
      };
    }
    table_ =
        sample_ ? sample_->readStudies(dataName, computed) : readStudyTable(dataName, computed);
    return attachStudyData(tree, table_.speciesNames, table_.effectSizes, table_.groupCodes,
                           table_.variances, dataName);
  });
  std::vector<std::pair<std::string, std::string>> notices = report.notices();
  if (!table_.effectsNotice.empty()) {
    notices.emplace_back(table_.effectsNotice, kCorrectedCellsAction);
  }
  checkModeratorRequest(table_, moderatorRequest(), dataName);
  if (options_.multilevel) {
    rewordForSectionD(notices);
    const SamplingRequest request{options_.rho, options_.rhoCluster, options_.sharedControl,
                                  options_.controlVariance, options_.vcovFile};
    table_.sampling = samplingCovariance(table_, request, dataName);
    if (!options_.robust.empty()) {
      readRobustClusters(table_, options_.clusterColumn, dataName);
    }
    if (sample_) {
      sample_->useSectionDInputs(table_);
    }
    if (table_.sampling.kind != SamplingKind::kDiagonal) {
      notices.push_back(diagonalSectionsNotice(table_.sampling.kind));
    }
  }
  printNotices(notices);
}

// The chosen trees after the first through sections B and C, every tree pooled, section E
// printed: trees on threads, each analysis on one thread, so that the figures are the same
// for any number of threads.
void Run::runSectionE() {
  TreeOutcome first;
  first.tree = sample_->firstPosition();
  first.phylogenetic = results_.phylogenetic;
  first.comparison = results_.comparison;
  first.multilevel = results_.multilevel;
  SampleRunOptions o;
  o.phylogenetic.forceDense = options_.dense;
  o.phylogenetic.memoryLimit = options_.memoryLimit;
  o.settings.dense = options_.dense;
  if (options_.multilevel) {
    o.multilevel = multilevelOptions(options_);
    o.moderators = moderatorRequest();
    o.settings.multilevel = true;
  }
  o.threads = options_.threads > 0 ? static_cast<std::size_t>(options_.threads)
                                   : std::max(1u, std::thread::hardware_concurrency());
  o.json = !options_.jsonFile.empty();
  o.csv = !options_.csvFile.empty();
  o.progress = &progress_;
  o.groupOrder = groupOrder(results_.traditional);
  o.figureOptions = figureOptions(options_);
  auto sample = inPhase("section E", [&] {
    return std::make_shared<const SampleResults>(sample_->run(first, results_.traditional, o));
  });
  printNotices(sample_->notices());
  out() << '\n';
  printSectionE(console_, sample->pooled, kBoxRules);
  results_.sample = std::move(sample);
}

// Egger's test needs three studies and differing standard errors; without them it alone is
// left out with a notice, the fail-safe number and the rest of the run unaffected.
void Run::sectionABias(const std::vector<double>& effects, const std::vector<double>& variances) {
  if (effects.size() < 3) {
    console_.printNotice("section A: Egger's test needs at least three studies",
                         "Egger's test not shown");
  } else {
    try {
      results_.sectionAEgger = eggerRegression(effects, variances);
    } catch (const NumericalError& e) {
      console_.printNotice(std::string("section A: ") + e.what(), "Egger's test not shown");
    }
  }
  results_.sectionAFailSafe = rosenbergFailSafe(effects, variances);
  printSectionABias(console_, results_.sectionAEgger ? &*results_.sectionAEgger : nullptr,
                    *results_.sectionAFailSafe, kBoxRules);
}

void Run::printLiteratureNote() {
  out() << '\n';
  console_.printRule(80, kBoxRules);
  out() << "For further details on these methods see:\n\n";
  out() << "   Adams, D. C. (2008) Phylogenetic meta-analysis.\n";
  out() << "        Evolution 62: 567-572.\n\n\n";
}

// A report that was asked for and could not be saved fails the run, after the console report.
bool Run::saveReport() {
  console_.copyTo(nullptr);
  if (!report_) {
    return true;
  }
  const ClaimedName saved = report_->save(console_);
  if (!saved.claimed) {
    console_.printNotice("could not write " + saved.name, "Report not saved");
  }
  return saved.claimed;
}

// The progress line's ticker, the data outputs checked, the report begun, the banner shown.
void Run::begin() {
  if (progress_.writes()) {
    try {
      ticker_.emplace(progress_);
    } catch (const std::system_error&) {
      // No thread to spare: the line shows only where the work reports how far it is.
    }
  }
  checkDataOutputs();
  if (!options_.noReport) {
    report_.emplace(kReportName);
    console_.copyTo(report_->stream());
  }
  console_.printBanner(kTitle, kVersion, kDate);
  if (options_.files.size() != 2) {
    out() << "DATA FILES. Input two sources: (1) phylogeny and (2) effect size data.\n";
    console_.printRule(80, kBoxRules);
  }
  results_.version = kVersion;
  results_.plotTitle = options_.plotTitle;
}

// The phylogeny and the effect sizes, from the command line or asked for, with their studies
// attached to the tree's tips.
PhyloTree Run::readInputs() {
  results_.treeFile = askFileName("  (1) Please enter the filename containing the phylogeny.",
                                  "      (e.g., phylo.txt): ", 0, "phylogeny");
  checkExists(results_.treeFile);
  dataOutputs_.checkNotInput(results_.treeFile, "phylogeny");
  PhyloTree tree = readPhylogeny(results_.treeFile);

  if (options_.files.size() != 2) {
    out() << '\n';
  }
  results_.dataFile = askFileName("  (2) Now the filename containing the effect size data.",
                                  "      (e.g., meta.txt): ", 1, "effect-size");
  checkExists(results_.dataFile);
  dataOutputs_.checkNotInput(results_.dataFile, "effect-size");
  attachStudies(tree, results_.dataFile);
  return tree;
}

void Run::runSectionA(const PhyloTree& tree, const TipStudies& tips) {
  heading("RESULTS SECTION A. Traditional meta-analysis.");
  // Over several trees section A takes tree 1's tip order, the same for every slice of a file.
  const PhyloTree& orderTree = sample_ ? sample_->sectionATree() : tree;
  results_.traditional = inPhase("section A", [&] {
    return traditionalMetaAnalysis(tipEffectSizes(orderTree), tipVariances(orderTree),
                                   tipGroupLabels(orderTree), tipNames(orderTree));
  });
  printTraditionalTables(console_, results_.traditional, kBoxRules);
  if (options_.biasTests) {
    sectionABias(tips.effects, tips.variances);
  }
}

void Run::runSectionsBC(const PhyloTree& tree, const TipStudies& tips) {
  out() << '\n';
  heading("RESULTS SECTION B. Phylogenetically-independent meta-analysis.");
  PhylogeneticOptions phylogenetic;
  phylogenetic.forceDense = options_.dense;
  phylogenetic.memoryLimit = options_.memoryLimit;
  // Over several trees every factorisation runs on one thread and the trees in parallel: a
  // threaded factorisation rounds otherwise, and the figures must not depend on --threads.
  phylogenetic.threads = options_.trees ? 1 : options_.threads;
  results_.phylogenetic = inPhase("section B", [&] {
    return phylogeneticMetaAnalysis(tips.effects, tips.variances, tips.labels, tree, phylogenetic);
  });
  printPhylogeneticTables(console_, results_.phylogenetic, kBoxRules);

  out() << '\n';
  heading("RESULTS SECTION C. Traditional vs. phylogenetically-independent meta-analysis.");
  results_.comparison = compareModels(results_.traditional.summary, results_.phylogenetic.summary);
  printModelComparison(console_, results_.comparison, kBoxRules);
}

void Run::runSectionD() {
  const MultilevelOptions multilevel = multilevelOptions(options_);
  SectionDFit fit = inPhase("section D", [&] {
    return fitModeratedSectionD(phylogenyAsRead_, table_, results_.dataFile, multilevel,
                                moderatorRequest(), groupOrder(results_.traditional));
  });
  results_.multilevel = fit.result;
  if (!options_.funnelFile.empty() || !options_.orchardFile.empty()) {
    results_.multilevelPoints = inPhase("section D: the plots' figures",
                                        [&] { return sectionDPoints(fit, multilevel, table_); });
  }
  printSectionD(console_, *results_.multilevel, kBoxRules);
  if (fit.dropped > 0) {
    console_.printNotice("section D left out " + std::to_string(fit.dropped) +
                             (fit.dropped == 1 ? " record" : " records") +
                             " without a value of every moderator",
                         "Records dropped");
  }
  if (options_.biasTests) {
    // The bias tests' slopes keep their z tests, which their tables name.
    MultilevelOptions zTests = multilevel;
    zTests.test = CoefficientTest::kZ;
    sectionDBias(fit, zTests);
  }
  if (options_.sensitivity) {
    sectionDSensitivity(fit, multilevel);
  }
  if (options_.allSubsets) {
    sectionDAllSubsets(fit, multilevel);
  }
}

// Equal standard errors or years leave a test's slope undefined: the tests are left out with a
// notice, the rest of the run unaffected.
void Run::sectionDBias(const SectionDFit& fit, const MultilevelOptions& multilevel) {
  try {
    results_.multilevelBias = inPhase("section D: publication bias", [&] {
      return multilevelBias(fit.phylogeny, fit.data, fit.result,
                            fit.year.empty() ? nullptr : &fit.year, multilevel);
    });
    for (const BiasNotice& notice : results_.multilevelBias->notices) {
      console_.printNotice(notice.message, notice.action);
    }
    printSectionDBias(console_, *results_.multilevelBias, kBoxRules);
  } catch (const NumericalError& e) {
    console_.printNotice(std::string("section D's bias tests: ") + e.what(),
                         "Bias tests not shown");
  }
}

void Run::sectionDSensitivity(const SectionDFit& fit, const MultilevelOptions& multilevel) {
  LeaveOneOutRequest request;
  request.cladeSize = options_.cladeSize;
  request.cooks = true;
  request.threads = refitThreads();
  results_.leaveOneOut = inPhase("section D: leave-one-out refits", [&] {
    return leaveOneOut(fit.phylogeny, fit.data, fit.result, multilevel,
                       sectionDStudyNames(fit.data, table_), request);
  });
  for (const std::string& notice : results_.leaveOneOut->notices) {
    console_.printNotice(notice, "Clade refits not shown");
  }
  printSectionDSensitivity(console_, *results_.leaveOneOut, sectionDEffectNames(fit.data, table_),
                           kBoxRules);
}

void Run::sectionDAllSubsets(const SectionDFit& fit, const MultilevelOptions& multilevel) {
  results_.allSubsets = inPhase("section D: every subset of the moderators", [&] {
    const std::size_t terms = fit.data.moderators->terms.size();
    return allSubsets(fit.phylogeny, fit.data, fit.result, multilevel,
                      options_.maxTerms == 0 ? terms : options_.maxTerms, refitThreads());
  });
  printSectionDAllSubsets(console_, *results_.allSubsets, kBoxRules);
}

// The data outputs, the saved report, the closing line and the key-press wait; the exit status.
int Run::finish(const PhyloTree& tree, const TipStudies& tips) {
  printLiteratureNote();
  results_.studies = studyRows(tree, tips);
  // Before the report, whose free name must not be one that an output is about to take.
  inPhase("writing the data outputs", [&] { dataOutputs_.writeAll(results_); });
  const bool reportSaved = saveReport();
  out() << "Press any key to continue . . . \n";
  if (console_.outputFailed()) {
    console_.printNotice("could not write the report to standard output", "Exiting system");
    return 1;
  }
  if (mayWait(options_, env_) && env_.waitForKey) {
    env_.waitForKey();
  }
  return reportSaved ? 0 : 1;
}

Charset chooseCharset(const Options& options, const RunEnvironment& env) {
  if (options.charset) {
    return *options.charset;
  }
  if (!env.stdoutIsTerminal) {
    return Charset::kCp437;
  }
  // A terminal of another locale shows neither code page 437 bytes nor UTF-8.
  return env.utf8Locale ? Charset::kUtf8 : Charset::kAscii;
}

}  // namespace

int runMain(const std::vector<std::string>& arguments, RunEnvironment& env) {
  if (!arguments.empty() && arguments.front() == "pool") {
    return runPool(std::vector<std::string>(arguments.begin() + 1, arguments.end()), env);
  }
  if (!arguments.empty() && arguments.front() == "effects") {
    return runEffects(std::vector<std::string>(arguments.begin() + 1, arguments.end()), env);
  }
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
    env.out << "\nERROR: " << escapedText(missing.name)
            << " does not exist in directory... press enter to exit\n"
            << std::flush;
    if (mayWait(options, env) && env.waitForEnter) {
      env.waitForEnter();
    }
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
