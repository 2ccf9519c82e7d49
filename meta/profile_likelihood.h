#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "meta/variance_fit.h"

namespace sylvara {

/// A 95% profile-likelihood interval {σ²ₗ : 2(ℓ̂ − ℓ_p(σ²ₗ)) ≤ χ²₁,₀.₉₅} of one variance, where
/// ℓ_p(σ²ₗ) is ℓ maximised over the other free variances with σ²ₗ held.
struct ProfileInterval {
  double lower = 0.0;  // 0 when the profile stays within the cut down to σ²ₗ = 0
  double upper = 0.0;  // +∞ when it stays within the cut up to kVarianceCeiling·scale
  bool available = false;
  std::string failure;  // why a profile point could not be maximised, when not available
  int evaluations = 0;
};

/// The interval of level `level` about the maximum `best` (with its `free` levels and `scale`
/// as passed to maximiseLikelihood). Each end is the root of the signed root deviance
/// h = ±√(2(ℓ̂ − ℓ_p)) at ±√χ²₁,₀.₉₅, on ln σ² (on √σ² above a boundary estimate): from the
/// Wald interval's end (by the average information of `best`, where it has one), bracketed,
/// then by Newton's steps on the profile's own derivative dℓ_p/dσ²ₗ = ∂ℓ/∂σ²ₗ at each profile
/// point (TOMS 748 where a point has no derivatives). Each profile point is re-maximised from
/// the nearest one before it. `atZero`, when given, is the maximum with σ²ₗ held at 0, which
/// tells whether the interval reaches 0. A failed re-maximisation makes the interval unavailable
/// rather than wrong.
ProfileInterval profileInterval(const LikelihoodSurface& surface, const VarianceFit& best,
                                const std::vector<bool>& free, std::size_t level, double scale,
                                const VarianceFit* atZero = nullptr);

/// The likelihood-ratio test of σ²ₗ = 0 against σ²ₗ ≥ 0.
struct BoundaryTest {
  double statistic = 0.0;  // 2(ℓ̂ − ℓ̂₀), never negative
  double p = 1.0;          // from the 50:50 mixture of χ²₀ and χ²₁
  VarianceFit restricted;  // the maximum with σ²ₗ = 0
};

/// Refits with σ²ₗ held at 0 (warm-started from `best`) and tests. The restricted fit's
/// `converged` says whether the test stands.
BoundaryTest boundaryTest(const LikelihoodSurface& surface, const VarianceFit& best,
                          const std::vector<bool>& free, std::size_t level, double scale);

}  // namespace sylvara
