#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvik {

class EZipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The archive is refused for what it would write (see ExtractOptions::signedBytes and
// reserveMiB); what() says why in the operator's words.
class EZipRefused : public EZipError {
  public:
    using EZipError::EZipError;
};

// Why an archive is refused whose output, or the archive itself, passes the size signed for it.
inline constexpr char kBeyondSignedSize[] = "больше подписанного размера";

// The free space an installation's file system keeps while a run that requires signatures stages
// its files: `reserveMiB` MiB, or with -1 5 % of the file system's `size` or 256 MiB, whichever is
// smaller.
std::uint64_t InstallationReserve(std::uint64_t size, std::int32_t reserveMiB);

struct ZipLimits {
    // No bound of our own by default: an archive is read as it arrives, so its size costs no
    // memory, and the free space of the installation's file system bounds what it may write.
    std::uint64_t maxEntryBytes = std::numeric_limits<std::uint64_t>::max();
    // Total output of one archive.
    std::uint64_t maxTotalBytes = std::numeric_limits<std::uint64_t>::max();
};

namespace ZipArchive {
// The limits extractions get unless they are given others; tests lower them.
ZipLimits& DefaultLimits();
}  // namespace ZipArchive

// A file an archive is about to replace or add.
struct InstallDestination {
    std::string path;  // absolute
    bool exists = false;
    // A folder made for the archive, not a file: it was not there before.
    bool folder = false;
};
// Told every destination of an archive once it passed every check, before the first rename; when
// it throws, nothing is renamed and the exception reaches the caller.
using BeforeReplacing = std::function<void(const std::vector<InstallDestination>&)>;

// A staged file and the destination it is renamed to, both absolute.
struct StagedMove {
    std::string temporary;
    std::string destination;
};

// What an archive held, counted by kind while it was staged.
struct ArchiveEntries {
    std::size_t regularFiles = 0;
    std::size_t directories = 0;  // directory entries of its own, not the levels of its files
};

// What decides, once an archive is staged, whether it goes into place.
struct CommitChecks {
    // 32 lowercase hexadecimal digits, or empty: the sum the staged target must have.
    std::string targetMd5;
    // Asked once the target is staged and checked: the staged target's path and the entries the
    // archive held. If it says no, it is as if mayCommit had said no.
    std::function<bool(const std::filesystem::path& stagedTarget, const ArchiveEntries& entries)>
        checkStaged;
    // Asked once everything is staged and checked; if it says no, the staged files and the
    // directories made for them are removed, nothing is replaced, and the result is false.
    std::function<bool()> mayCommit;
    BeforeReplacing beforeReplacing;
};

// What an extraction needs beyond the archive and its directory.
struct ExtractOptions : CommitChecks {
    ZipLimits limits = ZipArchive::DefaultLimits();
    // An entry (relative path) the archive must hold, or empty; its sum is targetMd5's.
    std::string target;
    // When not empty, the file the target really is (absolute path, its directory free of
    // symbolic links): the target's own path is a symbolic link that the caller followed, and the
    // contents replace this file while the link stays.
    std::filesystem::path targetFile;
    // When not empty, a file that names every temporary while it exists, so that the temporaries
    // of an extraction killed midway can be found again (RemoveRecordedTemporaries).
    std::filesystem::path temporaryRecord;
    // When given, how many bytes of the target are written so far, for a reader on another thread.
    std::atomic<std::uint64_t>* targetWritten = nullptr;
    // When set, the size the maker signed for the target, which must be the archive's one file:
    // what the archive writes may not pass it.
    std::optional<std::uint64_t> signedBytes;
    // When set, the reserve setting (InstallationReserve): what the archive writes may not take
    // the file system's free space below the reserve.
    std::optional<std::int32_t> reserveMiB;
};

// Gives an archive's bytes in order: the next block, valid until the next call, or an empty one
// at the end. It throws to end the reading; the exception reaches the caller as it was thrown.
using ArchiveBlocks = std::function<std::span<const std::uint8_t>()>;

// An archive whose regular files are written to temporaries beside their destinations (see
// ExtractAll); nothing is replaced until Commit. Whatever is not committed is removed with it.
class StagedArchive {
  public:
    StagedArchive(const std::filesystem::path& directory, const ExtractOptions& options);
    ~StagedArchive();
    StagedArchive(const StagedArchive&) = delete;
    StagedArchive& operator=(const StagedArchive&) = delete;

    // Stage the archive's entries; throw EZipError (or what the blocks threw) on any failure.
    void StageFromMemory(const std::uint8_t* data, std::size_t size);
    // Reads the archive as its blocks come, entry by entry from the local headers.
    void StageFromStream(const ArchiveBlocks& next);
    // Checks the target (options' target must be staged; its sum, when given), asks checkStaged
    // and mayCommit, then renames everything into place. False when one of them said no; throws
    // EZipError when the target fails its check or a rename fails.
    bool Commit(const CommitChecks& checks);
    // Commit in steps, for archives that go into place together: Check as Commit does, without
    // renaming; then the destinations and moves it would make, and the renames themselves
    // (PutInPlace, which throws EZipError when a rename fails and leaves the moves before it
    // done). FlushStaging makes the staged files' names durable before a record of the moves is.
    bool Check(const CommitChecks& checks) const;
    std::vector<InstallDestination> Destinations() const;
    std::vector<StagedMove> Moves() const;
    // The folders made for the archive's entries, absolute, parents first.
    std::vector<std::string> CreatedFolders() const;
    void FlushStaging();
    void PutInPlace();
    // The lowercase MD5 of the staged target and the temporary it is staged in; empty when it
    // was not staged.
    const std::string& TargetMd5() const;
    const std::string& StagedTarget() const;
    // The staged target's lowercase SHA-256 (empty when not staged) and its size.
    const std::string& TargetSha256() const;
    std::uint64_t TargetSize() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace ZipArchive {
// Extracts a zip archive held in memory into `directory` (which must exist). Entry names are
// UTF-8. Every regular file is written to a temporary file beside its destination, and only when
// all entries were written are they renamed into place, so a failure or a crash leaves every file
// either old or new. Throws EZipError on anything else than a clean extraction: not a zip, an
// entry outside the directory (a ".." part, an absolute path, a path through a symbolic link), an
// entry that is not a regular file or directory, a size over the limits, a write error, a target
// that is missing or does not match its sum.
bool ExtractAll(const std::uint8_t* data, std::size_t size, const std::filesystem::path& directory,
                const ExtractOptions& options);
bool ExtractAll(const std::uint8_t* data, std::size_t size, const std::filesystem::path& directory,
                const ZipLimits& limits = DefaultLimits(),
                const std::function<bool()>& mayCommit = {});

// The calls by which staged files are created, flushed and put in place, and the space of their
// file system is read. Tests replace them to watch the order of these steps, or to stand in for a
// file system of another size; nothing else may.
struct FileSystemCalls {
    int (*createFile)(int directory, const char* path, int flags, mode_t mode);
    int (*flush)(int fd);
    int (*rename)(int fromDirectory, const char* from, int toDirectory, const char* to);
    int (*fileSystemStatus)(int fd, struct statvfs* info);
};
FileSystemCalls& FileSystemCallsForTesting();
}  // namespace ZipArchive

}  // namespace talvik
