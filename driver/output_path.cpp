#include "driver/output_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace sylvara {

namespace {

// As the kernel allows when it resolves a path itself.
constexpr int kMaxLinks = 40;

std::optional<std::string> realPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (!real) {
    return std::nullopt;
  }
  return std::string(real.get());
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

// The path that a chain of symbolic links starting at `path` ends in, where nothing exists yet.
std::optional<std::string> endOfLinks(std::string path) {
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      return errno == ENOENT ? std::optional<std::string>(path) : std::nullopt;
    }
    if (!S_ISLNK(status.st_mode)) {
      return std::nullopt;  // it came into being while we looked
    }
    char target[PATH_MAX];
    const ssize_t size = ::readlink(path.c_str(), target, sizeof target);
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target) {
      return std::nullopt;
    }
    const std::string next(target, static_cast<std::size_t>(size));
    path = next[0] == '/' ? next : join(splitPath(path).first, next);
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<OutputTarget> resolveOutputTarget(const std::string& path) {
  OutputTarget target;
  struct stat status {};
  std::string file;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode) || ::access(path.c_str(), W_OK) != 0) {
      return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
      target.kind = OutputTarget::Kind::kInPlace;
      target.path = path;
      return target;
    }
    target.kind = OutputTarget::Kind::kRegular;
    const std::optional<std::string> real = realPath(path);
    if (!real) {
      return std::nullopt;
    }
    file = *real;
  } else {
    if (errno != ENOENT) {
      return std::nullopt;
    }
    const std::optional<std::string> end = endOfLinks(path);
    if (!end) {
      return std::nullopt;
    }
    file = *end;
  }
  auto [folder, name] = splitPath(file);
  const std::optional<std::string> realFolder = realPath(folder);
  struct stat folderStatus {};
  if (name.empty() || name == "." || name == ".." || !realFolder ||
      ::stat(realFolder->c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode)) {
    return std::nullopt;
  }
  target.folder = *realFolder;
  target.name = name;
  target.path = join(target.folder, target.name);
  return target;
}

}  // namespace sylvara
