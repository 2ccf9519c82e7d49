// Writes the outputs of the hand-made results into a directory, for check_outputs.py to read
// back with real parsers: sample.json, sample.csv, sample.svg, many300.svg and many1000.svg.
#include <fstream>
#include <iostream>
#include <string>

#include "outputs/csv_report.h"
#include "outputs/forest_plot.h"
#include "outputs/json_report.h"
#include "sample_results.h"

namespace {

// Binary mode keeps the writers' newlines untranslated on every platform.
bool write(const std::string& path, void (*writer)(std::ostream&, const sylvara::RunResults&),
           const sylvara::RunResults& r) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  writer(out, r);
  // Closing flushes the buffer, so the check below also catches a write that fails late, such as
  // on a full disk, besides a failed open.
  out.close();
  if (!out) {
    std::cerr << "could not write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: outputs_write_samples DIRECTORY\n";
    return 1;
  }
  const std::string dir = argv[1];
  const sylvara::RunResults sample = sylvara::testing::sampleResults();
  // The chain stops at the first failure and leaves the later files unwritten. The directory must
  // already exist, since opening a file does not create it. 300 studies in 6 groups make 50 each.
  const bool ok = write(dir + "/sample.json", sylvara::writeJsonReport, sample) &&
                  write(dir + "/sample.csv", sylvara::writeCsvReport, sample) &&
                  write(dir + "/sample.svg", sylvara::writeForestPlot, sample) &&
                  write(dir + "/many300.svg", sylvara::writeForestPlot,
                        sylvara::testing::manyStudies(300, 6)) &&
                  write(dir + "/many1000.svg", sylvara::writeForestPlot,
                        sylvara::testing::manyStudies(1000, 12));
  return ok ? 0 : 1;
}
