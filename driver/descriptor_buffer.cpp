#include "driver/descriptor_buffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sylvara {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

}  // namespace

DescriptorBuffer::DescriptorBuffer(int descriptor) : descriptor_(descriptor), block_(kBlock) {
  failed_ = descriptor_ < 0;
  setp(block_.data(), block_.data() + block_.size());
}

DescriptorBuffer::~DescriptorBuffer() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

bool DescriptorBuffer::close(bool durable) {
  bool ok = flushCollected();
  if (descriptor_ >= 0) {
    ok = ok && (!durable || ::fsync(descriptor_) == 0);
    ok = ::close(descriptor_) == 0 && ok;
    descriptor_ = -1;
  }
  failed_ = failed_ || !ok;
  return ok;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type ch) {
  if (!flushCollected()) {
    return traits_type::eof();
  }
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

std::streamsize DescriptorBuffer::xsputn(const char* s, std::streamsize n) {
  const auto size = static_cast<std::size_t>(n);
  const auto room = static_cast<std::size_t>(epptr() - pptr());
  if (size <= room) {
    std::memcpy(pptr(), s, size);
    pbump(static_cast<int>(size));
    return n;
  }
  // A piece larger than the room left goes out at once, after what was collected.
  if (!flushCollected() || !writeOut(s, size)) {
    return 0;
  }
  return n;
}

int DescriptorBuffer::sync() { return flushCollected() ? 0 : -1; }

bool DescriptorBuffer::flushCollected() {
  const auto size = static_cast<std::size_t>(pptr() - pbase());
  setp(block_.data(), block_.data() + block_.size());
  return writeOut(block_.data(), size);
}

bool DescriptorBuffer::writeOut(const char* s, std::size_t n) {
  while (n > 0 && !failed_) {
    const ssize_t written = ::write(descriptor_, s, n);
    if (written <= 0) {
      failed_ = written == 0 || errno != EINTR;
      continue;
    }
    s += written;
    n -= static_cast<std::size_t>(written);
  }
  return !failed_;
}

}  // namespace sylvara
