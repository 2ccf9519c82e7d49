#include "outputs/section_d_csv.h"

#include <cmath>
#include <map>
#include <optional>

#include "outputs/csv_report.h"
#include "outputs/json_report.h"

namespace sylvara {

namespace {

class Row {
 public:
  Row(const MultilevelResult& r, const char* block, const std::string& group,
      const std::string& tree) {
    cells_["section"] = "D";
    cells_["tree"] = tree;
    cells_["model"] = r.method == Estimation::kReml ? "REML" : "ML";
    cells_["block"] = block;
    cells_["group"] = group;
  }
  void number(const char* column, const std::optional<double>& x) {
    if (x && std::isfinite(*x)) {
      cells_[column] = jsonNumber(*x);
    }
  }
  void integer(const char* column, long long n) { cells_[column] = std::to_string(n); }

  void write(std::ostream& out, const std::vector<std::string>& header) const {
    std::string line;
    for (std::size_t c = 0; c < header.size(); ++c) {
      if (c > 0) {
        line.push_back(',');
      }
      const auto cell = cells_.find(header[c]);
      if (cell != cells_.end()) {
        line += csvField(cell->second);
      }
    }
    line.push_back('\n');
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }

 private:
  std::map<std::string, std::string> cells_;
};

}  // namespace

void writeSectionDCsv(std::ostream& out, const MultilevelResult& r,
                      const std::vector<std::string>& header, const std::string& tree) {
  double total = 0.0;
  for (const VarianceComponent& c : r.components) {
    total += c.sigma2;
    Row row(r, "variance", c.name, tree);
    row.integer("k", static_cast<long long>(c.levels));
    row.number("tau2", c.sigma2);
    row.number("lower", c.ciLower);
    row.number("upper", c.ciUpper);
    row.number("I2", c.i2);
    row.write(out, header);
  }
  Row sum(r, "variance", "total", tree);
  sum.integer("k", static_cast<long long>(r.effects));
  sum.number("tau2", total);
  sum.number("I2", r.i2Total);
  sum.write(out, header);

  Row test(r, "phylogeny", std::string(), tree);
  test.integer("k", static_cast<long long>(r.effects));
  test.number("Q", r.lrtPhylogeny);
  test.integer("df", 1);
  test.number("p", r.lrtPhylogenyP);
  test.write(out, header);

  for (const MultilevelCoefficient& c : r.coefficients) {
    Row row(r, "pooled", c.group, tree);
    row.integer("k", static_cast<long long>(c.effects));
    row.number("mean", c.estimate);
    row.number("variance", c.se * c.se);
    row.number("lower", c.lower);
    row.number("upper", c.upper);
    row.number("z2", c.z * c.z);
    row.integer("df", 1);
    row.number("p", c.p);
    row.write(out, header);
  }
  if (r.predictionLower && r.predictionUpper) {
    Row row(r, "prediction", std::string(), tree);
    row.integer("k", static_cast<long long>(r.effects));
    row.number("mean", r.coefficients.front().estimate);
    row.number("lower", r.predictionLower);
    row.number("upper", r.predictionUpper);
    row.write(out, header);
  }

  Row residual(r, "residual", std::string(), tree);
  residual.integer("k", static_cast<long long>(r.effects));
  residual.number("Q", r.qe);
  residual.integer("df", r.qeDf);
  residual.number("p", r.qeP);
  residual.write(out, header);
  if (r.qm) {
    Row between(r, "between", std::string(), tree);
    between.integer("k", static_cast<long long>(r.effects));
    between.number("Q", r.qm);
    between.integer("df", r.qmDf);
    between.number("p", r.qmP);
    between.write(out, header);
  }

  Row fit(r, "fit", std::string(), tree);
  fit.integer("k", static_cast<long long>(r.effects));
  fit.number("aic", r.aic);
  fit.number("deviance", r.deviance);
  fit.write(out, header);
}

}  // namespace sylvara
