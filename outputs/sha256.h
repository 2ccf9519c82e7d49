#pragma once

#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace sylvara {

/// A running SHA-256 digest (OpenSSL's libcrypto): the fingerprint of a slice's inputs and the
/// checksum of a JSON document. A guard against slices of other inputs and against edits, not
/// against an adversary; SHA-256 because it is the standard digest users can recompute
/// (`sha256sum`), and libcrypto keeps it fast and well tested.
class Sha256 {
 public:
  /// Starts an empty digest. Throws std::bad_alloc when libcrypto cannot make its context.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  /// Adds `bytes` to the digest.
  void update(std::string_view bytes);
  /// The digest of every byte added so far, as 64 lower-case hexadecimal digits; more bytes
  /// may be added afterwards.
  std::string hex() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

/// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

/// A stream buffer that passes every byte on to `target` unbuffered, adding it to a digest:
/// what a writer has written so far can be digested at any point of its output.
class Sha256Buffer : public std::streambuf {
 public:
  explicit Sha256Buffer(std::streambuf* target) : target_(target) {}

  /// The digest of the bytes that `target` has accepted so far.
  std::string hex() const { return digest_.hex(); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize written = target_->sputn(s, n);
    if (written > 0) {
      digest_.update(std::string_view(s, static_cast<std::size_t>(written)));
    }
    return written;
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  Sha256 digest_;
};

}  // namespace sylvara
