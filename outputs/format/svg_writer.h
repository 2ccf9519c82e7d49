#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace sylvara {

/// `text` escaped for XML character data or attribute values: always well-formed whatever bytes
/// it holds (decoded as by decodeText; characters XML forbids become U+FFFD).
std::string xmlEscaped(std::string_view text);

/// A coordinate or size as the drawings write it: two decimals, never "-0.00". `x` must be
/// finite.
std::string svgNumber(double x);

/// `name="value"`, the value as it stands.
std::string svgAttribute(const char* name, const std::string& value);

/// Writes SVG elements to a stream, one a line. Attributes are passed ready-made
/// ("fill=\"#ffffff\""); text content is escaped. Write failures stay in the stream's state.
class SvgWriter {
 public:
  explicit SvgWriter(std::ostream& out) : out_(out) {}

  /// Raw markup, as it stands.
  void put(std::string_view markup);
  /// `<text>` at (x, y) holding `content`.
  void text(double x, double y, std::string_view content, const std::string& attributes = "");
  void line(double x1, double y1, double x2, double y2, const std::string& attributes = "");
  void rect(double x, double y, double width, double height, const std::string& attributes = "");
  void polygon(std::initializer_list<std::pair<double, double>> points,
               const std::string& attributes = "");
  /// A diamond centred at (x, y), from x1 to x2 and `half` high either side.
  void diamond(double x1, double x, double x2, double y, double half,
               const std::string& attributes);

 private:
  std::ostream& out_;
};

}  // namespace sylvara
