#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "meta/likelihood.h"
#include "meta/moderators.h"
#include "meta/variance_fit.h"
#include "multilevel/evolution_summary.h"
#include "multilevel/location_scale.h"
#include "multilevel/multilevel_covariance.h"
#include "multilevel/multilevel_robust.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// Section D's data: k effects on the tips of a phylogeny, each with its study and group.
struct MultilevelData {
  std::vector<double> effects;     // yᵢ
  EffectStructure structure;       // species, study (kNoStudy for none), vᵢ
  std::vector<std::size_t> group;  // per effect, 0 ≤ group < groupLabels.size()
  std::vector<std::string> groupLabels;
  // When set, the fixed effects are these moderators beside an intercept instead of the
  // group means (a group code the caller wants kept is one of its categorical columns).
  std::optional<ModeratorDesign> moderators;
  // When set, the observation level's variance is exp(zᵢ′γ) over this design [1 | Z] instead
  // of one σ² (the location-scale model).
  std::optional<ModeratorDesign> scale;
  std::vector<std::size_t> records;  // per effect, its record's index in the caller's table
  // The clusters of the robust inference: per effect, 0 ≤ cluster < clusterNames.size(); empty
  // without it (a refit of part of the data leaves it empty).
  std::vector<std::size_t> cluster;
  std::vector<std::string> clusterNames;
  std::string clusterColumn;  // the column that names them, for the report
};

/// How section D tests its coefficients: Wald z on the normal, or t on the degrees of freedom
/// of a DegreesRule (with Q_M as an F test).
enum class CoefficientTest { kZ, kT };

/// The t tests' degrees of freedom: k − p for every coefficient, or per coefficient l − p with
/// l the fewest clusters of a fitted level within each of whose clusters the coefficient's
/// design column is constant (k − p when there is none).
enum class DegreesRule { kResidual, kContain };

/// How section D is fitted.
struct MultilevelOptions {
  Estimation method = Estimation::kReml;
  bool dense = false;         // the k × k route even where the tree's is open
  int threads = 0;            // bound on the BLAS threads (--threads); 0: every core
  bool intervals = true;      // profile-likelihood intervals of the variances
  bool phylogenyTest = true;  // the likelihood-ratio test of σ²_phylogeny (a second fit)
  std::vector<double> start;  // the variances to start from (every level); empty: from the data
  FitControl control;         // how closely the fit's maximisation is carried out
  CoefficientTest test = CoefficientTest::kZ;
  DegreesRule dfs = DegreesRule::kResidual;  // with test kT
  std::vector<bool> levels;  // per level, fitted or not (--levels); empty: fittedLevels's choice
  std::optional<RobustType> robust;  // the cluster-robust form asked for (--robust), if any
  double memoryLimit = 0.0;    // bound on one structure's bytes (--memory-limit); 0: available
  EvolutionRequest evolution;  // the phylogeny level's model; fitEvolution fits one but BM
};

/// One variance component of the fit.
struct VarianceComponent {
  MultilevelLevel level = kPhylogenyLevel;
  std::string name;               // "phylogeny", "species", "study", "observation"
  double sigma2 = 0.0;            // exactly 0 at the boundary
  std::optional<double> ciLower;  // 95% profile interval; empty when not computed or failed
  std::optional<double> ciUpper;  // +∞ when the profile never leaves the interval
  std::size_t levels = 0;         // species, studies or effects at this level
  double i2 = 0.0;                // σ²ₗ/(Σσ² + s̃²)
};

/// One fixed-effect coefficient: the overall mean, one group's mean, or a moderator's.
struct MultilevelCoefficient {
  std::string name;   // "overall mean", "group <label>", or a moderator design's name
  std::string group;  // the group's label or the moderator's name; empty for the overall mean
  std::size_t effects = 0;
  double estimate = 0.0;
  double se = 0.0;
  double lower = 0.0;  // estimate ∓ Φ⁻¹(0.975)·se, or ∓ t⁻¹(0.975; df)·se
  double upper = 0.0;
  double z = 0.0;  // estimate/se, referred to the normal or to t on df
  double p = 1.0;
  int df = 0;  // the t test's degrees of freedom; 0 with the z test
  std::optional<RobustCoefficient> robust = std::nullopt;  // with robust inference
};

/// The Wald test that one categorical moderator's coefficients are all 0.
struct ModeratorTest {
  std::string name;  // the column
  double qm = 0.0;
  int df = 0;
  double p = 1.0;                          // of χ²(df), or with the t test of F on df and df2
  std::optional<double> f = std::nullopt;  // qm/df with the t test
  int df2 = 0;                             // the F test's denominator df; 0 with the z test
};

/// A notice about the model as fitted: the ERROR and ACTION parts of the program's notice form.
struct MultilevelNotice {
  std::string error;
  std::string action;
};

/// Every figure of section D.
struct MultilevelResult {
  Estimation method = Estimation::kReml;
  int iterations = 0;                        // likelihood evaluations of the fit
  FitMethod fitMethod = FitMethod::kSearch;  // what found the fit's maximum
  int fitSteps = 0;                          // average-information steps of the fit
  int intervalEvaluations = 0;               // likelihood evaluations of the profile intervals
  std::size_t effects = 0;
  std::size_t species = 0;
  std::size_t studies = 0;  // studies in the data (0 without a study column)
  double logLik = 0.0;
  double deviance = 0.0;  // −2ℓ
  double aic = 0.0;
  double bic = 0.0;
  double aicc = 0.0;
  std::vector<VarianceComponent> components;  // the fitted levels, in level order
  double typicalVariance = 0.0;               // s̃² = (k − 1)Σw/((Σw)² − Σw²), w = 1/v
  double i2Total = 0.0;
  // σ²_phylogeny/(σ²_phylogeny + σ²_species); empty when the sum is 0 or the two levels
  // cannot be told apart (a tree whose internal branches all have length 0)
  std::optional<double> h2Phylogeny;
  // 2(ℓ̂ − ℓ̂ with σ²_phylogeny = 0) and its p from the 50:50 mixture of χ²₀ and χ²₁; empty
  // when the test is not asked for or the phylogeny level is not fitted
  std::optional<double> lrtPhylogeny;
  std::optional<double> lrtPhylogenyP;
  std::vector<MultilevelCoefficient> coefficients;
  CoefficientTest test = CoefficientTest::kZ;
  DegreesRule dfs = DegreesRule::kResidual;  // meaningful with test kT
  std::optional<double> predictionLower;  // μ̂ ∓ Φ⁻¹(0.975)·√(SE² + Σσ²), overall mean only;
                                          // t⁻¹(0.975; its df) in place of Φ⁻¹ with the t test
  std::optional<double> predictionUpper;
  double qe = 0.0;  // residual Q with weights 1/vᵢ on k − p df
  int qeDf = 0;
  std::optional<double> qeP;
  std::optional<double> qm;  // Wald test of equal group means on m − 1 df
  int qmDf = 0;
  std::optional<double> qmP;  // of χ²(qmDf), or with the t test of F on qmDf and qmDf2
  std::optional<double> qmF;  // qm/qmDf with the t test
  int qmDf2 = 0;              // the F test's denominator df: the least df of the coefficients
                              // tested; 0 with the z test
  bool moderated = false;     // the fixed effects are moderators (qm tests them all)
  std::vector<ModeratorTest> moderatorTests;  // one per categorical moderator
  std::optional<double> r2Marginal;           // σ²_fixed/(σ²_fixed + Σσ²), with moderators
  std::vector<double> sigma2;                 // every level's variance (0 where not fitted)
  std::vector<double> betaCovariance;         // Cov(β̂) of the coefficients, p × p row-major
  bool dense = false;                         // the k × k route was taken
  bool sparse = false;                        // the sparse system was taken
  std::size_t spanningStudies = 0;  // studies that span species (the tree's and sparse routes)
  std::size_t spanningBlocks = 0;   // blocks of V that span species or studies (the same)
  std::optional<SamplingSummary> sampling;     // the fit's sampling covariance V (always set)
  std::optional<MultilevelRobust> robust;      // when asked for and given
  std::optional<LocationScale> scale;          // with the data's scale design
  std::vector<std::string> notices;            // non-fatal: intervals that could not be computed
  std::vector<MultilevelNotice> modelNotices;  // levels left out, levels that cannot be told
                                               // apart, variances on few residual df
  std::optional<EvolutionSummary> evolution;   // with a model of evolution other than BM
};

/// The size of an evaluation, k·(m + 1)² for k effects and m coefficients, from which a fit
/// takes average-information steps: 5 000 effects with one coefficient.
inline constexpr double kStepsFrom = 20000.0;

/// s̃² = (k − 1)Σw/((Σw)² − Σw²), w = 1/vᵢ: the typical sampling variance of Nakagawa & Santos
/// (2012), summed in the order of `v`.
double typicalSamplingVariance(const std::vector<double>& v);

/// The name of a level as the report and the JSON write it.
const char* levelName(MultilevelLevel level);

/// Which levels the data can tell apart: phylogeny always; species when the effects are on
/// two species or more; observation when some species has more than one effect; study when
/// the data name two studies or more, some study has more than one effect and the studies
/// are not the species themselves.
std::vector<bool> fittedLevels(const MultilevelData& data);

/// The levels a fit of `data` with `options` takes: options.levels when given, else
/// fittedLevels. Throws InputError naming a level asked for that the data cannot carry (species
/// on one species, study without two studies or more).
std::vector<bool> levelsToFit(const MultilevelData& data, const MultilevelOptions& options);

/// Fits section D's model by REML or ML over the log variances of the fitted levels: the
/// extended tree (and Woodbury's identity for studies spanning species), or the dense matrix
/// when asked or when it is cheaper, on the BLAS threads computePlan gives. Every tip of
/// `phylogeny` must carry an effect; its branch lengths are used as stored. Throws NumericalError
/// naming section D when the fit does not converge, InputError for tips at root distance 0
/// and for a model with no more effects than fixed-effect coefficients (no residual degrees of
/// freedom for its variances), as levelsToFit does, and for a coefficient that --dfs contain
/// leaves without degrees of freedom. With data.scale, the observation level's variance is
/// exp(zᵢ′γ), fitted by fitLocationScale on the tree or dense route; InputError when the
/// observation level is not fitted or the scale design leaves no residual degrees of freedom.
MultilevelResult multilevelMetaAnalysis(const PhyloTree& phylogeny, const MultilevelData& data,
                                        const MultilevelOptions& options);

}  // namespace sylvara
