/*
 * Takes two sums over the same blocks, either in the caller or on a worker thread. With a worker,
 * Add queues copies, Work feeds them to both sums in order, and Join lets the queue drain before
 * Finish reads the results. The mutex guards the queue, its byte count, the spare buffers and
 * done_, but not the sums or failed_, which belong to the worker until it is joined.
 */
#include "install/TargetSums.h"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace talvik {

TargetSum::TargetSum(bool beside) {
    if (!beside) return;
    try {
        worker_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "TargetSum");
            Work();
        });
    } catch (const std::system_error&) {
        // Without a thread the sum is taken as the blocks come.
    }
}

// Destroying a std::thread that is still joinable would end the program.
TargetSum::~TargetSum() { Join(); }

void TargetSum::Add(const void* data, std::size_t size) {
    if (!worker_.joinable()) {
        Update(data, size);
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return waitingBytes_ < kMostWaiting || waiting_.empty(); });
    // Buffers go round: a fresh one per block would map and unmap memory for every block.
    std::vector<std::uint8_t> copy;
    if (!spare_.empty()) {
        copy = std::move(spare_.back());
        spare_.pop_back();
    }
    // Copying without the lock lets the worker go on meanwhile. Blocks must come from one thread
    // at a time, or their order could change here.
    lock.unlock();
    copy.assign(bytes, bytes + size);
    lock.lock();
    waitingBytes_ += size;
    waiting_.push_back(std::move(copy));
    work_.notify_one();
}

std::pair<std::string, std::string> TargetSum::Finish() {
    Join();
    if (failed_) return {};
    try {
        return {md5_.Finish(), sha256_.Finish()};
    } catch (const std::exception&) {
        return {};
    }
}

void TargetSum::Join() {
    if (!worker_.joinable()) return;
    {
        // Set under the mutex, so the change cannot fall between the worker's test and its wait
        // and be missed.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    work_.notify_one();
    worker_.join();
}

void TargetSum::Work() {
    for (;;) {
        std::vector<std::uint8_t> block;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [this] { return done_ || !waiting_.empty(); });
            // done_ alone does not end the loop: blocks still queued are summed first.
            if (waiting_.empty()) return;
            block = std::move(waiting_.front());
            waiting_.pop_front();
            waitingBytes_ -= block.size();
        }
        room_.notify_one();
        try {
            // After a failure blocks are still taken off the queue, otherwise Add could wait for
            // room forever.
            if (!failed_) Update(block.data(), block.size());
        } catch (const std::exception&) {
            failed_ = true;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(block));
    }
}

void TargetSum::Update(const void* data, std::size_t size) {
    md5_.Update(data, size);
    sha256_.Update(data, size);
}

}  // namespace talvik
