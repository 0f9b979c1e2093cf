#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "install/ZipArchive.h"

namespace talvik {

// The state before a version cannot be kept: the version must not replace anything.
class BackupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kBackupDirectoryName = "updateBackup";
// How many installed versions keep their backups.
inline constexpr std::size_t kKeptBackups = 3;

// The backups that belong to a settings file: beside it.
std::string BackupDirectoryBeside(const std::string& settingsFile);

// What a version's backup says of one file: the state it had before the version came.
struct BackedUpFile {
    std::string path;  // absolute
    bool existed = false;
    bool folder = false;  // a folder the version made, not a file
    std::string kept;     // the file holding the old content, when it existed
};

// The backups of the versions, one folder per version being installed:
//
//   updateBackup/<version>/index  a line per file the version replaced or added, in the order they
//                                 were first met: "kept <n> <path>" when the file existed (its
//                                 old content is the file <n> beside the index), "absent <path>"
//                                 when the version brought it, "folder <path>" for a folder it
//                                 made (parents first). <path> is absolute, with "\" and a line
//                                 end written as "\\" and "\n".
//   updateBackup/<version>/<n>    the old content: a hard link to the old file where the file
//                                 system allows, a copy otherwise.
//
// A path is kept once per version: its first backup is the state before the version, however
// many attempts the version takes. The kept file is flushed before its index line, and the index
// before anything is replaced, so whatever the index names is there.
class VersionBackup {
  public:
    VersionBackup(std::string root, std::int32_t version);

    // Keeps the state of every destination not kept already. Throws BackupError.
    void Keep(const std::vector<InstallDestination>& destinations) const;
    // The files in the order they were kept; empty when there is no backup. Throws BackupError
    // when the index cannot be read or makes no sense.
    std::vector<BackedUpFile> Read() const;
    bool Exists() const;
    // Removes the folder; false when something of it stays.
    bool Remove() const;
    const std::string& Folder() const { return folder_; }

  private:
    std::string root_;
    std::string folder_;
};

// Makes `to` hold what `from` holds: a hard link to it where the file system allows, a flushed
// copy with its permissions otherwise. False when `to` exists already; throws BackupError.
bool LinkOrCopy(const std::string& from, const std::string& to);

// The hook an installation of `version` calls before it replaces anything.
BeforeReplacing BackupBefore(const std::string& root, std::int32_t version);

// After `recorded` is recorded: makes sure it has a backup (an empty one when it replaced
// nothing, so that a rollback can still take its version back), keeps it and those of the
// kKeptBackups - 1 newest older versions, and removes every other. Returns the versions whose
// backups could not be removed.
std::vector<std::int32_t> PruneBackups(const std::string& root, std::int32_t recorded);

}  // namespace talvik
