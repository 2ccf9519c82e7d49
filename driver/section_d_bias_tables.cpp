#include "driver/section_d_bias_tables.h"

#include <cmath>
#include <cstdio>
#include <ostream>

#include "driver/console.h"
#include "driver/json_report.h"

namespace sylvara {

namespace {

constexpr int kRuleWidth = 76;

std::string fixed(double value, int decimals) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + ' ' : text + std::string(width - text.size(), ' ');
}

std::string number(double x) { return std::isfinite(x) ? jsonNumber(x) : "null"; }

std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    text += (i == 0 ? "" : ", ") + jsonQuoted(members[i].first) + ": " + members[i].second;
  }
  return text + "}";
}

std::string slopeJson(const SlopeTest& s) {
  return object({{"slope", number(s.slope)}, {"se", number(s.se)}, {"p", number(s.p)}});
}

}  // namespace

void printSectionABias(Console& console, const EggerRegression& egger,
                       const FailSafeNumber& failSafe, bool boxRules) {
  std::ostream& out = console.out();
  out << "\n  Tests of publication bias.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << "    " << padded("Egger's regression: slope of the standard error", 50)
      << fixed(egger.slope, 4) << " (SE " << fixed(egger.se, 4) << ")\n";
  out << "    " << padded("", 50) << "t = " << fixed(egger.t, 2) << ", df " << egger.df
      << ", p = " << fixed(egger.p, 4) << '\n';
  out << "    " << padded("Rosenberg's fail-safe number", 50) << fixed(failSafe.number, 0)
      << " (Z = " << fixed(failSafe.z, 2) << ")\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
}

void printSectionDBias(Console& console, const MultilevelBias& bias, bool boxRules) {
  std::ostream& out = console.out();
  const auto row = [&out](const std::string& label, const SlopeTest& s) {
    out << "    " << padded(label, 36) << padded(fixed(s.slope, 4), 10) << "SE "
        << padded(fixed(s.se, 4), 9) << "p " << fixed(s.p, 4) << '\n';
  };
  out << "\n  TABLE 4. Publication bias (Nakagawa et al. 2022).\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  row("Egger: slope of the standard error", bias.egger);
  if (bias.timeLag) {
    row("Time-lag: slope of the year", *bias.timeLag);
  }
  out << "    " << padded(bias.petPeese.method + "-adjusted mean", 36)
      << padded(fixed(bias.petPeese.estimate, 4), 10) << "SE " << fixed(bias.petPeese.se, 4)
      << '\n';
  out << "      (PEESE when PET's intercept differs from 0 at p < 0.05; PET's p = "
      << fixed(bias.petPeese.petP, 4) << ")\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << '\n';
}

std::vector<std::pair<std::string, std::string>> sectionDBiasJson(const MultilevelBias& bias) {
  return {{"egger", slopeJson(bias.egger)},
          {"petpeese", object({{"estimate", number(bias.petPeese.estimate)},
                               {"se", number(bias.petPeese.se)},
                               {"method", jsonQuoted(bias.petPeese.method)},
                               {"petP", number(bias.petPeese.petP)}})},
          {"timeLag", bias.timeLag ? slopeJson(*bias.timeLag) : "null"}};
}

std::string sectionABiasJson(const EggerRegression& egger, const FailSafeNumber& failSafe) {
  return object({{"egger", object({{"intercept", number(egger.intercept)},
                                   {"slope", number(egger.slope)},
                                   {"se", number(egger.se)},
                                   {"t", number(egger.t)},
                                   {"df", std::to_string(egger.df)},
                                   {"p", number(egger.p)}})},
                 {"failSafe", object({{"number", number(failSafe.number)},
                                      {"z", number(failSafe.z)},
                                      {"p", number(failSafe.p)}})}});
}

}  // namespace sylvara
