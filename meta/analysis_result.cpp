#include "meta/analysis_result.h"

#include <cmath>

namespace sylvara {

// The interval has always used the rounded normal quantile 1.96.
double PooledRow::lower() const { return estimate.mean - 1.96 * std::sqrt(estimate.variance); }

double PooledRow::upper() const { return estimate.mean + 1.96 * std::sqrt(estimate.variance); }

}  // namespace sylvara
