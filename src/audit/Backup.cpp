/*
 * Keeps what each version is about to replace, so that the state before it can be read back later.
 * BackupBefore gives the installer a hook that runs VersionBackup::Keep on the destinations; Keep
 * stores each old file by LinkOrCopy and then appends its line to the version's index. ReadIndex
 * parses that index both for Read and for Keep, which resumes after the last complete line.
 * PruneBackups runs once a version is recorded and removes the folders no longer wanted. Most
 * failures surface as BackupError, while removal reports them by its return value.
 */
#include "audit/Backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "install/Temporaries.h"
#include "platform/Files.h"

namespace talvik {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "index";
// An index beyond this is not one of ours.
constexpr std::size_t kMostIndexBytes = std::size_t{64} << 20;

// Reads errno, so it must follow the failed call with nothing between that could change it.
[[noreturn]] void FailErrno(const std::string& what, const std::string& path) {
    throw BackupError(what + " " + path + ": " + std::strerror(errno));
}

// Makes one level only, so the parent must exist; Keep therefore makes the root before the
// version's folder. A name that exists already is accepted without a look at what it is.
void MakeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0770) != 0 && errno != EEXIST) {
        FailErrno("cannot create", path);
    }
}

// Removes a file again unless told it is wanted.
class PartialFile {
  public:
    explicit PartialFile(std::string path) : path_(std::move(path)) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    // An empty path means the file was kept. Otherwise every way out of the owning scope,
    // exceptions included, removes it.
    ~PartialFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    void Keep() { path_.clear(); }

  private:
    std::string path_;
};

// Gives `temporary` the name `to` unless that exists already (false then).
bool RenameUnlessExists(const std::string& temporary, const std::string& to) {
    // The kernel checks and renames in one step, so no file that appears in between can be
    // overwritten.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) return false;
    // Only these two errors lead to the fallback below; others, such as a full disk or a denied
    // access, are failures.
    if (errno != EINVAL && errno != ENOSYS) FailErrno("cannot create", to);
    // A file system that cannot refuse to replace: `to` is a name only our caller makes, so
    // looking first is enough.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return false;
    if (::rename(temporary.c_str(), to.c_str()) != 0) FailErrno("cannot create", to);
    return true;
}

// False when `to` exists already. The copy is made under a temporary name beside `to` and takes
// its name only when whole: a copy cut short by a full disk must not pass for the old content.
bool Copy(const std::string& from, const std::string& to) {
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // The permissions come from the open descriptor, so they belong to the very file whose bytes
    // are copied.
    if (source.get() < 0 || ::fstat(source.get(), &info) != 0) FailErrno("cannot read", from);
    struct stat existing {};
    // Spares copying a large file for nothing; RenameUnlessExists decides again at the end.
    if (::lstat(to.c_str(), &existing) == 0) return false;
    const fs::path folder = fs::path(to).parent_path();
    std::string temporary;
    FileDescriptor target;
    for (int attempt = 0; attempt < 100 && target.get() < 0; ++attempt) {
        temporary = (folder / NewTemporaryName()).string();
        // O_EXCL makes sure the file is new, and a taken name leads to another attempt. Mode 0600
        // keeps the content private until the real permissions are set.
        target = FileDescriptor(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (target.get() < 0 && errno != EEXIST) FailErrno("cannot create", temporary);
    }
    if (target.get() < 0) FailErrno("cannot create", temporary);
    PartialFile partial(temporary);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) FailErrno("cannot read", from);
        if (got == 0) break;
        if (!WriteAll(target.get(), buffer, static_cast<std::size_t>(got))) {
            FailErrno("cannot write", to);
        }
    }
    // Set after the writing, because a write can clear the set-user-ID and set-group-ID bits, and
    // before the flush, so that it covers them. Unlike the mode given to `open`, this one is not
    // narrowed by the umask.
    if (::fchmod(target.get(), info.st_mode & 07777) != 0)
        FailErrno("cannot set permissions of", to);
    if (::fsync(target.get()) != 0) FailErrno("cannot flush", to);
    // Some file systems report a failed write only on closing, so this too must succeed before the
    // copy gets its name.
    if (target.Close() != 0) FailErrno("cannot write", to);
    if (!RenameUnlessExists(temporary, to)) return false;
    // The temporary name is no longer this copy's after the rename, so the guard must let go of
    // it.
    partial.Keep();
    return true;
}

// `complete`: the bytes of the index up to its last line end.
std::vector<BackedUpFile> ReadIndex(const std::string& folder, std::size_t& complete) {
    std::vector<BackedUpFile> files;
    const std::string index = folder + "/" + kIndexName;
    FileDescriptor fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        // No index means no backup yet: the list is empty and `complete` keeps the caller's value,
        // which both callers set to 0.
        if (errno == ENOENT) return files;
        FailErrno("cannot read", index);
    }
    std::string text;
    // One byte over the limit is asked for, so that an index of exactly the limit can be told from
    // a larger one.
    if (!ReadAll(fd.get(), text, kMostIndexBytes + 1)) FailErrno("cannot read", index);
    if (text.size() > kMostIndexBytes) throw BackupError("too large: " + index);

    std::string_view rest = text;
    std::size_t lineNumber = 0;
    while (!rest.empty()) {
        ++lineNumber;
        const std::size_t end = rest.find('\n');
        // A line without its end was cut by a kill before it counted.
        if (end == std::string_view::npos) break;
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        // With "absent /a\nkept 2 /b" the first line ends at byte 10, the second has no end, and
        // `complete` stays 10: Keep cuts the file there.
        complete = text.size() - rest.size();
        const auto bad = [&] {
            return BackupError(index + ", line " + std::to_string(lineNumber) + ": not understood");
        };
        BackedUpFile file;
        if (line.starts_with("absent ")) {
            line.remove_prefix(7);
        } else if (line.starts_with("folder ")) {
            line.remove_prefix(7);
            file.folder = true;
        } else if (line.starts_with("kept ")) {
            line.remove_prefix(5);
            // Only the first space separates, so "kept 3 /a b" gives number 3 and the path "/a b".
            const std::size_t space = line.find(' ');
            std::size_t number = 0;
            const auto [next, error] =
                std::from_chars(line.data(), line.data() + std::min(space, line.size()), number);
            // The number must fill everything up to the space: "3x" stops early and is refused, as
            // is 0, since Keep numbers from 1.
            if (space == std::string_view::npos || error != std::errc() ||
                next != line.data() + space || number == 0) {
                throw bad();
            }
            file.existed = true;
            file.kept = folder + "/" + std::to_string(number);
            line.remove_prefix(space + 1);
        } else {
            throw bad();
        }
        // Checked after unescaping, on the path that will be used. A null byte would silently
        // shorten it in a system call.
        if (!UnescapeLine(line, file.path) || !file.path.starts_with('/') ||
            file.path.find('\0') != std::string::npos) {
            throw bad();
        }
        files.push_back(std::move(file));
    }
    return files;
}

}  // namespace

std::string BackupDirectoryBeside(const std::string& settingsFile) {
    return (fs::path(settingsFile).parent_path() / kBackupDirectoryName).string();
}

bool LinkOrCopy(const std::string& from, const std::string& to) {
    // A hard link shares its content with `from`: giving that name to a new file by rename leaves
    // the old content here, but writing into the old file in place would change both.
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    // Another file system, or one without hard links.
    return Copy(from, to);
}

// `folder_` is built from `root_`, not from the parameter, which has been moved from by then; this
// relies on `root_` being declared first.
VersionBackup::VersionBackup(std::string root, std::int32_t version)
    : root_(std::move(root)), folder_(root_ + "/" + std::to_string(version)) {}

bool VersionBackup::Exists() const {
    struct stat info {};
    // The index decides: a folder without one holds no backup.
    return ::lstat((folder_ + "/" + kIndexName).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<BackedUpFile> VersionBackup::Read() const {
    std::size_t complete = 0;
    return ReadIndex(folder_, complete);
}

void VersionBackup::Keep(const std::vector<InstallDestination>& destinations) const {
    MakeDirectory(root_);
    MakeDirectory(folder_);
    const std::string index = folder_ + "/" + kIndexName;
    // Opened even for an empty list, so Keep({}) leaves an empty index, as PruneBackups needs.
    // O_APPEND puts new lines at the end left by the truncation below.
    FileDescriptor fd(
        ::open(index.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0660));
    if (fd.get() < 0) FailErrno("cannot write", index);
    std::size_t complete = 0;
    std::set<std::string> kept;
    std::size_t lines = 0;
    for (BackedUpFile& file : ReadIndex(folder_, complete)) {
        kept.insert(std::move(file.path));
        ++lines;
    }
    // A line a kill cut short never counted; the next one must not be read as its rest.
    if (::ftruncate(fd.get(), static_cast<off_t>(complete)) != 0) FailErrno("cannot write", index);

    bool added = false;
    for (const InstallDestination& destination : destinations) {
        // Skips paths kept by an earlier attempt, whose file may already be the new version's, and
        // repeats within this list.
        if (!kept.insert(destination.path).second) continue;
        std::string line;
        if (destination.folder) {
            ++lines;
            line = "folder " + EscapeLine(destination.path) + "\n";
        } else if (destination.exists) {
            // The number is the line's place in the index, so it stays unique: after two lines of
            // any kind the next old file is 3.
            const std::string number = std::to_string(++lines);
            const std::string copy = folder_ + "/" + number;
            // A kill between keeping a file and its line leaves the file unnamed.
            if (::unlink(copy.c_str()) != 0 && errno != ENOENT) FailErrno("cannot replace", copy);
            if (!LinkOrCopy(destination.path, copy)) {
                // LinkOrCopy reports an existing file by false, not by errno, so the reason is set
                // here for the message.
                errno = EEXIST;
                FailErrno("cannot create", copy);
            }
            line = "kept " + number + " " + EscapeLine(destination.path) + "\n";
        } else {
            ++lines;
            line = "absent " + EscapeLine(destination.path) + "\n";
        }
        // Comes after the old file is in place: a kill between the two leaves an unnamed file,
        // never a line without its file.
        if (!WriteAll(fd.get(), line.data(), line.size())) FailErrno("cannot write", index);
        added = true;
    }
    if (!added) return;
    if (::fsync(fd.get()) != 0) FailErrno("cannot flush", index);
    // The index's bytes are flushed above; this covers the names in the version's folder, and the
    // next the folder's own name in the root.
    FlushDirectory(folder_);
    FlushDirectory(root_);
}

bool VersionBackup::Remove() const {
    std::error_code error;
    // A folder that does not exist is no error, so removing twice succeeds.
    fs::remove_all(folder_, error);
    FlushDirectory(root_);
    return !error;
}

BeforeReplacing BackupBefore(const std::string& root, std::int32_t version) {
    // The hook holds its own VersionBackup, so it can outlive this call.
    return [backup =
                VersionBackup(root, version)](const std::vector<InstallDestination>& destinations) {
        try {
            backup.Keep(destinations);
        } catch (const BackupError& e) {
            // Thrown on, not swallowed, so that the hook's caller learns of it before replacing
            // anything.
            throw BackupError(std::string("резервная копия не сохранена: ") + e.what());
        }
    };
}

std::vector<std::int32_t> PruneBackups(const std::string& root, std::int32_t recorded) {
    try {
        // Adds no lines, so an existing backup keeps its content apart from a cut last line.
        VersionBackup(root, recorded).Keep({});
    } catch (const BackupError&) {
        // A rollback of it then says that there is no backup.
    }
    std::vector<std::int32_t> versions;
    std::error_code error;
    // The names are gathered first and removed later, so the folder does not change under the
    // iterator.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::int32_t version = 0;
        const auto [next, failed] =
            std::from_chars(name.data(), name.data() + name.size(), version);
        // Takes only names in the exact form Keep's folders have: "12.old" is not read to its end,
        // and "007" reads as 7 but is not written so. Other entries are left alone.
        if (failed == std::errc() && next == name.data() + name.size() &&
            std::to_string(version) == name) {
            versions.push_back(version);
        }
    }
    std::sort(versions.begin(), versions.end(), std::greater<>());
    std::vector<std::int32_t> stayed;
    std::size_t keptOlder = 0;
    // With 7 recorded and folders 9, 7, 6, 5 and 4, the loop removes 9 as newer, keeps 7, 6 and 5,
    // and removes 4.
    for (const std::int32_t version : versions) {
        // A newer folder is what an attempt that was never recorded left.
        if (version <= recorded && keptOlder < kKeptBackups) {
            ++keptOlder;
            continue;
        }
        if (!VersionBackup(root, version).Remove()) stayed.push_back(version);
    }
    return stayed;
}

}  // namespace talvik
