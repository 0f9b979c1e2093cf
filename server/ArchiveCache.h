#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// A file as a file answer carries it.
struct PackedFile {
    std::string hex;      // the zip archive in uppercase hexadecimal: the "FILE" text
    std::string md5Pack;  // Md5OfText(hex), uppercase
    std::string md5;      // Md5OfBytes of the file's contents, lowercase
};

// Writes `size` bytes from `bytes` at `out` as 2 * `size` uppercase hexadecimal digits: the
// "FILE" text. OpenSSL's OPENSSL_buf2hexstr_ex writes the same text, but it tests for a
// separator at every byte and measured a few per cent slower (bench/bench_hex compares them).
void EncodeHex(const std::uint8_t* bytes, std::size_t size, char* out);

// Packs the file at `source` into a zip archive (deflate) holding it under `entryName`.
// Throws std::runtime_error when the file cannot be read or packed.
PackedFile PackFile(const std::filesystem::path& source, const std::string& entryName);

// Packed files by source path, built once and kept while their hexadecimal text fits into the
// capacity; the least recently used go first. A file larger than the whole capacity is packed for
// each request and not kept. The repository is read once at start, so an entry never goes stale
// while the server runs.
class ArchiveCache {
  public:
    explicit ArchiveCache(std::size_t capacityBytes) : capacity_(capacityBytes) {}

    // Clients fetching the same file at the same moment wait for one packing instead of each
    // holding a copy of it. Throws what PackFile throws.
    std::shared_ptr<const PackedFile> Get(const std::filesystem::path& source,
                                          const std::string& entryName);

    // Bytes of hexadecimal text held.
    std::size_t CachedBytes() const;
    std::size_t CachedFiles() const;

  private:
    using Packed = std::shared_ptr<const PackedFile>;
    struct Entry {
        Packed packed;
        std::list<std::string>::iterator use;
    };
    void Keep(const std::string& key, const Packed& packed);

    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::size_t bytes_ = 0;
    std::list<std::string> uses_;  // most recently used first
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, std::shared_future<Packed>> packing_;
};
