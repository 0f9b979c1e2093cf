#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install/StagedArchive.h"
#include "install/Temporaries.h"
#include "platform/Files.h"

struct archive;
struct archive_entry;

namespace talvik {

// The space of the file system that `fd` lies on, read through the FileSystemCalls, as a process
// without privileges may use it: root's reserved blocks are not available. Nullopt when the file
// system reports no sizes.
struct FileSystemSpace {
    std::uint64_t available = 0;
    std::uint64_t size = 0;
};
std::optional<FileSystemSpace> SpaceOf(int fd);

// The work behind StagedArchive; only src/install includes this header.
//
// Every file goes to a temporary beside its destination first; nothing replaces an existing file
// until the whole archive has been read and written without error.
//
// Paths are kept relative to one descriptor of the directory instead of holding a descriptor per
// level, so an archive with thousands of directories cannot run out of descriptors. Each level is
// checked once, from the top down, before anything is placed below it.
class Extraction {
  public:
    Extraction(const std::filesystem::path& directory, const ExtractOptions& options);
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;
    ~Extraction();

    void StageFromMemory(const std::uint8_t* data, std::size_t size);
    void StageFromStream(const ArchiveBlocks& next);
    bool Commit(const CommitChecks& checks);
    // Commit's steps, for a caller that puts several archives in place together: Check says
    // whether the archive may go in; the moves and destinations are then fixed.
    bool Check(const CommitChecks& checks) const;
    std::vector<InstallDestination> Destinations() const;
    std::vector<StagedMove> Moves() const;
    std::vector<std::string> CreatedFolders() const;
    // Makes the temporaries' names durable, so that a record of the moves outlives a power loss.
    void FlushStaging();
    void PutInPlace();

    const std::string& TargetMd5() const { return targetMd5_; }
    const std::string& TargetSha256() const { return targetSha256_; }
    std::uint64_t TargetSize() const { return targetSize_; }
    const std::string& StagedTarget() const { return targetTemporaryPath_; }
    bool TargetStaged() const { return targetStaged_; }

  private:
    void StageEntries(archive* reader);
    // Sets what the archive may write from the free space and the limits, before it writes.
    void SetBudget();
    // Throws EZipRefused when `bytes` more, making its entry `entryBytes` long, would take the
    // target past its signed size, the archive's output far past it, or the file system below its
    // reserve.
    void RefuseBeyond(std::uint64_t bytes, std::uint64_t entryBytes, bool isTarget);
    void RefuseDeclaredOverBudget(const std::uint8_t* data, std::size_t size) const;
    void CheckTarget(const std::string& targetMd5) const;

    struct Staged {
        int directory;  // the descriptor both paths are relative to
        std::string temporaryPath;
        std::string finalPath;
        std::string absolutePath;  // of finalPath
        std::string temporaryAbsolutePath;
        bool moved = false;
    };

    static std::string Child(const std::string& directory, const std::string& name);
    static std::string Parent(const std::string& path);

    void ExtractEntry(archive* reader, archive_entry* entry);
    std::string EnsureDirectory(const std::vector<std::string>& parts, std::size_t count);
    void StageFile(archive* reader, archive_entry* entry, const std::vector<std::string>& parts);
    int CreateTemporary(int directoryFd, const std::string& directoryPath,
                        const std::string& directory, const std::string& finalPath,
                        const std::string& path);
    void FlushDirectories();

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
    std::size_t directoryEntries_ = 0;
    bool committed_ = false;
    bool targetStaged_ = false;
    std::string targetMd5_;
    std::string targetSha256_;
    std::uint64_t targetSize_ = 0;
    std::string targetTemporaryPath_;
    std::uint64_t total_ = 0;
    std::uint64_t budget_ = 0;  // the most the archive may write: limit and free space
    // With a reserve: the reserve, what the archive may write above it, and the output at which
    // the free space is read again (others write to the file system too).
    std::uint64_t reserve_ = 0;
    std::uint64_t reserveBudget_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t nextSpaceCheck_ = 0;
};

}  // namespace talvik
