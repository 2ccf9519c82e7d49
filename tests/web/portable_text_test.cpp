// The page's SHA-256 and strtod, which stand in for libcrypto's and the C library's: FIPS 180-4's
// test vectors, and the host's strtod on the same texts.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "decimal_reader.h"
#include "outputs/sha256.h"

namespace sylvara {
namespace {

TEST(PortableSha256, StandardVectorsWholeAndInPieces) {
  std::string bytes256;
  // 1280 bytes that run through every byte value five times, zero bytes included, so the text
  // can't be handled as a C string.
  for (int i = 0; i < 5 * 256; ++i) {
    bytes256 += static_cast<char>(i % 256);
  }
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {bytes256, "d414b085826eb06778483ba35564dc849e643359f69ed9747878ba6e54985bed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.text), c.digest) << c.text.size();
    Sha256 pieces;
    // SHA-256 works on 64-byte blocks, so steps of 61 cross block borders at shifting offsets. The
    // 1280-byte text splits into 20 pieces of 61 and one of 60. The empty text makes no update at
    // all.
    for (std::size_t at = 0; at < c.text.size(); at += 61) {
      pieces.update(std::string_view(c.text).substr(at, 61));
    }
    EXPECT_EQ(pieces.hex(), c.digest) << c.text.size();
  }
}

TEST(PortableSha256, DigestSoFarLeavesTheRunningOneGoing) {
  Sha256 digest;
  digest.update("abc");
  EXPECT_EQ(digest.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 3 + 63 = 66 bytes crosses the first block border, so padding left in the state by the earlier
  // `hex()` would change this digest.
  digest.update(std::string(63, 'x'));
  EXPECT_EQ(digest.hex(), sha256Hex("abc" + std::string(63, 'x')));
}

void expectAsStrtod(const std::string& text) {
  char* hostEnd = nullptr;
  char* pageEnd = nullptr;
  const double host = std::strtod(text.c_str(), &hostEnd);
  const double page = readDecimal<double>(text.c_str(), &pageEnd);
  // Both must stop at the same character: "1e+" is read as 1 and ends after one character, and
  // "+-5" converts nothing, so the end stays at the start.
  EXPECT_EQ(pageEnd - text.c_str(), hostEnd - text.c_str()) << '"' << text << '"';
  // NaN is unequal even to itself, so it needs its own branch.
  if (std::isnan(host)) {
    EXPECT_TRUE(std::isnan(page)) << text;
  } else {
    // 0.0 == -0.0 holds, so only the sign bit catches a lost minus when "-1e-400" underflows to
    // zero.
    EXPECT_EQ(std::signbit(page), std::signbit(host)) << text;
    EXPECT_EQ(page, host) << text;
  }
}

TEST(PortableDecimalReader, ReadsAsTheCLibraryDoes) {
  const char* cases[] = {
      "0.35",
      "  -1.25e-3,x",
      "+7",
      "1e",
      "1e+",
      ".5",
      "5.",
      "-.5e2",
      "inf",
      "-Infinity",
      "nan",
      "NaN(1)",
      "1e400",
      "-1e-400",
      "4.9e-324",
      "2.2250738585072011e-308",
      "0x1p-3",
      "-0x1.8p1",
      "abc",
      "",
      "+-5",
      "- 5",
      "12.5)",
      "3:4",
      "0.1e-0",
      "000012",
      "1_000",
      "179769313486231580793728971405303415079934132710037826936173778980444968292"
      "764750946649017977587207096330286416692887910946555547851940402630657488671"
      "505820681908902000708383676273854845817711531764475730270069855571366959622"
      "842914819860834936475292719074168444365510704342711559699508093042880177904"
      "174497791.9999999999999999999999999999999999999999999999999999999999999999"};
  for (const char* text : cases) {
    expectAsStrtod(text);
  }
  std::mt19937_64 random(11);
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns spread over all exponents, subnormals included, which a uniform draw of
    // values would hardly reach.
    const std::uint64_t bits = random();
    double x = 0.0;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) {
      continue;
    }
    char text[40];
    // Prints 1 to 19 significant digits. Short texts may round away from `x`, even past the
    // largest double, but both readers get the same text. The longest output is under 30
    // characters, so it fits the buffer.
    std::snprintf(text, sizeof text, "%.*g", static_cast<int>(bits % 19) + 1, x);
    expectAsStrtod(text);
  }
}

}  // namespace
}  // namespace sylvara
