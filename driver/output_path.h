#pragma once

#include <optional>
#include <string>
#include <utility>

namespace sylvara {

/// Where an output file named on the command line is written.
struct OutputTarget {
  enum class Kind {
    kNew,      // nothing there yet: written under a temporary name, then renamed into place
    kRegular,  // an existing regular file: replaced the same way
    kInPlace,  // a pipe, device or socket: written directly, no rename can reach it
  };
  Kind kind = Kind::kNew;
  std::string folder;  // real path of the folder that receives the file (empty for kInPlace)
  std::string name;    // the file's name in that folder (empty for kInPlace)
  std::string path;    // the folder's real path plus the name; for kInPlace the path as given
};

/// Follows symbolic links, dangling ones too, to the file a path names, and normalises it to
/// the real path of its folder plus its name, so that "r.json", "./r.json" and a link to it are
/// one target. Empty when the path cannot be written: a directory, a folder that does not
/// exist, a path without a file name, a loop of links, a file without write permission.
std::optional<OutputTarget> resolveOutputTarget(const std::string& path);

/// A path split at its last "/": the folder ("." when there is none) and the name after it.
std::pair<std::string, std::string> splitPath(const std::string& path);

}  // namespace sylvara
