#include "multilevel/multilevel_sparse_covariance.h"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/quoted_text.h"
#include "meta/spd_factor.h"
#include "phylogeny/tree_queries.h"
#include "tree_class/tree_traversal.h"

namespace sylvara {

namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
// C arrives in its fill-reducing order already, so the factor keeps it.
using SparseLdlt = Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::NaturalOrdering<int>>;

constexpr std::size_t kRootValue = std::numeric_limits<std::size_t>::max();
constexpr unsigned kAllPresent = 7;

// The column counts of L that the symbolic analysis finds, which Eigen keeps to itself.
class CountedLdlt : public SparseLdlt {
 public:
  explicit CountedLdlt(const SparseMatrix& pattern) { analyzePattern(pattern); }
  double operations() const {
    double sum = 0.0;
    for (Eigen::Index j = 0; j < m_nonZerosPerCol.size(); ++j) {
      const double c = static_cast<double>(m_nonZerosPerCol[j]) + 1.0;
      sum += c * c;
    }
    return sum;
  }
  std::size_t nonzeros() const {
    std::size_t sum = 0;
    for (Eigen::Index j = 0; j < m_nonZerosPerCol.size(); ++j) {
      sum += static_cast<std::size_t>(m_nonZerosPerCol[j]) + 1;
    }
    return sum;
  }
};

// Throws the InputError for tips at root distance 0, where A is undefined, or for the first tip
// without an effect.
void requireUsableTips(const PhyloTree& phylogeny, const std::vector<double>& depth,
                       const std::vector<std::size_t>& tipValue,
                       const std::vector<std::size_t>& species) {
  const std::vector<std::string> names = tipNames(phylogeny);
  std::vector<std::string> atRoot;
  for (std::size_t s = 0; s < depth.size(); ++s) {
    if (!(depth[s] > 0.0) || tipValue[s] == kRootValue) {
      atRoot.push_back(quotedText(names[s]));
    }
  }
  if (!atRoot.empty()) {
    std::string listed;
    for (std::size_t j = 0; j < atRoot.size() && j < 10; ++j) {
      listed += (j == 0 ? "" : ", ") + atRoot[j];
    }
    if (atRoot.size() > 10) {
      listed += " and " + std::to_string(atRoot.size() - 10) + " more";
    }
    throw InputError("section D: " + std::to_string(atRoot.size()) +
                     (atRoot.size() == 1 ? " tip lies" : " tips lie") +
                     " at distance 0 from the root, so the phylogenetic correlation is "
                     "undefined: " +
                     listed);
  }
  std::vector<bool> carries(depth.size(), false);
  for (std::size_t s : species) {
    assert(s < depth.size() && "a species of the tree");
    carries[s] = true;
  }
  for (std::size_t s = 0; s < depth.size(); ++s) {
    if (!carries[s]) {
      throw InputError("section D: tip " + quotedText(names[s]) + " carries no effect");
    }
  }
}

}  // namespace

struct MultilevelSparseCovariance::Pattern {
  unsigned present = 0;
  std::size_t treeOffset = 0;
  std::size_t speciesOffset = 0;
  std::size_t studyOffset = 0;
  std::size_t size = 0;
  std::vector<int> position;  // latent column → its place in C's fill-reducing order
  double operations = 0.0;
  std::size_t nonzeros = 0;
};

MultilevelSparseCovariance::MultilevelSparseCovariance(const PhyloTree& phylogeny,
                                                       const EffectStructure& effects)
    : species_(effects.species), study_(effects.study), studyCount_(effects.studyCount) {
  const std::size_t k = effects.species.size();
  assert(effects.study.size() == k && effects.variances.size() == k && "parallel effect lists");
  // Pre-order, so a node's parent has its latent value before the node; a node on a
  // zero-length branch shares its parent's value (the root's is 0 and no latent value).
  std::vector<std::size_t> path;
  std::vector<std::size_t> tipValue;
  for (const auto& step : preorder(phylogeny)) {
    const std::size_t d = step.depth();
    path.resize(d + 1);
    if (d == 0) {
      path[0] = kRootValue;
    } else if (step.node().branchLength != 0.0) {
      if (!(step.node().branchLength > 0.0)) {
        throw InputError("section D: a branch of the tree has a negative or undefined length");
      }
      path[d] = treeValues_++;
      edges_.push_back({path[d], path[d - 1], step.node().branchLength});
      logLengths_ += std::log(step.node().branchLength);
    } else {
      path[d] = path[d - 1];
    }
    if (!step.node().isInternal) {
      tipValue.push_back(path[d]);
    }
  }
  speciesCount_ = tipValue.size();
  const std::vector<double> depth = rootDistances(phylogeny);
  requireUsableTips(phylogeny, depth, tipValue, effects.species);
  node_.resize(k);
  load_.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    node_[i] = tipValue[effects.species[i]];
    load_[i] = 1.0 / std::sqrt(depth[effects.species[i]]);
  }
  std::vector<bool> inBlock(k, false);
  for (const SamplingBlock& block : effects.sampling.blocks) {
    units_.push_back(block.rows);
    unitCovariance_.push_back(block.covariance);
    for (std::size_t i : block.rows) {
      inBlock[i] = true;
    }
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (!inBlock[i]) {
      units_.push_back({i});
      unitCovariance_.push_back({effects.variances[i]});
    }
  }
}

MultilevelSparseCovariance::~MultilevelSparseCovariance() = default;

std::vector<MultilevelSparseCovariance::Loading> MultilevelSparseCovariance::loadings(
    const Pattern& pattern, const std::array<double, 3>& scale) const {
  const std::size_t k = species_.size();
  std::vector<Loading> z(3 * k, Loading{-1, 0.0});
  for (std::size_t i = 0; i < k; ++i) {
    Loading* row = &z[3 * i];
    if ((pattern.present & 1u) != 0) {
      *row++ = {pattern.position[pattern.treeOffset + node_[i]], scale[0] * load_[i]};
    }
    if ((pattern.present & 2u) != 0) {
      *row++ = {pattern.position[pattern.speciesOffset + species_[i]], scale[1]};
    }
    if ((pattern.present & 4u) != 0 && study_[i] != kNoStudy) {
      *row = {pattern.position[pattern.studyOffset + study_[i]], scale[2]};
    }
  }
  return z;
}

std::vector<MultilevelSparseCovariance::Entry> MultilevelSparseCovariance::systemEntries(
    const Pattern& pattern, const std::vector<Loading>& z,
    const std::vector<std::vector<double>>* inverse) const {
  std::vector<Entry> t;
  if ((pattern.present & 1u) != 0) {
    for (const Edge& e : edges_) {
      const double w = inverse == nullptr ? 1.0 : 1.0 / e.length;
      const int c = pattern.position[pattern.treeOffset + e.child];
      t.push_back({c, c, w});
      if (e.parent != kRootValue) {
        const int p = pattern.position[pattern.treeOffset + e.parent];
        t.push_back({p, p, w});
        t.push_back({std::max(c, p), std::min(c, p), -w});
      }
    }
  }
  for (std::size_t j = pattern.speciesOffset; j < pattern.size; ++j) {
    t.push_back({pattern.position[j], pattern.position[j], 1.0});
  }
  // The full Z̃_u′R_u⁻¹Z̃_u is symmetric, so its entries at or below the diagonal are the
  // lower triangle.
  for (std::size_t u = 0; u < units_.size(); ++u) {
    const std::vector<std::size_t>& rows = units_[u];
    const std::size_t b = rows.size();
    for (std::size_t x = 0; x < b; ++x) {
      const Loading* lx = &z[3 * rows[x]];
      for (std::size_t y = 0; y < b; ++y) {
        const double r = inverse == nullptr ? 1.0 : (*inverse)[u][x * b + y];
        const Loading* ly = &z[3 * rows[y]];
        for (int a = 0; a < 3 && lx[a].column >= 0; ++a) {
          for (int c = 0; c < 3 && ly[c].column >= 0; ++c) {
            if (lx[a].column >= ly[c].column) {
              t.push_back({lx[a].column, ly[c].column, r * lx[a].value * ly[c].value});
            }
          }
        }
      }
    }
  }
  return t;
}

const MultilevelSparseCovariance::Pattern& MultilevelSparseCovariance::patternFor(
    unsigned present) const {
  const std::lock_guard<std::mutex> hold(patternsLock_);
  std::unique_ptr<Pattern>& slot = patterns_[present];
  if (slot != nullptr) {
    return *slot;
  }
  auto pattern = std::make_unique<Pattern>();
  pattern->present = present;
  std::size_t n = 0;
  pattern->treeOffset = n;
  n += (present & 1u) != 0 ? treeValues_ : 0;
  pattern->speciesOffset = n;
  n += (present & 2u) != 0 ? speciesCount_ : 0;
  pattern->studyOffset = n;
  n += (present & 4u) != 0 ? studyCount_ : 0;
  pattern->size = n;
  pattern->position.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    pattern->position[j] = static_cast<int>(j);
  }
  const int side = static_cast<int>(n);
  SparseMatrix lower(side, side);
  {
    const std::vector<Entry> entries =
        systemEntries(*pattern, loadings(*pattern, {1, 1, 1}), nullptr);
    lower.setFromTriplets(entries.begin(), entries.end());
  }
  // AMD reads the whole symmetric pattern; it returns P⁻¹, and latent column j goes to P(j).
  const SparseMatrix full = SparseMatrix(lower.selfadjointView<Eigen::Lower>());
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> inverse;
  Eigen::AMDOrdering<int>()(full, inverse);
  const Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> order = inverse.inverse();
  for (std::size_t j = 0; j < n; ++j) {
    pattern->position[j] = order.indices()[static_cast<Eigen::Index>(j)];
  }
  {
    const std::vector<Entry> entries =
        systemEntries(*pattern, loadings(*pattern, {1, 1, 1}), nullptr);
    lower.setFromTriplets(entries.begin(), entries.end());
  }
  const CountedLdlt counted(lower);
  pattern->operations = counted.operations();
  pattern->nonzeros = counted.nonzeros();
  slot = std::move(pattern);
  return *slot;
}

double MultilevelSparseCovariance::factorOperations() const {
  return patternFor(kAllPresent).operations;
}

std::size_t MultilevelSparseCovariance::systemSize() const { return patternFor(kAllPresent).size; }

std::size_t MultilevelSparseCovariance::factorNonzeros() const {
  return patternFor(kAllPresent).nonzeros;
}

class MultilevelSparseCovariance::Factor final : public FactoredCovariance {
 public:
  Factor(const MultilevelSparseCovariance& family, const std::vector<double>& sigma2)
      : family_(family) {
    unsigned present = 0;
    std::array<double, 3> scale{};
    for (std::size_t l = 0; l < 3; ++l) {
      if (sigma2[l] > 0.0) {
        present |= 1u << l;
        scale[l] = std::sqrt(sigma2[l]);
      }
    }
    pattern_ = &family_.patternFor(present);
    const std::vector<std::vector<std::size_t>>& units = family_.units_;
    inverse_.resize(units.size());
    for (std::size_t u = 0; u < units.size(); ++u) {
      const std::size_t b = units[u].size();
      std::vector<double> r = family_.unitCovariance_[u];
      for (std::size_t x = 0; x < b; ++x) {
        r[x * b + x] += sigma2[kObservationLevel];
      }
      if (b == 1) {
        if (!(r[0] > 0.0) || !std::isfinite(r[0])) {
          throw NumericalError(
              "section D: a sampling variance with σ²_observation is not positive");
        }
        logDet_ += std::log(r[0]);
        inverse_[u] = {1.0 / r[0]};
        continue;
      }
      const SpdFactor f(std::move(r), b, "a block of the sampling covariance");
      logDet_ += f.logDeterminant();
      inverse_[u] = f.inverse();
    }
    z_ = family_.loadings(*pattern_, scale);
    if (pattern_->size == 0) {
      return;
    }
    const int side = static_cast<int>(pattern_->size);
    SparseMatrix c(side, side);
    const std::vector<Entry> entries = family_.systemEntries(*pattern_, z_, &inverse_);
    c.setFromTriplets(entries.begin(), entries.end());
    ldlt_.compute(c);
    if (ldlt_.info() != Eigen::Success) {
      throw NumericalError("section D: the sparse system of the levels is not positive definite");
    }
    const Eigen::VectorXd& d = ldlt_.vectorD();
    for (Eigen::Index j = 0; j < d.size(); ++j) {
      if (!(d[j] > 0.0) || !std::isfinite(d[j])) {
        throw NumericalError("section D: the sparse system of the levels is not positive definite");
      }
      logDet_ += std::log(d[j]);
    }
    if ((present & 1u) != 0) {
      logDet_ += family_.logLengths_;
    }
  }

  std::size_t size() const override { return family_.size(); }
  double logDeterminant() const override { return logDet_; }

  // z′V⁻¹z = r′R⁻¹r + x′G̃⁻¹x with x = C⁻¹Z̃′R⁻¹z the latent values' estimate and r = z − Z̃x
  // (V⁻¹z = R⁻¹r): sums of positive terms, where z′R⁻¹z − (Z̃′R⁻¹z)′x would lose most of its
  // digits whenever the levels explain most of z.
  std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const override {
    const std::size_t k = family_.size();
    assert(z.size() == k * p && "k rows per column");
    const bool latent = pattern_->size > 0 && p > 0;
    const Eigen::MatrixXd x =
        latent ? ldlt_.solve(latentProducts(unitSolve(z, p), p)) : Eigen::MatrixXd();
    const std::vector<double> r = latent ? residual(z, x, p) : z;
    const std::vector<double> w = unitSolve(r, p);
    std::vector<double> out(p * p, 0.0);
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t c = 0; c <= a; ++c) {
        double dot = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
          dot += r[a * k + i] * w[c * k + i];
        }
        out[a * p + c] = dot + (latent ? priorForm(x, a, c) : 0.0);
        out[c * p + a] = out[a * p + c];
      }
    }
    return out;
  }

  // V⁻¹z = R⁻¹(z − Z̃x) with x = C⁻¹Z̃′R⁻¹z.
  std::vector<double> solve(const std::vector<double>& z, std::size_t p) const override {
    assert(z.size() == family_.size() * p && "k rows per column");
    if (pattern_->size == 0 || p == 0) {
      return unitSolve(z, p);
    }
    const Eigen::MatrixXd x = ldlt_.solve(latentProducts(unitSolve(z, p), p));
    return unitSolve(residual(z, x, p), p);
  }

 private:
  // R⁻¹z, unit by unit.
  std::vector<double> unitSolve(const std::vector<double>& z, std::size_t p) const {
    const std::size_t k = family_.size();
    std::vector<double> w(k * p);
    const std::vector<std::vector<std::size_t>>& units = family_.units_;
    for (std::size_t u = 0; u < units.size(); ++u) {
      const std::vector<std::size_t>& rows = units[u];
      const std::size_t b = rows.size();
      const std::vector<double>& inverse = inverse_[u];
      for (std::size_t c = 0; c < p; ++c) {
        for (std::size_t x = 0; x < b; ++x) {
          double sum = 0.0;
          for (std::size_t y = 0; y < b; ++y) {
            sum += inverse[x * b + y] * z[c * k + rows[y]];
          }
          w[c * k + rows[x]] = sum;
        }
      }
    }
    return w;
  }

  // z − Z̃x.
  std::vector<double> residual(const std::vector<double>& z, const Eigen::MatrixXd& x,
                               std::size_t p) const {
    const std::size_t k = family_.size();
    std::vector<double> r(k * p);
    for (std::size_t c = 0; c < p; ++c) {
      for (std::size_t i = 0; i < k; ++i) {
        const Loading* row = &z_[3 * i];
        double sum = 0.0;
        for (int a = 0; a < 3 && row[a].column >= 0; ++a) {
          sum += row[a].value * x(row[a].column, static_cast<Eigen::Index>(c));
        }
        r[c * k + i] = z[c * k + i] - sum;
      }
    }
    return r;
  }

  // x_a′G̃⁻¹x_c: over the tree's edges the increments' products over their lengths, and the
  // species' and studies' values, whose variance is 1.
  double priorForm(const Eigen::MatrixXd& x, std::size_t a, std::size_t c) const {
    const Pattern& pattern = *pattern_;
    const Eigen::Index ia = static_cast<Eigen::Index>(a);
    const Eigen::Index ic = static_cast<Eigen::Index>(c);
    double sum = 0.0;
    if ((pattern.present & 1u) != 0) {
      for (const Edge& e : family_.edges_) {
        const int child = pattern.position[pattern.treeOffset + e.child];
        double da = x(child, ia);
        double dc = x(child, ic);
        if (e.parent != kRootValue) {
          const int parent = pattern.position[pattern.treeOffset + e.parent];
          da -= x(parent, ia);
          dc -= x(parent, ic);
        }
        sum += da * dc / e.length;
      }
    }
    for (std::size_t j = pattern.speciesOffset; j < pattern.size; ++j) {
      sum += x(pattern.position[j], ia) * x(pattern.position[j], ic);
    }
    return sum;
  }

  // Z̃′w, C's side × p.
  Eigen::MatrixXd latentProducts(const std::vector<double>& w, std::size_t p) const {
    const std::size_t k = family_.size();
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(pattern_->size),
                                              static_cast<Eigen::Index>(p));
    for (std::size_t c = 0; c < p; ++c) {
      for (std::size_t i = 0; i < k; ++i) {
        const Loading* row = &z_[3 * i];
        for (int a = 0; a < 3 && row[a].column >= 0; ++a) {
          b(row[a].column, static_cast<Eigen::Index>(c)) += row[a].value * w[c * k + i];
        }
      }
    }
    return b;
  }

  const MultilevelSparseCovariance& family_;
  const Pattern* pattern_ = nullptr;
  std::vector<std::vector<double>> inverse_;  // per unit, R_u⁻¹ row-major
  std::vector<Loading> z_;
  SparseLdlt ldlt_;
  double logDet_ = 0.0;
};

std::unique_ptr<FactoredCovariance> MultilevelSparseCovariance::factor(
    const std::vector<double>& sigma2) const {
  assert(sigma2.size() == kMultilevelLevels && "one variance per level");
  return std::make_unique<Factor>(*this, sigma2);
}

double treeFactorCost(const MultilevelTreeCovariance& tree) {
  const double q = static_cast<double>(tree.groupColumns());
  return q * q * q / 3.0 + kPassNodeCost * static_cast<double>(tree.nodeCount());
}

bool sparseSystemMayPay(const EffectStructure& effects, double otherCost) {
  // Building the system to count it takes about 3 KB an effect: past 300 MB it is built only
  // where it could win by a wide margin.
  const double k = static_cast<double>(effects.species.size());
  const double least = kSparseEffectCost * k;
  return least < otherCost && (3000.0 * k < 3e8 || 4.0 * least < otherCost);
}

std::unique_ptr<MultilevelSparseCovariance> cheaperSparseSystem(const PhyloTree& phylogeny,
                                                                const EffectStructure& effects,
                                                                double otherCost) {
  const double least = kSparseEffectCost * static_cast<double>(effects.species.size());
  if (!sparseSystemMayPay(effects, otherCost)) {
    return nullptr;
  }
  auto sparse = std::make_unique<MultilevelSparseCovariance>(phylogeny, effects);
  if (!(least + kSparseOperationCost * sparse->factorOperations() < otherCost)) {
    return nullptr;
  }
  return sparse;
}

}  // namespace sylvara
