// SHA-256 (FIPS 180-4) for the page's WebAssembly build, which has no libcrypto: the same
// digests as the program's, so a page's JSON checksums match the command line's.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "outputs/sha256.h"

namespace sylvara {
namespace {

// One word for each round; compress adds kRounds[i] in round i.
constexpr std::array<std::uint32_t, 64> kRounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Rotates right. n must lie in 1 to 31, because a shift by 32 is undefined; the calls here use 2
// to 25.
constexpr std::uint32_t rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

// The whole running digest, held by value, so that copying a Context forks the computation.
struct Sha256::Context {
  std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<unsigned char, 64> block{};
  // Stays below 64 between calls, since add compresses a block as soon as it is full.
  std::size_t filled = 0;
  std::uint64_t bytes = 0;

  void compress() {
    std::array<std::uint32_t, 64> w{};
    // Words are read big-endian whatever the machine's order: bytes 61 62 63 80 give 0x61626380.
    for (int i = 0; i < 16; ++i) {
      w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
             std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on a copy because the old state is added back at the end.
    std::array<std::uint32_t, 8> v = state;
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
      const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint32_t t1 = v[7] + s1 + choice + kRounds[i] + w[i];
      const std::uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
      const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      // The new array is built from the old values before it is assigned, so all eight move at
      // once.
      v = {t1 + s0 + majority, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (int i = 0; i < 8; ++i) {
      state[i] += v[i];
    }
  }

  void add(const unsigned char* data, std::size_t size) {
    bytes += size;
    while (size > 0) {
      // With 60 bytes waiting and 10 arriving, 4 complete the block and the next turn stores the
      // other 6.
      const std::size_t taken = std::min(size, block.size() - filled);
      std::memcpy(block.data() + filled, data, taken);
      filled += taken;
      data += taken;
      size -= taken;
      if (filled == block.size()) {
        compress();
        filled = 0;
      }
    }
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}

// Defined here because destroying the context needs the complete Context type.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  context_->add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Sha256::hex() const {
  // A copy is finalised, so that the running digest can take more bytes.
  Context copy = *context_;
  // Taken before padding, since add counts the padding bytes too.
  const std::uint64_t bits = copy.bytes * 8;
  const unsigned char one = 0x80;
  copy.add(&one, 1);
  const unsigned char zero = 0;
  // Leaves exactly 8 bytes for the length. A 55-byte message needs no zeros; a 56-byte one stands
  // at 57 and needs 63, running into a second block.
  while (copy.filled != 56) {
    copy.add(&zero, 1);
  }
  std::array<unsigned char, 8> length{};
  for (int i = 0; i < 8; ++i) {
    // The length goes most significant byte first: 3 bytes are 24 bits, so the last byte is 0x18.
    length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  }
  // These 8 bytes fill the block and so trigger the final compress.
  copy.add(length.data(), length.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint32_t word : copy.state) {
    // Eight digits a word, high nibble first, leading zeros kept: always 64 characters.
    for (int shift = 28; shift >= 0; shift -= 4) {
      text += kDigits[(word >> shift) & 15];
    }
  }
  return text;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

}  // namespace sylvara
