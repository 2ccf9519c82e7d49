#include "outputs/plot_title.h"

namespace sylvara {

std::string fileBaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string plotTitle(const RunResults& r, std::string_view kind) {
  if (!r.plotTitle.empty()) {
    return r.plotTitle;
  }
  return std::string(kind) + ": " + fileBaseName(r.dataFile);
}

}  // namespace sylvara
