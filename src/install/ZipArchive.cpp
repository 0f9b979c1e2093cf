#include "install/ZipArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "install/RealPath.h"
#include "platform/Files.h"
#include "platform/Md5.h"

namespace talvik {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& message) { throw EZipError(message); }

[[noreturn]] void FailErrno(const std::string& what, const std::string& path) {
    Fail(what + " " + path + ": " + std::strerror(errno));
}

int CreateFileAt(int directory, const char* path, int flags, mode_t mode) {
    return ::openat(directory, path, flags, mode);
}

ZipArchive::FileSystemCalls gCalls{CreateFileAt, ::fsync, ::renameat};

// The sums of the target as it is staged: the MD5 it is checked against, and the SHA-256 the
// journal records. For a large file they are taken on a second thread while the next blocks are
// inflated and written, which hides most of their time; libarchive reuses its buffer, so those
// blocks are copied, and at most kMostWaiting bytes wait at any time.
class TargetSum {
  public:
    explicit TargetSum(bool beside) {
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
    TargetSum(const TargetSum&) = delete;
    TargetSum& operator=(const TargetSum&) = delete;
    ~TargetSum() { Join(); }

    void Add(const void* data, std::size_t size) {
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
        lock.unlock();
        copy.assign(bytes, bytes + size);
        lock.lock();
        waitingBytes_ += size;
        waiting_.push_back(std::move(copy));
        work_.notify_one();
    }

    // The lowercase sums, or empty ones when they could not be taken.
    std::pair<std::string, std::string> Finish() {
        Join();
        if (failed_) return {};
        try {
            return {md5_.Finish(), sha256_.Finish()};
        } catch (const std::exception&) {
            return {};
        }
    }

  private:
    static constexpr std::size_t kMostWaiting = 16 << 20;

    void Join() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        work_.notify_one();
        worker_.join();
    }

    void Work() {
        for (;;) {
            std::vector<std::uint8_t> block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [this] { return done_ || !waiting_.empty(); });
                if (waiting_.empty()) return;
                block = std::move(waiting_.front());
                waiting_.pop_front();
                waitingBytes_ -= block.size();
            }
            room_.notify_one();
            try {
                if (!failed_) Update(block.data(), block.size());
            } catch (const std::exception&) {
                failed_ = true;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            spare_.push_back(std::move(block));
        }
    }

    void Update(const void* data, std::size_t size) {
        md5_.Update(data, size);
        sha256_.Update(data, size);
    }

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

struct ArchiveReadFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

std::string ArchiveMessage(archive* reader) {
    const char* text = archive_error_string(reader);
    return text ? text : "unknown archive error";
}

// libarchive converts entry names to the character set of the thread's locale and refuses names
// it cannot convert; under the C locale every non-ASCII name would be refused. Names are written
// to disk as UTF-8 whatever locale the process runs under.
class Utf8NamesLocale {
  public:
    Utf8NamesLocale() {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "ru_RU.UTF-8"}) {
            utf8_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
            if (utf8_ != static_cast<locale_t>(0)) break;
        }
        if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
    }
    Utf8NamesLocale(const Utf8NamesLocale&) = delete;
    Utf8NamesLocale& operator=(const Utf8NamesLocale&) = delete;
    ~Utf8NamesLocale() {
        if (utf8_ == static_cast<locale_t>(0)) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }

  private:
    locale_t utf8_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
};

// Relative parts of an entry name; "\" is taken as a separator because archives made on Windows
// may use it.
std::vector<std::string> SplitEntryPath(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty()) Fail("entry without a name");
    if (name.front() == '/') Fail("entry with an absolute path: " + name);
    std::vector<std::string> parts;
    std::string_view rest = name;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") Fail("entry outside the directory: " + name);
        // The next start deletes files of this naming, so such a file would be installed only to
        // vanish again.
        if (part.starts_with(kTempFilePrefix)) Fail("entry named like a temporary file: " + name);
        parts.emplace_back(part);
    }
    return parts;
}

std::string JoinParts(const std::vector<std::string>& parts, std::size_t count) {
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) joined += '/';
        joined += parts[i];
    }
    return joined;
}

// Drawn from the kernel for every name: a generator of our own would be copied into a forked
// process, and parent and child would then stage under the same names.
std::string RandomSuffix() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The largest multiple of the alphabet's size below 256, so every character is equally likely.
    constexpr unsigned kUsable = 256 - 256 % kAlphabet.size();
    std::string suffix;
    while (suffix.size() < kTempFileSuffixLength) {
        unsigned char bytes[2 * kTempFileSuffixLength];
        const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        for (ssize_t i = 0; i < got && suffix.size() < kTempFileSuffixLength; ++i) {
            if (bytes[i] < kUsable) suffix += kAlphabet[bytes[i] % kAlphabet.size()];
        }
    }
    return suffix;
}

}  // namespace

TemporaryRecord::TemporaryRecord(fs::path path) : path_(std::move(path)) {}

void TemporaryRecord::Add(const std::string& temporary) {
    if (path_.empty() || unusable_) return;
    if (fd_.get() < 0) {
        fd_ = FileDescriptor(
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        struct stat info {};
        if (fd_.get() < 0 || ::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            unusable_ = true;
            return;
        }
        sizeBefore_ = info.st_size;
    }
    const std::string line = temporary + '\n';
    // A short write leaves a line that the clean-up passes over.
    if (::write(fd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd_.get()) != 0) {
        unusable_ = true;
    }
}

void TemporaryRecord::Close(bool allGone) {
    if (fd_.get() < 0) return;
    if (allGone && sizeBefore_ >= 0) {
        if (sizeBefore_ == 0) {
            ::unlink(path_.c_str());
        } else if (::ftruncate(fd_.get(), sizeBefore_) != 0) {
            // The lines stay; the next start-up finds their files gone.
        }
    }
    fd_.Close();
}

std::string NewTemporaryName() { return kTempFilePrefix + RandomSuffix(); }

namespace {

// Every file goes to a temporary beside its destination first; nothing replaces an existing file
// until the whole archive has been read and written without error.
//
// Paths are kept relative to one descriptor of the directory instead of holding a descriptor per
// level, so an archive with thousands of directories cannot run out of descriptors. Each level is
// checked once, from the top down, before anything is placed below it.
class Extraction {
  public:
    Extraction(const fs::path& directory, const ExtractOptions& options)
        : options_(options),
          directoryPath_(fs::absolute(directory).string()),
          root_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          record_(options.temporaryRecord) {
        if (root_.get() < 0) FailErrno("cannot open directory", directory.string());
        if (!options_.targetFile.empty()) {
            targetDirectoryPath_ = options_.targetFile.parent_path().string();
            targetDirectory_.emplace(
                ::open(targetDirectoryPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (targetDirectory_->get() < 0) {
                FailErrno("cannot open directory", targetDirectoryPath_);
            }
        }
    }
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    ~Extraction() {
        bool allGone = true;
        for (const Staged& file : staged_) {
            if (!file.moved && ::unlinkat(file.directory, file.temporaryPath.c_str(), 0) != 0 &&
                errno != ENOENT) {
                allGone = false;
            }
        }
        record_.Close(allGone);
        if (committed_) return;
        // Levels made for this archive go again with it; rmdir leaves any that are not empty.
        for (auto it = createdDirectories_.rbegin(); it != createdDirectories_.rend(); ++it) {
            ::unlinkat(root_.get(), it->c_str(), AT_REMOVEDIR);
        }
    }

    void StageFromMemory(const std::uint8_t* data, std::size_t size) {
        if (size == 0) Fail("not a zip archive: no data");
        budget_ = std::min(options_.limits.maxTotalBytes, FreeBytes());
        RefuseDeclaredOverBudget(data, size);
        ArchiveReader reader = OpenReader(data, size);
        StageEntries(reader.get());
    }

    void StageFromStream(const ArchiveBlocks& next) {
        budget_ = std::min(options_.limits.maxTotalBytes, FreeBytes());
        StreamSource source{&next, {}};
        ArchiveReader reader = OpenStreamReader(source);
        try {
            StageEntries(reader.get());
        } catch (const EZipError&) {
            // The source's own failure says more than libarchive's report of it.
            if (source.failure) std::rethrow_exception(source.failure);
            throw;
        }
        if (source.failure) std::rethrow_exception(source.failure);
    }

    bool Commit(const CommitChecks& checks) {
        CheckTarget(checks.targetMd5);
        if (checks.checkStaged && targetStaged_ &&
            !checks.checkStaged(targetTemporaryPath_, staged_.size())) {
            return false;
        }
        if (checks.mayCommit && !checks.mayCommit()) return false;
        if (checks.beforeReplacing) checks.beforeReplacing(Destinations());
        PutInPlace();
        return true;
    }

    const std::string& TargetMd5() const { return targetMd5_; }
    const std::string& TargetSha256() const { return targetSha256_; }
    std::uint64_t TargetSize() const { return targetSize_; }
    const std::string& StagedTarget() const { return targetTemporaryPath_; }
    bool TargetStaged() const { return targetStaged_; }

  private:
    // What libarchive's read callback needs: where the blocks come from and what went wrong.
    struct StreamSource {
        const ArchiveBlocks* next;
        std::exception_ptr failure;
    };

    static la_ssize_t ReadBlock(archive* reader, void* client, const void** buffer) {
        auto* source = static_cast<StreamSource*>(client);
        // Nothing may unwind through libarchive's C frames.
        try {
            const std::span<const std::uint8_t> block = (*source->next)();
            *buffer = block.data();
            return static_cast<la_ssize_t>(block.size());
        } catch (...) {
            source->failure = std::current_exception();
            archive_set_error(reader, EIO, "the archive's transfer failed");
            return ARCHIVE_FATAL;
        }
    }

    // The streamable reader reads each entry from its local header as the bytes come; the
    // central directory at the end is never waited for.
    static ArchiveReader OpenStreamReader(StreamSource& source) {
        ArchiveReader reader(archive_read_new());
        if (!reader) Fail("cannot create an archive reader");
        if (archive_read_support_format_zip_streamable(reader.get()) != ARCHIVE_OK) {
            Fail("zip reading unavailable: " + ArchiveMessage(reader.get()));
        }
        archive_read_set_options(reader.get(), "zip:hdrcharset=UTF-8");
        if (archive_read_open(reader.get(), &source, nullptr, ReadBlock, nullptr) != ARCHIVE_OK) {
            if (source.failure) std::rethrow_exception(source.failure);
            Fail("not a zip archive: " + ArchiveMessage(reader.get()));
        }
        return reader;
    }

    void StageEntries(archive* reader) {
        for (;;) {
            archive_entry* entry = nullptr;
            const int result = archive_read_next_header(reader, &entry);
            if (result == ARCHIVE_EOF) return;
            if (result != ARCHIVE_OK) Fail("damaged archive: " + ArchiveMessage(reader));
            ExtractEntry(reader, entry);
        }
    }

    static ArchiveReader OpenReader(const std::uint8_t* data, std::size_t size) {
        ArchiveReader reader(archive_read_new());
        if (!reader) Fail("cannot create an archive reader");
        if (archive_read_support_format_zip(reader.get()) != ARCHIVE_OK) {
            Fail("zip reading unavailable: " + ArchiveMessage(reader.get()));
        }
        // Older libarchive lacks the option; names flagged as UTF-8 are read as such anyway.
        archive_read_set_options(reader.get(), "zip:hdrcharset=UTF-8");
        if (archive_read_open_memory(reader.get(), data, size) != ARCHIVE_OK) {
            Fail("not a zip archive: " + ArchiveMessage(reader.get()));
        }
        return reader;
    }

    // Every new file is staged beside its old one, which goes only at the commit, so all of the
    // archive's output must fit into the free space at once. Running out midway would fail anyway,
    // after filling the file system the SCADA system itself writes to; the space reserved for
    // root is left alone. A file system that reports no sizes is not limited here.
    std::uint64_t FreeBytes() const {
        struct statvfs info {};
        if (::fstatvfs(root_.get(), &info) != 0 || info.f_blocks == 0) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        return std::uint64_t{info.f_bavail} * info.f_frsize;
    }

    // A compressed archive can unpack to a thousand times its size. The sizes its headers declare
    // are summed before anything is written, so an honest bomb costs no disk at all; one whose
    // headers lie is stopped by the count of the bytes really written.
    void RefuseDeclaredOverBudget(const std::uint8_t* data, std::size_t size) const {
        ArchiveReader reader = OpenReader(data, size);
        std::uint64_t declared = 0;
        archive_entry* entry = nullptr;
        // Headers are read without their data; damage is reported by the extraction itself.
        while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
            if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry)) {
                continue;
            }
            const la_int64_t entrySize = archive_entry_size(entry);
            if (entrySize < 0) continue;
            declared += static_cast<std::uint64_t>(entrySize);
            if (declared > budget_) {
                Fail("archive contents too large: " + std::to_string(declared) +
                     " bytes declared, " + std::to_string(budget_) + " allowed");
            }
        }
    }

    // A target missing from the archive would be reported as installed while it is not there.
    void CheckTarget(const std::string& targetMd5) const {
        if (options_.target.empty()) return;
        if (!targetStaged_) Fail("the archive does not hold " + options_.target);
        if (!targetMd5.empty() && targetMd5_ != targetMd5) {
            Fail(options_.target + " does not match its MD5: " + targetMd5_ + " instead of " +
                 targetMd5);
        }
    }

    struct Staged {
        int directory;  // the descriptor both paths are relative to
        std::string temporaryPath;
        std::string finalPath;
        std::string absolutePath;  // of finalPath
        bool moved = false;
    };

    static std::string Child(const std::string& directory, const std::string& name) {
        return directory.empty() ? name : directory + "/" + name;
    }

    static std::string Parent(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    }

    void ExtractEntry(archive* reader, archive_entry* entry) {
        const char* name = archive_entry_pathname_utf8(entry);
        if (name == nullptr) name = archive_entry_pathname(entry);
        if (name == nullptr) Fail("entry without a name");
        const std::vector<std::string> parts = SplitEntryPath(name);

        if (archive_entry_hardlink(entry) != nullptr) Fail(std::string("hard link entry: ") + name);
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                EnsureDirectory(parts, parts.size());
                return;
            case AE_IFREG:
                if (parts.empty()) Fail(std::string("file entry without a name: ") + name);
                StageFile(reader, entry, parts);
                return;
            default:
                Fail(std::string("entry is neither a file nor a directory: ") + name);
        }
    }

    // Makes sure the first `count` parts name real directories (no symbolic links), creating
    // missing levels; returns their path relative to the root.
    std::string EnsureDirectory(const std::vector<std::string>& parts, std::size_t count) {
        std::string path;
        for (std::size_t i = 0; i < count; ++i) {
            path = Child(path, parts[i]);
            if (stagedPaths_.count(path) != 0) Fail("entry goes through a file: " + path);
            if (directories_.count(path) != 0) continue;
            struct stat info {};
            if (::fstatat(root_.get(), path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) FailErrno("cannot examine", path);
                if (::mkdirat(root_.get(), path.c_str(), 0755) == 0) {
                    createdDirectories_.push_back(path);
                } else if (errno != EEXIST) {
                    FailErrno("cannot create directory", path);
                }
                if (::fstatat(root_.get(), path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    FailErrno("cannot examine", path);
                }
                changedDirectories_.insert(Parent(path));
            }
            if (S_ISLNK(info.st_mode)) Fail("entry goes through a symbolic link: " + path);
            if (!S_ISDIR(info.st_mode)) Fail("not a directory: " + path);
            directories_.insert(path);
        }
        return path;
    }

    void StageFile(archive* reader, archive_entry* entry, const std::vector<std::string>& parts) {
        const std::string path = JoinParts(parts, parts.size());
        const la_int64_t declared = archive_entry_size(entry);
        if (archive_entry_size_is_set(entry) &&
            (declared < 0 ||
             static_cast<std::uint64_t>(declared) > options_.limits.maxEntryBytes)) {
            Fail("entry too large: " + path);
        }
        // An archive read as it arrives has no directory to sum up front; each entry's declared
        // size is held against what is left before any of it is written.
        if (archive_entry_size_is_set(entry) &&
            static_cast<std::uint64_t>(declared) > budget_ - std::min(budget_, total_)) {
            Fail("archive contents too large: " + std::to_string(total_ + declared) +
                 " bytes declared, " + std::to_string(budget_) + " allowed");
        }
        std::string directory = EnsureDirectory(parts, parts.size() - 1);
        const bool isTarget = !options_.target.empty() && path == options_.target;

        // The target behind a followed link is staged beside the file the link leads to.
        int directoryFd = root_.get();
        std::string directoryPath = directoryPath_;
        std::string finalPath = path;
        if (isTarget && targetDirectory_) {
            directoryFd = targetDirectory_->get();
            directoryPath = targetDirectoryPath_;
            directory.clear();
            finalPath = options_.targetFile.filename().string();
        }

        mode_t mode = 0644;
        struct stat old {};
        bool replacing = false;
        if (::fstatat(directoryFd, finalPath.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(old.st_mode)) Fail("destination is a symbolic link: " + path);
            if (!S_ISREG(old.st_mode)) Fail("destination is not a regular file: " + path);
            mode = old.st_mode & 07777;
            replacing = true;
        } else if (errno != ENOENT) {
            FailErrno("cannot examine", path);
        }

        FileDescriptor file(
            CreateTemporary(directoryFd, directoryPath, directory, finalPath, path));
        if (isTarget) targetTemporaryPath_ = directoryPath + "/" + staged_.back().temporaryPath;
        // As large as the old files that are compared beside the extraction.
        constexpr std::uint64_t kLargeFile = 4 << 20;
        std::optional<TargetSum> sum;
        if (isTarget) {
            sum.emplace(archive_entry_size_is_set(entry) && declared >= 0 &&
                        static_cast<std::uint64_t>(declared) >= kLargeFile);
        }
        std::uint64_t written = 0;
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int result = archive_read_data_block(reader, &block, &size, &offset);
            if (result == ARCHIVE_EOF) break;
            if (result != ARCHIVE_OK) {
                Fail("cannot read entry " + path + ": " + ArchiveMessage(reader));
            }
            if (offset < 0 || static_cast<std::uint64_t>(offset) != written) {
                Fail("entry with holes: " + path);
            }
            written += size;
            total_ += size;
            if (written > options_.limits.maxEntryBytes) Fail("entry too large: " + path);
            if (total_ > budget_) Fail("archive contents too large");
            if (!WriteAll(file.get(), block, size)) FailErrno("cannot write", path);
            if (sum) sum->Add(block, size);
        }
        // A replaced file keeps its owner and permissions, as an overwrite in place would.
        if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
            if (::fchown(file.get(), old.st_uid, old.st_gid) != 0) {
                // Only root may give a file away; the permissions below still apply.
            }
        }
        if (::fchmod(file.get(), mode) != 0) FailErrno("cannot set permissions of", path);
        if (gCalls.flush(file.get()) != 0) FailErrno("cannot flush", path);
        if (file.Close() != 0) FailErrno("cannot close", path);
        stagedPaths_.insert(path);
        if (directoryFd == root_.get()) {
            changedDirectories_.insert(directory);
        } else {
            targetDirectoryChanged_ = true;
        }
        if (isTarget) {
            targetStaged_ = true;
            std::tie(targetMd5_, targetSha256_) =
                sum ? sum->Finish() : std::pair<std::string, std::string>();
            targetSize_ = written;
        }
    }

    // `directory` is relative to `directoryFd`, whose absolute path is `directoryPath`.
    int CreateTemporary(int directoryFd, const std::string& directoryPath,
                        const std::string& directory, const std::string& finalPath,
                        const std::string& path) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string temporary = Child(directory, NewTemporaryName());
            record_.Add(directoryPath + "/" + temporary);
            const int fd =
                gCalls.createFile(directoryFd, temporary.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                staged_.push_back({directoryFd, std::move(temporary), finalPath,
                                   directoryPath + "/" + finalPath});
                return fd;
            }
            if (errno != EEXIST) FailErrno("cannot create a temporary file for", path);
        }
        Fail("cannot create a temporary file for " + path);
    }

    std::vector<InstallDestination> Destinations() const {
        std::vector<InstallDestination> destinations;
        for (const Staged& file : staged_) {
            struct stat info {};
            const bool exists =
                ::fstatat(file.directory, file.finalPath.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (!exists && errno != ENOENT) FailErrno("cannot examine", file.finalPath);
            destinations.push_back({file.absolutePath, exists});
        }
        return destinations;
    }

    void PutInPlace() {
        committed_ = true;
        for (Staged& file : staged_) {
            if (gCalls.rename(file.directory, file.temporaryPath.c_str(), file.directory,
                              file.finalPath.c_str()) != 0) {
                FailErrno("cannot put in place", file.finalPath);
            }
            file.moved = true;
        }
        // The renames and new levels are durable only once their directories are flushed. The
        // files are in place by now, so a failure here is no failed extraction.
        for (const std::string& directory : changedDirectories_) {
            if (directory.empty()) {
                gCalls.flush(root_.get());
                continue;
            }
            FileDescriptor fd(::openat(root_.get(), directory.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() >= 0) gCalls.flush(fd.get());
        }
        if (targetDirectoryChanged_) gCalls.flush(targetDirectory_->get());
    }

    const ExtractOptions options_;
    std::string directoryPath_;
    FileDescriptor root_;
    std::string targetDirectoryPath_;
    std::optional<FileDescriptor> targetDirectory_;
    TemporaryRecord record_;
    std::set<std::string> directories_;
    std::set<std::string> stagedPaths_;
    std::set<std::string> changedDirectories_;
    bool targetDirectoryChanged_ = false;
    std::vector<Staged> staged_;
    std::vector<std::string> createdDirectories_;
    bool committed_ = false;
    bool targetStaged_ = false;
    std::string targetMd5_;
    std::string targetSha256_;
    std::uint64_t targetSize_ = 0;
    std::string targetTemporaryPath_;
    std::uint64_t total_ = 0;
    std::uint64_t budget_ = 0;  // the most the archive may write: limit and free space
};

bool IsTemporaryName(std::string_view name) {
    const std::string_view prefix = kTempFilePrefix;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempFileSuffixLength) {
        return false;
    }
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// `line` comes from a file anyone with access to the settings' directory may have edited: only a
// regular file of our temporary naming below the installation directory is removed.
void RemoveIfRecordedTemporary(std::string_view line, const std::string& realRoot) {
    if (line.empty() || line.front() != '/' || line.find('\0') != std::string_view::npos) return;
    const std::size_t slash = line.rfind('/');
    const std::string_view name = line.substr(slash + 1);
    if (!IsTemporaryName(name)) return;
    const std::optional<std::string> parent =
        RealPath(slash == 0 ? std::string("/") : std::string(line.substr(0, slash)));
    if (!parent || !IsWithin(*parent, realRoot)) return;
    FileDescriptor directory(
        ::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0) return;
    const std::string file(name);
    struct stat info {};
    if (::fstatat(directory.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
        ::unlinkat(directory.get(), file.c_str(), 0);
    }
}

}  // namespace

struct StagedArchive::Impl {
    Impl(const fs::path& directory, const ExtractOptions& options)
        : extraction(directory, options) {}
    Extraction extraction;
};

StagedArchive::StagedArchive(const fs::path& directory, const ExtractOptions& options)
    : impl_(std::make_unique<Impl>(directory, options)) {}

StagedArchive::~StagedArchive() = default;

void StagedArchive::StageFromMemory(const std::uint8_t* data, std::size_t size) {
    Utf8NamesLocale utf8Names;
    impl_->extraction.StageFromMemory(data, size);
}

void StagedArchive::StageFromStream(const ArchiveBlocks& next) {
    Utf8NamesLocale utf8Names;
    impl_->extraction.StageFromStream(next);
}

bool StagedArchive::Commit(const CommitChecks& checks) { return impl_->extraction.Commit(checks); }

const std::string& StagedArchive::TargetMd5() const { return impl_->extraction.TargetMd5(); }

const std::string& StagedArchive::TargetSha256() const { return impl_->extraction.TargetSha256(); }

std::uint64_t StagedArchive::TargetSize() const { return impl_->extraction.TargetSize(); }

const std::string& StagedArchive::StagedTarget() const { return impl_->extraction.StagedTarget(); }

namespace ZipArchive {

bool ExtractAll(const std::uint8_t* data, std::size_t size, const fs::path& directory,
                const ExtractOptions& options) {
    StagedArchive staged(directory, options);
    staged.StageFromMemory(data, size);
    return staged.Commit(options);
}

bool ExtractAll(const std::uint8_t* data, std::size_t size, const fs::path& directory,
                const ZipLimits& limits, const std::function<bool()>& mayCommit) {
    ExtractOptions options;
    options.limits = limits;
    options.mayCommit = mayCommit;
    return ExtractAll(data, size, directory, options);
}

void RemoveRecordedTemporaries(const fs::path& record, const fs::path& directory,
                               const std::function<bool()>& stopRequested) {
    // An extraction stages a temporary per file of its archive; a record beyond this is not ours.
    constexpr std::size_t kMostRecordBytes = 1 << 20;
    if (record.empty() || directory.empty()) return;
    FileDescriptor file(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return;
    // An installation directory that is not there now (a mount not yet up) keeps its record.
    const std::optional<std::string> realRoot = RealPath(directory.string());
    if (!realRoot) return;

    std::string text;
    // A record that cannot be read to its end is cleaned up as far as it was read.
    ReadAll(file.get(), text, kMostRecordBytes);

    std::string_view rest = text;
    while (!rest.empty()) {
        if (stopRequested && stopRequested()) return;
        const std::size_t end = rest.find('\n');
        RemoveIfRecordedTemporary(rest.substr(0, end), *realRoot);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    ::unlink(record.c_str());
}

FileSystemCalls& FileSystemCallsForTesting() { return gCalls; }

ZipLimits& DefaultLimits() {
    static ZipLimits limits;
    return limits;
}

}  // namespace ZipArchive

}  // namespace talvik
