#pragma once

#include <vector>

#include "meta/group_design.h"

namespace sylvara {

/// τ² by the method of moments from the within-groups heterogeneity under the diagonal
/// V = diag(v): (Q_W − (k − m)) / S with S = Σw − Σ_g Σ_{i∈g}w²/Σ_{i∈g}w, w = 1/v; 0 when
/// k − m > Q_W, and 0 when S = 0 (every group a single study). O(k). Throws NumericalError
/// when a variance is not positive and finite.
double momentTau2(const std::vector<double>& y, const std::vector<double>& v,
                  const GroupDesign& design);

}  // namespace sylvara
