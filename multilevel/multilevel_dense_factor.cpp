#include "multilevel/multilevel_dense_factor.h"

#include <cassert>
#include <utility>

namespace sylvara {

namespace {

constexpr std::size_t kLevels = 4;

}  // namespace

MultilevelDenseFactor::MultilevelDenseFactor(std::vector<double> matrix,
                                             const std::vector<std::size_t>& species,
                                             const std::vector<std::size_t>& study,
                                             std::size_t noStudy,
                                             const std::vector<double>& correlation,
                                             std::size_t tips, const std::vector<double>& weight)
    : v_(std::move(matrix)),
      species_(&species),
      study_(&study),
      noStudy_(noStudy),
      correlation_(&correlation),
      tips_(tips),
      weight_(&weight) {}

double MultilevelDenseFactor::entry(std::size_t l, std::size_t i, std::size_t j) const {
  const std::vector<std::size_t>& species = *species_;
  const std::vector<std::size_t>& study = *study_;
  switch (l) {
    case 0:
      return (*correlation_)[species[i] * tips_ + species[j]];
    case 1:
      return species[i] == species[j] ? 1.0 : 0.0;
    case 2:
      return study[i] != noStudy_ && study[i] == study[j] ? 1.0 : 0.0;
    default:
      return i != j ? 0.0 : weight_->empty() ? 1.0 : (*weight_)[i];
  }
}

std::optional<LevelDerivatives> MultilevelDenseFactor::levelDerivatives(
    const std::vector<double>& z, std::size_t p) const {
  const std::size_t k = size();
  std::vector<double> identity(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    identity[i * k + i] = 1.0;
  }
  const std::vector<double> inverse = v_.solve(identity, k);
  const std::vector<double> white = v_.solve(z, p);
  LevelDerivatives d;
  d.logDet.assign(kLevels, 0.0);
  d.sandwiches.assign(kLevels * p * p, 0.0);
  for (std::size_t l = 0; l < kLevels; ++l) {
    double* s = &d.sandwiches[l * p * p];
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        const double kij = entry(l, i, j);
        if (kij == 0.0) {
          continue;
        }
        d.logDet[l] += inverse[j * k + i] * kij;
        for (std::size_t a = 0; a < p; ++a) {
          for (std::size_t b = 0; b < p; ++b) {
            s[a * p + b] += white[a * k + i] * kij * white[b * k + j];
          }
        }
      }
    }
  }
  return d;
}

std::optional<std::vector<double>> MultilevelDenseFactor::levelProducts(
    const std::vector<double>& w) const {
  const std::size_t k = size();
  assert(w.size() == k && "one entry per effect");
  std::vector<double> out(k * kLevels, 0.0);
  for (std::size_t l = 0; l < kLevels; ++l) {
    for (std::size_t i = 0; i < k; ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        sum += entry(l, i, j) * w[j];
      }
      out[l * k + i] = sum;
    }
  }
  return out;
}

}  // namespace sylvara
