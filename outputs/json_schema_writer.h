#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/json_schema.h"
#include "outputs/json_writer.h"
#include "outputs/sha256.h"
#include "outputs/spill_file.h"

namespace sylvara {

/// The Io of json_schema.h that writes: every member the description names, laid out by its
/// Layout, through one JsonWriter. Its members are the operations json_schema.h lists.
class JsonSchemaWriter {
 public:
  using Layout = json_schema::Layout;

  /// Writes through `w`; `digest`, when given, sees every byte `w` writes, for digest().
  explicit JsonSchemaWriter(JsonWriter& w, const Sha256Buffer* digest = nullptr)
      : w_(w), digest_(digest) {}

  void number(const char* key, double x) {
    w_.key(key);
    w_.number(x);
  }
  void number(const char* key, const std::optional<double>& x) {
    w_.key(key);
    w_.optionalNumber(x);
  }
  void integer(const char* key, long long n) {
    w_.key(key);
    w_.integer(n);
  }
  void integerOrNull(const char* key, long long n, bool present) {
    w_.key(key);
    if (present) {
      w_.integer(n);
    } else {
      w_.null();
    }
  }
  void position(const char* key, std::size_t n) { integer(key, static_cast<long long>(n)); }
  void string(const char* key, std::string_view text) {
    w_.key(key);
    w_.string(text);
  }
  void boolean(const char* key, bool b) {
    w_.key(key);
    w_.boolean(b);
  }
  void constant(const char* key, const char* text) { string(key, text); }

  template <class T, class Table>
  void choice(const char* key, const T& value, const Table& table, const char*) {
    for (const auto& c : table) {
      if (c.value == value) {
        string(key, c.name);
        return;
      }
    }
    assert(false && "a value the description does not name");
  }

  template <class F>
  void object(const char* key, Layout layout, F&& describe) {
    w_.key(key);
    w_.beginObject(layout == Layout::kInline);
    describe(*this);
    w_.endObject();
  }

  template <class T, class F>
  void nullable(const char* key, const std::optional<T>& value, Layout layout, F&& describe) {
    if (value) {
      object(key, layout, [&](JsonSchemaWriter& o) { describe(o, *value); });
    } else {
      w_.key(key);
      w_.null();
    }
  }

  template <class T, class F>
  void omittable(const char* key, const std::optional<T>& value, F&& describe) {
    if (value) {
      object(key, Layout::kBlock, [&](JsonSchemaWriter& o) { describe(o, *value); });
    }
  }

  template <class T, class F>
  void array(const char* key, const std::vector<T>& elements, Layout layout, F&& describe) {
    w_.key(key);
    w_.beginArray();
    for (const T& element : elements) {
      w_.beginObject(layout == Layout::kInline);
      describe(*this, element);
      w_.endObject();
    }
    w_.endArray();
  }

  void numbers(const char* key, const std::vector<double>& values) {
    w_.key(key);
    w_.beginArray(true);
    for (double x : values) {
      w_.number(x);
    }
    w_.endArray();
  }

  void matrix(const char* key, const std::vector<double>& values, std::size_t columns) {
    assert(columns == 0 ? values.empty() : values.size() % columns == 0);
    w_.key(key);
    w_.beginArray(true);
    for (std::size_t first = 0; first < values.size(); first += columns) {
      w_.beginArray(true);
      for (std::size_t j = first; j < first + columns; ++j) {
        w_.number(values[j]);
      }
      w_.endArray();
    }
    w_.endArray();
  }

  template <class F>
  void entries(const char* key, const std::shared_ptr<SpillFile>& spill, F&&) {
    w_.key(key);
    w_.beginArray();
    if (spill) {
      spill->forEach([this](std::string_view entry) { w_.verbatim(entry); });
    }
    w_.endArray();
  }

  template <class F>
  void when(const char*, bool flag, F&& describe) {
    if (flag) {
      describe(*this);
    }
  }
  template <class F>
  void writeOnly(F&& describe) {
    describe(*this);
  }
  template <class Optional, class F>
  void writeOnlyIf(const Optional& value, F&& describe) {
    if (value) {
      describe(*this, *value);
    }
  }
  template <class F>
  void readOnly(F&&) {}
  template <class Pointer, class F>
  void readApart(const char* key, const Pointer& value, F&& describe) {
    if (value) {
      object(key, Layout::kBlock, [&](JsonSchemaWriter& o) { describe(o, *value); });
    }
  }
  template <class Pointer>
  void digest(const char* key, const Pointer& value) {
    if (value) {
      assert(digest_ != nullptr && "a document with a checksum written without a digest");
      const std::string hex = digest_->hex();
      string(key, hex);
    }
  }

 private:
  JsonWriter& w_;
  const Sha256Buffer* digest_;
};

}  // namespace sylvara
