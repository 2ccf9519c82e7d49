#pragma once

#include <cstddef>
#include <vector>

namespace sylvara {

/// The small-sample form of a cluster-robust covariance.
enum class RobustType {
  kCR1,  // the sandwich times c/(c − p), t on c − p
  kCR2,  // bias-reduced linearisation (Bell & McCaffrey 2002), Satterthwaite t, HTZ Wald
};

/// A fitted generalised least-squares model as the sandwich sees it: β̂ = (X′WX)⁻¹X′Wy with the
/// model's own weights W = M⁻¹.
struct SandwichModel {
  std::size_t rows = 0;                            // k
  std::size_t columns = 0;                         // p
  std::vector<double> x;                           // k × p, column-major
  std::vector<double> weightedX;                   // M⁻¹X, k × p, column-major
  std::vector<double> residuals;                   // y − Xβ̂
  std::vector<double> bread;                       // (X′M⁻¹X)⁻¹, p × p row-major
  std::vector<std::vector<std::size_t>> clusters;  // the rows of each cluster, every row in one
};

/// A Wald test of q linear constraints Cβ = 0 with a robust covariance, as an F test.
struct RobustWald {
  double wald = 0.0;  // (Cβ̂)′(C·V_R·C′)⁻¹(Cβ̂)
  double f = 0.0;     // wald/q (CR1), or scaled by (η − q + 1)/η (HTZ)
  double df1 = 0.0;   // q
  double df2 = 0.0;   // c − p (CR1), or η − q + 1 (HTZ)
  double p = 1.0;
};

/// The cluster-robust covariance V_R of β̂ = Σ_c u_c u_c′ with u_c = (X′WX)⁻¹X_c′(WAe)_c, A the
/// identity (CR1, with the factor c/(c − p)) or the CR2 adjustment A_c = D_c′B_c^{+1/2}D_c,
/// Φ_c = D_c′D_c the working model's block, B_c = D_c(Φ_c − X_c(X′WX)⁻¹X_c′)D_c′ (Pustejovsky &
/// Tipton 2018), and the degrees of freedom and Wald tests that go with each form.
class ClusterRobust {
 public:
  /// CR1: c/(c − p)·Σ_c u_c u_c′, every test on c − p degrees of freedom. Needs c > p clusters.
  static ClusterRobust cr1(const SandwichModel& model);

  /// CR2 with the working covariance blocks Φ_c = M_cc (b_c × b_c row-major, in the order of
  /// the cluster's rows): valid when W = M⁻¹ is block-diagonal over the clusters, which the
  /// caller ensures. Throws NumericalError when a block is not positive definite. Needs c > p.
  static ClusterRobust cr2(const SandwichModel& model, std::vector<std::vector<double>> blocks);

  RobustType type() const { return type_; }
  std::size_t clusters() const { return model_.clusters.size(); }

  /// V_R, p × p row-major.
  const std::vector<double>& covariance() const { return covariance_; }

  /// The t test's degrees of freedom of coefficient j: c − p, or Satterthwaite's for CR2.
  double degreesOfFreedom(std::size_t j) const;

  /// The t test's degrees of freedom of the contrast c′β (p entries): c − p, or Satterthwaite's.
  double contrastDegreesOfFreedom(const std::vector<double>& contrast) const;

  /// The Wald test of Cβ = 0 for the q × p row-major `contrast` of full row rank: an F test on
  /// q and c − p (CR1), or the HTZ test of Tipton & Pustejovsky (2015) (CR2). Throws
  /// NumericalError when C·V_R·C′ is singular.
  RobustWald wald(const std::vector<double>& beta, const std::vector<double>& contrast,
                  std::size_t q) const;

 private:
  ClusterRobust(RobustType type, const SandwichModel& model) : type_(type), model_(model) {}
  // η of the Hotelling T² approximation to C·V_R·C′ for `contrast` (q × p).
  double hotellingDf(const std::vector<double>& contrast, std::size_t q) const;

  RobustType type_;
  SandwichModel model_;
  std::vector<double> covariance_;
  // CR2: per cluster, F_c = A_c(WX)_c(X′WX)⁻¹ (b_c × p, row-major) and the block Φ_c.
  std::vector<std::vector<double>> adjusted_;
  std::vector<std::vector<double>> blocks_;
};

}  // namespace sylvara
