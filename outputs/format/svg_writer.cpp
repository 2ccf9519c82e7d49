/*
 * Turns drawing calls into SVG markup and writes it straight to the stream the writer was given.
 * Each shape joins coordinates rounded by svgNumber with attributes taken as they stand and hands
 * the string to put, the one place that touches the stream. Only text content passes through
 * xmlEscaped here, so a caller must escape outside text before it goes into an attribute. Nothing
 * is remembered between calls: elements land in call order, and the caller opens and closes the
 * enclosing tags.
 */
#include "outputs/format/svg_writer.h"

#include "outputs/format/number_text.h"
#include "outputs/format/utf8_text.h"

namespace sylvara {

namespace {

// The leading blank parts the attributes from the markup before them; empty attributes add
// nothing.
std::string withAttributes(const std::string& attributes) {
  return attributes.empty() ? "" : " " + attributes;
}

}  // namespace

std::string xmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : decodeText(text)) {
    switch (cp) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // XML 1.0 admits no C0 control but tab and line ends, and neither U+FFFE nor U+FFFF.
        if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) {
          // One forbidden character becomes one replacement: byte 0x01 comes out as EF BF BD.
          cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
  }
  return out;
}

std::string svgNumber(double x) { return roundedText(x, 2); }

std::string svgAttribute(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + value + "\"";
}

void SvgWriter::put(std::string_view markup) {
  out_.write(markup.data(), static_cast<std::streamsize>(markup.size()));
}

void SvgWriter::text(double x, double y, std::string_view content, const std::string& attributes) {
  put("<text x=\"" + svgNumber(x) + "\" y=\"" + svgNumber(y) + "\"" + withAttributes(attributes) +
      ">" + xmlEscaped(content) + "</text>\n");
}

void SvgWriter::line(double x1, double y1, double x2, double y2, const std::string& attributes) {
  put("<line x1=\"" + svgNumber(x1) + "\" y1=\"" + svgNumber(y1) + "\" x2=\"" + svgNumber(x2) +
      "\" y2=\"" + svgNumber(y2) + "\"" + withAttributes(attributes) + "/>\n");
}

void SvgWriter::rect(double x, double y, double width, double height,
                     const std::string& attributes) {
  put("<rect x=\"" + svgNumber(x) + "\" y=\"" + svgNumber(y) + "\" width=\"" + svgNumber(width) +
      "\" height=\"" + svgNumber(height) + "\"" + withAttributes(attributes) + "/>\n");
}

void SvgWriter::polygon(std::initializer_list<std::pair<double, double>> points,
                        const std::string& attributes) {
  std::string p;
  for (const auto& [x, y] : points) {
    if (!p.empty()) {
      p.push_back(' ');
    }
    p += svgNumber(x) + "," + svgNumber(y);
  }
  put("<polygon points=\"" + p + "\"" + withAttributes(attributes) + "/>\n");
}

void SvgWriter::diamond(double x1, double x, double x2, double y, double half,
                        const std::string& attributes) {
  // Left, top, right, bottom: y grows downwards in SVG, so y - half is the upper corner. x need
  // not lie midway between x1 and x2.
  polygon({{x1, y}, {x, y - half}, {x2, y}, {x, y + half}}, attributes);
}

}  // namespace sylvara
