#pragma once

// Reading the engine's fixtures: effect-size records and the independent oracle's figures.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sylvara::testing_support {

struct Studies {
  std::vector<std::string> names;
  std::vector<double> effects;
  std::vector<double> variances;
  std::vector<std::string> codes;
};

inline std::string fixturePath(const std::string& name) {
  return std::string(SYLVARA_TEST_DATA_DIR) + "/" + name;
}

inline Studies readStudies(const std::string& name) {
  std::ifstream in(fixturePath(name));
  EXPECT_TRUE(in) << "cannot open " << name;
  Studies s;
  std::string species;
  double effect = 0.0;
  double variance = 0.0;
  long code = 0;
  while (in >> species >> effect >> variance >> code) {
    s.names.push_back(species);
    s.effects.push_back(effect);
    s.variances.push_back(variance);
    s.codes.push_back(std::to_string(code));
  }
  return s;
}

inline std::vector<double> readNumbers(const std::string& name) {
  std::ifstream in(fixturePath(name));
  EXPECT_TRUE(in) << "cannot open " << name;
  std::vector<double> values;
  double value = 0.0;
  while (in >> value) {
    values.push_back(value);
  }
  return values;
}

/// The oracle's "key value" lines.
class OracleFigures {
 public:
  explicit OracleFigures(const std::string& name) {
    std::ifstream in(fixturePath(name));
    EXPECT_TRUE(in) << "cannot open " << name;
    std::string key;
    std::string value;
    while (in >> key >> value) {
      values_[key] = value;
    }
  }
  bool has(const std::string& key) const { return values_.count(key) != 0; }
  std::string text(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) {
      ADD_FAILURE() << "the oracle has no figure " << key;
      return "nan";
    }
    return it->second;
  }
  double number(const std::string& key) const { return std::stod(text(key)); }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace sylvara::testing_support
