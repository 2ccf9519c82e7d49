#include "meta/traditional_analysis.h"

#include <cassert>
#include <memory>

#include "meta/diagonal_covariance.h"
#include "meta/group_design.h"
#include "meta/meta_analysis.h"

namespace sylvara {

namespace {

// Independent studies: diag(v) + τ²I of all studies, or of a group's members.
class IndependentStudies final : public CovarianceFactors {
 public:
  IndependentStudies(const std::vector<double>& v, const GroupDesign& design)
      : v_(v), design_(design) {}

  const FactoredCovariance& whole(double tau2) override {
    std::vector<double> diagonal(v_.size());
    for (std::size_t i = 0; i < v_.size(); ++i) {
      diagonal[i] = v_[i] + tau2;
    }
    whole_ = std::make_unique<DiagonalCovariance>(std::move(diagonal));
    return *whole_;
  }

  const FactoredCovariance& group(std::size_t j, double tau2) override {
    std::vector<double> diagonal;
    diagonal.reserve(design_.members[j].size());
    for (std::size_t i : design_.members[j]) {
      diagonal.push_back(v_[i] + tau2);
    }
    group_ = std::make_unique<DiagonalCovariance>(std::move(diagonal));
    return *group_;
  }

 private:
  const std::vector<double>& v_;
  const GroupDesign& design_;
  std::unique_ptr<DiagonalCovariance> whole_;
  std::unique_ptr<DiagonalCovariance> group_;
};

}  // namespace

AnalysisResult traditionalMetaAnalysis(const std::vector<double>& y, const std::vector<double>& v,
                                       const std::vector<std::string>& codes,
                                       const std::vector<std::string>& names) {
  assert(y.size() == codes.size() && v.size() == codes.size() && "parallel inputs");
  const GroupDesign design = makeGroupDesign(codes);
  IndependentStudies factors(v, design);
  AnalysisInput input;
  input.effects = &y;
  input.variances = &v;
  input.design = &design;
  input.names = &names;
  input.section = "section A";
  return runAnalysis(factors, input);
}

}  // namespace sylvara
