#include "outputs/json_schema_keys.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "outputs/json_schema.h"

namespace sylvara {

namespace {

// The Io of json_schema.h that lists member paths. It walks every member on a default value of
// its struct, so that an empty array or an absent option still shows its elements' members.
class KeyLister {
 public:
  using Layout = json_schema::Layout;

  explicit KeyLister(bool reading) : reading_(reading) {}

  std::vector<std::string> paths() const { return paths_; }

  template <class T>
  void number(const char* key, const T&) {
    add(key);
  }
  template <class T>
  void integer(const char* key, const T&) {
    add(key);
  }
  template <class T>
  void integerOrNull(const char* key, const T&, bool) {
    add(key);
  }
  template <class T>
  void position(const char* key, const T&) {
    add(key);
  }
  template <class T>
  void string(const char* key, const T&) {
    add(key);
  }
  void boolean(const char* key, bool) { add(key); }
  void constant(const char* key, const char*) { add(key); }
  template <class T, class Table>
  void choice(const char* key, const T&, const Table&, const char*) {
    add(key);
  }

  template <class F>
  void object(const char* key, Layout, F&& describe) {
    nest(key, [&] { describe(*this); });
  }
  template <class T, class F>
  void nullable(const char* key, const std::optional<T>&, Layout, F&& describe) {
    T value{};
    nest(key, [&] { describe(*this, value); });
  }
  template <class T, class F>
  void omittable(const char* key, const std::optional<T>&, F&& describe) {
    T value{};
    nest(key, [&] { describe(*this, value); });
  }
  template <class T, class F>
  void array(const char* key, const std::vector<T>&, Layout, F&& describe) {
    T element{};
    nest(
        key, [&] { describe(*this, element); }, "[]");
  }
  void numbers(const char* key, const std::vector<double>&) { add(key); }
  void matrix(const char* key, const std::vector<double>&, std::size_t) { add(key); }
  template <class Spill, class F>
  void entries(const char* key, const Spill&, F&& describe) {
    TreeOutcome outcome;
    nest(
        key, [&] { describe(*this, outcome); }, "[]");
  }

  template <class F>
  void when(const char*, const bool&, F&& describe) {
    describe(*this);
  }
  template <class F>
  void writeOnly(F&& describe) {
    if (!reading_) {
      describe(*this);
    }
  }
  template <class Optional, class F>
  void writeOnlyIf(const Optional& value, F&& describe) {
    if (!reading_) {
      std::decay_t<decltype(*value)> dummy{};
      describe(*this, dummy);
    }
  }
  template <class F>
  void readOnly(F&& describe) {
    describe(*this);
  }
  template <class T>
  void assign(const T&, const T&) {}
  template <class Pointer, class F>
  void readApart(const char* key, const Pointer& value, F&& describe) {
    std::decay_t<decltype(*value)> dummy{};
    nest(key, [&] { describe(*this, dummy); });
  }
  template <class Pointer>
  void digest(const char* key, const Pointer&) {
    add(key);
  }

 private:
  void add(const std::string& key) {
    const std::string path = prefix_.empty() ? key : prefix_ + "." + key;
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) {
      paths_.push_back(path);
    }
  }

  template <class F>
  void nest(const char* key, F&& inside, const char* suffix = "") {
    add(key);
    const std::string saved = prefix_;
    prefix_ = (prefix_.empty() ? std::string(key) : prefix_ + "." + key) + suffix;
    inside();
    prefix_ = saved;
  }

  bool reading_;
  std::string prefix_;
  std::vector<std::string> paths_;
};

}  // namespace

std::vector<std::string> jsonMemberPaths(JsonMembers which) {
  KeyLister lister(which == JsonMembers::kRead);
  RunResults r;
  json_schema::documentMembers(lister, r);
  return lister.paths();
}

std::vector<std::string> jsonMembersRead(const std::string& path) {
  const std::string prefix = path.empty() ? "" : path + ".";
  std::vector<std::string> names;
  for (const std::string& p : jsonMemberPaths(JsonMembers::kRead)) {
    if (p.compare(0, prefix.size(), prefix) == 0 &&
        p.find_first_of(".[", prefix.size()) == std::string::npos) {
      names.push_back(p.substr(prefix.size()));
    }
  }
  return names;
}

}  // namespace sylvara
