#pragma once

#include <algorithm>
#include <cstddef>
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

// A random tree as the text of its top subtree, built bottom-up from a pool of subtrees (so no
// recursion however deep): each step joins one to four random members under a new node, which
// makes single-child nodes and polytomies. `length()` gives each node's ":x" text.
template <typename Engine, typename Length>
std::string pooledRandomTree(Engine& random, int tips, Length length) {
  std::uniform_int_distribution<int> arity(1, 4);
  std::vector<std::string> pool;
  for (int i = 0; i < tips; ++i) {
    pool.push_back("t" + std::to_string(i));
    pool.back() += length();
  }
  while (pool.size() > 1) {
    const int take = std::min<int>(arity(random), static_cast<int>(pool.size()));
    std::string joined;
    for (int c = 0; c < take; ++c) {
      const std::size_t at = random() % pool.size();
      joined += (c == 0 ? "" : ",") + pool[at];
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(at));
    }
    pool.push_back("(" + joined + ")");
    pool.back() += length();
  }
  return pool.front();
}

// A caterpillar as one line of text: tips t<first>, t<first+1>, ... hang one per level from a
// spine of internal branches, the last two tips side by side at the bottom; every length is 1.
inline std::string caterpillarNewick(int tips, int first = 0) {
  std::string text;
  text.reserve(static_cast<std::size_t>(tips) * 16);
  for (int i = 0; i < tips - 1; ++i) {
    text += "(t" + std::to_string(first + i) + ":1,";
  }
  text += "t" + std::to_string(first + tips - 1) + ":1";
  for (int i = 0; i < tips - 1; ++i) {
    text += i == tips - 2 ? ")" : "):1";
  }
  return text + ";";
}

}  // namespace sylvara
