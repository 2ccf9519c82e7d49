// The page's entry to the program: one call runs one command line, as the program's main does,
// on files the page has written into the module's file system. Standard output and standard
// error are kept whole for the page, and each line of standard error is also handed to the page
// as it is written, for the progress display.

#include <emscripten/emscripten.h>

#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "driver/run_environment.h"
#include "driver/run_flow.h"

namespace {

// clang-format off
EM_JS(void, sylvaraErrorLine, (const char* text, int length), {
  if (Module["onStderrLine"]) {
    Module["onStderrLine"](UTF8ToString(text, length));
  }
});
// clang-format on

// Keeps every byte, and hands each finished line to the page.
class LineForwardingBuffer : public std::streambuf {
 public:
  const std::string& text() const { return text_; }
  void flushLine() {
    if (lineStart_ < text_.size()) {
      sylvaraErrorLine(text_.data() + lineStart_, static_cast<int>(text_.size() - lineStart_));
      lineStart_ = text_.size();
    }
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    const char byte = traits_type::to_char_type(c);
    if (byte == '\n') {
      sylvaraErrorLine(text_.data() + lineStart_, static_cast<int>(text_.size() - lineStart_));
      text_ += byte;
      lineStart_ = text_.size();
    } else {
      text_ += byte;
    }
    return c;
  }

 private:
  std::string text_;
  std::size_t lineStart_ = 0;
};

bool writeWhole(const char* path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file.flush());
}

}  // namespace

/// Runs the command line in `arguments` (`count` strings, each ending in NUL) in the working
/// folder, writes its standard output and standard error whole to the files `outputPath` and
/// `errorPath`, and returns its exit status.
extern "C" EMSCRIPTEN_KEEPALIVE int sylvara_page_run(const char* arguments, int count,
                                                     const char* outputPath,
                                                     const char* errorPath) {
  std::vector<std::string> line;
  for (int i = 0; i < count; ++i) {
    line.emplace_back(arguments);
    arguments += line.back().size() + 1;
  }
  std::istringstream input;
  std::ostringstream output;
  LineForwardingBuffer errorBuffer;
  std::ostream errors(&errorBuffer);
  sylvara::RunEnvironment environment(input, output, errors);
  environment.utf8Locale = true;
  const int status = sylvara::runMain(line, environment);
  errorBuffer.flushLine();
  if (!writeWhole(outputPath, output.str()) || !writeWhole(errorPath, errorBuffer.text())) {
    return 1;
  }
  return status;
}
