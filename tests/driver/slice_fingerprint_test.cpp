#include "driver/slice_fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sylvara {
namespace {

std::string figures(std::vector<std::string> args) {
  args.insert(args.end(), {"t", "d"});
  return figureOptions(parseOptions(args).options);
}

TEST(SliceFingerprint, NamesTheModelOfEvolutionAndTheScaleModerators) {
  struct Case {
    std::vector<std::string> args;
    const char* options;
  };
  const Case kCases[] = {
      {{"--multilevel", "--evolution", "OU"}, "--multilevel --evolution OU"},
      {{"--multilevel", "--evolution", "lambda", "--lambda-above-one"},
       "--multilevel --evolution lambda --lambda-above-one"},
      // Brownian motion named fits what Brownian motion unnamed fits, so its slices pool.
      {{"--multilevel", "--evolution", "BM"}, "--multilevel"},
      {{"--multilevel", "--scale-mods", "x,\"a b\"", "--mods", "x"},
       "--multilevel --mods x --scale-mods x,\"\\\"a b\\\"\""},
      {{"--multilevel", "--scale-mods", "x", "--factors", "h", "--evolution", "kappa"},
       "--multilevel --evolution kappa --factors h --scale-mods x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(figures(c.args), c.options);
  }
}

}  // namespace
}  // namespace sylvara
