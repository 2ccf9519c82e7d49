#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace sylvara {

/// Runs body(worker, j) for every j < n on up to `threads` threads (the caller's among them),
/// worker < threads naming the thread. The first exception a body throws stops the others taking
/// more work and is rethrown once every thread has stopped, so that a failure, bad_alloc
/// included, reaches the caller's handler rather than ending the program. Where the system
/// gives fewer threads than asked, the work runs on those it gives.
template <typename Body>
void parallelFor(std::size_t n, unsigned threads, Body body) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureLock;
  const auto work = [&](unsigned worker) {
    for (std::size_t j = next++; j < n; j = next++) {
      try {
        body(worker, j);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failureLock);
        if (!failure) {
          failure = std::current_exception();
        }
        next = n;
      }
    }
  };
  const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, n));
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (std::size_t t = 1; t < workers; ++t) {
    try {
      pool.emplace_back(work, static_cast<unsigned>(t));
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::thread& t : pool) {
    t.join();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace sylvara
