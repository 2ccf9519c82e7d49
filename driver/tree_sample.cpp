#include "driver/tree_sample.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "driver/sample_collector.h"
#include "driver/section_d.h"
#include "driver/slice_fingerprint.h"
#include "meta/compute_plan.h"
#include "outputs/sha256.h"
#include "phylogeny/study_data.h"
#include "phylogeny/tree_gls.h"
#include "phylogeny/tree_queries.h"
#include "phylogeny/ultrametric.h"
#include "zudoz_arav/model_comparison.h"

namespace sylvara {

namespace {

constexpr std::size_t kListedTips = 10;

InputError changedWhileRead(const std::string& path) {
  return InputError(path + " holds fewer trees than when it was first read (was it changed " +
                    "during the run?)");
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kListedTips; ++i) {
    text += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
  }
  if (names.size() > kListedTips) {
    text += " and " + std::to_string(names.size() - kListedTips) + " more";
  }
  return text;
}

// Trees analysed on worker threads and handed back in file order: at most `window` trees are
// read ahead of the next one due, so memory holds a bounded number of trees whatever the
// number in the file, and a tree that fails is reported only once every tree before it has
// been taken, so that the fault reported is the first in file order whatever the thread count.
class OrderedWorkers {
 public:
  using Task = std::function<TreeOutcome(const TreeText&)>;

  OrderedWorkers(std::size_t threads, Task task) : task_(std::move(task)) {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }

  ~OrderedWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    for (std::thread& t : threads_) {
      t.join();
    }
  }

  OrderedWorkers(const OrderedWorkers&) = delete;
  OrderedWorkers& operator=(const OrderedWorkers&) = delete;

  void submit(std::size_t index, TreeText text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back({index, std::move(text)});
    }
    ready_.notify_all();
  }

  // The outcome of tree `index`, once computed; rethrows what computing it threw.
  TreeOutcome take(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_.count(index) > 0; });
    Finished f = std::move(finished_[index]);
    finished_.erase(index);
    lock.unlock();
    if (f.error) {
      std::rethrow_exception(f.error);
    }
    return std::move(f.outcome);
  }

 private:
  struct Job {
    std::size_t index;
    TreeText text;
  };
  struct Finished {
    TreeOutcome outcome;
    std::exception_ptr error;
  };

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Finished f;
      try {
        f.outcome = task_(job.text);
      } catch (...) {
        f.error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.emplace(job.index, std::move(f));
      }
      done_.notify_all();
    }
  }

  Task task_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<Job> queue_;
  std::map<std::size_t, Finished> finished_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Every tree that `next` gives through `workers`, at most `window` submitted ahead of the one
// due, each outcome to `take` in file order. A failure to read the next tree is rethrown once
// every tree read before it has been taken.
void analyseInOrder(OrderedWorkers& workers, std::size_t window,
                    const std::function<bool(TreeText*)>& next,
                    const std::function<void(const TreeOutcome&)>& take) {
  std::size_t submitted = 0;
  std::size_t taken = 0;
  std::exception_ptr readError;
  bool ended = false;
  for (;;) {
    while (!ended && submitted - taken < window) {
      TreeText text;
      try {
        ended = !next(&text);
      } catch (...) {
        readError = std::current_exception();
        ended = true;
      }
      if (!ended) {
        workers.submit(submitted++, std::move(text));
      }
    }
    if (taken == submitted) {
      break;
    }
    take(workers.take(taken++));
  }
  if (readError) {
    std::rethrow_exception(readError);
  }
}

}  // namespace

TreeSample::TreeSample(const std::string& path, const TreeSelection& selection)
    : path_(path), first_(selection.first) {
  // The file is read twice: a pipe would give its trees to the first reading only.
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    throw InputError(path + ": --trees reads the tree file twice, so it must be a regular " +
                     "file, not a pipe or a device (decompress or copy it to a file first)");
  }
  // Every tree, chosen or not: slices of one file each choose others. The digest reads the file
  // beside the scan, which would otherwise be the longest serial stretch of a large sample. On
  // one processor it waits for the scan instead: where no thread can be made at all (the page's
  // WebAssembly), an asynchronous task would never run, and waiting for it would never end.
  const std::launch policy =
      std::thread::hardware_concurrency() > 1 ? std::launch::async : std::launch::deferred;
  std::future<std::string> digest = std::async(policy, [&path] { return fileSha256(path); });
  std::size_t count = 0;
  {
    TreeStream scan(path);
    TreeText text;
    while ((selection.last == 0 || count < selection.last) && scan.next(&text)) {
      ++count;
    }
  }
  const std::size_t wanted = selection.last == 0 ? first_ : selection.last;
  if (count < wanted) {
    throw InputError(path + " holds " + std::to_string(count) + (count == 1 ? " tree" : " trees") +
                     ", but --trees " + selectionText(selection) + " asks for tree " +
                     std::to_string(wanted));
  }
  last_ = selection.last == 0 ? count : selection.last;
  treeDigest_ = digest.get();

  stream_ = std::make_unique<TreeStream>(path);
  TreeText text;
  if (!stream_->next(&text)) {
    throw changedWhileRead(path);
  }
  TreeFile tree1 = parseTreeText(text, path);
  tree1_ = tree1.tree;
  for (const TreeNode& node : tree1_) {
    if (!node.isInternal) {
      tips_.insert(node.name);
    }
  }
  if (first_ == 1) {
    firstChosen_ = std::move(tree1);
    return;
  }
  while (stream_->count() < first_) {
    if (!stream_->next(&text)) {
      throw changedWhileRead(path);
    }
  }
  firstChosen_ = parseTreeText(text, path);
  checkTipSet(firstChosen_.tree, first_);
}

TreeFile TreeSample::takeFirstChosen() { return std::move(firstChosen_); }

std::vector<std::pair<std::string, std::string>> TreeSample::notices() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const NoticeKind& kind : notices_) {
    const std::string more = kind.more == 0 ? ""
                                            : " (and " + std::to_string(kind.more) +
                                                  (kind.more == 1 ? " more tree" : " more trees") +
                                                  " with such a notice)";
    out.emplace_back(kind.error + more, kind.action);
  }
  return out;
}

// The outcome into the collector, its notices into their kinds: one tree in thousands may
// differ, and a notice per tree would bury it.
void TreeSample::take(SampleCollector& collector, const TreeOutcome& outcome) {
  collector.add(outcome);
  for (const auto& notice : outcome.notices) {
    const std::string& action = notice.second;
    const auto kind = std::find_if(notices_.begin(), notices_.end(),
                                   [&action](const NoticeKind& k) { return k.action == action; });
    if (kind == notices_.end()) {
      notices_.push_back({notice.first, action, 0});
    } else {
      ++kind->more;
    }
  }
}

void TreeSample::checkTipSet(const PhyloTree& tree, std::size_t position) const {
  std::vector<std::string> extra;
  std::unordered_set<std::string> seen;
  for (const TreeNode& node : tree) {
    if (!node.isInternal) {
      seen.insert(node.name);
      if (tips_.count(node.name) == 0) {
        extra.push_back(node.name);
      }
    }
  }
  std::vector<std::string> missing;
  for (const TreeNode& node : tree1_) {
    if (!node.isInternal && seen.count(node.name) == 0) {
      missing.push_back(node.name);
    }
  }
  if (extra.empty() && missing.empty()) {
    return;
  }
  std::string differences;
  if (!extra.empty()) {
    differences = "tips not in tree 1: " + listed(extra);
  }
  if (!missing.empty()) {
    differences += (differences.empty() ? "" : "; ") + std::string("tips of tree 1 it lacks: ") +
                   listed(missing);
  }
  throw InputError(
      path_ + ", tree " + std::to_string(position) +
      ": every tree must have the tips of tree 1, but this one differs: " + differences);
}

void TreeSample::useSectionDInputs(const StudyTable& table) {
  table_.sampling = table.sampling;
  table_.robustCluster = table.robustCluster;
  table_.robustClusterNames = table.robustClusterNames;
  table_.robustClusterColumn = table.robustClusterColumn;
}

StudyTable TreeSample::readStudies(const std::string& dataFile, const RawTableTransform& computed) {
  const std::string text = readTextFile(dataFile);
  dataDigest_ = sha256Hex(text);
  table_ = parseStudyTable(text, dataFile, computed);
  dataFile_ = dataFile;
  attachStudyData(tree1_, table_.speciesNames, table_.effectSizes, table_.groupCodes,
                  table_.variances, dataFile_);
  return table_;
}

// The steps of a run of one tree, in its order: the tree evened out when ultrametric, the
// studies attached, sections B and C.
TreeOutcome TreeSample::analyse(const TreeText& text, const FitSummary& traditional,
                                const SampleRunOptions& options) const {
  TreeFile file = parseTreeText(text, path_);
  PhyloTree tree = std::move(file.tree);
  checkTipSet(tree, text.position);
  const std::string where = path_ + ", tree " + std::to_string(text.position) + ": ";
  TreeOutcome outcome;
  outcome.tree = text.position;
  outcome.notices = std::move(file.notices);
  try {
    // Section D takes the tree as read, sections B and C the tree evened out when ultrametric.
    std::optional<PhyloTree> asRead;
    if (options.multilevel) {
      asRead = tree;
    }
    if (isUltrametric(tree)) {
      tree = makeUltrametric(tree);
    }
    attachStudyData(tree, table_.speciesNames, table_.effectSizes, table_.groupCodes,
                    table_.variances, dataFile_);
    const std::vector<std::string> labels = tipGroupLabels(tree);
    const std::vector<double> variances = tipVariances(tree);
    const std::vector<double> effects = tipEffectSizes(tree);
    outcome.phylogenetic =
        phylogeneticMetaAnalysis(effects, variances, labels, tree, options.phylogenetic);
    outcome.comparison = compareModels(traditional, outcome.phylogenetic.summary);
    if (options.multilevel) {
      outcome.multilevel = fitModeratedSectionD(*asRead, table_, dataFile_, *options.multilevel,
                                                options.moderators, options.groupOrder)
                               .result;
      for (const std::string& notice : outcome.multilevel->notices) {
        outcome.notices.emplace_back(where + notice, "Interval not shown");
      }
    }
  } catch (const InputError& e) {
    throw InputError(where + e.what(), e.action());
  } catch (const NumericalError& e) {
    throw NumericalError(where + e.what(), e.action());
  } catch (const RunTimeError& e) {
    throw RunTimeError(where + e.what());
  }
  return outcome;
}

// Bytes one tree's analysis holds at its peak. The tree, its index and its per-tip vectors take
// about 1.4 KiB a tip (bench/tree_sample.sh, peak memory by thread count), counted as 2 KiB. On
// the dense route section B adds the k × k matrix, one group's n_j × n_j at a time and the m × m
// products of the group indicators; section D its design and, where the first tree's fit took
// it, its own k × k matrix. Sections B and D run one after the other, so the larger counts.
double TreeSample::bytesPerTree(const AnalysisResult& sectionA, const TreeOutcome& first,
                                bool denseB) const {
  const double k = sectionA.fixedAll.count;
  const double groups = static_cast<double>(sectionA.fixedGroups.size());
  double sectionB = 0.0;
  if (denseB) {
    double largestGroup = 0.0;
    for (const PooledRow& g : sectionA.fixedGroups) {
      largestGroup = std::max(largestGroup, static_cast<double>(g.count));
    }
    sectionB = 8.0 * (k * k + largestGroup * largestGroup + 3.0 * (groups + 3.0) * (groups + 3.0));
  }
  double sectionD = 0.0;
  double effects = 0.0;
  if (first.multilevel) {
    effects = static_cast<double>(first.multilevel->effects);
    const double columns = static_cast<double>(first.multilevel->coefficients.size()) + 1.0;
    sectionD = 8.0 * (effects * columns + 3.0 * columns * columns);
    if (first.multilevel->dense) {
      sectionD += 8.0 * effects * (effects + 2.0 * columns);
    }
  }
  const double tips = static_cast<double>(tips_.size());
  return (1 << 20) + 2048.0 * std::max(tips, effects) + std::max(sectionB, sectionD);
}

// One level of parallelism: trees run in parallel, each analysis on one thread, as many at once
// as the memory bound holds, since each worker holds its tree's structures. A factorisation on
// several threads would be quicker with fewer trees than threads, but LAPACK's threaded
// factorisation rounds otherwise than its single-threaded one (Q differs in the 13th digit),
// and the figures must not depend on the thread count. Fewer workers than asked for, for
// memory, leave a notice.
std::size_t TreeSample::workerCount(const AnalysisResult& sectionA, const TreeOutcome& first,
                                    const SampleRunOptions& options, std::size_t remaining) {
  const std::size_t threads = std::max<std::size_t>(options.threads, 1);
  const std::size_t wanted = std::min(threads, remaining);
  ProblemSize size;
  size.rows = static_cast<std::size_t>(sectionA.fixedAll.count);
  size.treePassOpen = suitsTreePass(tree1_);
  const ComputeLimits limits =
      processLimits(options.phylogenetic.forceDense, 1, options.phylogenetic.memoryLimit);
  const bool denseB = computePlan(size, limits).route == Route::kDense;
  const double bytes = bytesPerTree(sectionA, first, denseB);
  const std::size_t workers = structuresThatFit(limits, bytes, wanted);
  if (workers < wanted) {
    notices_.push_back({"section E: each tree's analysis needs about " + byteText(bytes) +
                            " of memory, and the " + byteText(limits.memoryBytes) +
                            (limits.memoryGiven ? " that --memory-limit allows" : " available") +
                            " hold " + std::to_string(workers) +
                            (workers == 1 ? " tree" : " trees") + " at a time",
                        "Trees analysed " + std::to_string(workers) + " at a time, not " +
                            std::to_string(wanted)});
  }
  return workers;
}

SampleResults TreeSample::run(const TreeOutcome& firstOutcome, const AnalysisResult& sectionA,
                              const SampleRunOptions& options) {
  SampleSettings settings = options.settings;
  settings.fingerprint = SampleFingerprint{treeDigest_, dataDigest_, options.figureOptions};
  SampleCollector collector(sectionA, settings, options.json, options.csv);
  collector.add(firstOutcome);
  const auto progress = [&] {
    if (options.progress != nullptr) {
      options.progress->count(collector.trees(), chosen(), "trees");
    }
  };
  progress();

  const FitSummary traditional = sectionA.summary;
  auto next = [this](TreeText* text) { return stream_->count() < last_ && stream_->next(text); };
  const std::size_t remaining = chosen() - 1;
  const std::size_t threads = workerCount(sectionA, firstOutcome, options, remaining);
  SampleRunOptions perTree = options;
  perTree.phylogenetic.threads = 1;
  if (threads <= 1) {
    TreeText text;
    while (next(&text)) {
      take(collector, analyse(text, traditional, perTree));
      progress();
    }
  } else {
    OrderedWorkers workers(
        threads, [&](const TreeText& text) { return analyse(text, traditional, perTree); });
    analyseInOrder(workers, 2 * threads + 2, next, [&](const TreeOutcome& outcome) {
      take(collector, outcome);
      progress();
    });
  }
  if (collector.trees() != chosen()) {
    throw changedWhileRead(path_);
  }
  return collector.finish();
}

}  // namespace sylvara
