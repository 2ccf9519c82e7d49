#pragma once

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace sylvara {

// Random trees as Newick text for property tests: random splits of the tip set (a fraction of
// them into three or more parts), lengths written with 17 significant digits so the text is
// the double. With `ultrametric`, node heights are drawn first and each length is the
// difference of two heights, which leaves the rounding of real time-trees in the root
// distances.
struct RandomNewick {
  int tips = 8;
  double scale = 1.0;
  bool ultrametric = false;
  double polytomyChance = 0.2;

  std::string operator()(std::mt19937& rng) const {
    std::string text;
    int counter = 0;
    write(rng, tips, 0.0, true, &counter, &text);
    return text + ";";
  }

 private:
  static std::string number(double x) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", x);
    return buffer;
  }

  void write(std::mt19937& rng, int n, double parentHeight, bool root, int* counter,
             std::string* out) const {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double height =
        parentHeight + (ultrametric ? (scale - parentHeight) * unit(rng) * 0.8 : scale * unit(rng));
    if (root) {
      height = 0.0;
    }
    if (n == 1 && !root) {
      double tipHeight = ultrametric ? scale : parentHeight + scale * unit(rng);
      *out += "t" + std::to_string((*counter)++) + ":" + number(tipHeight - parentHeight);
      return;
    }
    int parts = 2;
    if (n >= 3 && unit(rng) < polytomyChance) {
      parts = std::uniform_int_distribution<int>(3, std::min(n, 5))(rng);
    }
    if (n == 1) {
      parts = 1;  // a root with one tip
    }
    std::vector<int> sizes(parts, 1);
    for (int extra = n - parts; extra > 0; --extra) {
      ++sizes[std::uniform_int_distribution<int>(0, parts - 1)(rng)];
    }
    *out += "(";
    for (int i = 0; i < parts; ++i) {
      if (i > 0) {
        *out += ",";
      }
      write(rng, sizes[i], height, false, counter, out);
    }
    *out += ")";
    if (!root) {
      *out += ":" + number(height - parentHeight);
    }
  }
};

}  // namespace sylvara
