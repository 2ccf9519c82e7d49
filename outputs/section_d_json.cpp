#include "outputs/section_d_json.h"

#include <optional>
#include <string>
#include <vector>

#include "outputs/json_report.h"

namespace sylvara {

namespace {

std::string number(const std::optional<double>& x) { return x ? jsonNumber(*x) : "null"; }

// Members of one object, written one a line or all on one line.
class Members {
 public:
  void add(const std::string& key, const std::string& value) {
    members_.push_back(jsonQuoted(key) + ": " + value);
  }
  void number(const std::string& key, const std::optional<double>& x) {
    add(key, sylvara::number(x));
  }
  void integer(const std::string& key, long long n) { add(key, std::to_string(n)); }

  std::string inlineText() const {
    std::string text = "{";
    for (std::size_t i = 0; i < members_.size(); ++i) {
      text += (i == 0 ? "" : ", ") + members_[i];
    }
    return text + "}";
  }

  std::string blockText(int depth) const {
    const std::string inner(static_cast<std::size_t>(2 * (depth + 1)), ' ');
    std::string text = "{";
    for (std::size_t i = 0; i < members_.size(); ++i) {
      text += (i == 0 ? "\n" : ",\n") + inner + members_[i];
    }
    return text + "\n" + std::string(static_cast<std::size_t>(2 * depth), ' ') + "}";
  }

 private:
  std::vector<std::string> members_;
};

std::string array(const std::vector<std::string>& elements, int depth) {
  if (elements.empty()) {
    return "[]";
  }
  const std::string inner(static_cast<std::size_t>(2 * (depth + 1)), ' ');
  std::string text = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    text += (i == 0 ? "\n" : ",\n") + inner + elements[i];
  }
  return text + "\n" + std::string(static_cast<std::size_t>(2 * depth), ' ') + "]";
}

}  // namespace

std::string sectionDJson(const MultilevelResult& r, int depth,
                         const std::vector<std::pair<std::string, std::string>>& more) {
  Members d;
  d.add("method", jsonQuoted(r.method == Estimation::kReml ? "REML" : "ML"));
  d.add("converged", r.converged ? "true" : "false");
  d.integer("iterations", r.iterations);
  d.integer("effects", static_cast<long long>(r.effects));
  d.integer("species", static_cast<long long>(r.species));
  d.integer("studies", static_cast<long long>(r.studies));
  d.number("logLik", r.logLik);
  d.number("deviance", r.deviance);
  d.number("AIC", r.aic);
  d.number("BIC", r.bic);
  d.number("AICc", r.aicc);
  std::vector<std::string> components;
  for (const VarianceComponent& c : r.components) {
    Members m;
    m.add("level", jsonQuoted(c.name));
    m.number("sigma2", c.sigma2);
    m.number("ciLower", c.ciLower);
    m.number("ciUpper", c.ciUpper);
    m.integer("levels", static_cast<long long>(c.levels));
    m.number("I2", c.i2);
    components.push_back(m.inlineText());
  }
  d.add("varianceComponents", array(components, depth + 1));
  d.number("typicalSamplingVariance", r.typicalVariance);
  d.number("I2total", r.i2Total);
  d.number("H2phylogeny", r.h2Phylogeny);
  d.number("phylogenyLRT", r.lrtPhylogeny);
  d.number("phylogenyLRTp", r.lrtPhylogenyP);
  std::vector<std::string> coefficients;
  for (const MultilevelCoefficient& c : r.coefficients) {
    Members m;
    m.add("name", jsonQuoted(c.name));
    m.add("group", jsonQuoted(c.group));
    m.integer("effects", static_cast<long long>(c.effects));
    m.number("estimate", c.estimate);
    m.number("se", c.se);
    m.number("ciLower", c.lower);
    m.number("ciUpper", c.upper);
    m.number("z", c.z);
    m.number("p", c.p);
    coefficients.push_back(m.inlineText());
  }
  d.add("coefficients", array(coefficients, depth + 1));
  d.number("predictionLower", r.predictionLower);
  d.number("predictionUpper", r.predictionUpper);
  d.number("QE", r.qe);
  d.integer("QEdf", r.qeDf);
  d.number("QEp", r.qeP);
  d.number("QM", r.qm);
  d.add("QMdf", r.qm ? std::to_string(r.qmDf) : "null");
  d.number("QMp", r.qmP);
  if (r.moderated) {
    d.number("R2marginal", r.r2Marginal);
    std::vector<std::string> tests;
    for (const ModeratorTest& t : r.moderatorTests) {
      Members m;
      m.add("name", jsonQuoted(t.name));
      m.number("QM", t.qm);
      m.integer("QMdf", t.df);
      m.number("QMp", t.p);
      tests.push_back(m.inlineText());
    }
    d.add("moderatorTests", array(tests, depth + 1));
  }
  d.add("route", jsonQuoted(r.dense ? "dense" : "tree"));
  d.integer("spanningStudies", static_cast<long long>(r.spanningStudies));
  for (const auto& member : more) {
    d.add(member.first, member.second);
  }
  return d.blockText(depth);
}

}  // namespace sylvara
