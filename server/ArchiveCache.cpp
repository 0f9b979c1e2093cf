/*
 * Packs files into single-entry zip archives, turns them into hexadecimal text and keeps the
 * results in a least-recently-used cache. Get looks for a finished entry, then for a packing
 * already under way, and only then runs PackFile itself, with the mutex released. PackFile streams
 * the source through libarchive into a SpoolFile, hashing the contents as it goes, and reads the
 * spool back as text once the archive is closed. The two maps, the use list and the byte count are
 * shared between threads under one mutex.
 */
#include "ArchiveCache.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/Files.h"
#include "platform/Md5.h"
#include "platform/Utf8Locale.h"
#include "protocol/HexPayload.h"

using talvik::Md5OfText;

namespace fs = std::filesystem;

namespace {

using ArchiveWriter = std::unique_ptr<archive, decltype(&archive_write_free)>;
using ArchiveEntry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// The archive waits in an unnamed file while it is written, and becomes text of the size it
// then has: packing holds neither the file's contents nor a growing copy of the archive, only the
// text the cache keeps.
class SpoolFile {
  public:
    // O_TMPFILE gives a file that never has a name. Where that open fails, a named file is created
    // and unlinked at once, so in both cases the space is freed when the descriptor closes.
    SpoolFile() {
        const std::string dir = fs::temp_directory_path().string();
        fd_ = talvik::FileDescriptor(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd_.get() < 0) {
            std::string name = dir + "/talvik-pack.XXXXXX";
            fd_ = talvik::FileDescriptor(::mkostemp(name.data(), O_CLOEXEC));
            if (fd_.get() >= 0) ::unlink(name.c_str());
        }
        if (fd_.get() < 0) throw std::runtime_error("cannot create a temporary file in " + dir);
    }

    // The write callback of libarchive; `client` is the spool handed to archive_write_open2. The
    // size grows only after a complete write, so it never counts bytes that Hex could not read
    // back.
    static la_ssize_t Append(archive* writer, void* client, const void* data, std::size_t size) {
        auto& spool = *static_cast<SpoolFile*>(client);
        if (!talvik::WriteAll(spool.fd_.get(), data, size)) {
            archive_set_error(writer, errno, "cannot write the temporary archive");
            return -1;
        }
        spool.size_ += size;
        return static_cast<la_ssize_t>(size);
    }

    // Digits are placed by file offset, so short reads do no harm: if the first read returns 1000
    // bytes, they fill characters 0 to 1999 and the next read starts at byte 1000. Reading nothing
    // before the recorded size is an error, as the loop would otherwise never end.
    std::string Hex() const {
        std::string hex(2 * size_, '\0');
        std::vector<std::uint8_t> block(1 << 20);
        for (std::uint64_t offset = 0; offset < size_;) {
            const ssize_t n = ::pread(fd_.get(), block.data(),
                                      std::min<std::uint64_t>(block.size(), size_ - offset),
                                      static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("cannot read the temporary archive");
            EncodeHex(block.data(), static_cast<std::size_t>(n), hex.data() + 2 * offset);
            offset += static_cast<std::uint64_t>(n);
        }
        return hex;
    }

  private:
    talvik::FileDescriptor fd_;
    std::uint64_t size_ = 0;
};

// Anything but ARCHIVE_OK stops the packing, warnings included. libarchive may have no error text
// to give, hence the fallback.
void Check(archive* writer, int result, const fs::path& source) {
    if (result != ARCHIVE_OK) {
        const char* text = archive_error_string(writer);
        throw std::runtime_error(source.string() +
                                 ": cannot be packed: " + (text ? text : "libarchive failed"));
    }
}

}  // namespace

// The high half of each byte comes first: 0x3F becomes "3F". No terminator is written.
void EncodeHex(const std::uint8_t* bytes, std::size_t size, char* out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < size; ++i) {
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0x0F];
    }
}

PackedFile PackFile(const fs::path& source, const std::string& entryName) {
    std::ifstream in(source, std::ios::binary);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(source, error);
    if (!in || error) throw std::runtime_error(source.string() + ": cannot be read");

    const talvik::Utf8Locale utf8Names;
    // Declared before the writer so that it is destroyed after it: the writer holds the spool's
    // address and may still call Append while being freed.
    SpoolFile spool;
    ArchiveWriter writer(archive_write_new(), &archive_write_free);
    if (!writer) throw std::runtime_error("libarchive: out of memory");
    Check(writer.get(), archive_write_set_format_zip(writer.get()), source);
    // Names go out as UTF-8 and flagged so, whatever locale the server runs under; the client
    // reads them as UTF-8.
    Check(writer.get(),
          archive_write_set_options(writer.get(), "zip:compression=deflate,zip:hdrcharset=UTF-8"),
          source);
    // Without this libarchive pads the last block with zeros to its full block size, and the
    // padding would end up in the text and its sum.
    Check(writer.get(), archive_write_set_bytes_in_last_block(writer.get(), 1), source);
    Check(writer.get(),
          archive_write_open2(writer.get(), &spool, nullptr, &SpoolFile::Append, nullptr, nullptr),
          source);

    ArchiveEntry entry(archive_entry_new(), &archive_entry_free);
    if (!entry) throw std::runtime_error("libarchive: out of memory");
    archive_entry_set_pathname_utf8(entry.get(), entryName.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    const fs::perms perms = fs::status(source, error).permissions();
    // Execute bits matter to programs installed on Linux; nothing else of the mode does.
    const bool executable = !error && (perms & fs::perms::owner_exec) != fs::perms::none;
    // The mode is one of two values; a file whose status cannot be read gets 0644.
    archive_entry_set_perm(entry.get(), executable ? 0755 : 0644);
    // The file's own time keeps the archive, and so "MD5_PACK", the same from run to run.
    const auto written = fs::last_write_time(source, error);
    if (!error) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(written).time_since_epoch());
        archive_entry_set_mtime(entry.get(), static_cast<time_t>(seconds.count()), 0);
    }
    // The header promises this size before any data is read, so the loop below has to deliver
    // exactly that many bytes.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    Check(writer.get(), archive_write_header(writer.get(), entry.get()), source);

    talvik::Md5OfBytesStream md5;
    std::vector<char> block(1 << 20);
    std::uintmax_t read = 0;
    // The last, short read sets the stream's fail state but still delivers bytes, so the count
    // decides and not the state. A file of 2,500,000 bytes comes as 1,048,576, 1,048,576 and
    // 402,848.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        read += n;
        // A file that grew since the repository was read is refused rather than served torn.
        if (read > size) break;
        md5.Update(block.data(), n);
        // A short count is a failure too. It has no result code of its own, so ARCHIVE_FATAL is
        // passed to make Check throw.
        if (archive_write_data(writer.get(), block.data(), n) != static_cast<la_ssize_t>(n)) {
            Check(writer.get(), ARCHIVE_FATAL, source);
        }
    }
    // Catches a file that shrank, one that grew and left the loop early, and a read that failed
    // midway.
    if (read != size) throw std::runtime_error(source.string() + ": changed while being read");
    // Closing writes out the remaining data and the zip directory through Append, so the spool may
    // be read only after it.
    Check(writer.get(), archive_write_close(writer.get()), source);
    PackedFile packed;
    packed.md5 = md5.Finish();
    packed.hex = spool.Hex();
    packed.md5Pack = Md5OfText(packed.hex);
    return packed;
}

// The key is the source path alone, so `entryName` matters only to the call that does the packing.
std::shared_ptr<const PackedFile> ArchiveCache::Get(const fs::path& source,
                                                    const std::string& entryName) {
    const std::string key = source.string();
    std::unique_lock guard(lock_);
    if (const auto it = entries_.find(key); it != entries_.end()) {
        // splice moves the list node without copying it, so the iterator stored in the entry stays
        // valid.
        uses_.splice(uses_.begin(), uses_, it->second.use);
        return it->second.packed;
    }
    if (const auto it = packing_.find(key); it != packing_.end()) {
        // The future is copied before unlocking because the packing thread erases the map's own.
        // get() returns the shared result or rethrows the packer's exception.
        const std::shared_future<Packed> pending = it->second;
        guard.unlock();
        return pending.get();
    }
    std::promise<Packed> promise;
    // Registered under the same lock as the two lookups above, so no two threads pack the same key
    // at once.
    packing_.emplace(key, promise.get_future().share());
    guard.unlock();

    Packed packed;
    try {
        packed = std::make_shared<const PackedFile>(PackFile(source, entryName));
    } catch (...) {
        // Waiting callers get the same exception. The failure is not remembered: once the key is
        // erased, the next Get packs again.
        promise.set_exception(std::current_exception());
        guard.lock();
        packing_.erase(key);
        throw;
    }
    // Waiters are released before the lock is taken again. Erasing and keeping then happen under
    // one lock, so no caller finds a file that fits the cache in neither map.
    promise.set_value(packed);
    guard.lock();
    packing_.erase(key);
    Keep(key, packed);
    return packed;
}

// Needs the lock held. With a capacity of 100 and entries of 40 (oldest) and 50, adding 30 would
// make 120, so the 40 goes and 80 remain. A text larger than the capacity is turned away first, or
// it would empty the cache for nothing.
void ArchiveCache::Keep(const std::string& key, const Packed& packed) {
    const std::size_t size = packed->hex.size();
    if (size > capacity_) return;
    while (bytes_ + size > capacity_ && !uses_.empty()) {
        const auto oldest = entries_.find(uses_.back());
        bytes_ -= oldest->second.packed->hex.size();
        // Only the cache's reference goes; a caller still holding the file keeps it alive.
        entries_.erase(oldest);
        uses_.pop_back();
    }
    uses_.push_front(key);
    entries_.emplace(key, Entry{packed, uses_.begin()});
    bytes_ += size;
}

std::size_t ArchiveCache::CachedBytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

std::size_t ArchiveCache::CachedFiles() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}
