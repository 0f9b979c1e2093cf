#include "install/Extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "install/TargetSums.h"
#include "install/Temporaries.h"
#include "platform/FailureText.h"
#include "platform/Files.h"

namespace talvik {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& message) { throw EZipError(message); }

[[noreturn]] void FailErrno(const std::string& what, const std::string& path) {
    const int error = errno;
    Fail(FileFailureText(error, what + " " + path + ": " + std::strerror(error)));
}

int CreateFileAt(int directory, const char* path, int flags, mode_t mode) {
    return ::openat(directory, path, flags, mode);
}

ZipArchive::FileSystemCalls gCalls{CreateFileAt, ::fsync, ::renameat, ::fstatvfs};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// How far the output may grow before the free space is read again: often enough to see others
// fill the file system, rarely enough to cost nothing beside the writes.
constexpr std::uint64_t kSpaceCheckBytes = 4 * kMiB;

// A size as the operator reads it: whole MiB, or KiB below one, rounded up.
std::string SizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    if (bytes >= kMiB) return std::to_string(bytes / kMiB + (bytes % kMiB != 0)) + " МиБ";
    return std::to_string(bytes / kKiB + (bytes % kKiB != 0)) + " КиБ";
}

struct ArchiveReadFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

std::string ArchiveMessage(archive* reader) {
    const char* text = archive_error_string(reader);
    return text ? text : "unknown archive error";
}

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

// What libarchive's read callback needs: where the blocks come from and what went wrong.
struct StreamSource {
    const ArchiveBlocks* next;
    std::exception_ptr failure;
};

la_ssize_t ReadBlock(archive* reader, void* client, const void** buffer) {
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
ArchiveReader OpenStreamReader(StreamSource& source) {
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

ArchiveReader OpenReader(const std::uint8_t* data, std::size_t size) {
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

}  // namespace

std::uint64_t InstallationReserve(std::uint64_t size, std::int32_t reserveMiB) {
    if (reserveMiB >= 0) return static_cast<std::uint64_t>(reserveMiB) * kMiB;
    return std::min(size / 20, 256 * kMiB);
}

std::optional<FileSystemSpace> SpaceOf(int fd) {
    struct statvfs info {};
    if (gCalls.fileSystemStatus(fd, &info) != 0 || info.f_blocks == 0) return std::nullopt;
    return FileSystemSpace{std::uint64_t{info.f_bavail} * info.f_frsize,
                           std::uint64_t{info.f_blocks} * info.f_frsize};
}

Extraction::Extraction(const fs::path& directory, const ExtractOptions& options)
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

Extraction::~Extraction() {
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

void Extraction::StageFromMemory(const std::uint8_t* data, std::size_t size) {
    if (size == 0) Fail("not a zip archive: no data");
    SetBudget();
    RefuseDeclaredOverBudget(data, size);
    ArchiveReader reader = OpenReader(data, size);
    StageEntries(reader.get());
}

void Extraction::StageFromStream(const ArchiveBlocks& next) {
    SetBudget();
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

bool Extraction::Commit(const CommitChecks& checks) {
    if (!Check(checks)) return false;
    if (checks.beforeReplacing) checks.beforeReplacing(Destinations());
    PutInPlace();
    return true;
}

bool Extraction::Check(const CommitChecks& checks) const {
    CheckTarget(checks.targetMd5);
    if (checks.checkStaged && targetStaged_ &&
        !checks.checkStaged(targetTemporaryPath_, {staged_.size(), directoryEntries_})) {
        return false;
    }
    return !checks.mayCommit || checks.mayCommit();
}

std::vector<StagedMove> Extraction::Moves() const {
    std::vector<StagedMove> moves;
    for (const Staged& file : staged_) {
        moves.push_back({file.temporaryAbsolutePath, file.absolutePath});
    }
    return moves;
}

std::vector<std::string> Extraction::CreatedFolders() const {
    std::vector<std::string> folders;
    for (const std::string& folder : createdDirectories_) {
        folders.push_back(directoryPath_ + "/" + folder);
    }
    return folders;
}

void Extraction::FlushStaging() { FlushDirectories(); }

void Extraction::StageEntries(archive* reader) {
    for (;;) {
        archive_entry* entry = nullptr;
        const int result = archive_read_next_header(reader, &entry);
        if (result == ARCHIVE_EOF) return;
        if (result != ARCHIVE_OK) Fail("damaged archive: " + ArchiveMessage(reader));
        ExtractEntry(reader, entry);
    }
}

// Every new file is staged beside its old one, which goes only at the commit, so all of the
// archive's output must fit into the free space at once. Running out midway would fail anyway,
// after filling the file system the SCADA system itself writes to; the space reserved for
// root is left alone. A file system that reports no sizes is not limited here.
//
// A run that requires signatures keeps the installation's reserve besides: the SCADA system must
// still be able to write when a server fills the file system on purpose.
void Extraction::SetBudget() {
    const std::optional<FileSystemSpace> space = SpaceOf(root_.get());
    const std::uint64_t free = space ? space->available : std::numeric_limits<std::uint64_t>::max();
    budget_ = std::min(options_.limits.maxTotalBytes, free);
    if (options_.reserveMiB && space) {
        reserve_ = InstallationReserve(space->size, *options_.reserveMiB);
        reserveBudget_ = free - std::min(free, reserve_);
    }
}

void Extraction::RefuseBeyond(std::uint64_t bytes, std::uint64_t entryBytes, bool isTarget) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t after = bytes > kMax - total_ ? kMax : total_ + bytes;
    if (const std::optional<std::uint64_t> signedBytes = options_.signedBytes) {
        if (isTarget && entryBytes > *signedBytes) throw EZipRefused(kBeyondSignedSize);
        // Entries beside the target are refused once the archive is staged, by their count,
        // which says more; until then they may add a little, and a bomb among them no more.
        if (after > std::min(*signedBytes, kMax - kMiB) + kMiB)
            throw EZipRefused(kBeyondSignedSize);
    }
    if (!options_.reserveMiB) return;
    bool below = after > reserveBudget_;
    if (!below && total_ >= nextSpaceCheck_) {
        nextSpaceCheck_ = total_ + kSpaceCheckBytes;
        const std::optional<FileSystemSpace> space = SpaceOf(root_.get());
        below = space && space->available < reserve_ + bytes;
    }
    if (below) {
        throw EZipRefused("на диске установки осталось бы меньше резерва свободного места в " +
                          SizeText(reserve_));
    }
}

// A compressed archive can unpack to a thousand times its size. The sizes its headers declare
// are summed before anything is written, so an honest bomb costs no disk at all; one whose
// headers lie is stopped by the count of the bytes really written.
void Extraction::RefuseDeclaredOverBudget(const std::uint8_t* data, std::size_t size) const {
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
            Fail("archive contents too large: " + std::to_string(declared) + " bytes declared, " +
                 std::to_string(budget_) + " allowed");
        }
    }
}

// A target missing from the archive would be reported as installed while it is not there.
void Extraction::CheckTarget(const std::string& targetMd5) const {
    if (options_.target.empty()) return;
    if (!targetStaged_) Fail("the archive does not hold " + options_.target);
    if (!targetMd5.empty() && targetMd5_ != targetMd5) {
        Fail(options_.target + " does not match its MD5: " + targetMd5_ + " instead of " +
             targetMd5);
    }
}

std::string Extraction::Child(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

std::string Extraction::Parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void Extraction::ExtractEntry(archive* reader, archive_entry* entry) {
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    if (name == nullptr) Fail("entry without a name");
    const std::vector<std::string> parts = SplitEntryPath(name);

    if (archive_entry_hardlink(entry) != nullptr) Fail(std::string("hard link entry: ") + name);
    switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            EnsureDirectory(parts, parts.size());
            ++directoryEntries_;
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
std::string Extraction::EnsureDirectory(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        path = Child(path, parts[i]);
        if (stagedPaths_.count(path) != 0) Fail("entry goes through a file: " + path);
        if (directories_.count(path) != 0) continue;
        struct stat info {};
        if (::fstatat(root_.get(), path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) FailErrno("cannot examine", path);
            if (::mkdirat(root_.get(), path.c_str(), 0775) == 0) {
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

void Extraction::StageFile(archive* reader, archive_entry* entry,
                           const std::vector<std::string>& parts) {
    const std::string path = JoinParts(parts, parts.size());
    const la_int64_t declared = archive_entry_size(entry);
    if (archive_entry_size_is_set(entry) &&
        (declared < 0 || static_cast<std::uint64_t>(declared) > options_.limits.maxEntryBytes)) {
        Fail("entry too large: " + path);
    }
    // An archive read as it arrives has no directory to sum up front; each entry's declared
    // size is held against what is left before any of it is written.
    const bool isTarget = !options_.target.empty() && path == options_.target;
    if (archive_entry_size_is_set(entry) && declared >= 0) {
        const auto bytes = static_cast<std::uint64_t>(declared);
        RefuseBeyond(bytes, bytes, isTarget);
    }
    if (archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(declared) > budget_ - std::min(budget_, total_)) {
        Fail("archive contents too large: " + std::to_string(total_ + declared) +
             " bytes declared, " + std::to_string(budget_) + " allowed");
    }
    std::string directory = EnsureDirectory(parts, parts.size() - 1);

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

    mode_t mode = 0664;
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

    FileDescriptor file(CreateTemporary(directoryFd, directoryPath, directory, finalPath, path));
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
        // Whatever its headers declared: a block that would pass a limit is never written.
        RefuseBeyond(size, written + size, isTarget);
        written += size;
        total_ += size;
        if (written > options_.limits.maxEntryBytes) Fail("entry too large: " + path);
        if (total_ > budget_) Fail("archive contents too large");
        if (!WriteAll(file.get(), block, size)) FailErrno("cannot write", path);
        if (sum) sum->Add(block, size);
        if (isTarget && options_.targetWritten != nullptr) {
            options_.targetWritten->store(written, std::memory_order_relaxed);
        }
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
int Extraction::CreateTemporary(int directoryFd, const std::string& directoryPath,
                                const std::string& directory, const std::string& finalPath,
                                const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = Child(directory, NewTemporaryName());
        record_.Add(directoryPath + "/" + temporary);
        const int fd =
            gCalls.createFile(directoryFd, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            staged_.push_back({directoryFd, temporary, finalPath, directoryPath + "/" + finalPath,
                               directoryPath + "/" + temporary});
            return fd;
        }
        if (errno != EEXIST) FailErrno("cannot create a temporary file for", path);
    }
    Fail("cannot create a temporary file for " + path);
}

std::vector<InstallDestination> Extraction::Destinations() const {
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

void Extraction::PutInPlace() {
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
    FlushDirectories();
}

void Extraction::FlushDirectories() {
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

namespace ZipArchive {

FileSystemCalls& FileSystemCallsForTesting() { return gCalls; }

}  // namespace ZipArchive

}  // namespace talvik
