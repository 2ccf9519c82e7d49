#pragma once

#include <streambuf>
#include <vector>

namespace sylvara {

/// A stream buffer over a file descriptor that it owns and closes: output is collected in
/// blocks and written out whole, tried again after interruptions and short writes. Remembers
/// the first failure; nothing is written after it.
class DescriptorBuffer : public std::streambuf {
 public:
  /// Takes `descriptor` (negative: none, every write fails).
  explicit DescriptorBuffer(int descriptor);
  ~DescriptorBuffer() override;
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

  /// Writes out what is collected, makes it durable with fsync when `durable`, and closes the
  /// descriptor. True when every write, the sync and the close succeeded.
  bool close(bool durable);

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool writeOut(const char* s, std::size_t n);
  bool flushCollected();

  int descriptor_;
  bool failed_ = false;
  std::vector<char> block_;
};

}  // namespace sylvara
