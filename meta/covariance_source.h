#pragma once

#include <newmat/newmat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "meta/gls_moments.h"
#include "meta/group_design.h"

namespace sylvara {

/// Where an analysis gets its covariance from. Each call factors its matrix once; the analysis
/// asks for every (matrix, τ²) pair at most once. Failures are NumericalError notices naming
/// the matrix ("<section>, all studies" or "<section>, group <label>") and the study at fault.
class CovarianceSource {
 public:
  virtual ~CovarianceSource() = default;

  /// Moments of all studies under V + τ²I with the group indicator design of `design`.
  virtual GlsMoments wholeSample(const std::vector<double>& y, const GroupDesign& design,
                                 double tau2) = 0;

  /// Moments of the studies of group j (in member order) under V_j + τ²I, intercept only.
  virtual GlsMoments group(const std::vector<double>& y, const GroupDesign& design, std::size_t j,
                           double tau2) = 0;
};

/// Independent studies: V = diag(v). O(k) time and memory, no k × k matrix.
class DiagonalCovariance final : public CovarianceSource {
 public:
  /// `names` (empty, or one per study) and `section` (e.g. "section A") word the errors.
  DiagonalCovariance(std::vector<double> variances, std::vector<std::string> names,
                     std::string section);

  GlsMoments wholeSample(const std::vector<double>& y, const GroupDesign& design,
                         double tau2) override;
  GlsMoments group(const std::vector<double>& y, const GroupDesign& design, std::size_t j,
                   double tau2) override;

 private:
  std::vector<double> variances_;
  std::vector<std::string> names_;
  std::string section_;
};

/// A dense symmetric positive-definite covariance for all studies and one for each group (for
/// section B, the covariances of the pruned trees, which are not blocks of the whole one).
/// Matrices are row-major; only their lower triangles are read. Memory: the matrices themselves
/// plus O(k·m).
class DenseCovariance final : public CovarianceSource {
 public:
  /// `whole` is k × k in study order; `groups[j]` is n_j × n_j in the member order of group j.
  DenseCovariance(std::vector<double> whole, std::vector<std::vector<double>> groups,
                  std::vector<std::string> names, std::string section);
  /// The same from matrix-library matrices (copied).
  DenseCovariance(const NEWMAT::Matrix& whole, const std::vector<NEWMAT::Matrix>& groups,
                  std::vector<std::string> names, std::string section);

  GlsMoments wholeSample(const std::vector<double>& y, const GroupDesign& design,
                         double tau2) override;
  GlsMoments group(const std::vector<double>& y, const GroupDesign& design, std::size_t j,
                   double tau2) override;

  /// A symmetric matrix kept with its Cholesky factor: the factor overwrites the lower
  /// triangle while the strict upper triangle and a saved diagonal keep the matrix, so that
  /// V + τ²I can be factored later without a second k × k buffer.
  class Factor {
   public:
    /// Takes a row-major n × n matrix.
    explicit Factor(std::vector<double> matrix);
    /// Factors V + τ²I. An error names `matrixName` and the study at the failed pivot: row r
    /// is study rows[r] (r itself when `rows` is null), named by `names` when it has one.
    void factor(double tau2, const std::string& matrixName, const std::vector<std::string>& names,
                const std::vector<std::size_t>* rows = nullptr);
    const double* lower() const { return a_.data(); }
    std::size_t size() const { return n_; }
    double lnDet() const { return lnDet_; }
    /// The matrix's own diagonal (τ² not added), once factor() has been called.
    const std::vector<double>& diagonal() const { return diagonal_; }

   private:
    std::vector<double> a_;
    std::size_t n_;
    std::vector<double> diagonal_;
    bool kept_ = false;
    double lnDet_ = 0.0;
  };

 private:
  GlsMoments moments(Factor& factor, const std::vector<double>& y, double tau2,
                     const std::string& matrixName, const std::vector<std::size_t>* rows,
                     const std::vector<double>& columns, std::size_t p,
                     const std::vector<std::size_t>& first);

  Factor whole_;
  std::vector<Factor> groups_;
  std::vector<std::string> names_;
  std::string section_;
};

/// "study <row + 1>", followed by " (<name>)" when `names` has one for the row: how every
/// notice of the engine words a study, whichever route computed the covariance.
std::string studyText(std::size_t row, const std::vector<std::string>& names);

/// A real number as the covariance notices quote it (10 significant digits).
std::string realText(double value);

/// μ̂ = Σw·y/Σw with w = 1/(v + τ²) over `rows` (all studies when null), summed about the
/// first row's effect: the shift about which Q keeps its digits when the covariance is diagonal,
/// and a close one for any covariance with that diagonal. 0 for no rows.
double weightedMean(const std::vector<double>& y, const std::vector<double>& variances, double tau2,
                    const std::vector<std::size_t>* rows = nullptr);

/// Throws the NumericalError for cross-products beyond the double range: it names the matrix
/// and the study with the largest term w·(y − median)². `y` and `variances` (τ² included) are in
/// row order; row r is study rows[r] (r when `rows` is null).
[[noreturn]] void throwBeyondDoubleRange(const std::string& matrixName,
                                         const std::vector<double>& y,
                                         const std::vector<double>& variances,
                                         const std::vector<std::size_t>* rows,
                                         const std::vector<std::string>& names);

/// The principal submatrices of a row-major k × k matrix for the groups of `design`: what a
/// dense covariance whose group matrices are blocks of the whole one takes as `groups`.
std::vector<std::vector<double>> groupBlocks(const std::vector<double>& whole,
                                             const GroupDesign& design);

}  // namespace sylvara
