#include "meta/analysis_result.h"

#include <cmath>

#include "stats/constants.h"

namespace sylvara {

double PooledRow::lower() const { return estimate.mean - kZ95 * std::sqrt(estimate.variance); }

double PooledRow::upper() const { return estimate.mean + kZ95 * std::sqrt(estimate.variance); }

}  // namespace sylvara
