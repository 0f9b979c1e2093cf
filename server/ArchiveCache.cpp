#include "ArchiveCache.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "platform/Bytes.h"
#include "platform/Md5.h"
#include "protocol/HexPayload.h"

using talvik::Bytes;
using talvik::Md5OfBytes;
using talvik::Md5OfText;

namespace fs = std::filesystem;

namespace {

using ArchiveWriter = std::unique_ptr<archive, decltype(&archive_write_free)>;
using ArchiveEntry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// libarchive converts entry names from the character set of the thread's locale; under the C
// locale (how a service usually runs) it refuses every name that is not ASCII. A UTF-8 locale on
// this thread, for the length of one packing, makes the UTF-8 names of the repository pass as
// they are.
class Utf8Locale {
  public:
    Utf8Locale() {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "ru_RU.UTF-8"}) {
            utf8_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
            if (utf8_ != static_cast<locale_t>(0)) break;
        }
        if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;
    ~Utf8Locale() {
        if (utf8_ == static_cast<locale_t>(0)) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }

  private:
    locale_t utf8_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
};

la_ssize_t AppendToBytes(archive*, void* client, const void* data, std::size_t size) {
    auto* out = static_cast<Bytes*>(client);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return static_cast<la_ssize_t>(size);
}

void Check(archive* writer, int result, const fs::path& source) {
    if (result != ARCHIVE_OK) {
        const char* text = archive_error_string(writer);
        throw std::runtime_error(source.string() +
                                 ": cannot be packed: " + (text ? text : "libarchive failed"));
    }
}

std::string ReadContents(const fs::path& source) {
    std::ifstream in(source, std::ios::binary);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(source, error);
    if (!in || error) throw std::runtime_error(source.string() + ": cannot be read");
    std::string contents(size, '\0');
    in.read(contents.data(), static_cast<std::streamsize>(size));
    // A file that changed size since the repository was read is refused rather than served torn.
    if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != EOF) {
        throw std::runtime_error(source.string() + ": changed while being read");
    }
    return contents;
}

Bytes Zip(const std::string& contents, const std::string& entryName, const fs::path& source) {
    const Utf8Locale utf8Names;
    Bytes zip;
    ArchiveWriter writer(archive_write_new(), &archive_write_free);
    if (!writer) throw std::runtime_error("libarchive: out of memory");
    Check(writer.get(), archive_write_set_format_zip(writer.get()), source);
    // Names go out as UTF-8 and flagged so, whatever locale the server runs under; the client
    // reads them as UTF-8.
    Check(writer.get(),
          archive_write_set_options(writer.get(), "zip:compression=deflate,zip:hdrcharset=UTF-8"),
          source);
    Check(writer.get(), archive_write_set_bytes_in_last_block(writer.get(), 1), source);
    Check(writer.get(),
          archive_write_open2(writer.get(), &zip, nullptr, &AppendToBytes, nullptr, nullptr),
          source);

    ArchiveEntry entry(archive_entry_new(), &archive_entry_free);
    if (!entry) throw std::runtime_error("libarchive: out of memory");
    archive_entry_set_pathname_utf8(entry.get(), entryName.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    std::error_code error;
    const fs::perms perms = fs::status(source, error).permissions();
    // Execute bits matter to programs installed on Linux; nothing else of the mode does.
    const bool executable = !error && (perms & fs::perms::owner_exec) != fs::perms::none;
    archive_entry_set_perm(entry.get(), executable ? 0755 : 0644);
    // The file's own time keeps the archive, and so "MD5_PACK", the same from run to run.
    const auto written = fs::last_write_time(source, error);
    if (!error) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(written).time_since_epoch());
        archive_entry_set_mtime(entry.get(), static_cast<time_t>(seconds.count()), 0);
    }
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(contents.size()));
    Check(writer.get(), archive_write_header(writer.get(), entry.get()), source);
    if (!contents.empty() && archive_write_data(writer.get(), contents.data(), contents.size()) !=
                                 static_cast<la_ssize_t>(contents.size())) {
        Check(writer.get(), ARCHIVE_FATAL, source);
    }
    Check(writer.get(), archive_write_close(writer.get()), source);
    return zip;
}

std::string UppercaseHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex(bytes.size() * 2, '\0');
    char* out = hex.data();
    for (const std::uint8_t byte : bytes) {
        *out++ = kDigits[byte >> 4];
        *out++ = kDigits[byte & 0x0F];
    }
    return hex;
}

}  // namespace

PackedFile PackFile(const fs::path& source, const std::string& entryName) {
    PackedFile packed;
    Bytes zip;
    {
        // Let go of the contents before the hexadecimal text, twice the archive's size, is made.
        const std::string contents = ReadContents(source);
        packed.md5 = Md5OfBytes(contents.data(), contents.size());
        zip = Zip(contents, entryName, source);
    }
    packed.hex = UppercaseHex(zip);
    Bytes().swap(zip);
    packed.md5Pack = Md5OfText(packed.hex);
    return packed;
}

std::shared_ptr<const PackedFile> ArchiveCache::Get(const fs::path& source,
                                                    const std::string& entryName) {
    const std::string key = source.string();
    std::unique_lock guard(lock_);
    if (const auto it = entries_.find(key); it != entries_.end()) {
        uses_.splice(uses_.begin(), uses_, it->second.use);
        return it->second.packed;
    }
    if (const auto it = packing_.find(key); it != packing_.end()) {
        const std::shared_future<Packed> pending = it->second;
        guard.unlock();
        return pending.get();
    }
    std::promise<Packed> promise;
    packing_.emplace(key, promise.get_future().share());
    guard.unlock();

    Packed packed;
    try {
        packed = std::make_shared<const PackedFile>(PackFile(source, entryName));
    } catch (...) {
        promise.set_exception(std::current_exception());
        guard.lock();
        packing_.erase(key);
        throw;
    }
    promise.set_value(packed);
    guard.lock();
    packing_.erase(key);
    Keep(key, packed);
    return packed;
}

void ArchiveCache::Keep(const std::string& key, const Packed& packed) {
    const std::size_t size = packed->hex.size();
    if (size > capacity_) return;
    while (bytes_ + size > capacity_ && !uses_.empty()) {
        const auto oldest = entries_.find(uses_.back());
        bytes_ -= oldest->second.packed->hex.size();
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
