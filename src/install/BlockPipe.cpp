/*
 * Moves block indices between two queues: the sender takes one from the free queue, fills that
 * block and queues it as filled; the reader takes it from there and gives it back on its next
 * call. The mutex guards the queues and flags, while block contents are touched unlocked by
 * whichever side holds the index. One condition variable wakes both sides.
 */
#include "install/BlockPipe.h"

#include <algorithm>
#include <cstring>

namespace talvik {

// Zero is raised to one: without blocks Write would wait forever, and with empty blocks it would
// copy nothing and loop endlessly.
BlockPipe::BlockPipe(std::size_t blockBytes, std::size_t blocks)
    : blockBytes_(std::max<std::size_t>(blockBytes, 1)), blocks_(std::max<std::size_t>(blocks, 1)) {
    for (std::size_t i = 0; i < blocks_.size(); ++i) free_.push_back(i);
}

bool BlockPipe::Write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (writing_ == kNone) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopped_ || !free_.empty(); });
            if (stopped_) return false;
            writing_ = free_.front();
            free_.pop_front();
        }
        // The sender's block is its own until it is passed on: no lock while copying.
        Block& block = blocks_[writing_];
        // Memory is taken as blocks are first needed; a small archive never costs all of them.
        if (!block.bytes) block.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(blockBytes_);
        const std::size_t taken = std::min(size, blockBytes_ - block.size);
        std::memcpy(block.bytes.get() + block.size, data, taken);
        block.size += taken;
        data += taken;
        size -= taken;
        // With 1 MiB blocks, a first write of 2.5 MiB passes two blocks and keeps 0.5 MiB in the
        // third for later writes.
        if (block.size == blockBytes_) {
            std::lock_guard<std::mutex> lock(mutex_);
            PassLocked();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return !stopped_;
}

void BlockPipe::PassLocked() {
    if (writing_ == kNone) return;
    if (blocks_[writing_].size == 0) {
        free_.push_back(writing_);
    } else {
        filled_.push_back(writing_);
    }
    writing_ = kNone;
    changed_.notify_all();
}

void BlockPipe::Pass() {
    std::lock_guard<std::mutex> lock(mutex_);
    PassLocked();
}

void BlockPipe::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    PassLocked();
    closed_ = true;
    changed_.notify_all();
}

void BlockPipe::Break() {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
    changed_.notify_all();
}

std::span<const std::uint8_t> BlockPipe::Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (reading_ != kNone) {
        // Write appends at `size`, so it must be zero before the block is free again.
        blocks_[reading_].size = 0;
        free_.push_back(reading_);
        reading_ = kNone;
        changed_.notify_all();
    }
    changed_.wait(lock, [this] { return broken_ || closed_ || !filled_.empty(); });
    // Checked before the queue, so a break also discards filled blocks not yet read.
    if (broken_) throw PipeBroken("the archive's transfer broke off");
    // Nothing filled here means closed; blocks queued before Close are delivered first.
    if (filled_.empty()) return {};
    reading_ = filled_.front();
    filled_.pop_front();
    return {blocks_[reading_].bytes.get(), blocks_[reading_].size};
}

void BlockPipe::StopReading() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

}  // namespace talvik
