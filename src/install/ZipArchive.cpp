#include "install/ZipArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& message) { throw EZipError(message); }

[[noreturn]] void FailErrno(const std::string& what, const std::string& path) {
    Fail(what + " " + path + ": " + std::strerror(errno));
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { Close(); }
    int get() const { return fd_; }
    int Close() {
        const int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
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

std::string RandomSuffix() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string suffix(12, '\0');
    for (char& c : suffix) c = kAlphabet[pick(generator)];
    return suffix;
}

void WriteAll(int fd, const void* data, std::size_t size, const std::string& path) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd, bytes, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            FailErrno("cannot write", path);
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
}

// Every file goes to a temporary beside its destination first; nothing replaces an existing file
// until the whole archive has been read and written without error.
//
// Paths are kept relative to one descriptor of the directory instead of holding a descriptor per
// level, so an archive with thousands of directories cannot run out of descriptors. Each level is
// checked once, from the top down, before anything is placed below it.
class Extraction {
  public:
    Extraction(const fs::path& directory, const ZipLimits& limits)
        : limits_(limits), root_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (root_.get() < 0) FailErrno("cannot open directory", directory.string());
    }
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    ~Extraction() {
        for (const Staged& file : staged_) {
            if (!file.moved) ::unlinkat(root_.get(), file.temporaryPath.c_str(), 0);
        }
        if (committed_) return;
        // Levels made for this archive go again with it; rmdir leaves any that are not empty.
        for (auto it = createdDirectories_.rbegin(); it != createdDirectories_.rend(); ++it) {
            ::unlinkat(root_.get(), it->c_str(), AT_REMOVEDIR);
        }
    }

    bool Run(const std::uint8_t* data, std::size_t size, const std::function<bool()>& mayCommit) {
        if (size == 0) Fail("not a zip archive: no data");
        budget_ = std::min(limits_.maxTotalBytes, FreeBytes());
        RefuseDeclaredOverBudget(data, size);
        ArchiveReader reader = OpenReader(data, size);
        for (;;) {
            archive_entry* entry = nullptr;
            const int result = archive_read_next_header(reader.get(), &entry);
            if (result == ARCHIVE_EOF) break;
            if (result != ARCHIVE_OK) Fail("damaged archive: " + ArchiveMessage(reader.get()));
            ExtractEntry(reader.get(), entry);
        }
        if (mayCommit && !mayCommit()) return false;
        Commit();
        return true;
    }

  private:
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

    struct Staged {
        std::string temporaryPath;
        std::string finalPath;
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
        if (archive_entry_size_is_set(entry) &&
            (archive_entry_size(entry) < 0 ||
             static_cast<std::uint64_t>(archive_entry_size(entry)) > limits_.maxEntryBytes)) {
            Fail("entry too large: " + path);
        }
        const std::string directory = EnsureDirectory(parts, parts.size() - 1);

        mode_t mode = 0644;
        struct stat old {};
        bool replacing = false;
        if (::fstatat(root_.get(), path.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(old.st_mode)) Fail("destination is a symbolic link: " + path);
            if (!S_ISREG(old.st_mode)) Fail("destination is not a regular file: " + path);
            mode = old.st_mode & 07777;
            replacing = true;
        } else if (errno != ENOENT) {
            FailErrno("cannot examine", path);
        }

        FileDescriptor file(CreateTemporary(directory, path));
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
            if (written > limits_.maxEntryBytes) Fail("entry too large: " + path);
            if (total_ > budget_) Fail("archive contents too large");
            WriteAll(file.get(), block, size, path);
        }
        // A replaced file keeps its owner and permissions, as an overwrite in place would.
        if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
            if (::fchown(file.get(), old.st_uid, old.st_gid) != 0) {
                // Only root may give a file away; the permissions below still apply.
            }
        }
        if (::fchmod(file.get(), mode) != 0) FailErrno("cannot set permissions of", path);
        if (::fsync(file.get()) != 0) FailErrno("cannot flush", path);
        if (file.Close() != 0) FailErrno("cannot close", path);
        stagedPaths_.insert(path);
        changedDirectories_.insert(directory);
    }

    int CreateTemporary(const std::string& directory, const std::string& path) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string temporary = Child(directory, kTempFilePrefix + RandomSuffix());
            const int fd = ::openat(root_.get(), temporary.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                staged_.push_back({std::move(temporary), path});
                return fd;
            }
            if (errno != EEXIST) FailErrno("cannot create a temporary file for", path);
        }
        Fail("cannot create a temporary file for " + path);
    }

    void Commit() {
        committed_ = true;
        for (Staged& file : staged_) {
            if (::renameat(root_.get(), file.temporaryPath.c_str(), root_.get(),
                           file.finalPath.c_str()) != 0) {
                FailErrno("cannot put in place", file.finalPath);
            }
            file.moved = true;
        }
        // The renames and new levels are durable only once their directories are flushed. The
        // files are in place by now, so a failure here is no failed extraction.
        for (const std::string& directory : changedDirectories_) {
            if (directory.empty()) {
                ::fsync(root_.get());
                continue;
            }
            FileDescriptor fd(::openat(root_.get(), directory.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() >= 0) ::fsync(fd.get());
        }
    }

    ZipLimits limits_;
    FileDescriptor root_;
    std::set<std::string> directories_;
    std::set<std::string> stagedPaths_;
    std::set<std::string> changedDirectories_;
    std::vector<Staged> staged_;
    std::vector<std::string> createdDirectories_;
    bool committed_ = false;
    std::uint64_t total_ = 0;
    std::uint64_t budget_ = 0;  // the most the archive may write: limit and free space
};

}  // namespace

namespace ZipArchive {

bool ExtractAll(const std::uint8_t* data, std::size_t size, const fs::path& directory,
                const ZipLimits& limits, const std::function<bool()>& mayCommit) {
    Utf8NamesLocale utf8Names;
    Extraction extraction(directory, limits);
    return extraction.Run(data, size, mayCommit);
}

void RemoveStaleTemporaries(const fs::path& directory) {
    std::error_code error;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied,
                                        error);
    const std::string_view prefix = kTempFilePrefix;
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        const fs::file_status status = it->symlink_status(ignored);
        if (!ignored && fs::is_regular_file(status) &&
            it->path().filename().string().starts_with(prefix)) {
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace ZipArchive
