#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

namespace talvik {

// The sender broke the pipe: the bytes will never be complete.
class PipeBroken : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Carries bytes from one thread to another through a fixed number of blocks, so a sender that is
// faster than its reader waits for it instead of filling the memory. One sender, one reader.
class BlockPipe {
  public:
    explicit BlockPipe(std::size_t blockBytes = std::size_t{1} << 20, std::size_t blocks = 8);
    BlockPipe(const BlockPipe&) = delete;
    BlockPipe& operator=(const BlockPipe&) = delete;

    // Sender: copies the bytes in, waiting while every block is full. False once the reader has
    // stopped; the bytes are then dropped.
    bool Write(const std::uint8_t* data, std::size_t size);
    // Sender: the bytes written so far go to the reader now, though their block is not full.
    void Pass();
    // Sender: every byte is written; the reader gets what is left, then the end.
    void Close();
    // Sender: the bytes will never be complete; the reader's next Next throws PipeBroken.
    void Break();

    // Reader: the next block, valid until the next call; empty at the end.
    std::span<const std::uint8_t> Next();
    // Reader: no more blocks are wanted; the sender's writes are dropped from now on.
    void StopReading();

  private:
    struct Block {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
    };
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Hands the block being filled to the reader (or back, when empty). The caller holds mutex_.
    void PassLocked();

    const std::size_t blockBytes_;
    std::vector<Block> blocks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::size_t> free_;
    std::deque<std::size_t> filled_;
    std::size_t writing_ = kNone;  // the sender's own block
    std::size_t reading_ = kNone;  // the reader's own block
    bool closed_ = false;
    bool broken_ = false;
    bool stopped_ = false;
};

}  // namespace talvik
