// The package's one compiled entry point: a whole run of the program, in process, with its three
// streams held in memory, so that R sees exactly what the command line would have printed.

#include <R_ext/Rdynload.h>
#include <Rcpp.h>
#include <cblas.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver/run_flow.h"

namespace {

// The engine sets OpenBLAS's thread count for the whole process, and R's own linear algebra
// runs on the same library: the count R had is put back when the run ends, however it ends.
class BlasThreadsRestored {
 public:
  BlasThreadsRestored() : threads_(openblas_get_num_threads()) {}
  ~BlasThreadsRestored() { openblas_set_num_threads(threads_); }
  BlasThreadsRestored(const BlasThreadsRestored&) = delete;
  BlasThreadsRestored& operator=(const BlasThreadsRestored&) = delete;

 private:
  int threads_;
};

// The standard input of a run: empty, so that a run that would prompt ends at once.
SEXP runProgram(SEXP argumentsSexp) {
  BEGIN_RCPP
  const std::vector<std::string> arguments = Rcpp::as<std::vector<std::string>>(argumentsSexp);
  const BlasThreadsRestored blasThreads;
  std::istringstream input;
  std::ostringstream output;
  std::ostringstream errors;
  sylvara::RunEnvironment environment{input, output, errors};
  const int status = sylvara::runMain(arguments, environment);
  return Rcpp::List::create(Rcpp::Named("status") = status, Rcpp::Named("out") = output.str(),
                            Rcpp::Named("err") = errors.str());
  END_RCPP
}

const R_CallMethodDef kCallMethods[] = {
    {"sylvara_run", reinterpret_cast<DL_FUNC>(&runProgram), 1},
    {nullptr, nullptr, 0},
};

}  // namespace

extern "C" void R_init_sylvara(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kCallMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
