#include "driver/slice_fingerprint.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/errors.h"
#include "outputs/sha256.h"

namespace sylvara {

namespace {

// A value as one word of the command line: names with blanks, commas or quotes in double
// quotes, so that no two option sets give the same text.
std::string word(const std::string& value) {
  if (!value.empty() && value.find_first_of(" \t\n\",\\") == std::string::npos) {
    return value;
  }
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "\"";
}

// A number in the fewest digits that read back as it: 0.5, not 0.50000000000000000.
std::string shortest(double x) {
  char text[32];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    if (std::strtod(text, nullptr) == x) {
      break;
    }
  }
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ",") + word(name);
  }
  return text;
}

}  // namespace

std::string figureOptions(const Options& o) {
  std::string text;
  const auto add = [&text](bool given, const std::string& option) {
    if (given) {
      text += (text.empty() ? "" : " ") + option;
    }
  };
  add(o.dense, "--dense");
  add(o.multilevel, "--multilevel");
  add(o.ml, "--ml");
  add(o.tTest, "--test t");
  add(!o.dfs.empty(), "--dfs " + o.dfs);
  add(!o.levels.empty(), "--levels " + joined(o.levels));
  // Brownian motion named is Brownian motion unnamed: the same fit, so the same slices.
  add(!o.evolution.empty() && o.evolution != "BM", "--evolution " + o.evolution);
  add(o.lambdaAboveOne, "--lambda-above-one");
  add(!o.moderators.empty(), "--mods " + joined(o.moderators));
  add(!o.factors.empty(), "--factors " + joined(o.factors));
  add(!o.yearColumn.empty(), "--year " + word(o.yearColumn));
  add(!o.scaleMods.empty(), "--scale-mods " + joined(o.scaleMods));
  add(o.dropMissing, "--drop-missing");
  add(o.biasTests, "--bias-tests");
  add(o.sensitivity, "--sensitivity");
  add(o.cladeSize != 0, "--clade-size " + std::to_string(o.cladeSize));
  add(o.rho.has_value(), "--rho " + (o.rho ? shortest(*o.rho) : std::string()));
  add(!o.rhoCluster.empty(), "--rho-cluster " + word(o.rhoCluster));
  add(!o.sharedControl.empty(), "--shared-control " + word(o.sharedControl));
  add(!o.controlVariance.empty(), "--control-variance " + word(o.controlVariance));
  // The blocks, not the file's name, decide the figures.
  add(!o.vcovFile.empty(), "--vcov sha256:" + (o.vcovFile.empty() ? "" : fileSha256(o.vcovFile)));
  add(!o.robust.empty(), "--robust " + o.robust);
  add(!o.clusterColumn.empty(), "--cluster " + word(o.clusterColumn));
  // The measure and its columns decide every effect and variance of the same data file.
  add(!o.effects.measure.empty(), "--measure " + word(o.effects.measure));
  for (const ColumnOption& column : columnOptions()) {
    const std::string& name = o.effects.*column.column;
    add(!name.empty(), column.name + (" " + word(name)));
  }
  add(!o.effects.pooledCv.empty(), "--pooled-cv " + o.effects.pooledCv);
  return text;
}

std::string fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw InputError("Could not open: " + path);
  }
  Sha256 digest;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) {
    throw InputError("Could not open: " + path);
  }
  return digest.hex();
}

}  // namespace sylvara
