#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Md5.h"

namespace talvik {

// The sums of the target as it is staged: the MD5 it is checked against, and the SHA-256 the
// journal records. For a large file they are taken on a second thread while the next blocks are
// inflated and written, which hides most of their time; libarchive reuses its buffer, so those
// blocks are copied, and at most kMostWaiting bytes wait at any time.
class TargetSum {
  public:
    explicit TargetSum(bool beside);
    TargetSum(const TargetSum&) = delete;
    TargetSum& operator=(const TargetSum&) = delete;
    ~TargetSum();

    void Add(const void* data, std::size_t size);

    // The lowercase sums, or empty ones when they could not be taken.
    std::pair<std::string, std::string> Finish();

  private:
    static constexpr std::size_t kMostWaiting = 16 << 20;

    void Join();
    void Work();
    void Update(const void* data, std::size_t size);

    // The worker's alone while it runs.
    Md5OfBytesStream md5_;
    Sha256OfBytesStream sha256_;
    bool failed_ = false;  // likewise
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<std::vector<std::uint8_t>> waiting_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::size_t waitingBytes_ = 0;
    bool done_ = false;
    std::thread worker_;
};

}  // namespace talvik
