#include "outputs/results_from_json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "outputs/json_schema.h"
#include "outputs/sha256.h"

namespace sylvara {

namespace {

// The whole of [begin, end) as a double within its range.
bool readDouble(const char* begin, const char* end, double& x) {
#if defined(__cpp_lib_to_chars)
  const std::from_chars_result r = std::from_chars(begin, end, x);
  return r.ec == std::errc() && r.ptr == end;
#else
  // A standard library without std::from_chars for doubles (the page's): the "C" locale's strtod.
  const std::string text(begin, end);
  char* stop = nullptr;
  errno = 0;
  x = std::strtod(text.c_str(), &stop);
  return errno != ERANGE && stop == text.c_str() + text.size();
#endif
}

// A value of the document with its path ("sectionB.pooled.fixed.all"), for messages.
class Field {
 public:
  Field(const JsonValue& value, std::string path, const std::string& fileName)
      : value_(value), path_(std::move(path)), fileName_(fileName) {}

  Field member(const char* key) const {
    if (value_.kind != JsonValue::Kind::kObject) {
      fail("expected an object");
    }
    const JsonValue* found = value_.find(key);
    if (found == nullptr) {
      fail(std::string("the member \"") + key + "\" is missing");
    }
    return Field(*found, path_.empty() ? key : path_ + "." + key, fileName_);
  }

  bool isNull() const { return value_.kind == JsonValue::Kind::kNull; }

  double number() const {
    if (isNull()) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (value_.kind != JsonValue::Kind::kNumber) {
      fail("expected a number");
    }
    double x = 0.0;
    const char* begin = value_.text.data();
    const char* end = begin + value_.text.size();
    if (!readDouble(begin, end, x)) {
      fail("the number " + value_.text + " is beyond the double range");
    }
    return x;
  }

  std::optional<double> optionalNumber() const {
    if (isNull()) {
      return std::nullopt;
    }
    return number();
  }

  long long integer() const {
    long long n = 0;
    const char* begin = value_.text.data();
    const char* end = begin + value_.text.size();
    if (value_.kind != JsonValue::Kind::kNumber || std::from_chars(begin, end, n).ptr != end) {
      fail("expected a whole number");
    }
    return n;
  }

  int integer32() const {
    const long long n = integer();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      fail("the number " + value_.text + " is too large");
    }
    return static_cast<int>(n);
  }

  std::optional<Field> optionalMember(const char* key) const {
    if (value_.kind != JsonValue::Kind::kObject) {
      fail("expected an object");
    }
    const JsonValue* found = value_.find(key);
    if (found == nullptr) {
      return std::nullopt;
    }
    return Field(*found, path_.empty() ? key : path_ + "." + key, fileName_);
  }

  std::size_t count() const {
    const long long n = integer();
    if (n < 0) {
      fail("expected a count from 0");
    }
    return static_cast<std::size_t>(n);
  }

  std::string string() const {
    if (value_.kind != JsonValue::Kind::kString) {
      fail("expected a string");
    }
    return value_.text;
  }

  bool boolean() const {
    if (value_.kind != JsonValue::Kind::kBoolean) {
      fail("expected true or false");
    }
    return value_.boolean;
  }

  std::vector<Field> elements() const {
    if (value_.kind != JsonValue::Kind::kArray) {
      fail("expected an array");
    }
    std::vector<Field> out;
    for (std::size_t i = 0; i < value_.elements.size(); ++i) {
      out.emplace_back(value_.elements[i], path_ + "[" + std::to_string(i) + "]", fileName_);
    }
    return out;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw InputError(fileName_ + ": " + (path_.empty() ? "the document" : path_) + ": " + what);
  }

 private:
  const JsonValue& value_;
  std::string path_;
  const std::string& fileName_;
};

// The Io of json_schema.h that reads: each member the description names, in its order, so
// that a missing or mistyped member is reported at the first place the writer would put it.
class SchemaReader {
 public:
  using Layout = json_schema::Layout;

  explicit SchemaReader(Field field) : field_(std::move(field)) {}

  void number(const char* key, double& x) const { x = field_.member(key).number(); }
  void number(const char* key, std::optional<double>& x) const {
    x = field_.member(key).optionalNumber();
  }
  void integer(const char* key, int& n) const { n = field_.member(key).integer32(); }
  void integer(const char* key, std::size_t& n) const { n = field_.member(key).count(); }
  void integerOrNull(const char* key, int& n, bool) const {
    const Field f = field_.member(key);
    n = f.isNull() ? 0 : f.integer32();
  }
  void position(const char* key, std::size_t& n) const {
    const Field f = field_.member(key);
    const long long position = f.integer();
    if (position < 1) {
      f.fail("expected a tree position from 1");
    }
    n = static_cast<std::size_t>(position);
  }
  void string(const char* key, std::string& text) const { text = field_.member(key).string(); }
  void boolean(const char* key, bool& b) const { b = field_.member(key).boolean(); }
  void constant(const char* key, const char* text) const {
    const Field f = field_.member(key);
    if (f.string() != text) {
      f.fail(std::string("expected \"") + text + "\"");
    }
  }

  template <class T, class Table>
  void choice(const char* key, T& value, const Table& table, const char* expected) const {
    const Field f = field_.member(key);
    const std::string name = f.string();
    std::string names;
    for (const auto& c : table) {
      if (name == c.name) {
        value = c.value;
        return;
      }
      names += std::string(names.empty() ? "\"" : " or \"") + c.name + "\"";
    }
    f.fail("expected " + (expected != nullptr ? std::string(expected) : names));
  }

  void matrix(const char* key, std::vector<double>& values, std::size_t columns) const {
    const Field f = field_.member(key);
    values.clear();
    for (const Field& row : f.elements()) {
      const std::vector<Field> entries = row.elements();
      if (entries.size() != columns) {
        row.fail("expected " + std::to_string(columns) + " numbers");
      }
      for (const Field& entry : entries) {
        values.push_back(entry.number());
      }
    }
    if (values.size() != columns * columns) {
      f.fail("expected " + std::to_string(columns) + " rows");
    }
  }

  template <class F>
  void object(const char* key, Layout, F&& describe) const {
    SchemaReader member(field_.member(key));
    describe(member);
  }

  template <class T, class F>
  void nullable(const char* key, std::optional<T>& value, Layout, F&& describe) const {
    const Field f = field_.member(key);
    if (f.isNull()) {
      value.reset();
      return;
    }
    SchemaReader member(f);
    T read;
    describe(member, read);
    value = std::move(read);
  }

  template <class T, class F>
  void omittable(const char* key, std::optional<T>& value, F&& describe) const {
    if (const std::optional<Field> f = field_.optionalMember(key)) {
      SchemaReader member(*f);
      T read;
      describe(member, read);
      value = std::move(read);
    }
  }

  template <class T, class F>
  void array(const char* key, std::vector<T>& elements, Layout, F&& describe) const {
    for (const Field& f : field_.member(key).elements()) {
      SchemaReader element(f);
      T read;
      describe(element, read);
      elements.push_back(std::move(read));
    }
  }

  template <class F>
  void when(const char* probe, bool& flag, F&& describe) const {
    flag = field_.optionalMember(probe).has_value();
    if (flag) {
      describe(*this);
    }
  }
  template <class F>
  void writeOnly(F&&) const {}
  template <class Optional, class F>
  void writeOnlyIf(const Optional&, F&&) const {}
  template <class F>
  void readOnly(F&& describe) const {
    describe(*this);
  }
  template <class T>
  void assign(T& field, const T& value) const {
    field = value;
  }
  template <class Pointer, class F>
  void readApart(const char*, const Pointer&, F&&) const {}
  template <class Pointer>
  void digest(const char*, const Pointer&) const {}

 private:
  Field field_;
};

}  // namespace

RunResults runResultsFromJson(const JsonValue& document, const std::string& fileName) {
  const SchemaReader io(Field(document, "", fileName));
  RunResults r;
  json_schema::documentMembers(io, r);
  return r;
}

TreeOutcome treeOutcomeFromJson(const JsonValue& entry, const std::string& fileName,
                                const std::string& path) {
  const SchemaReader io(Field(entry, path, fileName));
  TreeOutcome outcome;
  json_schema::treeEntryMembers(io, outcome);
  return outcome;
}

SampleSettings sampleSettingsFromJson(const JsonValue& sectionE, const std::string& fileName) {
  SampleSettings s;
  const SchemaReader io(Field(sectionE, "sectionE", fileName));
  io.object("analysis", json_schema::Layout::kBlock,
            [&](const SchemaReader& a) { json_schema::settingsMembers(a, s); });
  io.omittable("fingerprint", s.fingerprint, [](const SchemaReader& f, SampleFingerprint& read) {
    json_schema::fingerprintMembers(f, read);
  });
  return s;
}

ChecksumCheck checkDocumentChecksum(const std::string& text, const JsonValue& document) {
  const auto& members = document.members;
  const auto found = std::find_if(members.begin(), members.end(),
                                  [](const auto& member) { return member.first == "checksum"; });
  if (found == members.end()) {
    return ChecksumCheck::kMissing;
  }
  if (found != members.end() - 1 || found == members.begin() ||
      found->second.kind != JsonValue::Kind::kString) {
    return ChecksumCheck::kDiffers;
  }
  const std::size_t end = (found - 1)->second.end;
  return end <= text.size() &&
                 sha256Hex(std::string_view(text).substr(0, end)) == found->second.text
             ? ChecksumCheck::kMatches
             : ChecksumCheck::kDiffers;
}

}  // namespace sylvara
