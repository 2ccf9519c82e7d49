#include "meta/cluster_robust.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "meta/spd_factor.h"

namespace sylvara {
namespace {

// Sixteen effects in seven studies, a slope on x, and the multilevel model study/effect with
// its variances held at σ²_study = 0.015 and σ²_effect = 0.004. The oracle figures are those
// of rma.mv with sigma2 fixed at those values, robust(fit, cluster = study) for CR1 and
// clubSandwich's coef_test and Wald_test (HTZ) for CR2 (tests/oracle/cluster_robust_oracle.R).
struct Fixture {
  std::vector<std::size_t> study{0, 0, 0, 1, 1, 2, 3, 3, 3, 3, 4, 5, 5, 6, 6, 6};
  std::vector<double> y{0.31, 0.12, 0.45, -0.05, 0.22, 0.61, 0.18, 0.27,
                        0.09, 0.33, 0.52, -0.11, 0.04, 0.40, 0.29, 0.15};
  std::vector<double> v{0.020, 0.031, 0.025, 0.040, 0.036, 0.050, 0.018, 0.022,
                        0.027, 0.019, 0.045, 0.033, 0.038, 0.024, 0.028, 0.030};
  std::vector<double> x{1.2, 0.8, 1.9, 0.3, 0.7, 2.1, 1.0, 1.4,
                        0.6, 1.1, 2.4, 0.2, 0.5, 1.8, 1.3, 0.9};
  static constexpr double kStudy = 0.015;
  static constexpr double kEffect = 0.004;

  double m(std::size_t i, std::size_t j) const {
    return (study[i] == study[j] ? kStudy : 0.0) + (i == j ? kEffect + v[i] : 0.0);
  }

  // The GLS fit by the dense M, clustered by study.
  SandwichModel model(std::vector<double>* beta) const {
    const std::size_t k = y.size();
    SandwichModel s;
    s.rows = k;
    s.columns = 2;
    s.x.assign(2 * k, 1.0);
    for (std::size_t i = 0; i < k; ++i) {
      s.x[k + i] = x[i];
    }
    std::vector<double> full(k * k);
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        full[i * k + j] = m(i, j);
      }
    }
    const SpdFactor factor(full, k, "M");
    s.weightedX.resize(2 * k);
    for (std::size_t c = 0; c < 2; ++c) {
      const std::vector<double> column(s.x.begin() + static_cast<long>(c * k),
                                       s.x.begin() + static_cast<long>((c + 1) * k));
      const std::vector<double> solved = factor.solve(column);
      std::copy(solved.begin(), solved.end(), s.weightedX.begin() + static_cast<long>(c * k));
    }
    std::vector<double> xwx(4, 0.0);
    std::vector<double> xwy(2, 0.0);
    for (std::size_t a = 0; a < 2; ++a) {
      for (std::size_t i = 0; i < k; ++i) {
        xwy[a] += s.weightedX[a * k + i] * y[i];
        for (std::size_t b = 0; b < 2; ++b) {
          xwx[a * 2 + b] += s.weightedX[a * k + i] * s.x[b * k + i];
        }
      }
    }
    s.bread = SpdFactor(xwx, 2, "X'WX").inverse();
    *beta = {s.bread[0] * xwy[0] + s.bread[1] * xwy[1], s.bread[2] * xwy[0] + s.bread[3] * xwy[1]};
    s.residuals.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
      s.residuals[i] = y[i] - (*beta)[0] - (*beta)[1] * x[i];
    }
    s.clusters.resize(7);
    for (std::size_t i = 0; i < k; ++i) {
      s.clusters[study[i]].push_back(i);
    }
    return s;
  }

  std::vector<std::vector<double>> blocks(const SandwichModel& s) const {
    std::vector<std::vector<double>> out;
    for (const auto& rows : s.clusters) {
      std::vector<double> b;
      for (std::size_t i : rows) {
        for (std::size_t j : rows) {
          b.push_back(m(i, j));
        }
      }
      out.push_back(b);
    }
    return out;
  }
};

void expectRelative(double actual, double expected, double tolerance, const char* what) {
  EXPECT_NEAR(actual, expected, tolerance * std::fabs(expected)) << what;
}

TEST(ClusterRobust, CR1IsTheSandwichTimesClustersOverResidualClusters) {
  const Fixture f;
  std::vector<double> beta;
  const SandwichModel model = f.model(&beta);
  expectRelative(beta[0], -0.0922001933456951, 1e-10, "intercept");
  expectRelative(beta[1], 0.2912650459598979, 1e-10, "slope");
  const ClusterRobust cr1 = ClusterRobust::cr1(model);
  const double expected[] = {0.000838290561996541, -0.000641058187874018, -0.000641058187874018,
                             0.000649426450648945};
  for (std::size_t e = 0; e < 4; ++e) {
    expectRelative(cr1.covariance()[e], expected[e], 1e-8, "CR1 covariance");
  }
  EXPECT_EQ(cr1.degreesOfFreedom(1), 5.0);
  // metafor's robust Q_M tests the moderator, the slope: F on 1 and c − p.
  const RobustWald slope = cr1.wald(beta, {0, 1}, 1);
  expectRelative(slope.f, 130.631154479848, 1e-8, "CR1 F");
  EXPECT_EQ(slope.df2, 5.0);
}

TEST(ClusterRobust, CR2GivesSatterthwaiteDfAndTheHTZTest) {
  const Fixture f;
  std::vector<double> beta;
  const SandwichModel model = f.model(&beta);
  const ClusterRobust cr2 = ClusterRobust::cr2(model, f.blocks(model));
  expectRelative(std::sqrt(cr2.covariance()[0]), 0.0286354529574508, 1e-8, "SE intercept");
  expectRelative(std::sqrt(cr2.covariance()[3]), 0.0248330576939041, 1e-8, "SE slope");
  expectRelative(cr2.degreesOfFreedom(0), 4.00543587224377, 1e-8, "df intercept");
  expectRelative(cr2.degreesOfFreedom(1), 5.44386039853768, 1e-8, "df slope");
  const RobustWald both = cr2.wald(beta, {1, 0, 0, 1}, 2);
  expectRelative(both.f, 135.095647291193, 1e-8, "HTZ F");
  expectRelative(both.df2, 3.71692512959246, 1e-8, "HTZ df");
  expectRelative(both.p, 0.000338428952998182, 1e-6, "HTZ p");
  // One constraint: the HTZ test is the coefficient's Satterthwaite t test squared.
  const RobustWald slope = cr2.wald(beta, {0, 1}, 1);
  expectRelative(slope.df2, cr2.degreesOfFreedom(1), 1e-12, "q = 1");
  expectRelative(slope.f, beta[1] * beta[1] / cr2.covariance()[3], 1e-12, "t squared");
}

TEST(ClusterRobust, RefusesNoMoreClustersThanCoefficients) {
  const Fixture f;
  std::vector<double> beta;
  SandwichModel model = f.model(&beta);
  model.clusters = {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}};
  EXPECT_THROW(ClusterRobust::cr1(model), std::exception);
}

}  // namespace
}  // namespace sylvara
